// The seven-state height filter: scripted runs against an independent numpy
// implementation of its equations (height_oracle.py), and the rules of its
// time step, gate, statistics and guards.
#include "nodes/height_estimation/HeightEstimation.h"

#include "corvane_test_paths.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Options = HeightEstimation::Options;

// One call into the filter, as the scenario file writes it.
struct Op {
    // The kind decides which fields count: acc for Imu and heaveSpeed for Heave, both with time,
    // attitude and rate; sensor, height and order for Height; none for Update. It has no default,
    // so each builder below sets it.
    enum Kind { Imu, Heave, Height, Update } kind;
    timespec ts{0, 0};
    double acc[3] = {0, 0, 0};
    double heaveSpeed = 0;
    double roll = 0, pitch = 0;
    double rate[3] = {0, 0, 0};
    int sensor = 0;
    double height = 0;
    HeightEstimation::FuseOrder order = HeightEstimation::Revise;
};

// Splits seconds into whole seconds and nanoseconds: 10.997 gives 10 s and 997000000 ns. It rounds
// instead of cutting, as a decimal fraction is rarely exact in a double and could fall one
// nanosecond short.
timespec at(double seconds)
{
    timespec ts;
    ts.tv_sec = time_t(std::floor(seconds));
    ts.tv_nsec = long(std::lround((seconds - std::floor(seconds)) * 1e9));
    // Rounding can reach a full second: a fraction of 0.9999999999 becomes 1000000000 ns, which is
    // not a valid tv_nsec, so it is carried into tv_sec.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

Op imu(double t, double ax, double ay, double az, double roll = 0, double pitch = 0, double wx = 0, double wy = 0,
       double wz = 0)
{
    Op op;
    op.kind = Op::Imu;
    op.ts = at(t);
    op.acc[0] = ax;
    op.acc[1] = ay;
    op.acc[2] = az;
    op.roll = roll;
    op.pitch = pitch;
    op.rate[0] = wx;
    op.rate[1] = wy;
    op.rate[2] = wz;
    return op;
}

Op heave(double t, double speed, double roll = 0, double pitch = 0, double wx = 0, double wy = 0, double wz = 0)
{
    Op op = imu(t, 0, 0, 0, roll, pitch, wx, wy, wz);
    op.kind = Op::Heave;
    op.heaveSpeed = speed;
    return op;
}

Op height(int sensor, double h, HeightEstimation::FuseOrder order = HeightEstimation::Revise)
{
    Op op;
    op.kind = Op::Height;
    op.sensor = sensor;
    op.height = h;
    op.order = order;
    return op;
}

Op update()
{
    Op op;
    op.kind = Op::Update;
    return op;
}

std::string num(double v)
{
    char b[40];
    // 17 significant digits bring a double back unchanged after printing and parsing, so both
    // implementations start from the same inputs. The longest output, such as
    // -1.7976931348623157e+308, has 24 characters and fits the buffer.
    snprintf(b, sizeof b, "%.17g", v);
    return b;
}

// Everything goes on one line because scenarioText puts the operations on the lines after it. A
// sensor is written as five numbers, its position, std and the update flag as 1 or 0; an output as
// its three coordinates.
std::string optionsJson(const Options& o)
{
    std::ostringstream s;
    s << "{\"vrw\":" << num(o.vrw) << ",\"accBiasStd\":" << num(o.accBiasStd)
      << ",\"accBiasTimeCst\":" << num(o.accBiasTimeCst) << ",\"maxHeaveStd\":" << num(o.maxHeaveStd) << ",\"hp\":["
      << num(o.heavePointLocation[0]) << "," << num(o.heavePointLocation[1]) << "," << num(o.heavePointLocation[2])
      << "],\"slopeX\":" << (o.isSlopeX ? "true" : "false") << ",\"slopeY\":" << (o.isSlopeY ? "true" : "false")
      << ",\"min\":" << num(o.sensorMinHeight) << ",\"max\":" << num(o.sensorMaxHeight)
      << ",\"noMotion\":" << num(o.noMotionAccMeas) << ",\"hs\":" << num(o.waveSignificantHeight)
      << ",\"slopeStd\":" << num(o.slopeStd) << ",\"thd\":" << num(o.mahalanobisValidityThd) << ",\"sensors\":[";
    for (size_t i = 0; i < o.heightSensors.size(); ++i) {
        const auto& h = o.heightSensors[i];
        s << (i ? "," : "") << "[" << num(h.pos[0]) << "," << num(h.pos[1]) << "," << num(h.pos[2]) << ","
          << num(h.std) << "," << (h.isUpdate ? 1 : 0) << "]";
    }
    s << "],\"outputs\":[";
    for (size_t i = 0; i < o.heightOutputs.size(); ++i) {
        const auto& h = o.heightOutputs[i];
        s << (i ? "," : "") << "[" << num(h.pos[0]) << "," << num(h.pos[1]) << "," << num(h.pos[2]) << "]";
    }
    s << "]}";
    return s.str();
}

std::string scenarioText(const Options& o, const std::vector<Op>& ops)
{
    std::ostringstream s;
    s << optionsJson(o) << "\n";
    // Standard deviations of the attitude play no part in the equations.
    for (const Op& op : ops) {
        const std::string ts = std::to_string(op.ts.tv_sec) + " " + std::to_string(op.ts.tv_nsec);
        const std::string att = num(op.roll) + " 0.01 " + num(op.pitch) + " 0.01 " + num(op.rate[0]) + " " +
                                num(op.rate[1]) + " " + num(op.rate[2]);
        switch (op.kind) {
        case Op::Imu:
            s << "imu " << ts << " " << num(op.acc[0]) << " " << num(op.acc[1]) << " " << num(op.acc[2]) << " "
              << att << "\n";
            break;
        case Op::Heave:
            s << "heave " << ts << " " << num(op.heaveSpeed) << " " << att << "\n";
            break;
        case Op::Height:
            // NaN is spelled out because printf may write it with a sign. The fuse order goes out
            // as the enum's number, so changing the values of FuseOrder changes what the oracle
            // reads.
            s << "height " << op.sensor << " " << (std::isnan(op.height) ? "nan" : num(op.height)) << " "
              << int(op.order) << "\n";
            break;
        case Op::Update:
            s << "update\n";
            break;
        }
    }
    return s.str();
}

// The flags and getters after each update, in the oracle's order.
std::vector<std::vector<double>> runFilter(const Options& o, const std::vector<Op>& ops)
{
    HeightEstimation f(o);
    std::vector<std::vector<double>> reports;
    for (const Op& op : ops) {
        switch (op.kind) {
        case Op::Imu:
            f.addImuMeas(op.acc, op.roll, 0.01, op.pitch, 0.01, op.rate, op.ts);
            break;
        case Op::Heave:
            f.addHeaveMeas(op.heaveSpeed, op.roll, 0.01, op.pitch, 0.01, op.rate, op.ts);
            break;
        case Op::Height: {
            bool valid;
            double chi2;
            f.addHeightMeas(op.sensor, op.height, op.ts, op.order, valid, chi2);
            break;
        }
        case Op::Update: {
            bool imuRx = false, stepOk = false;
            f.update(imuRx, stepOk);
            // The layout that the tests index by number: 0 imuRx, 1 stepOk, 2 to 5 boat, 6 to 9
            // boat relative, 10 to 17 water, 18 and 19 sensor state, then from 20 four values a
            // sensor and two an output, then the state and the covariance by rows. With the three
            // sensors and two outputs of seaOptions the state starts at 20 + 12 + 4 = 36.
            std::vector<double> r{double(imuRx), double(stepOk)};
            double v[8];
            f.getBoatStates(v[0], v[1], v[2], v[3]);
            r.insert(r.end(), v, v + 4);
            f.getBoatRelStates(v[0], v[1], v[2], v[3]);
            r.insert(r.end(), v, v + 4);
            f.getWaterStates(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
            r.insert(r.end(), v, v + 8);
            f.getSensorStates(v[0], v[1]);
            r.insert(r.end(), v, v + 2);
            for (int i = 0; i < f.getNumberOfHeightSensors(); ++i) {
                bool enabled;
                double ratio, chi2;
                uint32_t n;
                f.getHeightSensorStatus(i, enabled, ratio, n, chi2);
                r.insert(r.end(), {double(enabled), ratio, double(n), chi2});
            }
            for (int i = 0; i < int(o.heightOutputs.size()); ++i) {
                f.getHeightOutput(i, v[0], v[1]);
                r.insert(r.end(), v, v + 2);
            }
            r.insert(r.end(), f.state(), f.state() + HeightEstimation::N);
            for (int i = 0; i < HeightEstimation::N; ++i)
                r.insert(r.end(), f.covariance()[i], f.covariance()[i] + HeightEstimation::N);
            reports.push_back(r);
            break;
        }
        }
    }
    return reports;
}

// Writes the scenario to a temporary directory, runs the Python program on it and parses its
// standard output, one line an update. If it cannot start or ends with an error the result is
// empty, which expectSame reports by the differing sizes. The directory object has to outlive the
// child, which reads the file from it.
std::vector<std::vector<double>> runOracle(const Options& o, const std::vector<Op>& ops)
{
    testsupport::TempDir dir;
    const std::string file = dir.write("scenario.txt", scenarioText(o, ops));
    const std::string cmd =
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/height_estimation/height_oracle.py " + file;
    std::vector<std::vector<double>> reports;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return reports;
    std::string out;
    char buf[65536];
    size_t n;
    // Reads up to the end before pclose: a child still writing to a full pipe would block, and
    // closing early would cut its output.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    if (pclose(p) != 0)
        return {};
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<double> r;
        for (std::string w; words >> w;)
            r.push_back(strtod(w.c_str(), nullptr));
        reports.push_back(r);
    }
    return reports;
}

// A deterministic noise in [-1, 1].
double noise(unsigned i)
{
    return std::sin(double(i) * 12.9898) * 0.5 + std::sin(double(i) * 78.233) * 0.5;
}

Options seaOptions()
{
    Options o;
    o.vrw = 60 * double(9.80665e-6f);
    o.accBiasStd = 0.02 + 0.3 * double(9.80665e-6f) * 1000;
    o.accBiasTimeCst = 40;
    o.maxHeaveStd = std::sqrt(4 + 0.25);
    o.heavePointLocation[0] = 0.5;
    o.heavePointLocation[1] = -0.2;
    o.heavePointLocation[2] = -0.3;
    o.isSlopeX = true;
    o.isSlopeY = true;
    o.sensorMinHeight = 0.1;
    o.sensorMaxHeight = 4;
    o.waveSignificantHeight = 2;
    o.slopeStd = 0.04;
    o.registerHeightSensor({3.0, 1.5, 0.2}, 0.03, true);
    o.registerHeightSensor({3.0, -1.5, 0.2}, 0.03, true);
    o.registerHeightSensor({-2.0, 0.0, 0.4}, 0.05, false);
    o.registerHeightOutput({0, 0, 0});
    o.registerHeightOutput({4.0, 2.0, 0.5});
    return o;
}

// 30 s of a boat heaving and rolling over a swell: accelerations at 200 Hz,
// three altimeters at 10 Hz with outliers, gaps, NaN, repeats and every fuse
// order, a propagation every 0.1 s.
std::vector<Op> seaRun()
{
    std::vector<Op> ops;
    unsigned k = 0;
    const double g = 9.802;
    for (int u = 0; u < 300; ++u) {
        // k runs on through all periods: 300 * 20 samples of 5 ms make the 30 s. Time is derived
        // from k instead of being summed up, so no rounding error builds up.
        for (int s = 0; s < 20; ++s, ++k) {
            const double t = 0.005 * k;
            const double roll = 0.08 * std::sin(0.9 * t);
            const double pitch = 0.03 * std::cos(0.7 * t);
            const double az = -g + 0.4 * std::sin(1.3 * t) + 0.02 * noise(k);
            // Gravity is part of the simulated readings: level, they show -g on z; pitch and roll
            // move a part of it to x and y.
            ops.push_back(imu(t, 0.3 * std::sin(0.5 * t) + g * std::sin(pitch), -g * std::sin(roll), az, roll, pitch,
                              0.072 * std::cos(0.9 * t), -0.021 * std::sin(0.7 * t), 0.01));
        }
        const double t = 0.005 * k;
        for (int i = 0; i < 3; ++i) {
            double h = 1.2 + 0.25 * std::sin(1.3 * t + i) + 0.02 * noise(k + 7 * unsigned(i));
            // The three faults are tested on u + i, so a fault moves from sensor to sensor: the
            // outlier hits sensor 2 in period 3, sensor 1 in period 4 and sensor 0 in period 5. A
            // later line replaces the value of an earlier one.
            if ((u + i) % 37 == 5)
                h += 1.5; // outlier
            if ((u + i) % 53 == 11)
                h = NAN;
            if ((u + i) % 41 == 3)
                h = 12; // out of range
            HeightEstimation::FuseOrder order = HeightEstimation::Revise;
            if (u % 29 == 13)
                order = HeightEstimation::Force;
            else if (u % 31 == 17)
                order = HeightEstimation::Ignore;
            if ((u + i) % 23 != 0) // a missed reading now and then
                ops.push_back(height(i, h, order));
            // Follows the regular reading in the same period, unless that one was missed: in
            // period 23 sensor 0 has no regular reading, so this one comes first and counts.
            if (u % 7 == 2)
                ops.push_back(height(i, h + 0.5, HeightEstimation::Force)); // a repeat: ignored
        }
        ops.push_back(update());
    }
    return ops;
}

// Heave speeds with a small heave limit: a forced outlier drives the heave
// past three times the limit (state guard), propagations without altimeters
// let its spread grow past the limit (covariance guard), a long gap is
// refused and the time stamps once go backwards.
std::vector<Op> guardRun(Options& o)
{
    o = Options();
    o.maxHeaveStd = 0.5;
    o.isSlopeX = true;
    o.slopeStd = 0.04;
    o.sensorMaxHeight = 20;
    o.waveSignificantHeight = 1.5;
    o.registerHeightSensor({1.0, 0.5, 0.0}, 0.05, true);
    o.registerHeightOutput({2.0, 0.0, 0.3});
    std::vector<Op> ops;
    double t = 100;
    auto samples = [&](int n, double dt) {
        for (int i = 0; i < n; ++i, t += dt)
            ops.push_back(heave(t, 0.2 * std::sin(t), 0.05 * std::sin(t), 0.02, 0.01, 0.02, 0.03));
    };
    for (int u = 0; u < 40; ++u) {
        samples(5, 0.02);
        // Heights come in periods 3 to 19, with the outlier as the one of period 10, and again
        // from 31; the eleven periods 20 to 30 without any let the spread of the heave grow.
        if (u == 10)
            ops.push_back(height(0, 9.0, HeightEstimation::Force));
        else if ((u >= 3 && u < 20) || u > 30)
            ops.push_back(height(0, 1.0 + 0.1 * std::sin(t)));
        // Added after this period's samples, so it takes effect in the next: its first sample
        // comes 1.22 s after the last one.
        if (u == 33)
            t += 1.2; // a gap that the sea model cannot take
        if (u == 36)
            t -= 0.5; // time stamps that go backwards
        ops.push_back(update());
    }
    return ops;
}

// ASSERT leaves only this function, so a mismatch ends this comparison at its first differing
// value while the test goes on. The tolerance is absolute, 1e-9 in the unit of each value.
void expectSame(const std::vector<std::vector<double>>& mine, const std::vector<std::vector<double>>& oracle,
                const char* what)
{
    ASSERT_EQ(mine.size(), oracle.size()) << what << ": the oracle did not run";
    for (size_t u = 0; u < mine.size(); ++u) {
        ASSERT_EQ(mine[u].size(), oracle[u].size()) << what << " update " << u;
        for (size_t i = 0; i < mine[u].size(); ++i)
            ASSERT_NEAR(mine[u][i], oracle[u][i], 1e-9) << what << " update " << u << " value " << i;
    }
}

} // namespace

TEST(HeightEstimationFilter, ScriptedRunsMatchTheNumpyImplementation)
{
    // One propagation from reset: dt 0.1 s, Δv 0.05 m/s.
    Options defaults;
    defaults.registerHeightOutput({1, 2, 3});
    expectSame(runFilter(defaults, {heave(5, 0), heave(5.1, 0.05), update()}),
               runOracle(defaults, {heave(5, 0), heave(5.1, 0.05), update()}), "one propagation");

    const Options sea = seaOptions();
    const std::vector<Op> run = seaRun();
    const auto mine = runFilter(sea, run);
    expectSame(mine, runOracle(sea, run), "sea run");
    // The run is not trivial: heights were fused and some refused by the gate.
    ASSERT_EQ(mine.size(), 300u);
    EXPECT_GT(mine.back()[20 + 1], 0.02); // the first sensor's invalid ratio
    // Its count: one a propagation, but for the missed readings whose repeat
    // came first in its period.
    unsigned counted = 0;
    // The condition repeats the one in seaRun for i = 0. Of 300 periods 14 lack the regular
    // reading (0, 23 and so on to 299), and two of these, 23 and 184, get the repeat: 300 - 14 + 2
    // = 288. NaN and out-of-range readings count as well.
    for (int u = 0; u < 300; ++u)
        counted += u % 23 != 0 || u % 7 == 2;
    EXPECT_EQ(mine.back()[20 + 2], counted);

    Options guard;
    const std::vector<Op> guarded = guardRun(guard);
    const auto g = runFilter(guard, guarded);
    expectSame(g, runOracle(guard, guarded), "guard run");
    bool stateGuard = false, covGuard = false, refused = false;
    // Looks for proof that the script reached the three situations, as two filters could agree on
    // a run that met no guard. r[2] is the heave, compared with 1.5 m, r[4] its std, compared with
    // 0.5 m, and r[1] is stepOk.
    for (const auto& r : g) {
        stateGuard |= std::fabs(r[2]) > 3 * guard.maxHeaveStd;
        covGuard |= r[4] > guard.maxHeaveStd;
        refused |= r[1] == 0;
    }
    EXPECT_TRUE(stateGuard && covGuard && refused);
}

TEST(HeightEstimationFilter, TimeStepLimitOfTheSeaModel)
{
    // The two steps lie on either side of 1 / w1 = 1 / 1.0021 = 0.9979 s.
    struct Case {
        double dt;
        bool ok;
    };
    // With Hs 1 m, w1 = 1.0021 rad/s.
    for (const Case c : {Case{0.997, true}, Case{0.998, false}}) {
        Options o;
        HeightEstimation f(o);
        EXPECT_NEAR(o.getWaveSpectrumFreq1(), 1.0021, 1e-4);
        f.addHeaveMeas(0, 0, 0, 0, 0, {0, 0, 0}, at(10));
        f.addHeaveMeas(1.0, 0, 0, 0, 0, {0, 0, 0}, at(10 + c.dt));
        bool imuRx = false, stepOk = false;
        f.update(imuRx, stepOk);
        EXPECT_EQ(stepOk, c.ok) << c.dt;
        EXPECT_TRUE(imuRx) << c.dt;
        // A refused step loses its speed change: the next step starts afresh.
        EXPECT_EQ(f.state()[1], c.ok ? 1.0 : 0.0) << c.dt;
        // The speed argument is again 1.0, so this step has a speed change of 0. The state stays
        // at 1 after an accepted step and at 0 after a refused one, which shows that the refused
        // sample still became the new reference.
        f.addHeaveMeas(1.0, 0, 0, 0, 0, {0, 0, 0}, at(10 + c.dt + 0.1));
        f.update(imuRx, stepOk);
        EXPECT_TRUE(stepOk);
        EXPECT_EQ(f.state()[1], c.ok ? 1.0 : 0.0) << c.dt;
    }
}

// Sensor at the reference point, level: S = P00 + P33 + std² = 2.25 + 0.25 +
// 0.25 = 2.75 and the gate 2.75 put a height of 2.75 m at chi2Dev 1 exactly.
TEST(HeightEstimationFilter, GateAndStatistics)
{
    // valid and fused are separate: an ignored reading can be valid without touching the state,
    // and a forced outlier changes it although it is invalid. Where it is computed, chi2 is
    // height² / S / gate, as the predicted height is 0 after reset.
    struct Case {
        const char* name;
        double height;
        HeightEstimation::FuseOrder order;
        bool isUpdate;
        bool valid;
        bool fused;
        double chi2;
    };
    const double nan = std::nan("");
    // Both range limits are inclusive: 0.5 and 2.75 get a chi2, while 0.49, 2.76 and NaN get 0
    // even with Force. The gate is strict: 2.75² / 2.75 / 2.75 = 1 is invalid, 2.7 gives about
    // 0.964 and is valid.
    const Case cases[] = {
        {"chi2Dev exactly 1", 2.75, HeightEstimation::Revise, true, false, false, 1.0},
        {"just inside the gate", 2.7, HeightEstimation::Revise, true, true, true, 2.7 * 2.7 / 2.75 / 2.75},
        {"lower bound", 0.5, HeightEstimation::Revise, true, true, true, 0.25 / 2.75 / 2.75},
        {"below the range", 0.49, HeightEstimation::Force, true, false, false, 0},
        {"above the range", 2.76, HeightEstimation::Force, true, false, false, 0},
        {"not a number", nan, HeightEstimation::Force, true, false, false, 0},
        {"Ignore", 1.0, HeightEstimation::Ignore, true, true, false, 1.0 / 2.75 / 2.75},
        {"not an updating sensor", 1.0, HeightEstimation::Force, false, true, false, 1.0 / 2.75 / 2.75},
        {"Force on an outlier", 2.75, HeightEstimation::Force, true, false, true, 1.0},
    };
    for (const Case& c : cases) {
        Options o;
        // The variances of the gate example come from these options: 1.5² = 2.25 for the heave, (2
        // / 4)² = 0.25 for waves with Hs 2, and 0.5² = 0.25 for the sensor.
        o.maxHeaveStd = 1.5;
        o.waveSignificantHeight = 2;
        o.sensorMinHeight = 0.5;
        o.sensorMaxHeight = 2.75;
        o.mahalanobisValidityThd = 2.75;
        o.registerHeightSensor({0, 0, 0}, 0.5, c.isUpdate);
        HeightEstimation f(o);
        f.addHeaveMeas(0, 0, 0, 0, 0, {0, 0, 0}, at(1));
        const double p00 = f.covariance()[0][0];
        bool valid = true;
        double chi2 = -1;
        f.addHeightMeas(0, c.height, at(1), c.order, valid, chi2);
        EXPECT_EQ(valid, c.valid) << c.name;
        EXPECT_DOUBLE_EQ(chi2, c.chi2) << c.name;
        bool enabled;
        double ratio, statusChi2;
        uint32_t n;
        f.getHeightSensorStatus(0, enabled, ratio, n, statusChi2);
        EXPECT_EQ(n, 1u) << c.name;
        EXPECT_EQ(statusChi2, chi2) << c.name;
        // One invalid reading moves the ratio from 0 to 0.01, not to 1: it is a slow average, not
        // invalid readings divided by all readings.
        EXPECT_DOUBLE_EQ(ratio, c.valid ? 0.0 : 0.01) << c.name;
        // The state starts at zero, so a nonzero element 3 and a smaller P00 both show that the
        // height was fused.
        EXPECT_EQ(f.state()[3] != 0, c.fused) << c.name;
        EXPECT_EQ(f.covariance()[0][0] < p00, c.fused) << c.name;

        // A second reading before the next propagation is not looked at.
        f.addHeightMeas(0, 1.0, at(1), HeightEstimation::Force, valid, chi2);
        // 1.0 m is in range and forced, so only the closed sensor explains the refusal; the count
        // below stays at 1.
        EXPECT_FALSE(valid);
        EXPECT_EQ(chi2, 0);
        f.getHeightSensorStatus(0, enabled, ratio, n, statusChi2);
        EXPECT_EQ(n, 1u) << c.name;
    }
}

TEST(HeightEstimationFilter, InvalidRatioFollowsALongRun)
{
    Options o;
    o.registerHeightSensor({0, 0, 0}, 0.1, true);
    HeightEstimation f(o);
    double t = 0;
    bool imuRx, stepOk, valid;
    double chi2, ratio, statusChi2;
    uint32_t n;
    // The time reference: every step below propagates.
    f.addHeaveMeas(0, 0, 0, 0, 0, {0, 0, 0}, at(t));
    // Sample, height, update, in this order: the update opens the sensor for the next call, and
    // without it only the first reading would count. The increment in the first line moves t for
    // the height as well.
    auto step = [&](double h) {
        f.addHeaveMeas(0, 0, 0, 0, 0, {0, 0, 0}, at(t += 0.1));
        f.addHeightMeas(0, h, at(t), HeightEstimation::Revise, valid, chi2);
        f.update(imuRx, stepOk);
        f.getHeightSensorStatus(0, valid, ratio, n, statusChi2);
    };
    for (int i = 0; i < 500; ++i)
        step(NAN);
    // With a weight of 0.01 a reading, 500 invalid ones give 1 - 0.99^500, about 0.993; 500 valid
    // ones then bring it down by the factor 0.99^500 to about 0.0065.
    EXPECT_GT(ratio, 0.99);
    for (int i = 0; i < 500; ++i)
        step(1.0);
    EXPECT_LT(ratio, 0.01);
    EXPECT_EQ(n, 1000u);
}

TEST(HeightEstimationFilter, NothingHappensWithoutInertialData)
{
    Options o;
    o.registerHeightSensor({0, 0, 0}, 0.1, true);
    o.registerHeightOutput({1, 1, 1});
    HeightEstimation f(o);
    // Each flag starts as the opposite of the first result expected, so a call that leaves it
    // unwritten is noticed.
    bool imuRx = true, stepOk = false, valid = true;
    double chi2 = -1;
    // Before any inertial sample a height only closes its sensor.
    f.addHeightMeas(0, 1.0, at(0), HeightEstimation::Force, valid, chi2);
    EXPECT_FALSE(valid);
    double before[HeightEstimation::N][HeightEstimation::N];
    for (int i = 0; i < HeightEstimation::N; ++i)
        for (int j = 0; j < HeightEstimation::N; ++j)
            before[i][j] = f.covariance()[i][j];
    f.update(imuRx, stepOk);
    EXPECT_FALSE(imuRx);
    EXPECT_TRUE(stepOk);
    // One sample sets the time reference only: dt stays 0, the sensor closed.
    f.addImuMeas({0, 0, -9.802}, 0, 0, 0, 0, {0, 0, 0}, at(3));
    f.update(imuRx, stepOk);
    EXPECT_FALSE(imuRx);
    bool enabled;
    double ratio;
    uint32_t n;
    f.addHeightMeas(0, 1.0, at(3), HeightEstimation::Force, valid, chi2);
    f.getHeightSensorStatus(0, enabled, ratio, n, chi2);
    // Zero: neither the height before the sample nor the one after it was counted, as an update
    // with dt 0 does not open the sensor.
    EXPECT_EQ(n, 0u);
    for (int i = 0; i < HeightEstimation::N; ++i) {
        EXPECT_EQ(f.state()[i], 0);
        for (int j = 0; j < HeightEstimation::N; ++j)
            EXPECT_EQ(f.covariance()[i][j], before[i][j]);
    }
    timespec ts;
    f.getTimestamp(ts);
    EXPECT_EQ(ts.tv_sec, 3);
}

// Without waves the sea model's frequencies are infinite; a zero step must
// still leave everything as it is.
TEST(HeightEstimationFilter, ZeroStepWithoutWavesChangesNothing)
{
    Options o;
    o.waveSignificantHeight = 0;
    HeightEstimation f(o);
    f.addHeaveMeas(0, 0, 0, 0, 0, {0, 0, 0}, at(1));
    // Same time stamp as the sample before, so dt is 0 while the speed changes by 0.3 m/s. Zero
    // times an infinite frequency would be NaN and spread through the state.
    f.addHeaveMeas(0.3, 0, 0, 0, 0, {0, 0, 0}, at(1));
    bool imuRx = true, stepOk = false;
    f.update(imuRx, stepOk);
    EXPECT_FALSE(imuRx);
    double heave, speed, heaveStd, speedStd;
    f.getBoatStates(heave, speed, heaveStd, speedStd);
    EXPECT_EQ(heave, 0);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(heaveStd, o.maxHeaveStd);
    EXPECT_EQ(speedStd, 1);
}

TEST(HeightEstimationFilter, SlopesThatAreNotEstimatedStayZero)
{
    Options o = seaOptions();
    o.isSlopeX = false;
    HeightEstimation f(o);
    bool valid;
    double chi2;
    bool imuRx, stepOk;
    double t = 0;
    for (int u = 0; u < 200; ++u) {
        for (int s = 0; s < 10; ++s)
            f.addImuMeas({0.1, 0.2, -9.7}, 0.1, 0, 0.05, 0, {0.01, 0.02, 0}, at(t += 0.01));
        // The two heights differ by 0.3 m on average across the 3 m in y between the sensors,
        // which gives the y slope something to follow.
        f.addHeightMeas(0, 1.0 + 0.1 * std::sin(t), at(t), HeightEstimation::Force, valid, chi2);
        f.addHeightMeas(1, 1.3 + 0.1 * std::cos(t), at(t), HeightEstimation::Force, valid, chi2);
        f.update(imuRx, stepOk);
    }
    double heave, speed, slopeX, slopeY, heaveStd, speedStd, slopeXStd, slopeYStd;
    f.getWaterStates(heave, speed, slopeX, slopeY, heaveStd, speedStd, slopeXStd, slopeYStd);
    // Exact equality: a correction leaking in through the covariance, however small, would show.
    EXPECT_EQ(slopeX, 0.0);
    EXPECT_EQ(slopeXStd, 0.0);
    EXPECT_NE(slopeY, 0.0);
    EXPECT_EQ(speed, 0.0);
    EXPECT_EQ(speedStd, 10.0);
}
