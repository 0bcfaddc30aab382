// The tracker's two measurement calls with both lists full (ten confirmed
// tracks and ten candidates): a measurement runs a Kalman update against every
// track it may belong to, up to twenty. The busiest feeds bring about 75 AIS
// reports and 40 radar detections a second.

#include "tests/common/nodes/obstacle_manager/ObstacleTestSupport.h"

#include <benchmark/benchmark.h>

#include <cmath>

using namespace obstacletest;

namespace {

// One AIS vessel and nine radar contacts confirmed on a ring 1 km out, and ten
// radar contacts on a ring 2 km out seen once.
ObstacleManager fullTracker()
{
    ObstacleManager m;
    configure(m);
    m.process_ais_message(227000000, report(1000, 0, 2.0, 0.0, 0.0), at(0));
    for (int i = 1; i < 10; ++i)
        for (int n = 0; n < 6; ++n)
            m.process_angular_range_message({1000.0, i * 0.6}, at(0), true);
    for (int i = 0; i < 10; ++i)
        m.process_angular_range_message({2000.0, i * 0.6 + 0.3}, at(0), true);
    return m;
}

// Times `measure(m)` on a full tracker, which must stay full.
template <typename F>
void measurements(benchmark::State& state, F measure)
{
    ObstacleManager m = fullTracker();
    for (auto _ : state)
        measure(m);
    if (m.get_nb_stored_obstacles() != 10)
        state.SkipWithError("the confirmed list is not full");
    state.SetItemsProcessed(state.iterations());
}

// A report of a tracked vessel: examined against its track only.
void BM_AisReportOfATrackedVessel(benchmark::State& state)
{
    const Eigen::VectorXd r = report(1000, 0, 2.0, 0.0, 0.0);
    measurements(state, [&](ObstacleManager& m) { m.process_ais_message(227000000, r, at(1)); });
}
BENCHMARK(BM_AisReportOfATrackedVessel);

// A report of an unknown vessel with no slot left: examined against the
// nineteen tracks without identity and dropped.
void BM_AisReportOfAnUnknownVessel(benchmark::State& state)
{
    const Eigen::VectorXd r = report(-1500, -1500, 2.0, 1.0, 0.0);
    measurements(state, [&](ObstacleManager& m) { m.process_ais_message(211000000, r, at(1)); });
}
BENCHMARK(BM_AisReportOfAnUnknownVessel);

// A radar detection of a confirmed contact.
void BM_RadarDetectionOfATrack(benchmark::State& state)
{
    const Eigen::Vector2d y(1000.0, 1.2);
    measurements(state, [&](ObstacleManager& m) { m.process_angular_range_message(y, at(1), true); });
}
BENCHMARK(BM_RadarDetectionOfATrack);

// A radar detection of nothing known, with no candidate slot left.
void BM_RadarDetectionOfNothingKnown(benchmark::State& state)
{
    const Eigen::Vector2d y(3000.0, -2.0);
    measurements(state, [&](ObstacleManager& m) { m.process_angular_range_message(y, at(1), true); });
}
BENCHMARK(BM_RadarDetectionOfNothingKnown);

// One prediction step of all twenty tracks.
void BM_PredictionStep(benchmark::State& state)
{
    ObstacleManager m = fullTracker();
    for (auto _ : state)
        m.kalman_predict_obstacles_position();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PredictionStep);

} // namespace
