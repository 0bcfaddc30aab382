/*
 * Decodes the server's replies without doing any input or output of its own. parseHeader() gives
 * the body size and type of a reply, streamSizeMatches() tests that size against the expected
 * sensor count, and parseUnits() and splitNames() take text bodies apart with the shared split().
 */
#include "nodes/enlight/EnlightProtocol.h"

#include <cstring>

namespace Enlight {

ResponseHeader parseHeader(const uint8_t (&b)[HEADER_SIZE])
{
    ResponseHeader h;
    // Built by shifts, so the result does not depend on the host's byte order. The copy into the
    // signed field keeps the bits: four bytes of 0xFF become -1.
    const uint32_t size = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    memcpy(&h.size, &size, sizeof size);
    h.type = b[4];
    h.status = b[5];
    return h;
}

const char* statusName(uint8_t status)
{
    switch (status) {
    case Success: return "Success";
    case UnexpectedFailure: return "UnexpectedFailure";
    case ProcessingError: return "ProcessingError";
    case AccessDenied: return "AccessDenied";
    case InvalidCommand: return "InvalidCommand";
    case InvalidNumberOfArguments: return "InvalidNumberOfArguments";
    case InvalidArguments: return "InvalidArguments";
    default: return "Unknown";
    }
}

PhysicalUnit::UNIT unitOf(const std::string& t)
{
    namespace PU = PhysicalUnit;
    if (t == "Strain")
        return PU::MICROSTRAIN;
    if (t == "Temperature")
        return PU::CELSIUS;
    if (t == "Pressure")
        return PU::PASCAL;
    if (t == "Acceleration")
        return PU::GRAVITY_ACCELERATION;
    if (t == "Displacement")
        return PU::MILLIMETERS;
    if (t == "Wavelength")
        return PU::NANOMETERS;
    if (t == "Angle")
        return PU::ANGULAR_DEGREES_180;
    if (t == "Custom")
        return PU::CUSTOM;
    return PU::UNSET;
}

namespace {

// Pieces of `text` between separators; a NUL always separates (strchr
// finds the terminator of `separators`).
std::vector<std::string> split(const std::string& text, const char* separators, bool keepEmpty)
{
    std::vector<std::string> out;
    std::string piece;
    auto cut = [&] {
        if (keepEmpty || !piece.empty())
            out.push_back(piece);
        piece.clear();
    };
    for (char c : text) {
        if (strchr(separators, c))
            cut();
        else
            piece += c;
    }
    // The last piece has no separator behind it and is cut here. An empty text thus gives one
    // empty piece with keepEmpty and none without.
    cut();
    return out;
}

} // namespace

bool parseUnits(const std::string& table, std::vector<std::pair<std::string, PhysicalUnit::UNIT>>& out)
{
    out.clear();
    const std::vector<std::string> lines = split(table, "\r\n", false);
    if (lines.empty())
        return false;
    // Empty cells must be kept, or the cells after them would move to a lower column number.
    const std::vector<std::string> header = split(lines[0], "\t", true);
    size_t column = 0;
    while (column < header.size() && header[column] != "Measurement Type")
        ++column;
    // Column 0 holds the sensor names, so the type column cannot be there.
    if (column == 0 || column >= header.size())
        return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::vector<std::string> fields = split(lines[i], "\t", true);
        if (fields.empty() || fields[0].empty())
            continue;
        // A row too short to reach the type column still lists its sensor, with no unit.
        out.emplace_back(fields[0], column < fields.size() ? unitOf(fields[column]) : PhysicalUnit::UNSET);
    }
    return true;
}

std::vector<std::string> splitNames(const std::string& text) { return split(text, " \t\r\n", false); }

bool streamSizeMatches(int32_t size, size_t sensors)
{
    // The lower bound comes first, so a negative or short size never reaches the unsigned
    // subtraction. Three sensors need 8 + 3 * 4 = 20 bytes; 22 leaves a remainder and fails.
    return size >= int32_t(STAMP_SIZE) && (size_t(size) - STAMP_SIZE) % 4 == 0 &&
           (size_t(size) - STAMP_SIZE) / 4 == sensors;
}

} // namespace Enlight
