// The polar table on the node's hot paths: the VMG search (91 look-ups, run
// on every boat speed input; target under 10 us) and the preparation of 20
// speed lines of 17 knots (run under the node mutex on every load or edit;
// target under 2 ms), for each interpolation method.
#include "nodes/polar/PolarTable.h"

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

// 20 speed lines of 16 (angle, boat speed) pairs plus the knot added at 180°.
void fillPolar(PolarTable& t, int type)
{
    t.m_type = type;
    for (int l = 0; l < 20; ++l) {
        PolarTable::sTabSpline& line = t.m_tab[l];
        line = PolarTable::sTabSpline{};
        line.fTWS = float(4 + 1.5 * l);
        for (int k = 1; k <= 16; ++k) {
            line.fX[k] = float(25 + 9 * (k - 1));
            line.fY[k] = float(3 + 0.2 * l + 3 * std::sin(double(line.fX[k]) * 0.0174533));
        }
    }
    t.m_rawSize = {20, 33, 16};
}

void BM_PolarPrepare20x17(benchmark::State& state)
{
    PolarTable t;
    fillPolar(t, int(state.range(0)));
    for (auto _ : state) {
        std::string err = t.PrepareInterpol();
        benchmark::DoNotOptimize(err);
    }
}
BENCHMARK(BM_PolarPrepare20x17)->Arg(WindTable::TRIGO)->Arg(WindTable::LINEAR)->Arg(WindTable::SPLINE)
    ->Unit(benchmark::kMicrosecond);

void BM_PolarVmgSearch(benchmark::State& state)
{
    PolarTable t;
    fillPolar(t, WindTable::SPLINE);
    if (!t.PrepareInterpol().empty())
        state.SkipWithError("preparation failed");
    float twa = float(state.range(0));
    float tws = 9.3f;
    for (auto _ : state) {
        float tgtTWA = 0, tgtBSP = 0;
        float vmg = t.CalculateVMGmax(twa, tws, &tgtTWA, &tgtBSP);
        benchmark::DoNotOptimize(vmg);
        benchmark::DoNotOptimize(tgtTWA);
        tws = tws > 30 ? 3.1f : tws + 0.7f;
    }
}
BENCHMARK(BM_PolarVmgSearch)->Arg(45)->Arg(-135)->Unit(benchmark::kMicrosecond);

} // namespace
