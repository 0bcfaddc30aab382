/*
 * Reads table text one bounded line at a time and extracts floats from a line, reporting by a
 * count how far each scan got. readRows() drives next() and hands each row to a callback, whose
 * non-empty answer stops the reading.
 */
#include "nodes/polar/TableText.h"

#include "utils/Utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace WindTable {

LineReader::Result LineReader::next(std::string& line)
{
    line.clear();
    int c;
    while ((c = getc(m_file)) != EOF) {
        if (c == '\n') {
            line.push_back('\n');
            return LINE;
        }
        // The newline is tested first, so a line of exactly MAX_LINE_CHARS still passes. On
        // TOO_LONG the rest of the line stays unread, so the caller must not go on.
        if (line.size() >= MAX_LINE_CHARS)
            return TOO_LONG;
        line.push_back(char(c));
    }
    return line.empty() ? END : LINE;
}

std::string LineReader::readRows(int maxRows, const std::function<std::string(int)>& tooLong,
                                 const std::function<std::string(const std::string&, int)>& row, int& rows)
{
    rows = 0;
    bool mayBeBlank = true;
    std::string text;
    while (rows < maxRows) {
        Result got = next(text);
        if (got == END)
            break;
        if (got == TOO_LONG)
            return tooLong(rows + 1);
        if (isBlankLine(text)) {
            // Just the very first line may be blank; a later blank line ends the table. Row
            // numbers skip that first blank and start at 1.
            if (!mayBeBlank)
                break;
            mayBeBlank = false;
            continue;
        }
        mayBeBlank = false;
        std::string err = row(text, rows + 1);
        if (!err.empty())
            return err;
        ++rows;
    }
    return "";
}

namespace {

// One "%f" at text; the characters used, 0 when no number is there.
int scanOne(const char* text, float* out)
{
    int used = 0;
    // "%n" is not counted in the result, and empty text gives EOF, so 1 is the sole success.
    if (sscanf(text, "%f%n", out, &used) != 1)
        return 0;
    return used;
}

} // namespace

// No separator is required: "1.5-2" gives 1.5 and -2.
int scanNumbers(const char* text, float* out, int max)
{
    int count = 0;
    for (; count < max; ++count) {
        int used = scanOne(text, &out[count]);
        if (used == 0)
            break;
        text += used;
    }
    return count;
}

// Counts separators as well as numbers: with room for three, "1;2;3" returns 5, and "1;2;" returns
// 4 with two numbers.
int scanSeparated(const char* text, float* out, int maxNumbers, int* numbers)
{
    int conversions = 0;
    *numbers = 0;
    while (*numbers < maxNumbers) {
        int used = scanOne(text, &out[*numbers]);
        if (used == 0)
            break;
        text += used;
        ++*numbers;
        ++conversions;
        if (*numbers == maxNumbers || *text == '\0')
            break;
        ++text; // the separator, whatever character it is
        ++conversions;
    }
    return conversions;
}

int scanWordAndNumbers(const char* text, float* out, int max)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    if (*text == '\0')
        return 0;
    while (*text != '\0' && !(*text == ' ' || (*text >= '\t' && *text <= '\r')))
        ++text;
    // The word itself counts as 1, so "TWA 5 10" returns 3.
    return 1 + scanNumbers(text, out, max);
}

std::string formatNumber(const char* format, double v)
{
    char text[64];
    snprintf(text, sizeof text, format, v);
    return text;
}

std::string replaceFile(const std::string& path, const std::string& content, const std::string& openError,
                        const std::string& writeError, std::atomic<bool>* beforeRename)
{
    return Utils::replaceFile(path, content, openError, writeError, beforeRename);
}

} // namespace WindTable
