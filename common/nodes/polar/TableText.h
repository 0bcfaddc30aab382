#pragma once
// Text side of the polar and upwash table files: lines as the files' 256-byte
// line buffer holds them, the number scans of their rows, cell formatting,
// the comparison of an edited table with the one in place, and the
// replacement of a table file that never leaves it torn.

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>

namespace WindTable {

// A table file line, its "\n" included, holds at most this many bytes with
// the terminating NUL; a longer line is refused rather than read as two.
constexpr size_t MAX_LINE_SIZE = 256;
constexpr size_t MAX_LINE_CHARS = MAX_LINE_SIZE - 1;

class LineReader
{
public:
    enum Result { LINE, END, TOO_LONG };

    explicit LineReader(FILE* file) : m_file(file) {}
    // The next line with its "\n" (none on a last line without one). TOO_LONG
    // when it has more than MAX_LINE_CHARS characters before its line end.
    Result next(std::string& line);

    // Reads the data rows that follow the lines already read: one blank line
    // may come first and is skipped, a later blank line or the end of the
    // file ends the table, and reading stops after maxRows rows. `row` gets
    // each data line and its number from 1, and answers "" or the error that
    // ends the reading; `tooLong` gives the error of a line too long for its
    // number. `rows` gets the count of rows read.
    std::string readRows(int maxRows, const std::function<std::string(int)>& tooLong,
                         const std::function<std::string(const std::string&, int)>& row, int& rows);

private:
    FILE* m_file;
};

// A line whose first character is a line end.
inline bool isBlankLine(const std::string& line) { return !line.empty() && (line[0] == '\n' || line[0] == '\r'); }

// Repeated "%f" conversions: the count of numbers read (at most max), which
// stops at the first text that is not a number.
int scanNumbers(const char* text, float* out, int max);
// "%f%c%f%c...%f": a number, then alternately any one character and a
// number, up to maxNumbers numbers. Returns the conversions, numbers and
// separators counted together; *numbers gets the count of numbers.
int scanSeparated(const char* text, float* out, int maxNumbers, int* numbers);
// "%s" (a word without white space) then up to max numbers: the conversions.
int scanWordAndNumbers(const char* text, float* out, int max);

// An edit compares its cells with the values in place: a cell equal to its
// value needs no test, a differing one makes the edit a change.
struct EditComparison {
    bool changed = false;
    bool differs(float cell, float current)
    {
        if (cell == current)
            return false;
        changed = true;
        return true;
    }
};

// printf formatting of one number ("%f", "%.2f"...).
std::string formatNumber(const char* format, double v);

// Replaces the file at `path` with `content` through a temporary file in the
// same directory (every write checked, fsync, rename, directory synced), so
// the file is either the old one or the whole new one. `beforeRename` runs
// once the content is safely written, just before it takes the file's place.
// Returns "" on success, `openError` when the temporary file cannot be made,
// else `writeError` followed by ": " and the reason.
std::string replaceFile(const std::string& path, const std::string& content, const std::string& openError,
                        const std::string& writeError, std::atomic<bool>* beforeRename);

} // namespace WindTable
