#pragma once
// The text of a dashboard table file (and of the "initTable" setting): one
// row a line (LF, CR or CR LF), numbers separated by blanks or tabs, every
// row as long as the first, at most 32 numbers a row (a 33rd continues as the
// next row) and 32 rows. Empty lines before the first row are skipped; an
// empty line after it is a format error. Blanks at the end of a line are
// allowed.

#include <cstdint>
#include <string>

namespace TableFile {

constexpr uint8_t MAX_DIM = 32;

// Parses `text` into `dest` (1024 floats, row-major and packed). False with
// the line number (from 1) of the first bad line.
bool parse(const std::string& text, float* dest, uint8_t& rows, uint8_t& columns, unsigned& badLine);

// Rows of tab-separated numbers (6 significant digits), rows separated by a
// line feed, no line feed after the last row.
std::string format(const float* values, uint8_t rows, uint8_t columns);

} // namespace TableFile
