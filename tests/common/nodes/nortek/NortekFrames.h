#pragma once
// AD2CP frames built around records of a test's or benchmark's own making.

#include <cstdint>
#include <string>

namespace nortektest {

// The AD2CP checksum, written here apart from the decoder's.
inline uint16_t sum16(const std::string& b)
{
    uint32_t s = 0xB58C;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        s += uint8_t(b[i]) | uint32_t(uint8_t(b[i + 1])) << 8;
    if (b.size() % 2)
        s += uint32_t(uint8_t(b.back())) << 8;
    return uint16_t(s);
}

// A frame of header size 10, family 0x10 and record id `id` around `record`,
// both checksums right.
inline std::string frame(const std::string& record, uint8_t id = 0x15)
{
    std::string h = {char(0xA5), char(10), char(id), char(0x10), char(record.size() & 0xFF), char(record.size() >> 8)};
    const uint16_t data = sum16(record);
    h += char(data & 0xFF);
    h += char(data >> 8);
    const uint16_t head = sum16(h);
    h += char(head & 0xFF);
    h += char(head >> 8);
    return h + record;
}

// The record of a whole frame.
inline std::string record(const std::string& frame) { return frame.substr(10); }

inline void put16(std::string& r, size_t at, uint16_t v)
{
    r[at] = char(v & 0xFF);
    r[at + 1] = char(v >> 8);
}

inline void put32(std::string& r, size_t at, uint32_t v)
{
    put16(r, at, uint16_t(v));
    put16(r, at + 2, uint16_t(v >> 16));
}

} // namespace nortektest
