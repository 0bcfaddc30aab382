// The autopilot overlay nodes' work per message: an overlay's report to the
// overlay manager (ten overlays configured; states managed, control decided)
// and a SailNet report to the NKE overlay while it is engaged (status bits,
// set-point tracking, mode), plus the making of one "$PNKEB" sentence.
// Reports come at 5 to 10 Hz per overlay and per pilot: each should stay
// in the low microseconds.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/pilot_overlay/NodeOverlayManager.h"
#include "nodes/pilot_overlay/NodePilotOvlNke.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>

namespace {

void BM_OverlayManagerReport(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-mgr";
    o["type"] = "overlay_manager";
    o["name"] = "bench-mgr";
    o["revision"] = "21";
    for (int k = 0; k < 10; ++k) {
        Json::Value entry;
        entry["pref"] = k == 0 ? "Safety" : "Performance";
        o["listOfOverlay"].append(entry);
    }
    std::unique_ptr<NodeOverlayManager> n(new NodeOverlayManager(o));
    NodeData pilot;
    pilot["Mode"] = std::string("Heading");
    pilot["OverlayDisengageEvent"] = std::string("None");
    pilot["PilotEngaged"] = true;
    pilot["PilotSuperModeOn"] = false;
    pilot["PilotComTimeout"] = false;
    n->onInput(&pilot, 0, 0);
    NodeData report;
    report["RequiredState"] = std::string("on");
    report["Offset"] = 1.0f;
    n->onInput(&report, 12, 0); // overlay 2
    NodeData press;
    press["PB"] = true;
    n->onInput(&press, 2, 0);
    float offset = 1.0f;
    for (auto _ : state) {
        offset = offset > 2 ? 1.0f : offset + 0.001f;
        report["Offset"] = offset;
        n->onInput(&report, 12, 0);
    }
}
BENCHMARK(BM_OverlayManagerReport);

void BM_NkeSailNetReport(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-nke";
    o["type"] = "pilot_overlay_nke";
    o["name"] = "bench-nke";
    o["revision"] = "31";
    o["offset"] = "Offset";
    o["engageOverlay"] = "EngageOverlay";
    o["offsetMaxVariation"] = "10";
    o["userTargetMaxVariation"] = "20";
    std::unique_ptr<NodePilotOvlNke> n(new NodePilotOvlNke(o));
    NodeData sailnet;
    sailnet["StatusPilHR"] = int32_t(1);
    sailnet["PilotRef"] = 100.0f;
    sailnet["ModePilHR"] = int32_t(2);
    n->onInput(&sailnet, NodePilotOvlNke::SAILNET_INPUT, 0);
    n->onInput(&sailnet, NodePilotOvlNke::SAILNET_INPUT, 0);
    NodeData control;
    control["Offset"] = 0.0f;
    control["EngageOverlay"] = true;
    n->onInput(&control, NodePilotOvlNke::CONTROL_INPUT, 0);
    bool up = false;
    for (auto _ : state) {
        up = !up;
        sailnet["PilotRef"] = up ? 100.3f : 100.0f; // moves below the half-degree step
        n->onInput(&sailnet, NodePilotOvlNke::SAILNET_INPUT, 0);
    }
}
BENCHMARK(BM_NkeSailNetReport);

void BM_NkeFrame(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(NodePilotOvlNke::nkeFrame(NodePilotOvlNke::CMD_MODE, '5'));
}
BENCHMARK(BM_NkeFrame);

} // namespace
