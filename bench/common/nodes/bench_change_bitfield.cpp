// Taking the value-change bitfield with 20000 identifiers of which 1 %, 10 %
// or 100 % changed since the last turn. Its own process: it needs every
// identifier of the registry.
#include "BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "utils/Bitfield.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Fills the registry up to 20000 live values (spread over full groups).
std::vector<NodeDataValue*>& allValues()
{
    static std::vector<NodeDataValue*> values = [] {
        benchDeviceRoot();
        std::vector<NodeDataValue*> out;
        static std::vector<std::unique_ptr<NodeData>> groups;
                while (NodeData::getNbVariables() < NodeData::MAX_VARIABLES) {
            groups.emplace_back(new NodeData);
            groups.back()->setGroup("bf" + std::to_string(groups.size()));
            for (size_t k = 0; k < NodeData::MAX_VALUES_PER_GROUP; ++k) {
                if (NodeData::getNbVariables() >= NodeData::MAX_VARIABLES)
                    break;
                NodeDataValue& v = (*groups.back())["value" + std::to_string(k)];
                v = 0;
                out.push_back(&v);
            }
        }
        return out;
    }();
    return values;
}

void BM_TakeValueChangeBitfield(benchmark::State& state)
{
    std::vector<NodeDataValue*>& values = allValues();
    size_t step = size_t(100 / state.range(0));
    Bitfield taken(NodeDataValueAdd::CHANGE_FIELD_BITS);
    int32_t x = 1;
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t k = 0; k < values.size(); k += step)
            *values[k] = x;
        ++x;
        state.ResumeTiming();
        NodeDataValueAdd::getAndResetValuesBF(taken);
        benchmark::DoNotOptimize(taken.first());
    }
    state.SetLabel(std::to_string(state.range(0)) + " % of " + std::to_string(values.size()) + " changed");
}
// Marking is outside the timing and costs far more than the take: fixed turns.
BENCHMARK(BM_TakeValueChangeBitfield)->Arg(1)->Arg(10)->Arg(100)->Iterations(300)->Unit(benchmark::kMicrosecond);

} // namespace
