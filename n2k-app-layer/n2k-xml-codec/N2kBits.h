#pragma once
// Bit access in NMEA 2000 payload order: bit 0 is the least significant bit of
// byte 0, and a field's value has its lowest bit first.

#include <cmath>
#include <cstdint>
#include <limits>

namespace n2kbits {

// n (<= 64) bits from bit s; bytes at or beyond `size` read as 0xFF.
inline uint64_t read(const uint8_t* d, uint32_t size, uint32_t s, uint32_t n)
{
    if (((s | n) & 7) == 0 && (s >> 3) + (n >> 3) <= size) {
        // whole bytes, all received
        const uint8_t* p = d + (s >> 3);
        uint64_t v = 0;
        for (uint32_t i = n >> 3; i-- > 0;)
            v = (v << 8) | p[i];
        return v;
    }
    uint64_t v = 0;
    uint32_t got = 0;
    uint32_t pos = s;
    while (got < n) {
        const uint32_t b = pos >> 3;
        const uint32_t off = pos & 7;
        uint32_t take = 8 - off;
        if (take > n - got)
            take = n - got;
        const uint32_t byte = b < size ? d[b] : 0xFFu;
        v |= uint64_t((byte >> off) & ((1u << take) - 1u)) << got;
        got += take;
        pos += take;
    }
    return v;
}

// Writes n (<= 64) bits at bit s by clearing every field bit whose bit in
// `raw` is 0; the buffer starts as all ones. Bits outside the field stay.
inline void clear(uint8_t* d, uint32_t s, uint32_t n, uint64_t raw)
{
    if (((s | n) & 7) == 0) {
        // whole bytes: each keeps the zero bits of its byte of the value
        uint8_t* p = d + (s >> 3);
        for (uint32_t i = 0; i < (n >> 3); ++i)
            p[i] &= uint8_t(raw >> (8 * i));
        return;
    }
    uint32_t done = 0;
    uint32_t pos = s;
    while (done < n) {
        const uint32_t b = pos >> 3;
        const uint32_t off = pos & 7;
        uint32_t take = 8 - off;
        if (take > n - done)
            take = n - done;
        const uint32_t fieldMask = ((1u << take) - 1u) << off;
        const uint32_t bits = uint32_t((raw >> done) & ((1u << take) - 1u)) << off;
        d[b] = uint8_t(d[b] & ~(fieldMask & ~bits));
        done += take;
        pos += take;
    }
}

inline uint64_t ones(uint32_t n) { return n >= 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1; }

// std::round (halves away from zero) without a library call: a field's
// value is rounded for every field of every message sent.
inline double roundHalfAway(double x)
{
    if (!(std::fabs(x) < 4503599627370496.0)) // 2^52: integral already (or NaN)
        return x;
    const double t = double(int64_t(x)); // towards zero
    const double rest = x - t;           // exact
    if (rest >= 0.5)
        return t + 1;
    if (rest <= -0.5)
        return t - 1;
    return t;
}

// Saturating conversions of a double (NaN gives 0).
inline int64_t toInt64(double x)
{
    if (std::isnan(x))
        return 0;
    if (x >= 9223372036854775807.0)
        return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(x);
}

inline uint64_t toUint64(double x)
{
    if (std::isnan(x) || x <= 0)
        return 0;
    if (x >= 18446744073709551615.0)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(x);
}

inline uint32_t toUint32(double x)
{
    const uint64_t v = toUint64(x);
    return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(v);
}

inline int32_t toInt32(double x)
{
    const int64_t v = toInt64(x);
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

} // namespace n2kbits
