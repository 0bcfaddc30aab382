// Registering and updating values in a full (1024-value) group.
#include "BenchEnv.h"
#include "nodes/NodeData.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> names(size_t n)
{
    std::vector<std::string> out;
    for (size_t k = 0; k < n; ++k)
        out.push_back("value" + std::to_string(k));
    return out;
}

// Each turn registers 1024 new identifiers: a process holds 20000, so the
// number of turns is fixed.
void BM_RegisterGroupOf1024(benchmark::State& state)
{
    benchDeviceRoot();
    static const std::vector<std::string> n = names(NodeData::MAX_VALUES_PER_GROUP);
    int turn = 0;
    for (auto _ : state) {
        NodeData group;
        group.setGroup("reg" + std::to_string(turn++));
        for (const std::string& name : n)
            group[name] = 1.f;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n.size()));
}
BENCHMARK(BM_RegisterGroupOf1024)->Iterations(8)->Unit(benchmark::kMillisecond);

void BM_UpdateGroupOf1024(benchmark::State& state)
{
    benchDeviceRoot();
    static const std::vector<std::string> n = names(NodeData::MAX_VALUES_PER_GROUP);
    static NodeData group;
    group.setGroup("upd");
    std::vector<NodeDataValue*> values;
    for (const std::string& name : n)
        values.push_back(&group[name]);
    float x = 0;
    for (auto _ : state) {
        for (const std::string& name : n)
            group[name] = x; // look-up by name, then the write and its change mark
        x += 1.f;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n.size()));
}
BENCHMARK(BM_UpdateGroupOf1024)->Unit(benchmark::kMicrosecond);

} // namespace
