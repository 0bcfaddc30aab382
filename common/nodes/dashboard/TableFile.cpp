/*
 * Converts table text to a packed row-major float array and back. parse splits the text into
 * lines, takes the width from the first row and holds later rows to it; format writes the tab and
 * line-feed layout that parse reads. When parse fails, rows and columns stay 0 but dest may
 * already hold the earlier rows.
 */
#include "nodes/dashboard/TableFile.h"

#include "nodes/UcDataValue.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace TableFile {

namespace {

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            lines.push_back(line);
            line.clear();
            // CR LF is one line end; counted as two it would add an empty line, which parse
            // rejects after the first row.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line); // a final line end adds no empty line
    return lines;
}

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

} // namespace

bool parse(const std::string& text, float* dest, uint8_t& rows, uint8_t& columns, unsigned& badLine)
{
    rows = 0;
    columns = 0;
    badLine = 0;
    std::vector<std::string> lines = splitLines(text);
    unsigned nbRows = 0, width = 0;
    // Lines after the 32nd row are neither stored nor checked. Empty or blank text succeeds with 0
    // rows and 0 columns.
    for (size_t n = 0; n < lines.size() && nbRows < MAX_DIM; ++n) {
        const char* p = lines[n].c_str();
        while (blank(*p))
            ++p;
        if (*p == '\0') {
            if (nbRows == 0)
                continue;
            badLine = unsigned(n + 1);
            return false;
        }
        // The numbers of this line, cut into rows of at most 32.
        std::vector<float> numbers;
        while (*p != '\0') {
            char* end = nullptr;
            float f = strtof(p, &end);
            // A number must end at a blank, a tab or the line's end: in "12x" strtof stops at the
            // x and the line is refused.
            if (end == p || (*end != '\0' && !blank(*end))) {
                badLine = unsigned(n + 1);
                return false;
            }
            numbers.push_back(f);
            p = end;
            while (blank(*p))
                ++p;
        }
        // 64 numbers on the first line give two rows of 32; 40 give rows of 32 and 8, and the
        // second fails the width test.
        for (size_t start = 0; start < numbers.size() && nbRows < MAX_DIM; start += MAX_DIM) {
            size_t count = numbers.size() - start < MAX_DIM ? numbers.size() - start : MAX_DIM;
            if (nbRows == 0)
                width = unsigned(count);
            else if (count != width) {
                badLine = unsigned(n + 1);
                return false;
            }
            for (size_t c = 0; c < count; ++c)
                dest[nbRows * width + c] = numbers[start + c];
            ++nbRows;
        }
    }
    rows = uint8_t(nbRows);
    columns = uint8_t(width);
    return true;
}

std::string format(const float* values, uint8_t rows, uint8_t columns)
{
    std::ostringstream os;
    for (unsigned r = 0; r < rows; ++r) {
        if (r > 0)
            os << '\n';
        for (unsigned c = 0; c < columns; ++c) {
            if (c > 0)
                os << '\t';
            os << UcDataValue::floatText(values[r * columns + c]);
        }
    }
    return os.str();
}

} // namespace TableFile
