#pragma once
// WTP datagrams built byte by byte (little-endian) for the listener's tests
// and benchmark; the checksum is the listener's own, which a test checks
// against python3-crcmod.

#include "protocols/BandG/WtpUdpMulticast.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace wtpdatagram {

inline void put16(std::string& d, uint16_t v)
{
    d += char(v & 0xFF);
    d += char(v >> 8);
}

inline void put32(std::string& d, uint32_t v)
{
    put16(d, uint16_t(v));
    put16(d, uint16_t(v >> 16));
}

// A value record: number and float.
inline std::string record(uint16_t number, float value)
{
    std::string r;
    put16(r, number);
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    put32(r, bits);
    return r;
}

// The position record, in 1/360000 degree.
inline std::string position(double lat, double lon)
{
    std::string r;
    put16(r, WtpUdpMulticast::POSITION_RECORD);
    put32(r, uint32_t(int32_t(std::lround(lat * 360000.0))));
    put32(r, uint32_t(int32_t(std::lround(lon * 360000.0))));
    return r;
}

// A datagram of `records`: CRC, two bytes, length, four bytes.
inline std::string datagram(const std::string& records)
{
    std::string body = "\x01\x02\x03\x04" + records;
    std::string d;
    put16(d, 0);
    put16(d, 0x5757);
    put16(d, uint16_t(body.size()));
    d += body;
    const uint16_t crc = WtpUdpMulticast::crc(reinterpret_cast<const uint8_t*>(d.data()) + 6, d.size() - 6);
    d[0] = char(crc & 0xFF);
    d[1] = char(crc >> 8);
    return d;
}

} // namespace wtpdatagram
