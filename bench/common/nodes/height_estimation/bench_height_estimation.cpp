// One second of a foiling boat's data through the height estimation: a
// 200 Hz inertial stream, four altimeters at 50 Hz and 50 propagations. The
// "realtime" counter is the number of such seconds handled per second on one
// core; it should stay well above 100.

#include "../BenchEnv.h"
#include "nodes/NodeData.h"
#include "nodes/height_estimation/HeightEstimation.h"
#include "nodes/height_estimation/NodeHeightEstimation.h"

#include <benchmark/benchmark.h>
#include <json/json.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

// Feeds synthetic sensor data first straight into the filter and then through the node, at the
// same rates, so that the two results can be compared. Both loops keep a simulated clock in
// microseconds that only the inertial samples advance. Each propagation takes its inertial samples
// first, then one reading per altimeter, then a single update. One benchmark iteration is
// therefore one simulated second, which is what the final rate counter relies on.
constexpr int IMU_HZ = 200;
constexpr int ALTIMETERS = 4;
constexpr int PROPAGATION_HZ = 50;

// Splits a count of microseconds into whole seconds and nanoseconds: 1005000 gives 1 s and 5000000
// ns.
timespec at(long long us)
{
    return timespec{time_t(us / 1000000), long(us % 1000000) * 1000};
}

void BM_FilterSecond(benchmark::State& state)
{
    HeightEstimation::Options o;
    o.isSlopeX = o.isSlopeY = true;
    o.slopeStd = 0.04;
    // Places the sensors on a rectangle: k = 0 and 1 at x = 3, k = 2 and 3 at x = -2, with y = -1
    // for even k and 1 for odd k.
    for (int k = 0; k < ALTIMETERS; ++k)
        o.registerHeightSensor({k < 2 ? 3.0 : -2.0, k % 2 ? 1.0 : -1.0, 0.2}, 0.03, true);
    o.registerHeightOutput({0, 0, 0});
    // The second registered point has index 1, the one read back in the loop.
    o.registerHeightOutput({4, 2, 0.5});
    HeightEstimation f(o);
    long long us = 0;
    unsigned n = 0;
    for (auto _ : state) {
        for (int p = 0; p < PROPAGATION_HZ; ++p) {
            // Four samples 5000 us apart per propagation, so 50 propagations advance the clock by
            // exactly 1000000 us. Rates that do not divide evenly would make an iteration shorter
            // than a second.
            for (int i = 0; i < IMU_HZ / PROPAGATION_HZ; ++i, us += 1000000 / IMU_HZ, ++n) {
                const double t = double(us) * 1e-6;
                f.addImuMeas({0.1, 0.05 * std::sin(t), -9.802 + 0.3 * std::sin(1.3 * t)}, 0.05 * std::sin(0.9 * t),
                             0.01, 0.02, 0.01, {0.01, 0.02, 0.0}, at(us));
            }
            bool valid;
            double chi2;
            // The clock has already moved past the last inertial sample: in the first round the
            // samples are at 0 to 15000 us and these readings at 20000 us, the stamp of the next
            // round's first sample. Adding k to the phase gives each sensor a different reading.
            for (int k = 0; k < ALTIMETERS; ++k)
                f.addHeightMeas(k, 1.2 + 0.2 * std::sin(1.3 * double(us) * 1e-6 + k), at(us), HeightEstimation::Revise,
                                valid, chi2);
            bool imuRx, stepOk;
            f.update(imuRx, stepOk);
            double h, hDot;
            f.getHeightOutput(1, h, hDot);
            // Keeps the compiler from dropping the output as unused.
            benchmark::DoNotOptimize(h);
        }
    }
    // The library divides this by the elapsed time, so an iteration that takes 10 ms reads as 100.
    state.counters["realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilterSecond);

// The same through the node: messages on its inputs and its propagation
// step with the two outputs written and sent.
void BM_NodeSecond(benchmark::State& state)
{
    benchDeviceRoot();
    Json::Value o;
    o["id"] = "bench-height";
    o["type"] = "height_estimation";
    o["name"] = "bench-height";
    o["revision"] = 11;
    o["frequency"] = std::to_string(PROPAGATION_HZ);
    // Pairs a setting with the label it looks for in a message. The labels must match the keys
    // written into the inertial message further down.
    const char* mappings[][2] = {{"mappingRoll", "Heel"},        {"mappingPitch", "Trim"},
                                 {"mappingRotRateX", "RotX"},    {"mappingRotRateY", "RotY"},
                                 {"mappingRotRateZ", "RotZ"},    {"mappingAccX", "AccX"},
                                 {"mappingAccY", "AccY"},        {"mappingAccZ", "AccZ"},
                                 {"mappingInsTimestamp", "InsTs"}};
    for (const auto& m : mappings)
        o[m[0]] = m[1];
    const char* numbers[][2] = {{"inertialMeasType", "0"}, {"vrw", "60"}, {"accBiasStd", "0.3"},
                                {"accBiasTimeCst", "40"}, {"altimeterMinRange", "0.1"},
                                {"altimeterMaxRange", "5"}, {"waveMaxHeight", "1"}, {"boatMaxHeight", "2"},
                                {"mahalanobisValidityThd", "6.63"}, {"rollStd", "0.1"}, {"pitchStd", "0.1"}};
    for (const auto& m : numbers)
        o[m[0]] = m[1];
    o["isHeaveSlopeX"] = true;
    // The same positions and deviation as in the direct benchmark. All four share one value name
    // and are told apart by the input on which their message arrives.
    for (int k = 0; k < ALTIMETERS; ++k) {
        Json::Value s;
        s["name"] = "Alt";
        s["std"] = "0.03";
        s["enable"] = true;
        s["xPos"] = k < 2 ? "3" : "-2";
        s["yPos"] = k % 2 ? "1" : "-1";
        s["zPos"] = "0.2";
        o["inHeights"].append(s);
    }
    // Output 0 is at x = 0 and output 1 at x = 4; the other coordinates are not set here.
    for (int k = 0; k < 2; ++k) {
        Json::Value p;
        p["hName"] = "H" + std::to_string(k);
        p["vName"] = "V" + std::to_string(k);
        p["xPos"] = std::to_string(4 * k);
        o["outHeights"].append(p);
    }
    o["wires"][0] = Json::Value(Json::arrayValue);
    o["wires"][1] = Json::Value(Json::arrayValue);
    NodeHeightEstimation node(o);
    // A node without usable options would make the timing meaningless, so the run stops with the
    // reason the node gives.
    if (!node.options()) {
        state.SkipWithError(node.getStateReason().c_str());
        return;
    }
    NodeData imu, alt;
    // Accelerations without a unit would be refused.
    for (const char* acc : {"AccX", "AccY", "AccZ"}) {
        imu[acc] = 0.0f;
        imu[acc].setUnit(PhysicalUnit::METERS_PER_SQUARE_SECOND);
    }
    long long us = 0;
    for (auto _ : state) {
        for (int p = 0; p < PROPAGATION_HZ; ++p) {
            for (int i = 0; i < IMU_HZ / PROPAGATION_HZ; ++i, us += 1000000 / IMU_HZ) {
                const float t = float(us) * 1e-6f;
                imu["Heel"] = 3.0f * std::sin(0.9f * t);
                imu["Trim"] = 1.0f;
                imu["RotX"] = 0.5f;
                imu["RotY"] = 0.2f;
                imu["RotZ"] = 0.0f;
                imu["AccX"] = 0.1f;
                imu["AccY"] = 0.05f;
                imu["AccZ"] = -9.802f + 0.3f * std::sin(1.3f * t);
                // The simulated time travels in the message, under the label given to
                // mappingInsTimestamp.
                imu["InsTs"] = at(us);
                node.onInput(&imu, 0, 0);
            }
            // Input 0 carries the inertial messages, so altimeter k is sent to input k + 1.
            for (int k = 0; k < ALTIMETERS; ++k) {
                alt["Alt"] = 1.2f + 0.2f * std::sin(1.3f * float(us) * 1e-6f + float(k));
                node.onInput(&alt, uint8_t(k + 1), 0);
            }
            node.update();
        }
    }
    state.counters["realtime"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NodeSecond);

} // namespace
