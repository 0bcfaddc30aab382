// The per-message work of the later wind stages: one masthead wind message
// through the full motion correction, one message of the twelve frame values
// (treatments, texts and the rebuilt frame), and the two sentences of a
// shear result. The frame goes out every 40 ms and the masthead wind comes
// at up to 25 Hz: each should stay in the microseconds.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/wind/NodeWindMotion.h"
#include "nodes/wind/NodeWindProcessorHr.h"
#include "nodes/wind/NodeWindShear.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace {

Json::Value object(const char* type)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = std::string("bench-") + type;
    o["type"] = type;
    o["name"] = o["id"];
    return o;
}

void BM_MotionFullCorrection(benchmark::State& state)
{
    Json::Value o = object("wind_motion");
    o["revision"] = 11;
    o["Source"] = "FullMotion";
    const char* keys[] = {"MW_angle", "MW_speed", "Heel", "Trim", "px", "qy", "rz", "ux", "vy", "MastRake", "MastCant"};
    for (const char* k : keys)
        o[k] = k;
    o["MHUx"] = "1.5";
    o["MHUy"] = "-0.5";
    o["MHUz"] = "-22";
    NodeWindMotion n(o);
    NodeData ins, mast, wind;
    for (const char* k : {"Heel", "Trim", "px", "qy", "rz", "ux", "vy"})
        ins[k] = 3.5f;
    mast["MastRake"] = 2.0f;
    mast["MastCant"] = 1.0f;
    n.onInput(&ins, 1, 0);
    n.onInput(&mast, 2, 0);
    wind["MW_angle"] = 35.0f;
    wind["MW_speed"] = 14.0f;
    for (auto _ : state)
        n.onInput(&wind, 0, 0);
    benchmark::DoNotOptimize(n.getOutput(0)->get("CMW_angle").asFloat());
}
BENCHMARK(BM_MotionFullCorrection);

void BM_HighRateFrameRebuild(benchmark::State& state)
{
    Json::Value o = object("wind_processor_hr");
    const char* keys[] = {"Yaw", "Pitch", "Roll", "YawRate", "PitchRate", "RollRate",
                          "AWA", "AWS",   "TWA",  "TWS",     "SOW",       "Declination"};
    NodeData msg;
    float v = -150.25f;
    for (const char* k : keys) {
        o[k] = k;
        msg[k] = v;
        v += 37.5f;
    }
    NodeWindProcessorHr n(o);
    for (auto _ : state)
        n.onInput(&msg, 0, 0);
}
BENCHMARK(BM_HighRateFrameRebuild);

void BM_ShearSentences(benchmark::State& state)
{
    float angle = -179.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NodeWindShear::sentences(angle, 12.5f, angle + 180.0f));
        angle = angle > 179.0f ? -179.0f : angle + 0.37f;
    }
}
BENCHMARK(BM_ShearSentences);

} // namespace

BENCHMARK_MAIN();
