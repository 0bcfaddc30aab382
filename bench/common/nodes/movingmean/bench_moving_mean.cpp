// Samples per second of the moving statistics with a full window of 30,000
// samples (100 times a 100 Hz sensor over 5 minutes), per statistic. Target:
// at least 10,000 samples/s for every statistic, median and percentile
// included.
// - Window: the window alone in steady state, one sample a millisecond and a
//   window of 29,999 ms, so that each sample that enters pushes one out.
// - Node: one "moving_mean" node's data input, one value per message, over a
//   window already holding 30,000 samples (its window is an hour, so it only
//   grows from there: the cost of a removal is in the first figure).

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/movingmean/MovingWindow.h"
#include "nodes/movingmean/NodeMovingMean.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

constexpr uint64_t WINDOW = 30000;

struct Stat {
    Statistic::Kind kind;
    const char* word;
};
const Stat STATS[] = {{Statistic::AVERAGE, "Average"},
                      {Statistic::STD_DEVIATION, "Standard Deviation"},
                      {Statistic::MEAN_DEVIATION, "Mean Deviation"},
                      {Statistic::VARIANCE, "Variance"},
                      {Statistic::MINIMUM, "Minimum"},
                      {Statistic::MAXIMUM, "Maximum"},
                      {Statistic::MEDIAN, "Median"},
                      {Statistic::CENTILE, "Percentile"},
                      {Statistic::RANGE, "Range"},
                      {Statistic::MAX_OF_ABS, "Max of abs"}};

// A noisy, slowly falling signal: a falling barometer makes the maximum
// leave the window at every sample.
double signal(uint64_t i)
{
    return 1013.25 - double(i) * 1e-4 + std::sin(double(i) * 0.37) * 0.5;
}

void BM_Window(benchmark::State& state)
{
    const Stat& s = STATS[state.range(0)];
    MovingWindow w(s.kind, s.kind == Statistic::CENTILE ? 0.9 : 0.5);
    uint64_t t = 0;
    for (; t < WINDOW; ++t)
        w.add(t, signal(t));
    double sink = 0;
    for (auto _ : state) {
        w.add(t, signal(t));
        w.expire(t, WINDOW - 1);
        sink += w.result();
        ++t;
    }
    benchmark::DoNotOptimize(sink);
    if (w.size() != WINDOW)
        state.SkipWithError("window not full");
    state.SetLabel(s.word);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Window)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond);

void BM_Node(benchmark::State& state)
{
    benchDeviceRoot();
    const Stat& s = STATS[state.range(0)];
    Json::Value o;
    o["id"] = std::string("bench-mm-") + std::to_string(state.range(0));
    o["type"] = "moving_mean";
    o["name"] = o["id"];
    Json::Value e;
    e["type"] = s.word;
    e["variable"] = "v";
    e["varout"] = "r";
    e["elapse"] = "3600";
    e["percentile"] = "90";
    o["items"].append(e);
    NodeMovingMean n(o);
    NodeData msg;
    uint64_t i = 0;
    for (; i < WINDOW; ++i) {
        msg["v"] = float(signal(i));
        n.onInput(&msg, 0, 0);
    }
    for (auto _ : state) {
        msg["v"] = float(signal(i++));
        n.onInput(&msg, 0, 0);
    }
    state.SetLabel(s.word);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
// A bounded run, so that the window stays near its 30,000 samples.
BENCHMARK(BM_Node)->DenseRange(0, 9)->Iterations(5000)->Unit(benchmark::kMicrosecond);

} // namespace
