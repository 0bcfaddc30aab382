// The damping node's work per period: one 10 ms timer tick of 250 band-pass
// second-order variables, and one first-order message of 250 values. Both
// should stay well under 100 us (1 % of the timer period).

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/damping/NodeDamping.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>

namespace {

// Builds a damping node from generated settings and calls its onInput and tick directly from the
// benchmark thread. The second-order runs load every variable with one message before the loop and
// then time the tick, while the first-order run times onInput itself. The names written by
// makeNode and fill must agree, or the messages would not feed the filters.
constexpr int VARIABLES = 250;

std::unique_ptr<NodeDamping> makeNode(const char* design, const char* type, bool band)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = std::string("bench-") + design + type;
    o["type"] = "damping";
    o["name"] = o["id"];
    o["revision"] = "21";
    o["design"] = design;
    for (int i = 0; i < VARIABLES; ++i) {
        Json::Value e;
        e["type"] = type;
        e["vartype"] = "Scalar";
        e["cutofftype"] = "Frequency (Hz)";
        // A band-pass entry carries two cutoffs and the other kind a single one, so band has to
        // match the type passed in.
        if (band) {
            e["cutoff1"] = "0.5";
            e["cutoff2"] = "5";
        } else {
            e["cutoff"] = "1";
        }
        e["variable"] = "v" + std::to_string(i);
        e["varout"] = "f" + std::to_string(i);
        o["damps"].append(e);
    }
    return std::unique_ptr<NodeDamping>(new NodeDamping(o));
}

// Gives each variable its own value: with base 1, v0 is 1 and v249 is 250.
void fill(NodeData& msg, float base)
{
    for (int i = 0; i < VARIABLES; ++i)
        msg["v" + std::to_string(i)] = base + float(i);
}

void BM_SecondOrderTick(benchmark::State& state)
{
    auto n = makeNode("ButterworthOrder2", "Band Pass Filter", true);
    NodeData msg;
    fill(msg, 1);
    n->onInput(&msg, 0, 0);
    for (auto _ : state)
        n->tick();
    state.counters["variables"] = VARIABLES;
}
BENCHMARK(BM_SecondOrderTick);

// A tick that also refreshes and sends the outputs (new data came).
void BM_SecondOrderTickWithOutputs(benchmark::State& state)
{
    auto n = makeNode("ButterworthOrder2", "Band Pass Filter", true);
    // One variable is enough to count as new data, which keeps the untimed message between ticks
    // short.
    NodeData small;
    small["v0"] = 1.0f;
    NodeData msg;
    fill(msg, 1);
    n->onInput(&msg, 0, 0);
    for (auto _ : state) {
        // Timing is paused so that the cost of taking in the message is left out of the tick's
        // figure.
        state.PauseTiming();
        n->onInput(&small, 0, 0);
        state.ResumeTiming();
        n->tick();
    }
}
BENCHMARK(BM_SecondOrderTickWithOutputs);

void BM_FirstOrderMessage(benchmark::State& state)
{
    auto n = makeNode("ButterworthOrder1", "Low Pass Filter", false);
    NodeData msg;
    fill(msg, 1);
    for (auto _ : state)
        n->onInput(&msg, 0, 0);
    state.counters["variables"] = VARIABLES;
}
BENCHMARK(BM_FirstOrderMessage);

} // namespace
