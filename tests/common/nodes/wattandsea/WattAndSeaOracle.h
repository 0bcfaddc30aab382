#pragma once
// The frames of the python3 oracle of the Watt&Sea decoder
// (wattandsea_oracle.py, CRCs by crcmod): bytes, output and expected values.

#include "nodes/stream/InertialOracle.h"

#include <json/json.h>

#include <map>
#include <string>

namespace wattandseatest {

// By name; empty when python3 with crcmod and numpy is not usable.
inline std::map<std::string, inertialtest::OracleFrame> oracleFrames()
{
    std::string text;
    Json::Value root;
    if (!inertialtest::runPython("tests/common/nodes/wattandsea/wattandsea_oracle.py", "", text) ||
        !Json::Reader().parse(text, root) || !root.isObject())
        return {};
    std::map<std::string, inertialtest::OracleFrame> out;
    for (const std::string& name : root.getMemberNames()) {
        inertialtest::OracleFrame f;
        f.bytes = inertialtest::fromHex(root[name]["frame"].asString());
        f.output = uint8_t(root[name]["output"].asUInt());
        f.values = root[name]["values"];
        out[name] = f;
    }
    return out;
}

} // namespace wattandseatest
