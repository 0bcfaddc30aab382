/*
 * Reads, checks, edits and writes back the two upwash tables, and answers look-ups in them. A
 * table lives in two forms that must agree: the lines used by look-ups and the raw cells from
 * which its file is written. clearAndParse fills both from a file, then prepare computes the
 * values that CorrectTWA and CorrectTWS look up. An edit is compared with the live table, turned
 * into file text, parsed back in memory and rebuilt into lines; only then is it put in place,
 * prepared and, if the setting asks for it, saved.
 */
#include "nodes/polar/UpwashTable.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/polar/TableText.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Line = UpwashTable::sTabSpline;
using WindTable::formatNumber;

constexpr int MAX_D_COLS = 13;    // TWS and 6 (correction, angle) pairs
constexpr int H5000_COLS = 8;     // the angle and the corrections at 0, 5, .., 30 kn
// One speed line for each correction column, so this must stay H5000_COLS - 1.
constexpr int H5000_SPEEDS = 7;

const WindTable::PrepareRule PREPARE_TWA = {
    "PrepareInterpolTWA", -90.0f, 90.0f, false, "NAN Correction TWA Upwash Table: ", true,
    "Correction Out of range in TWA Upwash Table: ", "Cor",
};
const WindTable::PrepareRule PREPARE_TWS = {
    "PrepareInterpolTWS", -90.0f, 90.0f, true, "NAN Correction TWS Upwash Table: ", true,
    "Correction Out of range in TWS Upwash Table: ", "Cor",
};

// Travels in the place of an error text, so a non-empty answer must be compared with it before it
// is taken as a refusal.
const char* const NO_CHANGE = "No Change";

// A NaN fails all three tests, since comparisons with it are false. The angle range leaves out 0
// and the speed range leaves out 100.
bool isCorrection(float v) { return v >= -90 && v <= 90; }
bool isAngle(float v) { return v > 0 && v <= 180; }
bool isDSpeed(float v) { return v >= 0 && v < 100; }

std::string num(int n) { return std::to_string(n); }
std::string fmtF(float v) { return formatNumber("%f", v); }

// ".d" row n (from 1) of c numbers: TWS, then (correction, angle) pairs. P is
// "Parsing error: File <path>".
std::string dRow(const std::string& P, const float* v, int c, int n, Line* lines, float* raw)
{
    // n counts from 1, the arrays from 0. Raw rows are packed c values apart, so all rows of a
    // table must have the same c.
    Line& line = lines[n - 1];
    float* rawRow = raw + (n - 1) * c;
    if (!isDSpeed(v[0]))
        return P + ", TWS in .d file must be >= 0kn and < 100kn";
    // The look-up scans the speed lines in increasing speed.
    if (n > 1 && v[0] < lines[n - 2].fTWS)
        return P + ", Line " + num(n) + ", Abnormal TWS=" + fmtF(v[0]);
    // Two lines with the same speed are accepted; only a decrease is refused.
    line.fTWS = v[0];
    rawRow[0] = v[0];
    // Pair k has its correction at v[2k - 1] and its angle at v[2k], so pair 3 is v[5] and v[6].
    auto test = [&](int k) -> std::string {
        if (!isCorrection(v[2 * k - 1]))
            return P + ", vX corrections in .d file must be >= -90 and <= 90";
        if (!isAngle(v[2 * k]))
            return P + ", aX TWA in .d file must be > 0 and <= 180";
        return "";
    };
    // Knots are filled from index 1; knot 0 stays as the caller cleared it.
    auto store = [&](int k) {
        line.fY[k] = v[2 * k - 1];
        line.fX[k] = v[2 * k];
        rawRow[2 * k - 1] = v[2 * k - 1];
        rawRow[2 * k] = v[2 * k];
    };
    // With c = 7 there are three pairs. Each pass checks that angle k + 1 is above angle k, stores
    // pair k and tests the ranges of pair k + 1. The loop thus stores pairs 1 and 2, and the last
    // one is left for the store after it.
    int p = (c - 1) / 2;
    std::string err = test(1);
    for (int k = 1; err.empty() && k < p; ++k) {
        if (!(v[2 * k + 2] > v[2 * k]))
            return P + ", Line TWS=" + fmtF(v[0]) + ", Abnormal TWA=" + fmtF(v[2 * k + 2]);
        store(k);
        err = test(k + 1);
    }
    if (err.empty())
        store(p);
    return err;
}

// H5000 angle row r (from 1): the angle and its corrections at 0..30 kn,
// knot r of the seven speed lines.
std::string h5000Row(const std::string& P, const float* v, int r, Line* lines, float* raw)
{
    if (!isAngle(v[0]))
        return "Parsing error: TWA in file must be > 0 and <= 180";
    if (r > 1 && !(v[0] > lines[0].fX[r - 1]))
        return P + ", Line " + num(r) + ", Abnormal TWA=" + fmtF(v[0]);
    float* rawRow = raw + (r - 1) * H5000_COLS;
    rawRow[0] = v[0];
    for (int j = 0; j < H5000_SPEEDS; ++j) {
        // A file row is one angle across all speeds, while a line is one speed across all angles,
        // so the table is transposed here: column 4 (j = 3) goes to the 15 kn line.
        lines[j].fTWS = float(5 * j);
        lines[j].fX[r] = v[0];
        lines[j].fY[r] = v[1 + j];
        // The correction is already stored when it is tested, so the lines are meaningful only
        // when the answer is empty.
        if (!isCorrection(v[1 + j]))
            return "Parsing error: Correction in file must be >= -90 and <= 90";
        rawRow[1 + j] = v[1 + j];
    }
    return "";
}

// Reads an upwash file from `in` into lines (cleared first), raw and size.
std::string parse(bool h5000, FILE* in, const std::string& path, Line* lines, float* raw,
                  WindTable::sSizeTable& size)
{
    const std::string P = "Parsing error: File " + path;
    WindTable::LineReader reader(in);
    std::string text;
    WindTable::LineReader::Result got = reader.next(text);
    if (got == WindTable::LineReader::END)
        return "Can't read " + path;
    auto tooLong = [&P](int n) {
        return P + " , Line " + num(n) + " too long (more than " + num(int(WindTable::MAX_LINE_CHARS)) +
               " characters)";
    };
    if (got == WindTable::LineReader::TOO_LONG)
        return tooLong(0);
    int maxRows = h5000 ? UpwashTable::MAX_H5000_ROWS : UpwashTable::MAX_TAB_LINES;
    int rows = 0;
    int cols = 0;
    float v[MAX_D_COLS];
    std::string err = reader.readRows(maxRows, tooLong, [&](const std::string& line, int n) -> std::string {
        if (h5000) {
            int numbers = 0;
            if (WindTable::scanSeparated(line.c_str(), v, H5000_COLS, &numbers) < H5000_COLS)
                return P + " , Line " + num(n) + ", items < 8";
            // The conversions counted above include separators, so "45,1,2,3," reaches eight with
            // four numbers. The values not read are set to 0 because v is shared by the rows and
            // would still hold the previous row's numbers.
            for (int i = numbers; i < H5000_COLS; ++i)
                v[i] = 0;
            return h5000Row(P, v, n, lines, raw);
        }
        int c = WindTable::scanNumbers(line.c_str(), v, MAX_D_COLS);
        // A row is a speed and whole pairs, hence an odd count from 3 up, and each row must have
        // as many numbers as the first. cols is not set yet on row 1, so it is not compared there.
        if (c < 3 || c % 2 == 0 || (n > 1 && c != cols))
            return P + " , Line " + num(n);
        cols = c;
        return dRow(P, v, c, n, lines, raw);
    }, rows);
    if (!err.empty())
        return err;
    // size is written only when all rows have passed. Its last field is the number of knots per
    // line: the rows of an H5000 file, or the pairs in a ".d" row.
    if (h5000)
        size = {uint8_t(rows), uint8_t(H5000_COLS), uint8_t(rows)};
    else
        size = {uint8_t(rows), uint8_t(cols), uint8_t(rows ? (cols - 1) / 2 : 0)};
    return "";
}

// Writes one header line, which parse skips, then the rows. Speeds and angles are rounded to whole
// numbers, so 45.4 is written as 45; corrections keep two decimals in ".d" files and one in H5000
// files.
std::string fileText(bool h5000, const float* raw, const WindTable::sSizeTable& size)
{
    std::string out;
    if (h5000) {
        out = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n";
    } else {
        for (int k = 0; k < size.nbCorCols; ++k)
            out += "\tv" + num(k) + "\ta" + num(k);
        out += "\n";
    }
    for (int r = 0; r < size.nbLines; ++r) {
        const float* row = raw + r * size.nbCols;
        for (int c = 0; c < size.nbCols; ++c) {
            if (c > 0)
                out += h5000 ? ", " : "\t";
            const char* f = h5000 ? (c == 0 ? "%.0f" : "%.1f") : (c % 2 ? "%.2f" : "%.0f");
            out += formatNumber(f, row[c]);
        }
        out += "\n";
    }
    return out;
}

// Clears the lines before looking at the file, so one that cannot be opened leaves them empty
// rather than holding the former table. A null file is accepted and gives the open error; closing
// the file stays with the caller.
std::string clearAndParse(bool h5000, FILE* in, const std::string& path, Line* lines, float* raw,
                          WindTable::sSizeTable& size)
{
    for (int i = 0; i < UpwashTable::MAX_TAB_LINES; ++i)
        lines[i] = Line{};
    if (!in)
        return "Can't open " + path;
    return parse(h5000, in, path, lines, raw, size);
}

} // namespace

// One direction's table state and names.
struct UpwashTable::Direction {
    const char* name; // "TWA" or "TWS"
    Line* tab;
    uint8_t& nbTabLines;
    bool& tabValid;
    float* raw;
    sSizeTable& rawSize;
    const WindTable::PrepareRule& rule;
    std::string path;

    std::string edit(const char* what) const { return std::string("Error in dynamic ") + name + " table: " + what; }
};

UpwashTable::UpwashTable(std::string ownerName) : m_ownerName(std::move(ownerName)) {}

// The modulo keeps the index inside m_tableList: 17 selects entry 1.
std::string UpwashTable::selectedFilePathTwa() const
{
    return m_userPath + m_tableList[m_curTable % MAX_UPWASHS].fileNameTwa;
}

std::string UpwashTable::selectedFilePathTws() const
{
    return m_userPath + m_tableList[m_curTable % MAX_UPWASHS].fileNameTws;
}

// The result refers to this object's members, so assigning through it changes the table, even from
// a const Direction. Only path is a copy, taken from the selection at the time of the call.
UpwashTable::Direction UpwashTable::direction(bool twa)
{
    if (twa)
        return {"TWA", m_tabTWA, m_nbTabLinesTWA, m_tabValidTWA, m_rawTableTWA, m_rawSizeTWA, PREPARE_TWA,
                selectedFilePathTwa()};
    return {"TWS", m_tabTWS, m_nbTabLinesTWS, m_tabValidTWS, m_rawTableTWS, m_rawSizeTWS, PREPARE_TWS,
            selectedFilePathTws()};
}

// An unknown format is refused before a file is opened, and only a table read without error is
// prepared.
std::string UpwashTable::initCalculations(bool twa)
{
    Direction d = direction(twa);
    std::string result;
    if (m_format == WTP || m_format == NKE)
        result = ReadFileWtpNke(d.path, d.tab, &d.rawSize, d.raw);
    else if (m_format == H5000)
        result = ReadFileH5000(d.path, d.tab, &d.rawSize, d.raw);
    else
        return "Configuration error: bad file format";
    if (result.empty())
        result = prepare(twa);
    return result;
}

std::string UpwashTable::InitCalculationsTWA() { return initCalculations(true); }
std::string UpwashTable::InitCalculationsTWS() { return initCalculations(false); }

// The table covers one side and the sign is applied here: a looked-up 3 becomes -3 on port.
// Without a usable table, or for an angle that lookUpDegree refuses, the look-up's answer is
// passed on unchanged.
float UpwashTable::CorrectTWA(float TWA, float TWS) const
{
    float v = WindTable::lookUp(m_tabTWA, m_nbTabLinesTWA, m_tabValidTWA, TWA, TWS);
    if (!m_tabValidTWA || m_nbTabLinesTWA == 0 || WindTable::lookUpDegree(TWA) < 0)
        return v;
    return WindTable::isPort(TWA) ? -v : v;
}

float UpwashTable::CorrectTWS(float TWA, float TWS) const
{
    return WindTable::lookUp(m_tabTWS, m_nbTabLinesTWS, m_tabValidTWS, TWA, TWS);
}

std::string UpwashTable::prepare(bool twa)
{
    Direction d = direction(twa);
    // H5000 files hold one column per speed line.
    int count = m_format == H5000 ? int(d.rawSize.nbCols) - 1 : int(d.rawSize.nbLines);
    // Zero columns would give -1, and the count is the number of lines used in d.tab, so it is
    // kept from 0 to MAX_TAB_LINES.
    count = count < 0 ? 0 : (count > MAX_TAB_LINES ? MAX_TAB_LINES : count);
    d.nbTabLines = uint8_t(count);
    if (count == 0)
        return "";
    return WindTable::prepareLines(d.tab, count, d.rawSize.nbCorCols, m_type, d.rule, d.tabValid, m_ownerName);
}

std::string UpwashTable::PrepareInterpolTWA() { return prepare(true); }
std::string UpwashTable::PrepareInterpolTWS() { return prepare(false); }

std::string UpwashTable::ReadFileWtpNke(const std::string& path, sTabSpline* lines, sSizeTable* size, float* raw)
{
    FILE* in = fopen(path.c_str(), "re");
    std::string err = clearAndParse(false, in, path, lines, raw, *size);
    if (in)
        fclose(in);
    if (!err.empty())
        Log << "ReadFileWtpNke" << m_ownerName << " Error : " << err << std::endl;
    return err;
}

std::string UpwashTable::ReadFileH5000(const std::string& path, sTabSpline* lines, sSizeTable* size, float* raw)
{
    FILE* in = fopen(path.c_str(), "re");
    std::string err = clearAndParse(true, in, path, lines, raw, *size);
    if (in)
        fclose(in);
    if (!err.empty())
        Log << "ReadFileH5000" << m_ownerName << " Error : " << err << std::endl;
    return err;
}

// The text comes from the raw cells, not from the lines. h5000 chooses the layout and has to match
// the one in which the raw cells were filled.
std::string UpwashTable::writeFile(bool twa, bool h5000)
{
    Direction d = direction(twa);
    std::string err = WindTable::replaceFile(d.path, fileText(h5000, d.raw, d.rawSize),
                                             d.edit("can't open Upwash File"), d.edit("can't write Upwash File"),
                                             &m_ownFileModification);
    // Stored on success too, so a good write clears the error of an earlier one.
    m_lastWriteError = err;
    if (!err.empty())
        Log << "WriteFile" << (twa ? "Twa" : "Tws") << (h5000 ? "H5000" : "WtpNke") << m_ownerName
            << " Error : " << err << std::endl;
    return err;
}

std::string UpwashTable::WriteFileTwaWtpNke() { return writeFile(true, false); }
std::string UpwashTable::WriteFileTwsWtpNke() { return writeFile(false, false); }
std::string UpwashTable::WriteFileTwaH5000() { return writeFile(true, true); }
std::string UpwashTable::WriteFileTwsH5000() { return writeFile(false, true); }

// Tests an edit without touching the live table. Ranges are tested only on cells that differ, but
// order is checked on every row, as a changed cell can fall out of order with an unchanged
// neighbour. changed is set only when the answer is empty.
std::string UpwashTable::checkEdit(const Direction& d, bool h5000, const float* cells, uint8_t rows, uint8_t cols,
                                   bool& changed) const
{
    if (rows > (h5000 ? MAX_H5000_ROWS : MAX_TAB_LINES))
        return d.edit("too many Lines");
    // A ".d" table has one speed column and two per pair: an odd number from 3 to 13.
    if (h5000 ? cols != H5000_COLS : (cols < 3 || cols > MAX_D_COLS || cols % 2 == 0))
        return d.edit(h5000 ? "bad columns number" : "too many columns or abnormal number of columns");
    if (rows == 0)
        return NO_CHANGE;
    // A table of another size is a change even when the cells it keeps are equal.
    WindTable::EditComparison cmp;
    cmp.changed = rows != d.rawSize.nbLines || cols != d.rawSize.nbCols;
    for (int r = 0; r < rows; ++r) {
        const float* row = cells + r * cols;
        if (h5000) {
            int knot = r + 1;
            // differs has to come first in these conditions: it also records the change, which a
            // failed range test before it would skip.
            if (cmp.differs(row[0], d.tab[0].fX[knot]) && !isAngle(row[0]))
                return d.edit("TWA must be > 0 and <= 180");
            if (r > 0 && !(row[0] > cells[(r - 1) * cols]))
                return d.edit("Line ") + num(knot) + ", Abnormal TWA=" + fmtF(row[0]);
            for (int j = 0; j < H5000_SPEEDS; ++j)
                if (cmp.differs(row[1 + j], d.tab[j].fY[knot]) && !isCorrection(row[1 + j]))
                    return d.edit("Correction must be >= -90 and <= 90");
            continue;
        }
        const Line& line = d.tab[r];
        if (cmp.differs(row[0], line.fTWS) && !isDSpeed(row[0]))
            return d.edit("TWS in must be >= 0kn and < 100kn");
        if (r > 0 && row[0] < cells[(r - 1) * cols])
            return d.edit("Line ") + num(r + 1) + ", Abnormal TWS=" + fmtF(row[0]);
        for (int k = 1; 2 * k < cols; ++k) {
            if (cmp.differs(row[2 * k - 1], line.fY[k]) && !isCorrection(row[2 * k - 1]))
                return d.edit("vX correction must be >= -90 and <= 90");
            if (cmp.differs(row[2 * k], line.fX[k]) && !isAngle(row[2 * k]))
                return d.edit("aX TWA must be > 0 and <= 180");
            if (k > 1 && !(row[2 * k] > row[2 * k - 2]))
                return d.edit("Line TWS=") + fmtF(row[0]) + ", Abnormal TWA=" + fmtF(row[2 * k]);
        }
    }
    changed = cmp.changed;
    return "";
}

// Returns before the valid flag is cleared leave the live table as it was. prepare takes its line
// count from m_format, not from h5000, so the caller must use the update whose layout matches
// m_format.
std::string UpwashTable::updateTable(bool twa, bool h5000, const float* cells, uint8_t rows, uint8_t cols)
{
    Direction d = direction(twa);
    bool changed = false;
    std::string err = checkEdit(d, h5000, cells, rows, cols, changed);
    if (!err.empty())
        return err;
    if (!changed)
        return NO_CHANGE;
    sSizeTable size;
    size.nbLines = rows;
    size.nbCols = cols;
    size.nbCorCols = uint8_t(h5000 ? rows : (cols - 1) / 2);
    auto lines = std::make_unique<sTabSpline[]>(MAX_TAB_LINES);
    std::vector<float> raw(WindTable::RAW_TABLE_SIZE);
    // The file of the table must read back: its rounding may carry a speed to
    // 100 kn, an angle to 0 or merge two angles.
    std::string text = fileText(h5000, cells, size);
    // For example 99.6 kn is written as 100, which isDSpeed refuses, and the angles 45.2 and 45.4
    // both read back as 45, which fails the order check.
    FILE* in = fmemopen(&text[0], text.size(), "r");
    if (!in)
        return d.edit("can't check the table");
    sSizeTable readSize;
    // Only the success of this parse counts. Its rounded values are dropped, since the live table
    // keeps the cells as given.
    err = clearAndParse(h5000, in, d.path, lines.get(), raw.data(), readSize);
    fclose(in);
    if (!err.empty())
        return d.edit("its file would not read back: ") + err;
    // Rebuilt from the cells themselves, exactly as the reader builds lines.
    for (int i = 0; i < MAX_TAB_LINES; ++i)
        lines[i] = sTabSpline{};
    const std::string P = "Parsing error: File " + d.path;
    // This tests each cell again, including those checkEdit passed over because they equal the
    // value in place.
    for (int r = 0; r < rows && err.empty(); ++r)
        err = h5000 ? h5000Row(P, cells + r * cols, r + 1, lines.get(), raw.data())
                    : dRow(P, cells + r * cols, cols, r + 1, lines.get(), raw.data());
    if (!err.empty())
        return d.edit(err.c_str());

    // From here the live table is replaced, so it is marked not valid until prepare has run. A
    // failed preparation returns its error without bringing the old table back, and the file is
    // then not written.
    d.tabValid = false;
    for (int i = 0; i < MAX_TAB_LINES; ++i)
        d.tab[i] = lines[i];
    memcpy(d.raw, cells, sizeof(float) * size_t(rows) * cols);
    d.rawSize = size;
    err = prepare(twa);
    if (err.empty() && m_saveOnChange)
        writeFile(twa, h5000);
    return err;
}

// cells holds rows * cols values, row after row, so row r starts at r * cols.
std::string UpwashTable::UpdateTableTwaWtpNke(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(true, false, cells, rows, cols);
}
std::string UpwashTable::UpdateTableTwsWtpNke(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(false, false, cells, rows, cols);
}
std::string UpwashTable::UpdateTableTwaH5000(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(true, true, cells, rows, cols);
}
std::string UpwashTable::UpdateTableTwsH5000(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(false, true, cells, rows, cols);
}
