// One steering cycle of the "h5000_pilot" node (update(): targets, the law
// that "firmware" selects, the cycle's outputs and, on every fourth cycle,
// the diagnostic string) while engaged and turning. The cycle runs every
// 20 ms; it should stay far below 100 us. Each call is timed on its own so
// the median and the 99th percentile show as counters.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/h5000_pilot/NodeH5000Pilot.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

void BM_H5000PilotCycle(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-h5000";
    o["type"] = "h5000_pilot";
    o["name"] = "bench-h5000";
    o["revision"] = "11";
    o["firmware"] = std::to_string(state.range(0));
    o["leverarm"] = "6";
    o["yawratemax"] = "6";
    o["latgmax"] = "0.3";
    o["tacc"] = "1.5";
    std::unique_ptr<NodeH5000Pilot> n(new NodeH5000Pilot(o));
    NodeData speed;
    speed["BoatSpeed"] = 6.0f;
    n->onInput(&speed, NodeH5000Pilot::IN_128259, 0);
    NodeData wind;
    wind["GWD"] = 200.0f;
    wind["GWS"] = 12.0f;
    n->onInput(&wind, NodeH5000Pilot::IN_130306, 0);
    NodeData heading;
    heading["Heading"] = 100.0f;
    heading["RateOfTurn"] = 0.0f;
    n->onInput(&heading, NodeH5000Pilot::IN_127250, 0);
    NodeData key;
    key["Event"] = std::string("Autopilot_Heading_mode");
    n->onInput(&key, NodeH5000Pilot::IN_130850, 0);
    key["Event"] = std::string("Autopilot_Change_Reference");
    key["Autopilot_ChangeReferenceAngle"] = 10.0f;
    key["Autopilot_ChangeReferenceDirection"] = std::string("Starboard");

    std::vector<double> us;
    us.reserve(1 << 20);
    float h = 100;
    int64_t k = 0;
    for (auto _ : state) {
        // A new 10-degree step now and then keeps the guidance moving.
        if (++k % 500 == 0)
            n->onInput(&key, NodeH5000Pilot::IN_130850, 0);
        h = h > 359 ? 0 : h + 0.01f;
        heading["Heading"] = h;
        n->onInput(&heading, NodeH5000Pilot::IN_127250, 0);
        const auto t0 = std::chrono::steady_clock::now();
        n->update();
        const auto t1 = std::chrono::steady_clock::now();
        if (us.size() < us.capacity())
            us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (!us.empty()) {
        std::sort(us.begin(), us.end());
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}
BENCHMARK(BM_H5000PilotCycle)->ArgName("firmware")->Arg(0)->Arg(2);

} // namespace
