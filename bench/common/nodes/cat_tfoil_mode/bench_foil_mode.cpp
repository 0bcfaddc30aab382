// The foil mode kinds' work per step: the two-button model alone, and one
// timer step of a "cat_tfoil_mode_2B" node (clock, input checks, model, six
// outputs written and sent) after an input message. A step runs at most every
// 20 ms; both should stay in the microseconds.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/cat_tfoil_mode_2B/CatTFoilMode2B.h"
#include "nodes/cat_tfoil_mode_2B/NodeCatTFoilMode2B.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <string>

namespace {

void BM_Model2BStep(benchmark::State& state)
{
    CatTFoilMode2B m;
    m.Init(2, 1.5, 1, 1.5);
    double t = 0;
    unsigned k = 0;
    for (auto _ : state) {
        ++k;
        m.Process(1, (k & 63) == 0, (k & 127) == 1, (k >> 7) & 1, 0, (k & 255) == 2, t += 0.02);
        benchmark::DoNotOptimize(m.GetActiveFoil());
    }
}
BENCHMARK(BM_Model2BStep);

void BM_Node2BInputAndStep(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-fm";
    o["type"] = "cat_tfoil_mode_2B";
    o["name"] = "bench-fm";
    o["frequency"] = "50";
    o["dropingTimeOut"] = "2";
    o["risingTimeOut"] = "1.5";
    o["foilDownDelay"] = "1";
    o["foilHelpingDuration"] = "1.5";
    const char* const inputs[] = {"mappingPortFoilDown", "mappingPortFoilButtonDown", "mappingPortFoilButtonUp",
                                  "mappingStbdFoilDown", "mappingStbdFoilButtonDown", "mappingStbdFoilButtonUp"};
    for (int i = 0; i < 6; ++i)
        o[inputs[i]] = "in" + std::to_string(i);
    for (const char* key : {"mappingPortFoilModeInt", "mappingPortFoilModeString", "mappingStbdFoilModeInt",
                            "mappingStbdFoilModeString", "mappingActiveFoilModeInt", "mappingActiveFoilModeString"})
        o[key] = key;
    NodeCatTFoilMode2B n(o);
    NodeData msg;
    for (int i = 0; i < 6; ++i)
        msg["in" + std::to_string(i)] = i == 0 || i == 3;
    unsigned k = 0;
    for (auto _ : state) {
        msg["in1"] = (++k & 63) == 0;
        for (uint8_t i = 0; i < 6; ++i)
            n.onInput(&msg, i, 0);
        TimedStepNode::timerCallback(&n);
    }
}
BENCHMARK(BM_Node2BInputAndStep);

} // namespace
