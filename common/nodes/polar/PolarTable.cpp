/*
 * Reads, edits, writes and evaluates one polar table. A read goes through parse(), whose row
 * builders fill the speed lines in m_tab and the file-order copy in m_rawTable; PrepareInterpol()
 * then makes the per-degree values that the target speed and VMG look-ups need. An edit is checked
 * against the table in use, read back from its own file text and built in scratch tables before it
 * replaces anything. The row builders serve both files and edits, so the two paths accept the same
 * rows. The set, path and format members must be set before a file is read or written.
 */
#include "nodes/polar/PolarTable.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/polar/TableText.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Line = PolarTable::sTabSpline;
using WindTable::formatNumber;

constexpr int MAX_COLS_PAIRS = 33;  // TWS and 16 pairs
constexpr int H5000_COLS = 18;      // TWS and the boat speeds at 20°..180°
constexpr int NKE_COLS = 11;        // the angle (or 0) and ten speed columns
constexpr int NKE_SPEEDS = 10;

const WindTable::PrepareRule PREPARE_RULE = {
    "PrepareInterpol", 0.0f, 100.0f, true, "NAN value of BSP: ", false, "BSP Out of range in Polar Table: ", "BSP",
};

// Both name tables are indexed by the FormatType value, so their order has to follow the enum:
// WTP, H5000, NKE, SAILPERF.
const char* const READER_NAMES[] = {"ReadFileWTP", "ReadFileH5000", "ReadFileNKE", "ReadFileSailingPerf"};
const char* const WRITER_NAMES[] = {"WriteFileWTP", "WriteFileH5000", "WriteFileNKE", "WriteFileSailingPerf"};

const char* const EDIT_OPEN_ERROR = "Error in dynamic polar table: can't open Polar File";
const char* const EDIT_WRITE_ERROR = "Error in dynamic polar table: can't write Polar File";
const char* const EDIT_TOO_MANY_LINES = "Error in dynamic polar table: too many Lines";
const char* const EDIT_BAD_PAIR_COLS =
    "Error in dynamic polar table: too many columns or abnormal number of columns";
const char* const EDIT_BAD_COLS = "Error in dynamic polar table: bad columns number";
const char* const EDIT_TWS = "Error in dynamic polar table: TWS must be >= 0kn and <= 100kn";
const char* const EDIT_BSP = "Error in dynamic polar table: BSP must be >= 0kn and <= 100kn";
const char* const EDIT_TWA = "Error in dynamic polar table: TWA must be > 0 and <= 180";
// Not an error text: the node tells this answer apart from a refusal by its wording.
const char* const NO_CHANGE = "No Change";

// Range tests refuse NaN too: every comparison with it is false.
bool isSpeed(float v) { return v >= 0 && v <= 100; }
bool isAngle(float v) { return v > 0 && v <= 180; }

std::string num(int n) { return std::to_string(n); }
std::string fmtF(float v) { return formatNumber("%f", v); }

std::string abnormalTws(const char* prefix, int line, float tws)
{
    return std::string(prefix) + "Line " + num(line) + ", Abnormal TWS=" + fmtF(tws);
}

// ---- Rows, as the readers build them (values in file order) -----------------

// WTP (BSP, TWA pairs) and SailingPerf (TWA, BSP pairs) row n (from 1) of c
// numbers.
std::string pairRow(bool sailPerf, const float* v, int c, int n, Line* lines, float* raw)
{
    const char* twsError = sailPerf ? "Parsing error: TWS must be >= 0kn and <= 100kn"
                                    : "Parsing error: TWS in .d file must be >= 0kn and <= 100kn";
    const char* bspError = sailPerf ? "Parsing error: BSP must be >= 0kn and <= 100kn"
                                    : "Parsing error: vX BSP in .d file must be >= 0kn and <= 100kn";
    const char* twaError = sailPerf ? "Parsing error: TWA in must be > 0 and <= 180"
                                    : "Parsing error: aX TWA in .d file must be > 0 and <= 180";
    // Rows must come in order from n = 1, since the speed check looks at the line stored just
    // before.
    Line& line = lines[n - 1];
    // Raw rows are packed with the row's own width c, so c must be the same for the whole table:
    // with 7 columns, row 3 starts at raw[14].
    float* rawRow = raw + (n - 1) * c;
    if (!isSpeed(v[0]))
        return twsError;
    // The look-up scans the speed lines in increasing speed.
    if (n > 1 && v[0] < lines[n - 2].fTWS)
        return abnormalTws("Parsing error: ", n, v[0]);
    // Equal wind speeds on neighbouring lines are accepted; only a falling one is refused.
    line.fTWS = v[0];
    rawRow[0] = v[0];
    // Pair k takes v[2k-1] and v[2k], and these two accessors hide which comes first. For the WTP
    // row "6 4.2 40 5.1 60", bsp(2) is v[3] = 5.1 and twa(2) is v[4] = 60; SailingPerf has them
    // the other way round.
    auto bsp = [&](int k) { return sailPerf ? v[2 * k] : v[2 * k - 1]; };
    auto twa = [&](int k) { return sailPerf ? v[2 * k - 1] : v[2 * k]; };
    auto test = [&](int k) -> const char* {
        if (!isSpeed(bsp(k)))
            return bspError;
        if (!isAngle(twa(k)))
            return twaError;
        return nullptr;
    };
    // The line gets angle in fX and speed in fY whatever the format, while the raw row keeps the
    // file's order so that it can be written back unchanged.
    auto store = [&](int k) {
        line.fX[k] = twa(k);
        line.fY[k] = bsp(k);
        rawRow[2 * k - 1] = v[2 * k - 1];
        rawRow[2 * k] = v[2 * k];
    };
    // c must be odd and at least 3, as the callers check: pair 1 is tested and pair p stored
    // without another look at c.
    int p = (c - 1) / 2;
    if (const char* err = test(1))
        return err;
    // Each turn stores pair k, already tested, and tests pair k + 1 for the next turn; the last
    // pair is stored after the loop.
    for (int k = 1; k < p; ++k) {
        // The negated test refuses an equal angle and NaN as well as a smaller one. It runs before
        // the range test of pair k + 1, so a second angle of 0 is reported as abnormal, not as out
        // of range.
        if (!(twa(k + 1) > twa(k)))
            return "Parsing error: Line TWS=" + fmtF(v[0]) + ", Abnormal TWA=" + fmtF(twa(k + 1));
        store(k);
        if (const char* err = test(k + 1))
            return err;
    }
    store(p);
    return "";
}

// H5000 row n: TWS and the boat speeds at 20°, 30°, .., 180°.
std::string h5000Row(const float* v, int n, Line* lines, float* raw)
{
    Line& line = lines[n - 1];
    float* rawRow = raw + (n - 1) * H5000_COLS;
    if (!isSpeed(v[0]))
        return "Parsing error: TWS must be >= 0kn and <= 100kn";
    if (n > 1 && v[0] < lines[n - 2].fTWS)
        return abnormalTws("Parsing error: ", n, v[0]);
    line.fTWS = v[0];
    rawRow[0] = v[0];
    for (int k = 1; k < H5000_COLS; ++k) {
        if (!isSpeed(v[k]))
            return "Parsing error: BSP must be >= 0kn and <= 100kn";
        // The angles are not in the row but follow from the column: k = 1 gives 20° and k = 17
        // gives 180°.
        line.fX[k] = float(10 * k + 10);
        line.fY[k] = v[k];
        rawRow[k] = v[k];
    }
    return "";
}

// NKE first row: the speeds of the ten speed lines.
std::string nkeSpeeds(const float* speeds, Line* lines, float* raw)
{
    // The corner cell has no number in the file, only a word; fileText() writes "TWA" there
    // whatever this cell holds.
    raw[0] = 0;
    for (int c = 0; c < NKE_SPEEDS; ++c) {
        if (!isSpeed(speeds[c]))
            return "Parsing error: TWS in .pol file must be >= 0kn and <= 100kn";
        if (c > 0 && speeds[c] < speeds[c - 1])
            return abnormalTws("Parsing error: ", 0, speeds[c]);
        lines[c].fTWS = speeds[c];
        raw[1 + c] = speeds[c];
    }
    return "";
}

// NKE angle row r (from 1): the angle, then the boat speed of each speed line.
std::string nkeRow(const float* v, int r, Line* lines, float* raw)
{
    if (!isAngle(v[0]))
        return "Parsing error: TWA in .pol file must be > 0 and <= 180";
    if (r > 1 && !(v[0] > lines[0].fX[r - 1]))
        return "Parsing error: Line " + num(r) + ", Abnormal TWA=" + fmtF(v[0]);
    raw[NKE_COLS * r] = v[0];
    for (int c = 1; c <= NKE_SPEEDS; ++c) {
        if (!isSpeed(v[c]))
            return "Parsing error: BSP in .pol file must be >= 0kn and <= 100kn";
        // The file is turned round here: its columns are the speed lines and its rows the points.
        // Row 2 starting "60 5.1" puts 60 in fX[2] of all ten lines and 5.1 in fY[2] of the first.
        lines[c - 1].fX[r] = v[0];
        lines[c - 1].fY[r] = v[c];
        raw[NKE_COLS * r + c] = v[c];
    }
    return "";
}

std::string tooLong(int line)
{
    return "Parsing error: Line " + num(line) + " too long (more than " + num(int(WindTable::MAX_LINE_CHARS)) +
           " characters)";
}

// Reads a polar file of `format` from `in` into lines (cleared first), raw
// and size. "" or the message; what was stored before an error stays.
std::string parse(int format, FILE* in, const std::string& fileName, Line* lines, float* raw,
                  WindTable::sSizeTable& size)
{
    // Without this, a shorter table would keep points of the longer one read before it.
    for (int i = 0; i < PolarTable::MAX_TAB_LINES; ++i)
        lines[i] = Line{};
    WindTable::LineReader reader(in);
    std::string text;
    // The first line is read apart from the rows: NKE has its wind speeds there, while the other
    // formats have a heading that is dropped unread, though it too must keep to the length limit.
    WindTable::LineReader::Result got = reader.next(text);
    if (got == WindTable::LineReader::END)
        return "Can't read " + fileName;
    if (got == WindTable::LineReader::TOO_LONG)
        return tooLong(0);
    // Shared by the first line and all rows, and wide enough for the widest row, a WTP or
    // SailingPerf one of 33 numbers.
    float v[MAX_COLS_PAIRS];
    if (format == PolarTable::NKE) {
        // The first line is data: a word, then the ten speeds.
        if (WindTable::isBlankLine(text))
            return "Parsing error: Line 0, no data read";
        // The word counts as an item but is not stored: a full line gives 11, with the ten speeds
        // in v[0] to v[9].
        if (WindTable::scanWordAndNumbers(text.c_str(), v, NKE_SPEEDS) < NKE_COLS)
            return "Parsing error: Line 0 (items < 11)";
        std::string err = nkeSpeeds(v, lines, raw);
        if (!err.empty())
            return err;
    }
    int maxRows = format == PolarTable::NKE ? PolarTable::MAX_NKE_ANGLE_ROWS : PolarTable::MAX_TAB_LINES;
    int rows = 0;
    int cols = 0;
    std::string err = reader.readRows(maxRows, tooLong, [&](const std::string& line, int n) -> std::string {
        switch (format) {
        case PolarTable::WTP:
        case PolarTable::SAILPERF: {
            bool sailPerf = format == PolarTable::SAILPERF;
            int c = WindTable::scanNumbers(line.c_str(), v, MAX_COLS_PAIRS);
            // SailingPerf needs the wind speed and three pairs, WTP the wind speed and one pair.
            // An even count means a pair is incomplete: 6 numbers are a wind speed, two pairs and
            // one number left over.
            int minCount = sailPerf ? 7 : 3;
            if (c < minCount || c % 2 == 0)
                return "Parsing error: Line " + num(n) + " (items < " + num(minCount) + ", or bad parity)";
            // The first row fixes the width for the rest, because the raw table has one row
            // length.
            if (n == 1)
                cols = c;
            else if (c != cols)
                return "Parsing error: Line " + num(n);
            return pairRow(sailPerf, v, c, n, lines, raw);
        }
        case PolarTable::H5000: {
            int numbers = 0;
            if (WindTable::scanSeparated(line.c_str(), v, H5000_COLS, &numbers) < H5000_COLS)
                return "Parsing error: Line " + num(n) + " (items < 18)";
            // v still holds the previous row, so the entries from `numbers` on are set to 0 lest
            // old boat speeds be taken for this row's.
            for (int i = numbers; i < H5000_COLS; ++i)
                v[i] = 0;
            return h5000Row(v, n, lines, raw);
        }
        default:
            if (WindTable::scanNumbers(line.c_str(), v, NKE_COLS) < NKE_COLS)
                return "Parsing error: Line " + num(n) + " (items < 11)";
            return nkeRow(v, n, lines, raw);
        }
    }, rows);
    if (!err.empty())
        return err;
    // The size is written only once everything has been read; after an error the caller's size is
    // as it was.
    switch (format) {
    case PolarTable::H5000:
        size = {uint8_t(rows), uint8_t(H5000_COLS), uint8_t(H5000_COLS - 1)};
        break;
    case PolarTable::NKE:
        // The speed row counts as a raw line but not as a point: 8 angle rows give 9 raw lines of
        // 11 columns and 8 points on each speed line.
        size = {uint8_t(rows + 1), uint8_t(NKE_COLS), uint8_t(rows)};
        break;
    default:
        size = {uint8_t(rows), uint8_t(cols), uint8_t(rows ? (cols - 1) / 2 : 0)};
        break;
    }
    return "";
}

// The file text of a raw table in `format`.
std::string fileText(int format, const float* raw, const WindTable::sSizeTable& size)
{
    std::string out;
    int cols = size.nbCols;
    switch (format) {
    case PolarTable::WTP:
        // WTP numbers its pairs from 1 and SailingPerf from 0; the reader ignores either heading.
        for (int k = 1; k <= size.nbCorCols; ++k)
            out += "\tv" + num(k) + "\ta" + num(k);
        out += "\n";
        break;
    case PolarTable::SAILPERF:
        for (int k = 0; k < size.nbCorCols; ++k)
            out += "\tTwa" + num(k) + "\tBsp" + num(k);
        out += "\n";
        break;
    case PolarTable::H5000:
        // The degree sign is written as its two UTF-8 bytes, so the text does not depend on the
        // encoding of the source.
        out += "TWS, 20\xC2\xB0, 30\xC2\xB0, 40\xC2\xB0, 50\xC2\xB0, 60\xC2\xB0, 70\xC2\xB0, 80\xC2\xB0, "
               "90\xC2\xB0, 100\xC2\xB0, 110\xC2\xB0, 120\xC2\xB0, 130\xC2\xB0, 140\xC2\xB0, 150\xC2\xB0, "
               "160\xC2\xB0, 170\xC2\xB0, 180\xC2\xB0, Upwind VMG, Upwind Angle, Downwind VMG, Downwind Angle\n";
        break;
    default:
        break;
    }
    for (int r = 0; r < size.nbLines; ++r) {
        const float* row = raw + r * cols;
        for (int c = 0; c < cols; ++c) {
            const char* f;
            switch (format) {
            case PolarTable::WTP:
                // Speeds keep two decimals but angles become whole degrees, so 42.3 and 42.4 would
                // both be written as 42. SailingPerf has the same formats with odd and even
                // columns exchanged.
                f = c == 0 ? "%.1f" : (c % 2 ? "%.2f" : "%.0f");
                break;
            case PolarTable::SAILPERF:
                f = c == 0 ? "%.1f" : (c % 2 ? "%.0f" : "%.2f");
                break;
            case PolarTable::H5000:
                f = c == 0 ? "%.0f" : "%.2f";
                break;
            default:
                f = r == 0 ? "%.0f" : (c == 0 ? "%.0f" : "%.3f");
                break;
            }
            if (format == PolarTable::H5000) {
                out += formatNumber(f, row[c]) + ", ";
            } else {
                if (c > 0)
                    out += "\t";
                out += (format == PolarTable::NKE && r == 0 && c == 0) ? "TWA" : formatNumber(f, row[c]);
            }
        }
        // The zeros fill the four VMG columns named in the heading; parse() stops at the 18
        // columns before them.
        out += format == PolarTable::H5000 ? "0.00, 0.00, 0.00, 0.00\n" : "\n";
    }
    return out;
}

// Speed lines built from edited cells exactly as the reader builds them from
// the same rows.
std::string buildFromCells(int format, const float* cells, int rows, int cols, Line* lines, float* raw)
{
    for (int i = 0; i < PolarTable::MAX_TAB_LINES; ++i)
        lines[i] = Line{};
    for (int r = 0; r < rows; ++r) {
        const float* row = cells + r * cols;
        std::string err;
        switch (format) {
        case PolarTable::WTP:
        case PolarTable::SAILPERF:
            err = pairRow(format == PolarTable::SAILPERF, row, cols, r + 1, lines, raw);
            break;
        case PolarTable::H5000:
            err = h5000Row(row, r + 1, lines, raw);
            break;
        default:
            // NKE's row 0 is the speed row, passed without its corner cell, so angle row numbers
            // equal r; the other formats count their first row as 1.
            err = r == 0 ? nkeSpeeds(row + 1, lines, raw) : nkeRow(row, r, lines, raw);
            break;
        }
        if (!err.empty())
            return err;
    }
    return "";
}

} // namespace

PolarTable::PolarTable(std::string ownerName) : m_ownerName(std::move(ownerName)) {}

std::string PolarTable::selectedFilePath() const
{
    // The modulo keeps the index inside the list whatever m_curTable holds: 17 selects entry 1.
    return m_userPath + m_tableList[m_curTable % MAX_POLARS].fileName;
}

// The layout is taken from m_format, not from the file's name or content. Preparation runs only
// after a good read, as it works on the lines and size that the read leaves.
std::string PolarTable::InitCalculations()
{
    std::string result;
    switch (m_format) {
    case WTP:
        result = ReadFileWTP();
        break;
    case H5000:
        result = ReadFileH5000();
        break;
    case NKE:
        result = ReadFileNKE();
        break;
    case SAILPERF:
        result = ReadFileSailingPerf();
        break;
    default:
        return "Configuration error: bad file format";
    }
    if (result.empty())
        result = PrepareInterpol();
    return result;
}

float PolarTable::CalculateTargetBSP(float TWA, float TWS) const
{
    // The line count comes from PrepareInterpol(), so a changed m_tab has no proper effect here
    // until that has run again.
    return WindTable::lookUp(m_tab, m_nbTabLines, m_tabValid, TWA, TWS);
}

float PolarTable::CalculateVMGmax(float TWA, float TWS, float* tgtTWA, float* tgtBSP) const
{
    // The look-ups below run on positive degrees; the side is kept apart and put back on the angle
    // found.
    float side = WindTable::isPort(TWA) ? -1.0f : 1.0f;
    int a = WindTable::lookUpDegree(TWA);
    if (a < 0)
        return std::nanf("");
    bool upwind = a <= 90;
    float best = 0;
    int bestAngle = 0;
    // Every whole degree of the half is tried. 90 belongs to the upwind half, so a downwind search
    // starts at 91.
    for (int i = upwind ? 0 : 91; i <= (upwind ? 90 : 180); ++i) {
        float b = CalculateTargetBSP(float(i), TWS);
        // 0.017453292 is pi / 180, degrees to radians.
        float vmg = b * cosf(float(i) * 0.017453292f);
        if (!upwind)
            vmg = std::fabs(vmg);
        // The strict test keeps the lowest of equally good angles and never lets NaN win. When
        // nothing beats 0, the result and the angle are 0 and tgtBSP is not written.
        if (vmg > best) {
            best = vmg;
            bestAngle = i;
            *tgtBSP = b;
        }
    }
    *tgtTWA = float(bestAngle) * side;
    return best;
}

std::string PolarTable::PrepareInterpol()
{
    // An NKE table has one speed line per column after the angle, 11 - 1 = 10; the other formats
    // have one per raw row.
    int count = m_format == NKE ? int(m_rawSize.nbCols) - 1 : int(m_rawSize.nbLines);
    count = count < 0 ? 0 : (count > MAX_TAB_LINES ? MAX_TAB_LINES : count);
    m_nbTabLines = uint8_t(count);
    // A table with a heading and no rows is not an error here; hasTable() is what tells the caller
    // that it is empty.
    if (count == 0)
        return "";
    return WindTable::prepareLines(m_tab, count, m_rawSize.nbCorCols, m_type, PREPARE_RULE, m_tabValid, m_ownerName);
}

std::string PolarTable::readFile(int format, const char* readerName)
{
    const std::string& fileName = m_tableList[m_curTable % MAX_POLARS].fileName;
    std::string err;
    // The "e" keeps the descriptor from being inherited by a program the process starts.
    FILE* in = fopen(selectedFilePath().c_str(), "re");
    if (!in) {
        // Clears the lines as parse() would have done, so an unopened file leaves no points of the
        // earlier table.
        for (sTabSpline& line : m_tab)
            line = sTabSpline{};
        err = "Can't open " + fileName;
    } else {
        err = parse(format, in, fileName, m_tab, m_rawTable, m_rawSize);
        fclose(in);
    }
    if (!err.empty())
        Log << readerName << m_ownerName << " Error : " << err << std::endl;
    return err;
}

std::string PolarTable::ReadFileWTP() { return readFile(WTP, READER_NAMES[WTP]); }
std::string PolarTable::ReadFileH5000() { return readFile(H5000, READER_NAMES[H5000]); }
std::string PolarTable::ReadFileNKE() { return readFile(NKE, READER_NAMES[NKE]); }
std::string PolarTable::ReadFileSailingPerf() { return readFile(SAILPERF, READER_NAMES[SAILPERF]); }

std::string PolarTable::writeFile(int format)
{
    // The text comes from the raw table, not from m_tab, so m_rawTable and m_rawSize must be up to
    // date before a save.
    std::string err = WindTable::replaceFile(selectedFilePath(), fileText(format, m_rawTable, m_rawSize),
                                             EDIT_OPEN_ERROR, EDIT_WRITE_ERROR, &m_ownFileModification);
    // Stored even when empty, so a good write clears an earlier failure.
    m_lastWriteError = err;
    if (!err.empty())
        Log << WRITER_NAMES[format] << m_ownerName << " Error : " << err << std::endl;
    return err;
}

std::string PolarTable::WriteFileWTP() { return writeFile(WTP); }
std::string PolarTable::WriteFileH5000() { return writeFile(H5000); }
std::string PolarTable::WriteFileNKE() { return writeFile(NKE); }
std::string PolarTable::WriteFileSailingPerf() { return writeFile(SAILPERF); }

// Compares the cells with the table in use and refuses bad ones without changing any member.
// `changed` is written only when all cells pass.
std::string PolarTable::checkEdit(int format, const float* cells, uint8_t rows, uint8_t cols, bool& changed) const
{
    // The NKE speed row comes on top of its 16 angle rows, so 17 rows are allowed.
    int maxRows = format == NKE ? MAX_NKE_ANGLE_ROWS + 1 : MAX_TAB_LINES;
    if (rows > maxRows)
        return EDIT_TOO_MANY_LINES;
    switch (format) {
    case WTP:
    case SAILPERF:
        if (cols < 3 || cols > MAX_COLS_PAIRS || cols % 2 == 0)
            return EDIT_BAD_PAIR_COLS;
        break;
    case H5000:
        if (cols != H5000_COLS)
            return EDIT_BAD_COLS;
        break;
    default:
        if (cols != NKE_COLS)
            return EDIT_BAD_COLS;
        break;
    }
    // Tested after the column count: an empty edit of a wrong width is refused, one of a right
    // width changes nothing.
    if (rows == 0)
        return NO_CHANGE;
    // A table of another size is a change even when the cells it keeps are equal.
    WindTable::EditComparison cmp;
    cmp.changed = rows != m_rawSize.nbLines || cols != m_rawSize.nbCols;
    for (int r = 0; r < rows; ++r) {
        const float* row = cells + r * cols;
        if (format == NKE) {
            if (r == 0) {
                for (int c = 1; c <= NKE_SPEEDS; ++c) {
                    // differs() has to stay first in these conditions, as it is what notes a
                    // change in cmp. A cell equal to the one in use skips the range test here, but
                    // buildFromCells() tests it later.
                    if (cmp.differs(row[c], m_tab[c - 1].fTWS) && !isSpeed(row[c]))
                        return EDIT_TWS;
                    // Order is checked among the new cells, not against the old table, so several
                    // speeds can be moved in one edit.
                    if (c > 1 && row[c] < row[c - 1])
                        return abnormalTws("Error in dynamic polar table: ", 0, row[c]);
                }
                continue;
            }
            if (cmp.differs(row[0], m_tab[0].fX[r]) && !isAngle(row[0]))
                return EDIT_TWA;
            // Starts at row 2, because the cell above the first angle is the corner of the speed
            // row.
            if (r > 1 && !(row[0] > cells[(r - 1) * cols]))
                return "Error in dynamic polar table: Line " + num(r) + ", Abnormal TWA=" + fmtF(row[0]);
            for (int c = 1; c <= NKE_SPEEDS; ++c)
                if (cmp.differs(row[c], m_tab[c - 1].fY[r]) && !isSpeed(row[c]))
                    return EDIT_BSP;
            continue;
        }
        const sTabSpline& line = m_tab[r];
        if (cmp.differs(row[0], line.fTWS) && !isSpeed(row[0]))
            return EDIT_TWS;
        if (r > 0 && row[0] < cells[(r - 1) * cols])
            return abnormalTws("Error in dynamic polar table: ", r + 1, row[0]);
        if (format == H5000) {
            for (int k = 1; k < H5000_COLS; ++k)
                if (cmp.differs(row[k], line.fY[k]) && !isSpeed(row[k]))
                    return EDIT_BSP;
            continue;
        }
        bool sailPerf = format == SAILPERF;
        for (int k = 1; 2 * k < cols; ++k) {
            float bsp = sailPerf ? row[2 * k] : row[2 * k - 1];
            float twa = sailPerf ? row[2 * k - 1] : row[2 * k];
            if (cmp.differs(bsp, line.fY[k]) && !isSpeed(bsp))
                return sailPerf ? EDIT_BSP : "Error in dynamic polar table: vX BSP must be >= 0kn and <= 100kn";
            if (cmp.differs(twa, line.fX[k]) && !isAngle(twa))
                return sailPerf ? EDIT_TWA : "Error in dynamic polar table: aX TWA must be > 0 and <= 180";
            // The previous pair's angle: for k = 3 it is row[3] in SailingPerf and row[4] in WTP.
            if (k > 1 && !(twa > (sailPerf ? row[2 * k - 3] : row[2 * k - 2])))
                return "Error in dynamic polar table: Line TWS=" + fmtF(row[0]) + ", Abnormal TWA=" + fmtF(twa);
        }
    }
    changed = cmp.changed;
    return "";
}

// Every check comes before the first change to a member, so an edit refused by them leaves the
// table in use intact.
std::string PolarTable::updateTable(int format, const float* cells, uint8_t rows, uint8_t cols)
{
    bool changed = false;
    std::string err = checkEdit(format, cells, rows, cols, changed);
    if (!err.empty())
        return err;
    if (!changed)
        return NO_CHANGE;
    sSizeTable size;
    size.nbLines = rows;
    size.nbCols = cols;
    // Points per speed line, counted as parse() does: 17 for H5000, the angle rows for NKE, the
    // pairs for the others.
    size.nbCorCols = uint8_t(format == H5000 ? H5000_COLS - 1 : (format == NKE ? rows - 1 : (cols - 1) / 2));
    // Both builders below can stop halfway through a table, so they work on scratch copies.
    auto lines = std::make_unique<sTabSpline[]>(MAX_TAB_LINES);
    std::vector<float> raw(WindTable::RAW_TABLE_SIZE);
    // The file of the table must read back: its rounding may merge two angles
    // or carry a value out of range, and the reader of some formats asks for
    // more than an edit does.
    std::string text = fileText(format, cells, size);
    // Reads the string in place, so `text` must live until the stream is closed.
    FILE* in = fmemopen(&text[0], text.size(), "r");
    if (!in)
        return "Error in dynamic polar table: can't check the table";
    sSizeTable readSize;
    err = parse(format, in, "", lines.get(), raw.data(), readSize);
    fclose(in);
    if (!err.empty())
        return "Error in dynamic polar table: its file would not read back: " + err;
    // Replaces the rounded values of the read-back with the exact cells: a WTP angle of 42.4 is
    // used as 42.4 although its file says 42.
    err = buildFromCells(format, cells, rows, cols, lines.get(), raw.data());
    if (!err.empty())
        return "Error in dynamic polar table: " + err;

    // The per-degree values no longer match the lines from here until the preparation below.
    m_tabValid = false;
    for (int i = 0; i < MAX_TAB_LINES; ++i)
        m_tab[i] = lines[i];
    memcpy(m_rawTable, cells, sizeof(float) * size_t(rows) * cols);
    m_rawSize = size;
    err = PrepareInterpol();
    // Saved only after a good preparation, so a table that cannot be prepared does not reach the
    // file.
    if (err.empty() && m_saveOnChange)
        writeFile(format);
    return err;
}

// These four fix the format by their name and do not look at m_format, while a save still goes to
// the file of the selected set; the format used must therefore be the one that file is read with.
std::string PolarTable::UpdatePolarTableWTP(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(WTP, cells, rows, cols);
}
std::string PolarTable::UpdatePolarTableH5000(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(H5000, cells, rows, cols);
}
std::string PolarTable::UpdatePolarTableNKE(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(NKE, cells, rows, cols);
}
std::string PolarTable::UpdatePolarTableSailingPerf(const float* cells, uint8_t rows, uint8_t cols)
{
    return updateTable(SAILPERF, cells, rows, cols);
}
