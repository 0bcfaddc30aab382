#pragma once
// Nortek burst records of the python3 oracle (nortek_oracle.py) with the
// values each naming convention must publish.

#include "nodes/stream/InertialOracle.h"
#include "tests/common/nodes/nortek/NortekFrames.h"

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace nortektest {

struct OracleRecord {
    std::string bytes;                 // the whole frame
    std::vector<uint8_t> outputs;      // sent, in order
    Json::Value values[3];             // std, port, stbd: name: [kind, value, unit, output]
};

inline const char* const CONVENTIONS[3] = {"std", "port", "stbd"};

// `count` random records; empty when python3 with numpy is not usable.
inline std::vector<OracleRecord> oracleRecords(int seed, int count)
{
    std::vector<OracleRecord> out;
    for (const Json::Value& v : inertialtest::oracleLines("tests/common/nodes/nortek/nortek_oracle.py",
                                                          std::to_string(seed) + " " + std::to_string(count))) {
        OracleRecord r;
        r.bytes = inertialtest::fromHex(v["frame"].asString());
        for (const Json::Value& o : v["outputs"])
            r.outputs.push_back(uint8_t(o.asUInt()));
        for (int k = 0; k < 3; ++k)
            r.values[k] = v[CONVENTIONS[k]];
        out.push_back(r);
    }
    return out;
}

} // namespace nortektest
