// The calibration node's work: one evaluation per table kind on tables of
// 8 and 32 points (a spline at most 32), a 2-D look-up in a 16 x 16 table,
// and one data message of 250 variables through 250 slope/offset records.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/calibration/NodeCalibration.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

using Vect = NodeCalibration::Table1D_Vect;

// The curve functions are called directly, without a node, while the last benchmark drives a whole
// node through onInput. Each 1-D benchmark hands its function as a lambda to evaluate, which
// sweeps x along a Table of sine-shaped points at x = 0, 1, 2 and so on. Tables, spline
// coefficients and the node are made before the timing starts. The curve results are summed and
// the sum is kept, so the compiler cannot drop the evaluations.
struct Table {
    Vect xs, ys, ms;
    explicit Table(size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            xs.push_back(float(i));
            ys.push_back(std::sin(float(i) * 0.3f) * 10);
        }
        NodeCalibration::InitCoefSpline(xs, ys, ms);
    }
};

template <typename F>
void evaluate(benchmark::State& state, F fit)
{
    const Table t(size_t(state.range(0)));
    float x = 0, sum = 0;
    const float span = t.xs.back();
    for (auto _ : state) {
        sum += fit(t, x);
        x += 0.37f;
        // Keeps x inside the table. With 8 points the span is 7: after 19 steps x is 7.03 and goes
        // back to about 0.03, so the next sweep meets slightly different positions.
        if (x > span)
            x -= span;
    }
    benchmark::DoNotOptimize(sum);
}

void BM_Linear(benchmark::State& s)
{
    evaluate(s, [](const Table& t, float x) { return NodeCalibration::curveFitLinear(x, t.xs, t.ys, false); });
}
void BM_Polynomial(benchmark::State& s)
{
    evaluate(s, [](const Table& t, float x) { return NodeCalibration::curveFitPolynomial(x, t.xs, t.ys, false); });
}
void BM_Spline(benchmark::State& s)
{
    evaluate(s, [](const Table& t, float x) { return NodeCalibration::curveFitSpline(x, t.xs, t.ys, t.ms, false); });
}
void BM_Trigo(benchmark::State& s)
{
    evaluate(s, [](const Table& t, float x) { return NodeCalibration::curveFitTrigo(x, t.xs, t.ys, false); });
}
BENCHMARK(BM_Linear)->Arg(8)->Arg(32);
BENCHMARK(BM_Polynomial)->Arg(8)->Arg(32);
BENCHMARK(BM_Spline)->Arg(8)->Arg(32);
BENCHMARK(BM_Trigo)->Arg(8)->Arg(32);

void BM_Plane(benchmark::State& state)
{
    // Row 0 and column 0 hold the axis positions 1 to 16, which is why a 16 x 16 table needs 17 x
    // 17 cells. The rest holds products: lut[3][4] is 12.
    NodeCalibration::Table2D_Vect lut(17, Vect(17, 0.0f));
    for (size_t i = 1; i < 17; ++i) {
        lut[0][i] = float(i);
        lut[i][0] = float(i);
        for (size_t j = 1; j < 17; ++j)
            lut[i][j] = float(i * j);
    }
    float x = 1, y = 1, sum = 0;
    for (auto _ : state) {
        sum += NodeCalibration::planeFitLinear(x, y, lut, false);
        // Both coordinates restart once past 15, so they stay below 16, the end of the axes. Their
        // unequal steps move the point off the diagonal.
        x = x > 15 ? 1 : x + 0.37f;
        y = y > 15 ? 1 : y + 0.71f;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_Plane);

void BM_Message250(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-calibration";
    o["type"] = "calibration";
    o["name"] = "bench-calibration";
    // Record i reads v0, v1 and so on and names its result c0, c1 and so on; the message below
    // must use the same input names.
    for (int i = 0; i < 250; ++i) {
        Json::Value e;
        e["type"] = "Coeff/Offset";
        e["name"] = "v" + std::to_string(i);
        e["out"] = "c" + std::to_string(i);
        e["coef"] = 1.5;
        e["offset"] = 2;
        o["variables"].append(e);
    }
    std::unique_ptr<NodeCalibration> n(new NodeCalibration(o));
    NodeData msg;
    for (int i = 0; i < 250; ++i)
        msg["v" + std::to_string(i)] = float(i);
    for (auto _ : state)
        n->onInput(&msg, 0, 0);
    // The time shown is for a whole message; divide it by this count for the cost of one variable.
    state.counters["variables"] = 250;
}
BENCHMARK(BM_Message250);

} // namespace
