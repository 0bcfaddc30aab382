// Readers and edits fed with seeded mutations of the fixtures and random
// tables: whatever the input, an answer and a consistent table, never a
// crash or a memory error (this runs under the sanitizers).

#include "WindTableTestEnv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <limits>
#include <random>

namespace {

// Skips dot entries, names containing ".py" and cases.json. A directory that cannot be opened
// gives an empty list, which the size check in the test stops before the size is used as a
// modulus.
std::vector<std::string> fixtures()
{
    std::vector<std::string> names;
    if (DIR* d = opendir(windtest::dataDir().c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n[0] != '.' && n.find(".py") == std::string::npos && n != "cases.json")
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order. Sorting ties round i to the same fixture on any machine, so a
    // failing round can be repeated.
    std::sort(names.begin(), names.end());
    return names;
}

// Applies one to six edits to its own copy of the text, each working on the result of the one
// before.
std::string mutate(std::string text, std::mt19937& rng)
{
    static const char* pieces[] = {"\n", "\r\n", "\t", ",", " ", "nan", "inf", "-", "1e38", "999", "0", "180.0",
                                   "\n\n", "-90.5", "0x1p3", ".", "e"};
    int edits = 1 + int(rng() % 6);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the length, which insert, erase, substr and resize accept as the
        // end of the text.
        size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
        switch (rng() % 6) {
        case 0: // flip a byte
            // The position can be the length, so the modulo wraps it: with 10 bytes, position 10
            // changes byte 0. Empty text would make this a division by zero.
            if (!text.empty())
                text[at % text.size()] = char(rng());
            break;
        case 1:
            text.insert(at, pieces[rng() % (sizeof pieces / sizeof *pieces)]);
            break;
        case 2: // cut
            text.erase(at, rng() % 40);
            break;
        case 3: // a long run
            text.insert(at, std::string(rng() % 400, char("x 9\t,"[rng() % 5])));
            break;
        case 4: // repeat a part (more rows)
            // substr returns a copy, so inserting it into the same string is well defined. Its
            // start is at most the length, and a count past the end is clipped.
            text.insert(at, text.substr(rng() % (text.size() + 1), rng() % 200));
            break;
        default:
            text.resize(at);
            break;
        }
    }
    return text;
}

// Checks what must hold after a load or an edit, refused or not. A failing ASSERT leaves this
// helper, not the calling test.
template <class Line>
void expectConsistent(const Line* lines, int count, bool valid, const WindTable::sSizeTable& size)
{
    ASSERT_LE(count, WindTable::MAX_TAB_LINES);
    ASSERT_LE(int(size.nbLines) * size.nbCols, WindTable::RAW_TABLE_SIZE);
    // Strict, because knots are filled from index 1: with n pairs the last one sits at index n.
    ASSERT_LT(size.nbCorCols, Line::MAX_KNOTS);
    // Equal neighbouring speeds pass, while a NaN fails because comparisons with it are false.
    for (int l = 1; l < count; ++l)
        ASSERT_GE(lines[l].fTWS, lines[l - 1].fTWS);
    // A refused table may hold lines that were not prepared, so the degree values are checked for
    // a valid table only.
    if (!valid)
        return;
    for (int l = 0; l < count; ++l)
        for (int d = 0; d <= 180; ++d)
            ASSERT_TRUE(std::isfinite(lines[l].values()[d]));
}

TEST(TableFuzz, MutatedFilesGiveAnAnswerAndAConsistentTable)
{
    std::mt19937 rng(4242);
    testsupport::TempDir dir;
    std::vector<std::string> names = fixtures();
    ASSERT_GT(names.size(), 40u);
    // The angles stay within one turn, because look-ups well beyond it return NaN and would fail
    // the finite checks below.
    const float probes[][2] = {{0, 0}, {45, 8}, {-135, 12}, {359.5f, 30}, {180, 100}, {90, -5}};
    int accepted = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string source = names[size_t(i) % names.size()];
        dir.write("f", mutate(windtest::readFile(windtest::dataDir() + "/" + source), rng));
        // Type and format are drawn without regard to the fixture, so a file may be read as a
        // format it was not written in.
        int type = int(rng() % 3);
        PolarTable p;
        p.m_type = type;
        windtest::selectPolarFile(p, dir.path() + "/", "f", int(rng() % 4));
        std::string answer = p.InitCalculations();
        accepted += answer.empty();
        expectConsistent(p.m_tab, p.m_nbTabLines, p.m_tabValid, p.m_rawSize);
        // Refused files are probed too: an invalid table answers 0, which is finite.
        for (const auto& probe : probes) {
            float tgtTWA = 0, tgtBSP = 0;
            float v = p.CalculateTargetBSP(probe[0], probe[1]);
            ASSERT_TRUE(std::isfinite(v)) << source << ": " << answer;
            ASSERT_TRUE(std::isfinite(p.CalculateVMGmax(probe[0], probe[1], &tgtTWA, &tgtBSP)));
        }
        UpwashTable u;
        u.m_type = type;
        windtest::selectUpwashFiles(u, dir.path() + "/", "f", "f", int(rng() % 3));
        answer = u.InitCalculationsTWA();
        answer += u.InitCalculationsTWS();
        expectConsistent(u.m_tabTWA, u.m_nbTabLinesTWA, u.m_tabValidTWA, u.m_rawSizeTWA);
        expectConsistent(u.m_tabTWS, u.m_nbTabLinesTWS, u.m_tabValidTWS, u.m_rawSizeTWS);
        for (const auto& probe : probes) {
            ASSERT_TRUE(std::isfinite(u.CorrectTWA(probe[0], probe[1])));
            ASSERT_TRUE(std::isfinite(u.CorrectTWS(probe[0], probe[1])));
        }
    }
    // The mutations leave many files readable, so the look-ups ran on tables.
    EXPECT_GT(accepted, 100);
}

// A table of a format's layout with increasing speeds and angles and
// plausible values, its size in rows and cols.
std::vector<float> plausibleTable(bool polar, int format, std::mt19937& rng, int& rows, int& cols)
{
    auto uniform = [&rng](float a, float b) { return std::uniform_real_distribution<float>(a, b)(rng); };
    bool h5000 = format == 1;
    bool nke = polar && format == 2;
    int maxPairs = polar ? 16 : 6;
    int pairs = 1 + int(rng() % unsigned(maxPairs));
    // The pair layouts have one speed and two cells per pair, so up to 33 columns for a polar and
    // 13 for an upwash table.
    cols = h5000 ? (polar ? 18 : 8) : (nke ? 11 : 1 + 2 * pairs);
    rows = 1 + int(rng() % (h5000 && !polar ? 6u : (nke ? 17u : 20u)));
    std::vector<float> cells(size_t(rows * cols));
    float lo = polar ? 0 : -10, hi = polar ? 15 : 10;
    for (int r = 0; r < rows; ++r) {
        float* row = &cells[size_t(r * cols)];
        // Angles rise from row to row because the step exceeds the random spread: 17 rows give
        // steps of 10° against a spread of 8°. In the NKE speed row, column 1 stays below 6 and
        // column 2 starts there.
        if (nke || (h5000 && !polar)) {
            // Angle rows: the angle, then one value per speed line.
            row[0] = nke && r == 0 ? 0 : float(r) * (170.0f / float(rows)) + uniform(1, 9);
            for (int c = 1; c < cols; ++c)
                row[c] = nke && r == 0 ? float(c) * 3.0f + uniform(0, 2.9f) : uniform(lo, hi);
            continue;
        }
        // Steps of 4.5 with a spread of 4 keep the speeds at least about 0.5 apart.
        row[0] = float(r) * 4.5f + uniform(0, 4);
        if (h5000) {
            for (int c = 1; c < cols; ++c)
                row[c] = uniform(lo, hi);
            continue;
        }
        bool sailPerf = polar && format == 3;
        for (int k = 1; k <= pairs; ++k) {
            // Even 16 pairs give a step of about 10.9°, more than the spread of 4°, so the angles
            // increase along the row.
            float angle = float(k - 1) * (175.0f / float(pairs)) + uniform(1, 5);
            float value = uniform(lo, hi);
            // Polar format 3 puts the angle before its value; the other pair layouts put the value
            // first.
            row[2 * k - 1] = sailPerf || !polar ? (polar ? angle : value) : value;
            row[2 * k] = sailPerf ? value : angle;
        }
    }
    return cells;
}

// Replaces about one cell in 40 and, one time in ten each, the row or column count. The counts
// stay below 24 and 36, so the callers' uint8_t casts lose nothing.
void spoil(std::vector<float>& cells, int& rows, int& cols, std::mt19937& rng)
{
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                              -1, 0, 0.3f, 99.96f, 100, 180, 179.6f, -90, 90.01f, 1e30f};
    for (float& c : cells)
        if (rng() % 40 == 0)
            c = specials[rng() % (sizeof specials / sizeof *specials)];
    if (rng() % 10 == 0)
        rows = int(rng() % 24);
    if (rng() % 10 == 0)
        cols = int(rng() % 36);
    // The buffer must follow the changed counts, or an edit would read past its end. The extra
    // cell keeps it non-empty when a count is 0.
    cells.resize(size_t(rows * cols) + 1, 1.0f);
}

// Random edits, with saveOnChange: an accepted edit's file reads back into
// the table it wrote.
TEST(TableFuzz, RandomEditsKeepTheirFilesReadable)
{
    std::mt19937 rng(777);
    testsupport::TempDir dir;
    int accepted = 0;
    for (int i = 0; i < 700; ++i) {
        int format = int(rng() % 4);
        int rows, cols;
        std::vector<float> cells = plausibleTable(true, format, rng, rows, cols);
        spoil(cells, rows, cols, rng);
        // Empties the file so that rows read back after an accepted polar edit cannot come from an
        // earlier round.
        dir.write("t", "");
        PolarTable p;
        windtest::selectPolarFile(p, dir.path() + "/", "t", format);
        p.m_saveOnChange = true;
        // Indexed by format, so the order has to match the layouts plausibleTable builds: 1 is
        // H5000, 2 is NKE and 3 is SailingPerf.
        std::string (PolarTable::*edit[])(const float*, uint8_t, uint8_t) = {
            &PolarTable::UpdatePolarTableWTP, &PolarTable::UpdatePolarTableH5000, &PolarTable::UpdatePolarTableNKE,
            &PolarTable::UpdatePolarTableSailingPerf};
        std::string answer = (p.*edit[format])(cells.data(), uint8_t(rows), uint8_t(cols));
        expectConsistent(p.m_tab, p.m_nbTabLines, p.m_tabValid, p.m_rawSize);
        if (answer.empty()) {
            ++accepted;
            // A fresh object has no rows in memory from the edit, so its lines must come from the
            // file.
            PolarTable again;
            windtest::selectPolarFile(again, dir.path() + "/", "t", format);
            ASSERT_EQ(again.InitCalculations(), "") << windtest::readFile(dir.path() + "/t");
            ASSERT_EQ(again.m_rawSize.nbLines, p.m_rawSize.nbLines);
        }

        format = int(rng() % 3);
        cells = plausibleTable(false, format, rng, rows, cols);
        spoil(cells, rows, cols, rng);
        UpwashTable u;
        windtest::selectUpwashFiles(u, dir.path() + "/", "t", "t", format);
        u.m_saveOnChange = true;
        // plausibleTable takes format 1 as the H5000 layout; this constant has to agree with it
        // for the cells to suit the edit.
        bool h5000 = format == UpwashTable::H5000;
        answer = h5000 ? u.UpdateTableTwaH5000(cells.data(), uint8_t(rows), uint8_t(cols))
                       : u.UpdateTableTwaWtpNke(cells.data(), uint8_t(rows), uint8_t(cols));
        expectConsistent(u.m_tabTWA, u.m_nbTabLinesTWA, u.m_tabValidTWA, u.m_rawSizeTWA);
        if (answer.empty()) {
            ++accepted;
            ASSERT_EQ(u.InitCalculationsTWA(), "") << windtest::readFile(dir.path() + "/t");
        }
    }
    // Up to two edits per round can be accepted, 1400 in all. The floor keeps the read-back checks
    // from passing because nearly everything was refused.
    EXPECT_GT(accepted, 230);
}

} // namespace
