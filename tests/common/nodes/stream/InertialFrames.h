#pragma once
// Test and benchmark helpers of the inertial decoders: SBG frames and KVH
// packets built byte by byte, and decoder topologies wired to a capture node.

#include "utils/Utils.h"

#include <cstdint>
#include <string>
#include <vector>

namespace inertialtest {

inline std::string sbgFrame(uint8_t id, const std::string& payload, uint8_t cls = 0)
{
    std::string f = "\xFF\x5A";
    f += char(id);
    f += char(cls);
    f += char(payload.size() & 0xFF);
    f += char(payload.size() >> 8);
    f += payload;
    uint16_t crc = Utils::crc16reflected(reinterpret_cast<const uint8_t*>(f.data()) + 2, f.size() - 2);
    f += char(crc & 0xFF);
    f += char(crc >> 8);
    return f + "\x33";
}

// A KVH header: its LRC, the id, the length and the CRC (low byte first).
inline std::string kvhHeader(uint8_t id, uint8_t length, uint16_t crc)
{
    std::string h(5, '\0');
    h[1] = char(id);
    h[2] = char(length);
    h[3] = char(crc & 0xFF);
    h[4] = char(crc >> 8);
    h[0] = char(-(uint8_t(h[1]) + uint8_t(h[2]) + uint8_t(h[3]) + uint8_t(h[4])));
    return h;
}

inline std::string kvhPacket(uint8_t id, const std::string& payload)
{
    uint16_t crc = Utils::crc16ccitt(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return kvhHeader(id, uint8_t(payload.size()), crc) + payload;
}

// Decoders of `type` with ids <prefix>0, <prefix>1, ... (settings `extras[i]`
// each), their `outputs` outputs wired to the inputs of capture "cap".
inline std::string decoderTopology(const std::string& type, const std::string& prefix,
                                   const std::vector<std::string>& extras, int outputs)
{
    std::string t = R"([{"id":"cap","type":"capture","name":"cap","wires":[[]]})";
    for (size_t i = 0; i < extras.size(); ++i) {
        const std::string id = prefix + std::to_string(i);
        t += R"(,{"id":")" + id + R"(","type":")" + type + R"(","name":")" + type + std::to_string(i) + "\"," +
             extras[i] + R"(,"wires":[)";
        for (int o = 0; o < outputs; ++o)
            t += std::string(o ? "," : "") + R"([{"node":"cap","targetPort":)" + std::to_string(o) + "}]";
        t += "]}";
    }
    return t + "]";
}

} // namespace inertialtest
