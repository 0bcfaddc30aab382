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

// The output of `/usr/bin/python3 <source dir>/<script> <args>`; false when
// it could not run or failed.
inline bool runPython(const std::string& script, const std::string& args, std::string& text)
{
    const std::string cmd = "/usr/bin/python3 " + std::string(CORVANE_SOURCE_DIR) + "/" + script + " " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    return pclose(p) == 0;
}

// The bytes of a frame written in hexadecimal.
inline std::string fromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The JSON objects an oracle script prints, one a line; empty when it could
// not run or printed something else.
inline std::vector<Json::Value> oracleLines(const std::string& script, const std::string& args)
{
    std::string text;
    if (!runPython(script, args, text))
        return {};
    std::vector<Json::Value> objects;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        Json::Value v;
        if (!Json::Reader().parse(line, v))
            return {};
        objects.push_back(v);
    }
    return objects;
}

// The oracle's frames, every log ("sbg") or packet ("kvh") kind once per
// round; empty when python3 with crcmod and numpy is not usable.
inline std::vector<OracleFrame> oracleFrames(const std::string& kind, int seed, int rounds)
{
    std::vector<OracleFrame> frames;
    for (const Json::Value& v : oracleLines("tests/common/nodes/stream/inertial_oracle.py",
                                            kind + " " + std::to_string(seed) + " " + std::to_string(rounds))) {
        OracleFrame f;
        f.bytes = fromHex(v["frame"].asString());
        f.output = uint8_t(v["output"].asUInt());
        f.values = v["values"];
        frames.push_back(f);
    }
    return frames;
}

} // namespace inertialtest
