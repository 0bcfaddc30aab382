// The statistics of one moving window against numpy over recorded streams of
// (arrival time, value) pairs, the window's time rule, headings across north,
// long runs of values far from zero, and infinite samples.
#include "nodes/movingmean/MovingWindow.h"
#include "tests/common/support/PythonOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace Statistic;

namespace {

struct Sample {
    uint64_t ms;
    double v;
};

// The oracle's columns, in the order it writes them.
struct Column {
    Kind kind;
    double fraction;
    const char* name;
};
const Column COLUMNS[] = {{AVERAGE, 0.5, "mean"},       {VARIANCE, 0.5, "var"},   {STD_DEVIATION, 0.5, "std"},
                          {MEAN_DEVIATION, 0.5, "meandev"}, {MINIMUM, 0.5, "min"}, {MAXIMUM, 0.5, "max"},
                          {MEDIAN, 0.5, "median"},      {CENTILE, 0.9, "p90"},   {RANGE, 0.5, "ptp"},
                          {MAX_OF_ABS, 0.5, "maxabs"}};

// numpy's statistics after each sample: one row per sample, one column per
// entry of COLUMNS.
std::vector<std::vector<double>> oracle(uint64_t windowMs, bool heading, const std::vector<Sample>& stream)
{
    std::ostringstream text;
    text.precision(17);
    text << windowMs << " " << (heading ? 1 : 0) << "\n";
    for (const Sample& s : stream)
        text << s.ms << " " << s.v << "\n";
    return testsupport::pythonOracleRows("tests/common/nodes/movingmean/moving_oracle.py", text.str());
}

// Feeds the stream through one window per statistic, as the node does
// (headings unwrapped against the newest sample except for the minimum and
// the maximum), and compares every result with numpy.
void checkAgainstNumpy(uint64_t windowMs, bool heading, const std::vector<Sample>& stream)
{
    const auto expected = oracle(windowMs, heading, stream);
    ASSERT_EQ(expected.size(), stream.size());
    for (size_t c = 0; c < sizeof COLUMNS / sizeof COLUMNS[0]; ++c) {
        const Column& col = COLUMNS[c];
        MovingWindow w(col.kind, col.fraction);
        const bool unwrap = heading && col.kind != MINIMUM && col.kind != MAXIMUM;
        for (size_t k = 0; k < stream.size(); ++k) {
            const double v = stream[k].v;
            w.add(stream[k].ms, unwrap && !w.empty() ? MovingWindow::unwrap(v, w.newest()) : v);
            w.expire(stream[k].ms, windowMs);
            ASSERT_EQ(expected[k].size(), 10u);
            const double want = expected[k][c];
            const double got = w.result();
            ASSERT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want)))
                << col.name << " at sample " << k << " (t " << stream[k].ms << " ms, " << w.size() << " samples)";
        }
    }
}

// Irregular arrivals: bursts at the same millisecond, steps of up to
// `maxStep` ms, and now and then a gap of 5 s.
std::vector<Sample> stream(size_t n, uint32_t seed, int maxStep, std::function<double(std::mt19937&)> value)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> step(0, maxStep);
    std::uniform_int_distribution<int> gap(0, 50);
    std::vector<Sample> s;
    uint64_t t = 1000;
    for (size_t i = 0; i < n; ++i) {
        t += gap(gen) == 0 ? 5000 : uint64_t(step(gen) < maxStep / 10 ? 0 : step(gen));
        s.push_back({t, value(gen)});
    }
    return s;
}

} // namespace

TEST(MovingWindow, EveryStatisticMatchesNumpyOverARecordedStream)
{
    // Values with ties (whole numbers) and negatives, so that medians,
    // percentiles and the largest absolute value have work to do.
    // About 50 samples in a window, emptied now and then by a gap.
    const auto s = stream(3000, 7, 40, [](std::mt19937& g) {
        std::normal_distribution<double> d(3.0, 20.0);
        return (g() % 4 == 0) ? std::round(d(g)) : d(g);
    });
    checkAgainstNumpy(1000, false, s);
}

TEST(MovingWindow, WindowsBelowASecondMatchNumpy)
{
    const auto s = stream(800, 11, 300, [](std::mt19937& g) { return double(g() % 1000) / 10.0 - 50.0; });
    for (uint64_t w : {0u, 1u, 150u})
        checkAgainstNumpy(w, false, s);
}

TEST(MovingWindow, HeadingsNearNorthMatchUnwrappedNumpy)
{
    // A heading wandering around north, several turns in all.
    double h = 355;
    const auto s = stream(3000, 3, 40, [&h](std::mt19937& g) {
        std::normal_distribution<double> d(0.4, 6.0);
        h = std::fmod(h + d(g) + 360.0, 360.0);
        return h;
    });
    checkAgainstNumpy(2000, true, s);
}

TEST(MovingWindow, TimeRule)
{
    // One value a second with a 10 s window: the samples 0 to 10 s old, eleven of them.
    MovingWindow w(AVERAGE);
    for (int i = 0; i <= 30; ++i) {
        w.add(uint64_t(i) * 1000, i);
        w.expire(uint64_t(i) * 1000, MovingWindow::windowMs(10));
    }
    EXPECT_EQ(w.size(), 11u);
    EXPECT_DOUBLE_EQ(w.result(), 25.0);
    // A zero window keeps the newest sample, even far from the others.
    w.add(100000, 4);
    w.expire(100000, MovingWindow::windowMs(0));
    EXPECT_EQ(w.size(), 1u);
    EXPECT_EQ(w.result(), 4);

    struct Case {
        double seconds;
        uint64_t ms;
    };
    const Case cases[] = {{10, 10000}, {0.001, 1}, {0.4, 400}, {-3, 0}, {NAN, 0}, {1e300, UINT64_MAX}};
    for (const Case& c : cases)
        EXPECT_EQ(MovingWindow::windowMs(c.seconds), c.ms) << c.seconds;
}

TEST(MovingWindow, LeftWindowRule)
{
    // Shared with "min" and "max": exactly as old as the window stays.
    EXPECT_FALSE(Statistic::leftWindow(0, 10000, 10000));
    EXPECT_TRUE(Statistic::leftWindow(0, 10001, 10000));
    EXPECT_FALSE(Statistic::leftWindow(7, 7, 0));
    EXPECT_TRUE(Statistic::leftWindow(7, 8, 0));
    // A date after now (a clock that stepped back) never leaves.
    EXPECT_FALSE(Statistic::leftWindow(20, 3, 0));
}

TEST(MovingWindow, UnwrapTurns)
{
    struct Case {
        double v, newest, expected;
    };
    const Case cases[] = {{10, 350, 370},        {350, 10, -10},     {190, 0, -170},   {180, 0, 180},
                          {-180, 0, -180},       {725, 0, 5},        {5, 3600, 3605},  {1e12, 0, 1e12 - 360.0 * 2777777778.0},
                          {INFINITY, 0, INFINITY}, {10, INFINITY, 10}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(MovingWindow::unwrap(c.v, c.newest), c.expected) << c.v << " near " << c.newest;
}

TEST(MovingWindow, PartCases)
{
    auto over = [](Kind kind, double fraction, std::vector<double> values) {
        MovingWindow w(kind, fraction);
        for (double v : values)
            w.add(0, v);
        return w.result();
    };
    std::vector<double> oneToTen;
    for (int i = 1; i <= 10; ++i)
        oneToTen.push_back(i);
    EXPECT_NEAR(over(CENTILE, 0.9, oneToTen), 9.1, 1e-12);
    EXPECT_DOUBLE_EQ(over(MEDIAN, 0.5, {1, 2, 3, 4}), 2.5);
    EXPECT_DOUBLE_EQ(over(CENTILE, 0.0, {4, 1, 3}), 1);
    EXPECT_DOUBLE_EQ(over(CENTILE, 1.0, {4, 1, 3}), 4);
    // The mean deviation is that of the window, not a running mix of means.
    EXPECT_DOUBLE_EQ(over(MEAN_DEVIATION, 0.5, {0, 10}), 5);
    // A constant never gives a NaN spread.
    for (Kind k : {STD_DEVIATION, VARIANCE, MEAN_DEVIATION})
        EXPECT_EQ(over(k, 0.5, std::vector<double>(1000, 0.1f)), 0.0) << int(k);
}

TEST(MovingWindow, MillionPressureSamplesKeepTheirVariance)
{
    // 1013.25 +- 0.5 hPa, one sample a millisecond, a 100-sample window.
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    MovingWindow var(VARIANCE), mean(AVERAGE), dev(MEAN_DEVIATION);
    std::vector<Sample> last;
    const uint64_t n = 1000000;
    for (uint64_t i = 0; i < n; ++i) {
        const double v = double(1013.25f + noise(gen));
        for (MovingWindow* w : {&var, &mean, &dev}) {
            w->add(i, v);
            w->expire(i, 99);
        }
        if (i >= n - 100)
            last.push_back({i, v});
    }
    ASSERT_EQ(var.size(), 100u);
    const auto expected = oracle(99, false, last);
    ASSERT_EQ(expected.size(), 100u);
    EXPECT_NEAR(var.result(), expected.back()[1], 1e-3 * expected.back()[1]);
    EXPECT_NEAR(mean.result(), expected.back()[0], 1e-9 * expected.back()[0]);
    EXPECT_NEAR(dev.result(), expected.back()[3], 1e-3 * expected.back()[3]);
}

TEST(MovingWindow, TurningHeadingKeepsItsSpread)
{
    // A boat turning steadily for hours: the unwrapped heading grows past a
    // million degrees while the window's spread stays that of its last ten steps.
    MovingWindow w(STD_DEVIATION);
    double u = 0;
    for (uint64_t i = 0; i < 400000; ++i) {
        const double v = std::fmod(double(i) * 2.5, 360.0);
        u = w.empty() ? v : MovingWindow::unwrap(v, w.newest());
        w.add(i, u);
        w.expire(i, 9);
    }
    EXPECT_GT(u, 9e5);
    // Ten evenly spaced values 2.5 apart: std = 2.5 * sqrt((10^2 - 1) / 12).
    EXPECT_NEAR(w.result(), 2.5 * std::sqrt(99.0 / 12.0), 1e-6);
}

TEST(MovingWindow, InfiniteSampleLeavesNoNanOnceExpired)
{
    for (Kind k : {AVERAGE, VARIANCE, STD_DEVIATION, MEAN_DEVIATION, MINIMUM, MAXIMUM, MEDIAN, RANGE, MAX_OF_ABS}) {
        MovingWindow w(k, 0.5);
        std::vector<Sample> s;
        for (uint64_t i = 0; i < 50; ++i)
            s.push_back({i * 100, i == 10 ? INFINITY : 1013.0 + double(i % 7)});
        const auto expected = oracle(1000, false, s);
        ASSERT_EQ(expected.size(), s.size());
        for (size_t i = 0; i < s.size(); ++i) {
            w.add(s[i].ms, s[i].v);
            w.expire(s[i].ms, 1000);
            const double r = w.result();
            if (s[i].ms > 2000) {
                // Gone from the window: the result is numpy's, finite.
                ASSERT_TRUE(std::isfinite(r)) << int(k) << " at " << i;
                size_t col = 0;
                while (COLUMNS[col].kind != k)
                    ++col;
                ASSERT_NEAR(r, expected[i][col], 1e-9 * std::max(1.0, std::fabs(r))) << int(k) << " at " << i;
            } else if (i >= 10 && k == AVERAGE) {
                EXPECT_EQ(r, INFINITY);
            }
        }
    }
}
