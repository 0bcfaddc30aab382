// Reassembly of the fast packets a raw peer saw, for checking what a stack sent.
#ifndef N2K_TEST_FRAMES_H
#define N2K_TEST_FRAMES_H

#include <map>

#include "n2k_test_bus.h"

namespace n2ktest {

struct Sent {
    uint8_t dest;
    std::vector<uint8_t> data;
};

// Every complete fast packet of a PGN from one source, in order.
inline std::vector<Sent> fastPackets(const std::vector<can_frame>& frames, uint32_t pgn, uint8_t source)
{
    std::vector<Sent> out;
    std::map<uint8_t, std::pair<size_t, std::vector<uint8_t>>> open; // by destination
    for (const can_frame& f : frames) {
        if (pgnOf(f) != pgn || (f.can_id & 0xFF) != source)
            continue;
        uint8_t dest = ((pgn >> 8) & 0xFF) < 240 ? uint8_t((f.can_id >> 8) & 0xFF) : 255;
        auto& [expected, data] = open[dest];
        if ((f.data[0] & 0x1F) == 0) {
            expected = f.data[1];
            data.assign(f.data + 2, f.data + 8);
        } else {
            data.insert(data.end(), f.data + 1, f.data + 8);
        }
        if (data.size() >= expected) {
            data.resize(expected);
            out.push_back({dest, data});
            expected = 1000;
            data.clear();
        }
    }
    return out;
}

inline std::vector<can_frame> framesOf(const std::vector<can_frame>& frames, uint32_t pgn, uint8_t source)
{
    std::vector<can_frame> out;
    for (const can_frame& f : frames)
        if (pgnOf(f) == pgn && (f.can_id & 0xFF) == source)
            out.push_back(f);
    return out;
}

} // namespace n2ktest

#endif
