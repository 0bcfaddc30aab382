// The leeway and current node's work per message with every computation
// switched on: a heading message (course, hull-shape leeway, boat speed and
// current, four outputs) and a ground-track message (leeway corrected for the
// current). Instruments send these at 10 to 50 Hz: each should stay in the
// low microseconds.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/lee_cur_tools/NodeLeeCurTools.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>

namespace {

std::unique_ptr<NodeLeeCurTools> makeNode()
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-leecur";
    o["type"] = "lee_cur_tools";
    o["name"] = "bench-leecur";
    o["revision"] = 31;
    const char* names[][2] = {{"Leeway", "lw"}, {"Heel", "heel"}, {"Heading", "hdg"}, {"BoatSpeed", "bsp"},
                              {"CourseOverGround", "cog"}, {"SpeedOverGround", "sog"}, {"CURD", "curd"},
                              {"CURS", "curs"}};
    for (const auto& n : names)
        o[n[0]] = n[1];
    for (const char* s : {"CalcCourse", "CalcLeeway", "HSFleeway", "CalcBoatspeed", "CalcCurrent"})
        o[s] = true;
    o["HullShapeFactor"] = "6";
    std::unique_ptr<NodeLeeCurTools> n(new NodeLeeCurTools(o));
    NodeData msg;
    msg["lw"] = 2.0f;
    n->onInput(&msg, 0, 0);
    msg.clear();
    msg["bsp"] = 6.5f;
    n->onInput(&msg, 2, 0);
    msg.clear();
    msg["curd"] = 120.0f;
    msg["curs"] = 0.8f;
    n->onInput(&msg, 5, 0);
    msg.clear();
    msg["cog"] = 47.0f;
    msg["sog"] = 7.1f;
    n->onInput(&msg, 3, 0);
    return n;
}

void BM_HeadingMessage(benchmark::State& state)
{
    auto n = makeNode();
    NodeData msg;
    msg["hdg"] = 40.0f;
    msg["heel"] = -12.0f;
    for (auto _ : state)
        n->onInput(&msg, 1, 0);
}
BENCHMARK(BM_HeadingMessage);

void BM_GroundTrackMessage(benchmark::State& state)
{
    auto n = makeNode();
    NodeData msg;
    msg["hdg"] = 40.0f;
    msg["heel"] = -12.0f;
    n->onInput(&msg, 1, 0);
    msg.clear();
    msg["cog"] = 47.0f;
    msg["sog"] = 7.1f;
    for (auto _ : state)
        n->onInput(&msg, 3, 0);
}
BENCHMARK(BM_GroundTrackMessage);

} // namespace
