// "fail_safe" judging and forwarding messages: 3 data inputs, 8 checked
// variables per message (not a number, zero, range, freeze and outlier
// checks), the failure rates, the status evaluation and the forwarding of
// the active input. 100 sensors at 100 Hz on each of 3 inputs are 30,000
// messages a second.

#include "../BenchEnv.h"
#include "nodes/fail_safe/NodeFailSafe.h"
#include "utils/system/MutexAttr.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace {

// Builds one node from JSON settings and one message per input, then times a restamp, a refill and
// an onInput call per iteration. The inputs take turns, and the message counter alone drives both
// the input number and a simulated clock, so the stamps do not depend on how fast the loop runs.
// All settings and name strings are prepared before the loop to keep them out of the measured
// time.
constexpr int VARIABLES = 8;
constexpr int INPUTS = 3;

void BM_FailSafeOnInput(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-fail-safe";
    o["type"] = "fail_safe";
    o["name"] = "bench-fail-safe";
    o["inputs"] = std::to_string(INPUTS);
    o["freezetime"] = "5000";
    o["failurelimit"] = "10";
    o["failurecoef"] = "10";
    for (int i = 0; i < INPUTS; ++i)
        o["inputLabels"].append("Sensor" + std::to_string(i + 1));
    for (int k = 0; k < VARIABLES; ++k) {
        Json::Value c;
        c["varout"] = "v" + std::to_string(k);
        c["checknan"] = true;
        c["checkzero"] = true;
        c["checkoor"] = true;
        c["checkfreeze"] = true;
        c["checkoutlier"] = true;
        c["min"] = "-1000";
        c["max"] = "1000";
        c["maxnoise"] = "0.5";
        c["maxevo"] = "50";
        o["checks"].append(c);
    }
    for (int k = 0; k < 3; ++k)
        o["wires"].append(Json::Value(Json::arrayValue));
    std::unique_ptr<NodeFailSafe> node(new NodeFailSafe(o));
    node->connect();
    // Ends the run with an error before the loop if the set-up did not produce this value, instead
    // of timing a node that is not fully set up.
    if (!node->findUcDataValue("Valid_out")) {
        state.SkipWithError("the node declared no selector");
        return;
    }
    std::string names[VARIABLES];
    for (int k = 0; k < VARIABLES; ++k)
        names[k] = "v" + std::to_string(k);
    NodeData messages[INPUTS];
    for (int i = 0; i < INPUTS; ++i)
        for (int k = 0; k < VARIABLES; ++k)
            messages[i]["v" + std::to_string(k)] = 10.0f + float(k);
    uint64_t n = 0;
    for (auto _ : state) {
        const int i = int(n % INPUTS);
        NodeData& m = messages[i];
        // The inputs share a stamp, and each round of three moves the clock by 10 ms: n = 301 goes
        // to input 1 with ms = 1000, stamped 1 s and 0 ns.
        const uint64_t ms = 10 * (n / INPUTS);
        m.stamp(timespec{time_t(ms / 1000), long(ms % 1000) * 1000000L});
        // One input sees n rise by 3, so its values step by +0.03 or -0.04 and never repeat from
        // one message to the next, while staying inside min and max.
        for (int k = 0; k < VARIABLES; ++k)
            m[names[k]] = 10.0f + float(k) + 0.01f * float(n % 7);
        MutexLock lock(*node->getNodeMutex());
        node->onInput(&m, uint8_t(i), 0);
        ++n;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FailSafeOnInput);

} // namespace
