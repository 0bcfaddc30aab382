#pragma once
// "202" datagrams of the UDP interrogator, built byte by byte, and the
// receive queue of a local UDP port as the kernel shows it.

#include <cstdint>
#include <cstring>
#include <endian.h>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace sentea {

struct Block {
    uint8_t fibre;
    std::vector<double> peaks;
    int announced = -1; // peak count written in the block (-1: the real one)
};

inline void putDouble(std::string& out, double d)
{
    uint64_t raw;
    memcpy(&raw, &d, sizeof raw);
    raw = htole64(raw);
    out.append(reinterpret_cast<const char*>(&raw), sizeof raw);
}

// Header: type, 12 unread bytes, the two temperatures, the block count.
inline std::string datagram(const std::vector<Block>& blocks, double spectro = 24.5, double light = 31.25,
                            const char* type = "202", int announcedBlocks = -1)
{
    std::string out(type, 3);
    out.append(12, '\x5A');
    putDouble(out, spectro);
    putDouble(out, light);
    out.push_back(char(announcedBlocks < 0 ? blocks.size() : size_t(announcedBlocks)));
    for (const Block& b : blocks) {
        out.push_back(char(b.fibre));
        out.append(14, '\x11');
        out.push_back(char(b.announced < 0 ? b.peaks.size() : size_t(b.announced)));
        for (double p : b.peaks)
            putDouble(out, p);
    }
    return out;
}

// Bytes waiting in the receive queue of the UDP socket bound to `port`
// (/proc/net/udp); -1 when no socket is bound to it.
inline long udpReceiveQueue(uint16_t port)
{
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line); // heading
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::string slot, local, remote, state, queues;
        s >> slot >> local >> remote >> state >> queues;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
            continue;
        return long(std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16));
    }
    return -1;
}

} // namespace sentea
