// One step of each motion model on the timer thread: ride height with six
// sensors, a 1 s median window at 50 Hz and four output points; the virtual
// speed sensor with six low-pass filters and the angle of attack; the range
// and acceleration fusion with a 0.5 s median window. A step runs at most
// every 20 ms: each should stay in the microseconds.

#include "nodes/range_accel_fusion/RangeAccelFusion.h"
#include "nodes/ride_height/RideHeight.h"
#include "nodes/virtual_speed_sensor/VirtualSpeedSensorIMU.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_RideHeightStep(benchmark::State& state)
{
    RideHeight rh;
    std::vector<aUtilities::XYZPoint> sensors, points;
    for (int j = 0; j < 6; ++j)
        sensors.push_back({float(j) - 2.5f, j % 2 ? 1.0f : -1.0f, -0.3f});
    for (int i = 0; i < 4; ++i)
        points.push_back({float(i), 0.0f, -0.5f});
    rh.Init(1.0f, 0.1f, 5.0f, 0, 1.0f, 0.05f, sensors, points);
    double t = 0;
    unsigned k = 0;
    std::vector<float> readings(6);
    for (auto _ : state) {
        ++k;
        for (int j = 0; j < 6; ++j)
            readings[size_t(j)] = 1.0f + 0.01f * float((k * 7 + unsigned(j) * 13) % 50);
        rh.Process(t += 0.02, 2.0f, -1.0f, readings);
        benchmark::DoNotOptimize(rh.GetHeight());
    }
}
BENCHMARK(BM_RideHeightStep);

void BM_VirtualSpeedStep(benchmark::State& state)
{
    VirtualSpeedSensorIMU m;
    std::string msg;
    const std::string lp = "{btwlowpass,2,50,1.4142136}";
    m.Init({0.5f, 0.2f, -1.5f}, {1, 1, 1}, 2.0f, lp + lp + lp + lp + lp + lp, msg);
    unsigned k = 0;
    for (auto _ : state) {
        ++k;
        const float v = float(k % 100) * 0.1f;
        m.Process(aUtilities::VirtSpeedSensorInIMU(v, 0.1f * v, 0.2f, 3.0f, -v, 1.0f), 2.0f, 1.5f, msg);
        benchmark::DoNotOptimize(m.GetAoa());
    }
}
BENCHMARK(BM_VirtualSpeedStep);

void BM_RangeFusionStep(benchmark::State& state)
{
    RangeAccelFusion f;
    f.Init(0.01f, 1.0f, 0.5f);
    double t = 0;
    unsigned k = 0;
    for (auto _ : state) {
        ++k;
        benchmark::DoNotOptimize(f.Process(t += 0.02, 0.01f * float(k % 30), 2.0f + 0.001f * float(k % 97)));
    }
}
BENCHMARK(BM_RangeFusionStep);

} // namespace
