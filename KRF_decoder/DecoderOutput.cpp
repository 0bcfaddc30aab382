// The output half of Decoder: columns, header line, rows, resampling, hole
// filling, row filters and the CSV file.

#include "Decoder.h"

#include "utils/Utils.h"
#include "utils/can_utils.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <string_view>
#include <unistd.h>
#include <unordered_map>

namespace {

// Bounds the search in openOutput: the highest number tried is 99999, after which it gives up and
// returns false.
constexpr unsigned MAX_NAME_NUMBER = 100000;
constexpr size_t OUTPUT_BUFFER = 1 << 20;
// The UTF-8 byte order mark, by which spreadsheet programs recognise the encoding.
const char UTF8_BOM[] = "\xEF\xBB\xBF";

// The buffer must hold CELL_TEXT_SIZE bytes. A longer text is cut to leave room for the
// terminator, which the returned length does not count.
unsigned copyOut(char* buf, const char* text, size_t n)
{
    n = std::min(n, size_t(CellValue::CELL_TEXT_SIZE) - 1);
    memcpy(buf, text, n);
    buf[n] = 0;
    return unsigned(n);
}

// `name` with " (n)" before the extension of its last component, or at its
// end when it has none.
std::string numberedName(const std::string& name, unsigned n)
{
    // The first attempt keeps the plain name, so the suffixes start at " (2)".
    if (n < 2)
        return name;
    size_t slash = name.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = name.rfind('.');
    // A dot counts only past the first character of the last component, so "out.d/run" and ".run"
    // have no extension. For "a/run.csv" and 2, base is 2 and dot is 5, which gives "a/run
    // (2).csv".
    size_t at = dot != std::string::npos && dot > base ? dot : name.size();
    return name.substr(0, at) + " (" + std::to_string(n) + ")" + name.substr(at);
}

} // namespace

// ---- Cell text ---------------------------------------------------------------

unsigned CellValue::toCString(char* buf, char decSep, FLOAT_FORMAT format, uint8_t nbDec) const
{
    // A type without a case below thus returns 0 with a terminated empty text.
    buf[0] = 0;
    switch (type) {
    case KRF_BOOL: return b ? copyOut(buf, "true", 4) : copyOut(buf, "false", 5);
    case KRF_INTEGER: return Utils::intToStr(int(i), buf, CELL_TEXT_SIZE, 0);
    case KRF_FLOAT:
        if (std::isnan(f))
            return copyOut(buf, "nan", 3);
        return Utils::floatToStr(f, buf, CELL_TEXT_SIZE, decSep, floatFormatDecimals(format, nbDec), 0);
    case KRF_DOUBLE: {
        if (std::isnan(d))
            return copyOut(buf, "nan", 3);
        int n = snprintf(buf, CELL_TEXT_SIZE, "%.*f", int(floatFormatDecimals(format, nbDec)), d);
        // snprintf returns the length the whole text would have had. A number too long for the
        // cell leaves it empty, since one with its last digits cut off would read as another
        // value.
        if (n < 0 || unsigned(n) >= CELL_TEXT_SIZE) {
            buf[0] = 0;
            return 0;
        }
        if (char* point = strchr(buf, '.'))
            *point = decSep;
        return unsigned(n);
    }
    // The text need not be terminated: the length stops at an earlier null or at len bytes.
    case KRF_STRING: return copyOut(buf, s, strnlen(s, len));
    case KRF_CANFRAME: {
        char text[40];
        int n = sprint_canframe(text, &cf, ' ', 8);
        return copyOut(buf, text, n > 0 ? size_t(n) : 0);
    }
    case KRF_TIMESTAMP: return unsigned(snprintf(buf, CELL_TEXT_SIZE, "%llu", (unsigned long long)us));
    default: return 0;
    }
}

// ---- Options -----------------------------------------------------------------

void Decoder::setFloatFormat(const std::string& label)
{
    if (label == "Talune")
        m_floatFormat = TALUNE;
    else if (label == "1 decimal")
        m_floatFormat = DECIMALS_1;
    else if (label == "3 decimals")
        m_floatFormat = DECIMALS_3;
    else if (label == "5 decimals")
        m_floatFormat = DECIMALS_5;
    else
        m_floatFormat = DECIMALS_7;
}

void Decoder::setColumnSeparator(const std::string& label)
{
    // An empty label keeps the separator: a row needs one.
    if (label == "tab")
        m_columnSeparator = '\t';
    else if (!label.empty())
        m_columnSeparator = label[0];
}

void Decoder::setDecimalSeparator(const std::string& label)
{
    if (!label.empty())
        m_decimalSeparator = label[0];
}

void Decoder::setResamplingFreq(RESAMPLING_FREQ hz)
{
    m_resamplingFreq = hz;
    // Whole milliseconds: 500 Hz gives 2 and 200 Hz gives 5. A period of 0 tells endOfBlock not to
    // resample.
    m_resamplingPeriodMs = hz == 0 ? 0 : 1000 / unsigned(hz);
}

void Decoder::unselectAllVars() { m_selected.assign(KRF_MAX_VARS, false); }

// ---- Columns -------------------------------------------------------------------

bool Decoder::groupKeyComp::operator()(const GroupKey& a, const GroupKey& b) const
{
    // Orders groups by name instead of number, so two ids with the same name are one key. The key
    // carries the decoder because the comparator has no other way to the names.
    return a.decoder->groupView(a.groupId) < b.decoder->groupView(b.groupId);
}

bool Decoder::varKeyComp::operator()(const VarKey& a, const VarKey& b) const
{
    return a.decoder->varView(a.varId) < b.decoder->varView(b.varId);
}

// The first pass gives each used id a column through m_cols, the second walks the name-sorted maps
// to fix the column order in m_order. m_colStore owns the columns and the other containers hold
// plain pointers into it. A second call would append the columns to m_order again.
void Decoder::buildColumns()
{
    for (uint16_t id = 0; id < KRF_MAX_VARS; ++id) {
        SingleVar v = variable(id);
        if (v.type == KRF_UNUSED)
            continue;
        VarColumns& vars = m_columns[GroupKey{v.id.groupId, this}];
        auto it = vars.find(VarKey{id, this});
        // The lowest id creates the column and gives it its varId and decimals. Later ids with the
        // same names only point to it, and so share its m_lastKnown entry.
        if (it != vars.end()) {
            m_cols[id] = it->second; // same group and variable names: one column
            continue;
        }
        std::unique_ptr<Col> col(new Col());
        col->groupId = v.id.groupId;
        col->nbDec = v.nbDec;
        col->varId = id;
        vars.emplace(VarKey{id, this}, col.get());
        m_cols[id] = col.get();
        m_colStore.push_back(std::move(col));
    }
    for (auto& group : m_columns)
        for (auto& var : group.second)
            m_order.push_back(var.second);
}

std::string Decoder::fullName(const Col& col) const { return dataName(ID(col.groupId, col.varId)); }

void Decoder::prepareRun()
{
    // Filters are gathered by full variable name as {is maximum, threshold}, so one variable can
    // have several and a row must pass them all. Entries of another kind are ignored, and a
    // missing threshold counts as 0.
    std::unordered_map<std::string, std::vector<std::pair<bool, double>>> filters;
    for (const std::vector<std::string>& f : m_filters) {
        if (f.empty())
            continue;
        const std::string kind = f.size() > 1 ? f[1] : "";
        if (kind != "minimum" && kind != "maximum")
            continue;
        float threshold = f.size() > 2 ? strtof(f[2].c_str(), nullptr) : 0.0f;
        filters[f[0]].push_back({kind == "maximum", double(threshold)});
    }
    // Clears what an earlier run may have left in the columns. m_lastKnown is not touched here.
    for (Col* col : m_order) {
        col->selected = m_selected[col->varId];
        col->pending = false;
        col->value = CellValue();
        col->filters.clear();
        if (!filters.empty()) {
            auto it = filters.find(fullName(*col));
            if (it != filters.end())
                col->filters = it->second;
        }
    }
    m_samplingBuffer.clear();
}

// ---- CSV file --------------------------------------------------------------------

bool Decoder::openOutput()
{
    // Never overwrite: an existing name, even one created meanwhile, moves
    // on to the next number.
    for (unsigned n = 1; n < MAX_NAME_NUMBER; ++n) {
        std::string name = numberedName(m_csvPath, n);
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Only a taken name leads to the next number; another error, such as a missing
            // directory, ends the search.
            if (errno == EEXIST)
                continue;
            std::cout << "Decoder: Failed to open " << name << ":" << strerror(errno) << std::endl;
            return false;
        }
        m_csv = fdopen(fd, "w");
        if (!m_csv) {
            close(fd);
            return false;
        }
        // The buffer has to be set before the first write to the stream, which is the byte order
        // mark below.
        setvbuf(m_csv, nullptr, _IOFBF, OUTPUT_BUFFER);
        m_outputPath = name;
        return writeOut(UTF8_BOM);
    }
    return false;
}

bool Decoder::writeOut(const std::string& text)
{
    // After one short write nothing more is written, so the file never goes on after a gap.
    // Success may only mean that the text reached the buffer; closeOutput finds the errors that
    // show up later.
    if (!m_csv || m_writeFailed)
        return false;
    if (fwrite(text.data(), 1, text.size(), m_csv) != text.size())
        m_writeFailed = true;
    return !m_writeFailed;
}

bool Decoder::closeOutput()
{
    if (!m_csv)
        return true;
    bool ok = !m_writeFailed && fflush(m_csv) == 0 && !ferror(m_csv);
    // fclose stands left of && so that the file is closed even after an earlier failure. Its own
    // result counts too, as closing can still report a failed write.
    ok = fclose(m_csv) == 0 && ok;
    m_csv = nullptr;
    return ok;
}

namespace {

// Appends a field, quoted as RFC 4180 says when it holds the separator, a
// double quote or a line end; other fields go as they are.
void appendField(std::string& out, const char* text, size_t len, char sep)
{
    bool quote = false;
    for (size_t i = 0; i < len && !quote; ++i)
        quote = text[i] == sep || text[i] == '"' || text[i] == '\n' || text[i] == '\r';
    if (!quote) {
        out.append(text, len);
        return;
    }
    // Quotes inside are doubled: a"b becomes "a""b".
    out += '"';
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '"')
            out += '"';
        out += text[i];
    }
    out += '"';
}

void appendField(std::string& out, const std::string& text, char sep) { appendField(out, text.data(), text.size(), sep); }

// The last separator of a line becomes its end.
void endLine(std::string& line)
{
    if (!line.empty())
        line.back() = '\n';
}

} // namespace

bool Decoder::writeCsvHeader()
{
    std::unordered_map<std::string, std::string> aliases;
    for (const std::vector<std::string>& a : m_aliases)
        if (!a.empty())
            aliases[a[0]] = a.size() > 1 ? a[1] : ""; // the last entry wins
    // The header must list the same columns in the same order as the rows, so this loop and
    // popVars both walk m_order and skip what is not selected. An alias replaces the whole title,
    // group name included.
    const char sep = m_columnSeparator;
    std::string text = std::string("Date") + sep + "Hour" + sep;
    m_columnCount = 0;
    for (const Col* col : m_order) {
        if (!col->selected)
            continue;
        auto it = aliases.find(fullName(*col));
        if (it != aliases.end())
            appendField(text, it->second, sep);
        else
            appendField(text, groupName(col->groupId) + "_" + varName(col->varId), sep);
        text += sep;
        ++m_columnCount;
    }
    endLine(text);
    if (m_unitLine) {
        // The two separators stand for the empty unit cells under Date and Hour.
        std::string units = std::string(1, sep) + sep;
        for (const Col* col : m_order) {
            if (!col->selected)
                continue;
            appendField(units, unitSymbol(variable(col->varId).unitId), sep);
            units += sep;
        }
        endLine(units);
        text += units;
    }
    return writeOut(text);
}

// ---- Rows ------------------------------------------------------------------------

void Decoder::addVarValueInTable(const unsigned short& id, const CellValue& value)
{
    Col* col = id < KRF_MAX_VARS ? m_cols[id] : nullptr;
    if (!col)
        return;
    // A value that arrives while the column still holds one replaces it and counts as not written.
    // Three values for one selected variable before its row add 3 to the first count and 2 to the
    // second.
    ++m_valuesRead;
    if (!col->value.empty())
        ++m_valuesNotWritten;
    col->value = value;
    // This copy outlives popVars, which clears the cell, and is what fillHoles draws on.
    m_lastKnown[col->varId] = value;
}

void Decoder::addValueToSamplingBuffer(const unsigned short& id, const CellValue& value)
{
    Col* col = id < KRF_MAX_VARS ? m_cols[id] : nullptr;
    if (!col)
        return;
    // Only the latest value of a period is kept, and the pending flag stops a column from entering
    // the buffer twice. After 4, 5 and 6 the sample is 6 and the column is listed once.
    col->sample = value;
    if (!col->pending) {
        col->pending = true;
        m_samplingBuffer.push_back(col);
    }
}

// Has to run before popVars, which reads the cell values and not the samples. Resetting the
// pending flag lets the column enter the buffer again in the next period.
void Decoder::flushSamplingBuffer()
{
    for (Col* col : m_samplingBuffer) {
        col->value = col->sample;
        m_lastKnown[col->varId] = col->sample;
        col->pending = false;
    }
    m_samplingBuffer.clear();
}

void Decoder::displayResamplingBuffer() const
{
    std::cout << "--------------SAMPLING BUFFER --------------------" << std::endl;
    char text[CellValue::CELL_TEXT_SIZE];
    for (const Col* col : m_samplingBuffer) {
        col->sample.toCString(text, m_decimalSeparator, m_floatFormat, col->nbDec);
        std::cout << col->varId << ": " << text << std::endl;
    }
    std::cout << std::string(50, '-') << std::endl;
}

void Decoder::endOfBlock()
{
    if (!(m_startReached || selectedStartReached(m_currentTime)) || m_endReached)
        return;
    // The result is not used here and m_endReached was tested above, so the current block still
    // goes on to the output below.
    selectedEndReached(m_currentTime);
    if (m_resamplingPeriodMs == 0) {
        popVars();
        return;
    }
    // The first test keeps a time that did not advance out of the subtraction. The next period
    // counts from the sampled block, not from a fixed grid: at 10 Hz, after a sample at 1000 ms,
    // blocks at 1060 and 1130 give one row at 1130, and the next is due from 1230.
    if (m_currentTime > m_lastSampleTime && m_currentTime - m_lastSampleTime >= m_resamplingPeriodMs) {
        flushSamplingBuffer();
        m_lastSampleTime = m_currentTime;
        popVars();
    }
}

// Repeats the last known value in selected cells that got none; a variable without a value so far
// stays empty. Repeated values count in the filters and in the empty-row test of popVars like new
// ones.
void Decoder::fillHoles()
{
    for (Col* col : m_order)
        if (col->selected && col->value.empty() && !m_lastKnown[col->varId].empty())
            col->value = m_lastKnown[col->varId];
}

void Decoder::popVars()
{
    // Holes are filled first because the filters and the text below work on the cell values.
    if (!m_leaveBlank)
        fillHoles();
    const char sep = m_columnSeparator;

    // "%d/%m/%Y", sep, "%H:%M:%S"; empty when the calendar cannot hold the
    // time. Rows of one second share the text.
    long long second = (long long)(m_currentTime / 1000);
    // The shared text already holds the separator and the time zone, so neither may change between
    // two rows of one second.
    if (m_dateSecond != second) {
        m_dateSecond = second;
        m_dateText.clear();
        time_t t = time_t(second);
        struct tm tm;
        bool ok = t == second && (m_utc ? gmtime_r(&t, &tm) : localtime_r(&t, &tm)) != nullptr;
        char date[64], hour[32];
        if (ok && strftime(date, sizeof date, "%d/%m/%Y", &tm) > 0 && strftime(hour, sizeof hour, "%H:%M:%S", &tm) > 0)
            m_dateText = std::string(date) + sep + hour;
    }
    m_row = m_dateText;
    if (m_row.empty()) {
        m_row += sep; // an empty date and an empty hour
    } else if (m_milliseconds) {
        // Always three digits: a time of 1234007 ms leaves 7 and gives ".007".
        unsigned ms = unsigned(m_currentTime % 1000);
        m_row += '.';
        m_row += char('0' + ms / 100);
        m_row += char('0' + ms / 10 % 10);
        m_row += char('0' + ms % 10);
    }
    m_row += sep;

    m_rowValid = true;
    bool anyText = false;
    char text[CellValue::CELL_TEXT_SIZE];
    for (Col* col : m_order) {
        if (!col->selected)
            continue;
        unsigned n = col->value.toCString(text, m_decimalSeparator, m_floatFormat, col->nbDec);
        anyText = anyText || n > 0;
        // Once a filter has dropped the row the test is skipped, but the loop goes on, because
        // every selected cell still has to be cleared for the next row.
        if (m_rowValid && !col->filters.empty()) {
            char number[CellValue::CELL_TEXT_SIZE];
            // Filters see the value as printed: a double of 2.96 shown as 3.0 is dropped by a
            // maximum of 3. The work is done on a copy, so the cell keeps its decimal comma.
            memcpy(number, text, n + 1);
            if (m_decimalSeparator != '.')
                for (unsigned i = 0; i < n; ++i)
                    if (number[i] == ',')
                        number[i] = '.';
            // An empty text, or one that is not a number as a whole, reads 0.
            char* end = nullptr;
            double x = strtod(number, &end);
            if (end == number || *end != 0)
                x = 0;
            for (const auto& f : col->filters) {
                if (std::isnan(x))
                    break;
                // The limits themselves are excluded: with a minimum of 5, a cell of 5 drops the
                // row and one of 6 keeps it.
                bool drop = f.first ? x >= f.second : x <= f.second;
                if (drop) {
                    m_rowValid = false;
                    break;
                }
            }
        }
        appendField(m_row, text, n, sep);
        m_row += sep;
        col->value = CellValue();
    }
    endLine(m_row);
    // A row whose selected cells are all empty is not written.
    if (!anyText || !m_rowValid || m_influx)
        return;
    writeOut(m_row);
}
