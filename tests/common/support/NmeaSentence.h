#pragma once
// NMEA 0183 sentences with their checksum, for tests and benchmarks.

#include <cstdio>
#include <string>

// "$" + body + "*XX\r\n" (start '!' when the body begins with '!').
inline std::string nmeaSentence(const std::string& body)
{
    char start = '$';
    std::string b = body;
    if (!b.empty() && (b[0] == '!' || b[0] == '$')) {
        start = b[0];
        b.erase(0, 1);
    }
    unsigned cs = 0;
    for (char c : b)
        cs ^= unsigned(static_cast<unsigned char>(c));
    char tail[8];
    snprintf(tail, sizeof(tail), "*%02X\r\n", cs);
    return std::string(1, start) + b + tail;
}
