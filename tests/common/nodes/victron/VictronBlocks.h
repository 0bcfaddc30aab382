#pragma once
// Victron text-protocol blocks built by the tests: lines of CR LF, label,
// TAB, value, closed by "Checksum", a TAB and the byte that makes the sum of
// the part's bytes 0 modulo 256 (the device's rule).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace victrontest {

using Lines = std::vector<std::pair<std::string, std::string>>;

// One checksummed part: its lines, then the checksum line.
inline std::string part(const Lines& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += "\r\n" + l.first + "\t" + l.second;
    s += "\r\nChecksum\t";
    uint8_t sum = 0;
    for (char c : s)
        sum = uint8_t(sum + uint8_t(c));
    return s + char(uint8_t(-sum));
}

// A block opening with the "PID" line.
inline std::string block(const Lines& lines, const std::string& pid = "0xA053")
{
    Lines all{{"PID", pid}};
    all.insert(all.end(), lines.begin(), lines.end());
    return part(all);
}

const std::string START_KEY = "\r\nPID";

} // namespace victrontest
