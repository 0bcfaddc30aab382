// Polar and upwash table files: the python-made fixtures read as expected,
// edits are checked and applied, written files read back (in python and in
// the unit), and a write that fails leaves the old file whole.

#include "WindTableTestEnv.h"

#include "../../support/FileSizeLimit.h"
#include "../../support/JsonText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <limits>
#include <sstream>
#include <sys/stat.h>

namespace {

// Compared with anything, NaN gives false, so a range test that looks for values outside the
// limits would let it through. The edit cases below use it to hold the checks to refusing it.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again. The searched text must not be empty, since an empty string matches
// at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t i = 0; (i = text.find(from, i)) != std::string::npos; i += to.size())
        text.replace(i, from.size(), to);
    return text;
}

// The raw table is flat and row by row, so cell i is row i / nbCols, column i % nbCols. The sizes
// that bound the loop are asserted, and a mismatch leaves this helper before any cell is read; the
// number of correction columns is only expected, as nothing is indexed by it. An ASSERT here
// returns from the helper alone, and the calling test goes on.
void expectRaw(const float* raw, const WindTable::sSizeTable& size, const Json::Value& c)
{
    ASSERT_EQ(size.nbLines, c["size"][0].asInt());
    ASSERT_EQ(size.nbCols, c["size"][1].asInt());
    EXPECT_EQ(size.nbCorCols, c["size"][2].asInt());
    // The loop below runs over the expected list, so its length must match the table first or it
    // could read past the raw cells.
    ASSERT_EQ(c["raw"].size(), size_t(size.nbLines) * size.nbCols);
    for (Json::ArrayIndex i = 0; i < c["raw"].size(); ++i)
        EXPECT_NEAR(raw[i], c["raw"][i].asFloat(), 1e-5) << "cell " << i;
}

// A template lets the lines of polar and upwash tables share this check; all it needs of a line is
// the field fTWS.
template <class Line>
void expectSpeeds(const Line* lines, int count, const Json::Value& c)
{
    ASSERT_EQ(Json::ArrayIndex(count), c["tws"].size());
    // Exact equality is meant: the expected number is narrowed to float first, so both sides carry
    // the same rounding.
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(lines[i].fTWS, c["tws"][i].asFloat()) << "line " << i;
}

// Driven by cases.json: an entry names a kind, a file, a format and the message the load must
// answer. Size, raw cells and speeds are compared only for entries whose expected message is
// empty.
TEST(TableFiles, FixturesReadAsExpected)
{
    Json::Value cases = testsupport::parseJson(windtest::readFile(windtest::dataDir() + "/cases.json"));
    // Without a minimum count, an empty or cut list would let the loop below pass with nothing
    // tested.
    ASSERT_GT(cases.size(), 40u);
    for (const Json::Value& c : cases) {
        SCOPED_TRACE(c["file"].asString());
        std::string file = c["file"].asString();
        int format = c["format"].asInt();
        if (c["kind"].asString() == "polar") {
            PolarTable t("Polar1");
            windtest::selectPolarFile(t, windtest::dataDir() + "/", file, format);
            EXPECT_EQ(t.InitCalculations(), c["message"].asString());
            // An entry that expects an error has no table to compare. The test is on the expected
            // message, so a load that fails against expectation is reported above and not skipped
            // over.
            if (!c["message"].asString().empty())
                continue;
            expectRaw(t.m_rawTable, t.m_rawSize, c);
            expectSpeeds(t.m_tab, t.m_nbTabLines, c);
        } else {
            std::string path = windtest::dataDir() + "/" + file;
            // The order of the two replacements matters: {P} expands to a text that contains
            // {path}, which the second call then fills in. The other way round, a literal {path}
            // would stay in the expected message.
            std::string message = replaceAll(c["message"].asString(), "{P}", "Parsing error: File {path}");
            message = replaceAll(message, "{path}", path);
            // Both directions read the same way.
            UpwashTable t("Upwash1");
            // One file serves as both the angle and the speed table, so a single expected entry
            // checks the two loaders.
            windtest::selectUpwashFiles(t, windtest::dataDir() + "/", file, file, format);
            EXPECT_EQ(t.InitCalculationsTWA(), message);
            EXPECT_EQ(t.InitCalculationsTWS(), message);
            if (!message.empty())
                continue;
            expectRaw(t.m_rawTableTWA, t.m_rawSizeTWA, c);
            expectRaw(t.m_rawTableTWS, t.m_rawSizeTWS, c);
            expectSpeeds(t.m_tabTWA, t.m_nbTabLinesTWA, c);
        }
    }
}

TEST(TableFiles, KnotsOfTheExampleFiles)
{
    PolarTable p;
    windtest::selectPolarFile(p, windtest::dataDir() + "/", "wtp_example.d", PolarTable::WTP);
    ASSERT_EQ(p.InitCalculations(), "");
    // The three angle and speed pairs of the second line become five knots: 0 degrees at speed 0
    // is put in front, and the last speed is held up to 180 degrees. So 150 at 6.4 is followed by
    // 180 at 6.4.
    const float x1[] = {0, 40, 90, 150, 180}, y1[] = {0, 6, 6.8f, 6.4f, 6.4f};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(p.m_tab[1].fX[k], x1[k]);
        EXPECT_NEAR(p.m_tab[1].fY[k], y1[k], 1e-6);
    }
    // NKE: one speed line per column, knot r from angle row r.
    windtest::selectPolarFile(p, windtest::dataDir() + "/", "nke_example.pol", PolarTable::NKE);
    ASSERT_EQ(p.InitCalculations(), "");
    EXPECT_EQ(p.m_nbTabLines, 10);
    EXPECT_EQ(p.m_tab[9].fX[2], 90.0f);
    EXPECT_NEAR(p.m_tab[9].fY[2], 8.6f, 1e-6);
    // H5000 upwash: seven speed lines; the angle table ends at 0, the speed
    // table keeps its last value.
    UpwashTable u;
    u.m_type = WindTable::LINEAR;
    windtest::selectUpwashFiles(u, windtest::dataDir() + "/", "up_h5000_example.csv", "up_h5000_example.csv",
                                UpwashTable::H5000);
    ASSERT_EQ(u.InitCalculationsTWA(), "");
    ASSERT_EQ(u.InitCalculationsTWS(), "");
    EXPECT_EQ(u.m_nbTabLinesTWA, 7);
    EXPECT_EQ(u.m_tabTWA[6].fTWS, 30.0f);
    EXPECT_EQ(u.m_tabTWA[1].Cor[180], 0.0f);
    EXPECT_EQ(u.m_tabTWS[1].Cor[180], 1.0f);
    // A negative angle turns the sign of the angle correction, here to -1, while the speed
    // correction on the next line stays positive. The wind speed 40 also lies above the last speed
    // line, which is at 30.
    EXPECT_NEAR(u.CorrectTWA(-30, 40), -1.0f, 1e-6);
    EXPECT_NEAR(u.CorrectTWS(-30, 2.5f), 3.75f, 1e-6);
}

// Where both the format and the path are bad, the format message is expected, so the format has to
// be checked before the file is opened.
TEST(TableFiles, LoadErrors)
{
    PolarTable p;
    windtest::selectPolarFile(p, "/nonexistent/", "missing.d", 7);
    EXPECT_EQ(p.InitCalculations(), "Configuration error: bad file format");
    // Only the format is mended, and the same missing file now gives the open error. The polar
    // message names the bare file, the upwash one below the whole path.
    p.m_format = PolarTable::SAILPERF;
    EXPECT_EQ(p.InitCalculations(), "Can't open missing.d");
    UpwashTable u;
    windtest::selectUpwashFiles(u, "/nonexistent/", "a.d", "b.d", 5);
    EXPECT_EQ(u.InitCalculationsTWA(), "Configuration error: bad file format");
    EXPECT_EQ(u.InitCalculationsTWS(), "Configuration error: bad file format");
    u.m_format = UpwashTable::NKE;
    EXPECT_EQ(u.InitCalculationsTWS(), "Can't open /nonexistent/b.d");
}

// ---- Edits -------------------------------------------------------------------

std::vector<float> rawOf(const float* raw, const WindTable::sSizeTable& size)
{
    // A copy, so a test can prepare an edit without touching the table, and a snapshot taken
    // before an edit keeps the old values.
    return std::vector<float>(raw, raw + size.nbLines * size.nbCols);
}

// One edit to try on a freshly loaded fixture. The loaded cells are copied, resized to rows times
// cols and passed to the change; then the result is sent to the update method for the format.
struct EditCase {
    const char* what;
    const char* fixture;
    int format;
    int rows, cols; // -1: as loaded
    // Gets the flat cells after resizing and indexes them without a bounds check, so an index must
    // be below rows times cols.
    std::function<void(std::vector<float>&)> change;
    std::string expected; // a message ending with '*' is a prefix
};

// Searching backwards from position 0 can match only at the start, which makes it a prefix test.
// The prefix form is for messages that end in a detail these cases leave open.
void expectAnswer(const std::string& got, const std::string& expected, const char* what)
{
    if (!expected.empty() && expected.back() == '*')
        EXPECT_EQ(got.rfind(expected.substr(0, expected.size() - 1), 0), 0u) << what << ": " << got;
    else
        EXPECT_EQ(got, expected) << what;
}

TEST(TableFiles, PolarEdits)
{
    // Expected for values that pass the range checks but fail once rounded as the file stores
    // them. Angles are written as whole degrees, so 0.3 becomes 0, which is not above 0, and 45.2
    // and 45.4 both become 45.
    const std::string readBack = "Error in dynamic polar table: its file would not read back: *";
    auto set = [](int i, float v) { return [i, v](std::vector<float>& c) { c[size_t(i)] = v; }; };
    auto same = [](std::vector<float>&) {};
    // The WTP fixture has 7 columns: the wind speed, then speed and angle pairs. Cell 7 is thus
    // the wind speed of the second row, cell 8 its first boat speed, cell 9 its first angle and
    // cell 13 its last. Setting cell 13 to 90 repeats the angle before it, which is refused. NKE
    // rows have 11 cells with the angle first, so cell 33 is the angle of row 3, and its messages
    // count rows from 0 where the WTP ones count from 1.
    const EditCase cases[] = {
        {"identical", "wtp_example.d", 0, -1, -1, same, "No Change"},
        {"last row removed", "wtp_example.d", 0, 1, -1, same, ""},
        {"one speed changed", "wtp_example.d", 0, -1, -1, set(8, 6.5f), ""},
        {"speed 101", "wtp_example.d", 0, -1, -1, set(8, 101),
         "Error in dynamic polar table: vX BSP must be >= 0kn and <= 100kn"},
        {"speed NaN", "wtp_example.d", 0, -1, -1, set(8, NaN),
         "Error in dynamic polar table: vX BSP must be >= 0kn and <= 100kn"},
        {"angle infinite", "wtp_example.d", 0, -1, -1, set(9, INFINITY),
         "Error in dynamic polar table: aX TWA must be > 0 and <= 180"},
        {"TWS NaN", "wtp_example.d", 0, -1, -1, set(7, NaN),
         "Error in dynamic polar table: TWS must be >= 0kn and <= 100kn"},
        {"35 columns", "wtp_example.d", 0, 1, 35, same,
         "Error in dynamic polar table: too many columns or abnormal number of columns"},
        {"6 columns", "wtp_example.d", 0, 2, 6, same,
         "Error in dynamic polar table: too many columns or abnormal number of columns"},
        {"21 rows", "wtp_example.d", 0, 21, 3, same, "Error in dynamic polar table: too many Lines"},
        {"no row", "wtp_example.d", 0, 0, 7, same, "No Change"},
        {"abnormal angle", "wtp_example.d", 0, -1, -1, set(13, 90),
         "Error in dynamic polar table: Line TWS=10.000000, Abnormal TWA=90.000000"},
        {"speeds misordered", "wtp_example.d", 0, -1, -1, set(7, 5),
         "Error in dynamic polar table: Line 2, Abnormal TWS=5.000000"},
        {"angle rounds to 0", "wtp_example.d", 0, -1, -1, set(9, 0.3f), readBack},
        {"angles round together", "wtp_example.d", 0, -1, -1,
         [](std::vector<float>& c) { c[9] = 45.2f; c[11] = 45.4f; }, readBack},
        {"SailingPerf one pair", "sailperf_example.txt", 3, 1, 3, set(1, 50), readBack},
        {"SailingPerf speed first", "sailperf_example.txt", 3, -1, -1, [](std::vector<float>& c) {
             // In this format the angle comes before the speed in a pair. Both cells are changed,
             // and the expected message fixes that the speed is judged first.
             c[2] = 101; c[1] = 0; }, "Error in dynamic polar table: BSP must be >= 0kn and <= 100kn"},
        {"SailingPerf changed", "sailperf_example.txt", 3, -1, -1, set(2, 5.75f), ""},
        {"H5000 changed", "h5000_with_vmg_columns.csv", 1, -1, -1, set(5, 3.45f), ""},
        {"H5000 identical", "h5000_with_vmg_columns.csv", 1, -1, -1, same, "No Change"},
        {"H5000 19 columns", "h5000_with_vmg_columns.csv", 1, 1, 19, same,
         "Error in dynamic polar table: bad columns number"},
        {"H5000 BSP 100.5", "h5000_with_vmg_columns.csv", 1, -1, -1, set(3, 100.5f),
         "Error in dynamic polar table: BSP must be >= 0kn and <= 100kn"},
        {"NKE changed", "nke_example.pol", 2, -1, -1, set(14, 5.55f), ""},
        {"NKE 18 rows", "nke_example.pol", 2, 18, 11, same, "Error in dynamic polar table: too many Lines"},
        {"NKE angles misordered", "nke_example.pol", 2, -1, -1, set(33, 80),
         "Error in dynamic polar table: Line 3, Abnormal TWA=80.000000"},
        {"NKE speeds misordered", "nke_example.pol", 2, -1, -1, set(3, 5),
         "Error in dynamic polar table: Line 0, Abnormal TWS=5.000000"},
        {"NKE angle rounds to 0", "nke_example.pol", 2, -1, -1, set(11, 0.4f), readBack},
    };
    // A fresh table for each case keeps an accepted edit from changing the start of the next one.
    for (const EditCase& c : cases) {
        PolarTable t;
        windtest::selectPolarFile(t, windtest::dataDir() + "/", c.fixture, c.format);
        ASSERT_EQ(t.InitCalculations(), "") << c.what;
        std::vector<float> cells = rawOf(t.m_rawTable, t.m_rawSize);
        int rows = c.rows < 0 ? t.m_rawSize.nbLines : c.rows;
        int cols = c.cols < 0 ? t.m_rawSize.nbCols : c.cols;
        // Added cells are filled with 5. Repeated fives would break the rising order of speeds or
        // angles, so the size messages are reached only if the size is checked before the
        // contents. At least one cell is kept, so the case with no rows still passes a pointer to
        // a real cell.
        cells.resize(size_t(std::max(rows * cols, 1)), 5.0f);
        c.change(cells);
        std::vector<float> before = rawOf(t.m_rawTable, t.m_rawSize);
        // Indexed by the format number, so the order must follow the format values: 0 WTP, 1
        // H5000, 2 NKE, 3 SailingPerf. Another order would send a table to the wrong layout's
        // checks.
        std::string (PolarTable::*edit[])(const float*, uint8_t, uint8_t) = {
            &PolarTable::UpdatePolarTableWTP, &PolarTable::UpdatePolarTableH5000, &PolarTable::UpdatePolarTableNKE,
            &PolarTable::UpdatePolarTableSailingPerf};
        std::string got = (t.*edit[c.format])(cells.data(), uint8_t(rows), uint8_t(cols));
        expectAnswer(got, c.expected, c.what);
        // An empty answer means the edit was applied. "No Change" goes to the other branch
        // together with the errors, as the table must be untouched there too.
        if (got.empty()) {
            EXPECT_EQ(t.m_rawSize.nbLines, rows) << c.what;
            // Only rows times cols cells are compared, since the buffer may hold one more.
            EXPECT_EQ(rawOf(t.m_rawTable, t.m_rawSize), std::vector<float>(cells.begin(), cells.begin() + rows * cols))
                << c.what;
            EXPECT_TRUE(t.m_tabValid) << c.what;
        } else {
            EXPECT_EQ(rawOf(t.m_rawTable, t.m_rawSize), before) << c.what << ": a refused edit changes nothing";
        }
    }
}

// The cases run through the angle table only; the call after the loop covers the speed table's own
// name in its messages.
TEST(TableFiles, UpwashEdits)
{
    const std::string readBack = "Error in dynamic TWA table: its file would not read back: *";
    auto set = [](int i, float v) { return [i, v](std::vector<float>& c) { c[size_t(i)] = v; }; };
    auto same = [](std::vector<float>&) {};
    const EditCase cases[] = {
        {"identical", "up_example.d", 0, -1, -1, same, "No Change"},
        {"row removed", "up_example.d", 0, 1, -1, same, ""},
        {"correction changed", "up_example.d", 0, -1, -1, set(8, 1.25f), ""},
        {"correction -95", "up_example.d", 0, -1, -1, set(8, -95),
         "Error in dynamic TWA table: vX correction must be >= -90 and <= 90"},
        {"TWS 100", "up_example.d", 0, -1, -1, set(7, 100),
         "Error in dynamic TWA table: TWS in must be >= 0kn and < 100kn"},
        {"TWS NaN", "up_example.d", 0, -1, -1, set(7, NaN),
         "Error in dynamic TWA table: TWS in must be >= 0kn and < 100kn"},
        {"TWS rounds to 100", "up_example.d", 0, -1, -1, set(7, 99.6f), readBack},
        {"angle rounds to 0", "up_example.d", 0, -1, -1, set(9, 0.3f), readBack},
        {"angles round together", "up_example.d", 0, -1, -1,
         [](std::vector<float>& c) { c[9] = 45.2f; c[11] = 45.4f; }, readBack},
        {"15 columns", "up_example.d", 0, 1, 15, same,
         "Error in dynamic TWA table: too many columns or abnormal number of columns"},
        {"speeds misordered", "up_example.d", 0, -1, -1, set(0, 13),
         "Error in dynamic TWA table: Line 2, Abnormal TWS=12.000000"},
        {"H5000 identical", "up_h5000_example.csv", 1, -1, -1, same, "No Change"},
        {"H5000 changed", "up_h5000_example.csv", 1, -1, -1, set(3, 3.2f), ""},
        {"H5000 seven rows", "up_h5000_example.csv", 1, 7, 8, same, "Error in dynamic TWA table: too many Lines"},
        {"H5000 nine columns", "up_h5000_example.csv", 1, 1, 9, same,
         "Error in dynamic TWA table: bad columns number"},
        {"H5000 angles misordered", "up_h5000_example.csv", 1, -1, -1, set(8, 20),
         "Error in dynamic TWA table: Line 2, Abnormal TWA=20.000000"},
        {"H5000 correction NaN", "up_h5000_example.csv", 1, -1, -1, set(2, NaN),
         "Error in dynamic TWA table: Correction must be >= -90 and <= 90"},
    };
    for (const EditCase& c : cases) {
        UpwashTable t;
        windtest::selectUpwashFiles(t, windtest::dataDir() + "/", c.fixture, c.fixture, c.format);
        ASSERT_EQ(t.InitCalculationsTWA(), "") << c.what;
        std::vector<float> cells = rawOf(t.m_rawTableTWA, t.m_rawSizeTWA);
        int rows = c.rows < 0 ? t.m_rawSizeTWA.nbLines : c.rows;
        int cols = c.cols < 0 ? t.m_rawSizeTWA.nbCols : c.cols;
        cells.resize(size_t(rows * cols), 5.0f);
        c.change(cells);
        // WTP and NKE upwash tables share one update method, so two branches cover the formats.
        std::string got = c.format == UpwashTable::H5000
                              ? t.UpdateTableTwaH5000(cells.data(), uint8_t(rows), uint8_t(cols))
                              : t.UpdateTableTwaWtpNke(cells.data(), uint8_t(rows), uint8_t(cols));
        expectAnswer(got, c.expected, c.what);
    }
    // The speed direction names its table.
    UpwashTable t;
    // Only three cells stand behind a claimed 21 rows. The line limit must be checked before any
    // cell is read, or the call would run past this array.
    const float tooMany[3] = {5, 1, 30};
    EXPECT_EQ(t.UpdateTableTwsWtpNke(tooMany, 21, 3), "Error in dynamic TWS table: too many Lines");
}

// ---- Written files -----------------------------------------------------------

// Raw rows of a written file as the python reader of the layouts sees them.
std::vector<std::vector<double>> pythonRead(const char* format, const std::string& path)
{
    std::vector<std::string> out = windtest::askOracle({std::string("read ") + format + " " + path});
    std::vector<std::vector<double>> rows;
    for (const std::string& line : out)
        if (line != "end")
            rows.push_back(windtest::numbersOf(line));
    return rows;
}

// The tolerance depends on row and column because layouts round their columns differently. The
// added 1e-6 leaves room for float error when a value falls right on a rounding limit.
void expectReadsBack(const std::vector<std::vector<double>>& rows, const std::vector<float>& cells, int cols,
                     const std::function<double(int row, int col)>& tolerance)
{
    ASSERT_EQ(rows.size() * size_t(cols), cells.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), size_t(cols)) << "row " << r;
        for (int c = 0; c < cols; ++c)
            EXPECT_NEAR(rows[r][size_t(c)], cells[r * size_t(cols) + size_t(c)], tolerance(int(r), c) + 1e-6)
                << "row " << r << " col " << c;
    }
}

TEST(TableFiles, PolarEditsWriteFilesThatReadBack)
{
    // Each tolerance is half a unit of the last digit written. For WTP, 0.05 means one decimal for
    // the wind speed, 0.005 two decimals for boat speeds and 0.5 whole degrees. NKE has whole
    // numbers in its first row and column and three decimals elsewhere.
    struct Case {
        const char* fixture;
        int format;
        const char* pyFormat;
        std::function<double(int, int)> tolerance;
    } cases[] = {
        {"wtp_example.d", PolarTable::WTP, "wtp",
         [](int, int c) { return c == 0 ? 0.05 : (c % 2 ? 0.005 : 0.5); }},
        {"sailperf_example.txt", PolarTable::SAILPERF, "sailperf",
         [](int, int c) { return c == 0 ? 0.05 : (c % 2 ? 0.5 : 0.005); }},
        {"h5000_with_vmg_columns.csv", PolarTable::H5000, "h5000", [](int, int c) { return c == 0 ? 0.5 : 0.005; }},
        {"nke_example.pol", PolarTable::NKE, "nke", [](int r, int c) { return r == 0 || c == 0 ? 0.5 : 0.0005; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        testsupport::TempDir dir;
        // The edit overwrites its file, so it works on a copy and leaves the shared fixture as it
        // was.
        dir.write(c.fixture, windtest::readFile(windtest::dataDir() + "/" + c.fixture));
        PolarTable t("Polar1");
        windtest::selectPolarFile(t, dir.path() + "/", c.fixture, c.format);
        t.m_saveOnChange = true;
        ASSERT_EQ(t.InitCalculations(), "");
        std::vector<float> cells = rawOf(t.m_rawTable, t.m_rawSize);
        int cols = t.m_rawSize.nbCols;
        // Change the last boat speed of the table by an odd amount.
        cells.back() += 0.123f;
        std::string (PolarTable::*edit[])(const float*, uint8_t, uint8_t) = {
            &PolarTable::UpdatePolarTableWTP, &PolarTable::UpdatePolarTableH5000, &PolarTable::UpdatePolarTableNKE,
            &PolarTable::UpdatePolarTableSailingPerf};
        ASSERT_EQ((t.*edit[c.format])(cells.data(), t.m_rawSize.nbLines, uint8_t(cols)), "");
        EXPECT_EQ(t.lastWriteError(), "");
        // Set once the unit has saved the file itself; after a failed save it stays false, as a
        // later test checks.
        EXPECT_TRUE(t.m_ownFileModification);
        expectReadsBack(pythonRead(c.pyFormat, dir.path() + "/" + c.fixture), cells, cols, c.tolerance);
        // And the unit reads its own file back to the same table.
        PolarTable again;
        windtest::selectPolarFile(again, dir.path() + "/", c.fixture, c.format);
        ASSERT_EQ(again.InitCalculations(), "");
        ASSERT_EQ(again.m_rawSize.nbLines, t.m_rawSize.nbLines);
        // The flat index is split to find the tolerance: with 11 columns, cell 14 is row 1, column
        // 3.
        for (size_t i = 0; i < cells.size(); ++i)
            EXPECT_NEAR(again.m_rawTable[i], cells[i], c.tolerance(int(i) / cols, int(i) % cols) + 1e-6) << i;
    }
}

TEST(TableFiles, UpwashEditsWriteFilesThatReadBack)
{
    for (bool h5000 : {false, true}) {
        testsupport::TempDir dir;
        const char* fixture = h5000 ? "up_h5000_example.csv" : "up_example.d";
        dir.write("twa", windtest::readFile(windtest::dataDir() + "/" + fixture));
        // The two directions get separate files with equal contents, so a save that went to the
        // wrong one would show.
        dir.write("tws", windtest::readFile(windtest::dataDir() + "/" + fixture));
        UpwashTable t;
        windtest::selectUpwashFiles(t, dir.path() + "/", "twa", "tws", h5000 ? UpwashTable::H5000 : UpwashTable::WTP);
        t.m_saveOnChange = true;
        ASSERT_EQ(t.InitCalculationsTWA(), "");
        ASSERT_EQ(t.InitCalculationsTWS(), "");
        std::string twaBefore = dir.read("twa");
        std::vector<float> cells = rawOf(t.m_rawTableTWS, t.m_rawSizeTWS);
        cells[1] -= 0.25f;
        int cols = t.m_rawSizeTWS.nbCols;
        ASSERT_EQ(h5000 ? t.UpdateTableTwsH5000(cells.data(), t.m_rawSizeTWS.nbLines, uint8_t(cols))
                        : t.UpdateTableTwsWtpNke(cells.data(), t.m_rawSizeTWS.nbLines, uint8_t(cols)),
                  "");
        EXPECT_EQ(dir.read("twa"), twaBefore) << "only the speed file is written";
        auto tolerance = [h5000](int, int c) { return h5000 ? (c == 0 ? 0.5 : 0.05) : (c % 2 ? 0.005 : 0.5); };
        expectReadsBack(pythonRead(h5000 ? "h5000up" : "dup", dir.path() + "/tws"), cells, cols, tolerance);
        // Re-sending what was just read back is no change.
        ASSERT_EQ(t.InitCalculationsTWS(), "");
        // Taken after the reload, so these are the values as rounded in the file. The cells sent
        // earlier may differ from them by the rounding and would not prove the point.
        std::vector<float> reread = rawOf(t.m_rawTableTWS, t.m_rawSizeTWS);
        EXPECT_EQ(h5000 ? t.UpdateTableTwsH5000(reread.data(), t.m_rawSizeTWS.nbLines, uint8_t(cols))
                        : t.UpdateTableTwsWtpNke(reread.data(), t.m_rawSizeTWS.nbLines, uint8_t(cols)),
                  "No Change");
    }
}

// A directory that can't be opened gives an empty list, which then fails the comparison with the
// expected names. The order of names is whatever readdir gives, so sort them before comparing more
// than one.
std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// A full disk (a file size limit here): the edit is applied and answers "",
// the failure is reported apart, and the old file stays byte for byte.
TEST(TableFiles, FailedWriteKeepsTheOldFile)
{
    testsupport::TempDir dir;
    std::string old = windtest::readFile(windtest::dataDir() + "/wtp_example.d");
    dir.write("polar.d", old);
    // The limit must be smaller than the file to be written, or the write would succeed. The
    // checks are folded into one bool, and a result of 1 stands for true.
    int result = testsupport::resultWithFileSizeLimit(40, [&dir]() {
        PolarTable t("Polar1");
        windtest::selectPolarFile(t, dir.path() + "/", "polar.d", PolarTable::WTP);
        t.m_saveOnChange = true;
        if (t.InitCalculations() != "")
            return false;
        std::vector<float> cells = rawOf(t.m_rawTable, t.m_rawSize);
        cells[1] = 4.75f;
        // The operands run from left to right, so the update happens before the cell, the error
        // text and the flag are looked at. 2 and 7 are the rows and columns of this fixture.
        return t.UpdatePolarTableWTP(cells.data(), 2, 7) == "" && t.m_rawTable[1] == 4.75f &&
               t.lastWriteError() == "Error in dynamic polar table: can't write Polar File: File too large" &&
               !t.m_ownFileModification;
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dir.read("polar.d"), old);
    // Checked before the upwash file is added to the same directory, while one name is still the
    // whole expected list.
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"polar.d"}) << "no temporary file is left";

    std::string oldUp = windtest::readFile(windtest::dataDir() + "/up_h5000_example.csv");
    dir.write("tws.csv", oldUp);
    result = testsupport::resultWithFileSizeLimit(30, [&dir]() {
        UpwashTable t("Upwash1");
        windtest::selectUpwashFiles(t, dir.path() + "/", "tws.csv", "tws.csv", UpwashTable::H5000);
        t.m_saveOnChange = true;
        if (t.InitCalculationsTWS() != "")
            return false;
        std::vector<float> cells = rawOf(t.m_rawTableTWS, t.m_rawSizeTWS);
        cells[2] = 2.5f;
        // Only the start of the message is compared here; the system's reason after it is left
        // open.
        return t.UpdateTableTwsH5000(cells.data(), 2, 8) == "" &&
               t.lastWriteError().rfind("Error in dynamic TWS table: can't write Upwash File: ", 0) == 0;
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(dir.read("tws.csv"), oldUp);
}

TEST(TableFiles, WriteThatCannotOpenIsReportedApart)
{
    PolarTable t;
    windtest::selectPolarFile(t, windtest::dataDir() + "/", "wtp_example.d", PolarTable::WTP);
    ASSERT_EQ(t.InitCalculations(), "");
    // Changed after loading, so the table is valid and only the save meets the missing directory.
    // It also keeps the save away from the shared fixture.
    t.m_userPath = "/nonexistent/dir/";
    t.m_saveOnChange = true;
    std::vector<float> cells = rawOf(t.m_rawTable, t.m_rawSize);
    cells[1] = 4.0f;
    EXPECT_EQ(t.UpdatePolarTableWTP(cells.data(), 2, 7), "");
    EXPECT_EQ(t.lastWriteError(), "Error in dynamic polar table: can't open Polar File");
    EXPECT_EQ(t.m_rawTable[1], 4.0f);

    UpwashTable u;
    windtest::selectUpwashFiles(u, windtest::dataDir() + "/", "up_example.d", "up_example.d", UpwashTable::WTP);
    ASSERT_EQ(u.InitCalculationsTWS(), "");
    u.m_userPath = "/nonexistent/dir/";
    u.m_saveOnChange = true;
    cells = rawOf(u.m_rawTableTWS, u.m_rawSizeTWS);
    cells[1] = 1.0f;
    EXPECT_EQ(u.UpdateTableTwsWtpNke(cells.data(), 2, 7), "");
    EXPECT_EQ(u.lastWriteError(), "Error in dynamic TWS table: can't open Upwash File");
}

TEST(TableFiles, WrittenFileKeepsItsPermissions)
{
    testsupport::TempDir dir;
    std::string path = dir.write("polar.d", windtest::readFile(windtest::dataDir() + "/wtp_example.d"));
    // Set to a mode that a newly created file would not normally get, so a save that replaces the
    // file without carrying its mode over would show.
    chmod(path.c_str(), 0640);
    PolarTable t;
    windtest::selectPolarFile(t, dir.path() + "/", "polar.d", PolarTable::WTP);
    t.m_saveOnChange = true;
    ASSERT_EQ(t.InitCalculations(), "");
    std::vector<float> cells = rawOf(t.m_rawTable, t.m_rawSize);
    cells[1] = 4.0f;
    ASSERT_EQ(t.UpdatePolarTableWTP(cells.data(), 2, 7), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Shows that the file really was rewritten, with the speed at two decimals. If nothing had
    // been saved, the permission check would pass without meaning anything.
    EXPECT_NE(windtest::readFile(path).find("4.00"), std::string::npos);
}

} // namespace
