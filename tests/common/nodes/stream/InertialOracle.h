#pragma once
// The frames of the python3 oracle of the inertial decoders
// (inertial_oracle.py): bytes, output number and expected values.

#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test_paths.h"

namespace inertialtest {

struct OracleFrame {
    std::string bytes;
    uint8_t output = 0;
    Json::Value values; // name: [kind, value, unit]
};

// The oracle's frames, every log ("sbg") or packet ("kvh") kind once per
// round; empty when python3 with crcmod and numpy is not usable.
inline std::vector<OracleFrame> oracleFrames(const std::string& kind, int seed, int rounds)
{
    const std::string cmd = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) +
                            "/tests/common/nodes/stream/inertial_oracle.py " + kind + " " + std::to_string(seed) +
                            " " + std::to_string(rounds);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return {};
    std::string text;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    if (pclose(p) != 0)
        return {};
    std::vector<OracleFrame> frames;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Json::Value v;
        if (!Json::Reader().parse(line, v))
            return {};
        OracleFrame f;
        const std::string hex = v["frame"].asString();
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            f.bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        f.output = uint8_t(v["output"].asUInt());
        f.values = v["values"];
        frames.push_back(f);
    }
    return frames;
}

} // namespace inertialtest
