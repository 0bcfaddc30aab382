// The damping filter mathematics against scipy.signal (designs, frequency
// responses, the model run tick by tick) and the first-order steps against
// their hand-computed values.
#include "nodes/damping/DampingFilter.h"
#include "tests/common/support/TestSupport.h"
#include "utils/math/LinearTimeInvariantModel.h"

#include "corvane_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace DampingFilter;

namespace {

// One answer line of the oracle per request line.
std::vector<std::vector<double>> oracle(const std::vector<std::string>& requests)
{
    testsupport::TempDir dir;
    std::string text;
    for (const std::string& r : requests)
        text += r + "\n";
    const std::string in = dir.write("requests.txt", text);
    const std::string cmd =
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/damping/filter_oracle.py < " + in;
    std::vector<std::vector<double>> out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    std::string line;
    char buf[65536];
    while (fgets(buf, sizeof buf, p)) {
        std::istringstream s(buf);
        std::vector<double> v;
        double d;
        while (s >> d)
            v.push_back(d);
        out.push_back(v);
    }
    EXPECT_EQ(pclose(p), 0);
    return out;
}

const char* scipyType(Type t)
{
    static const char* const names[] = {"low", "high", "bandpass", "bandstop"};
    return names[t];
}

bool isBand(Type t)
{
    return t == BANDPASS || t == BANDSTOP;
}

struct DesignCase {
    Design design;
    Type type;
    float f0, f1; // Hz, f1 for bands only
    float dbMin;
};

const DesignCase DESIGNS[] = {
    {BUTTERWORTH_2, LOWPASS, 10, 0, 0},      {BUTTERWORTH_2, LOWPASS, 0.2f, 0, 0},
    {BUTTERWORTH_2, LOWPASS, 30, 0, 0},      {BUTTERWORTH_2, HIGHPASS, 5, 0, 0},
    {BUTTERWORTH_2, HIGHPASS, 0.5f, 0, 0},   {BUTTERWORTH_2, BANDPASS, 1, 10, 0},
    {BUTTERWORTH_2, BANDPASS, 0.2f, 2, 0},   {BUTTERWORTH_2, BANDSTOP, 2, 20, 0},
    {CHEBYSHEV_T2_2, LOWPASS, 10, 0, 20},    {CHEBYSHEV_T2_2, LOWPASS, 2, 0, 40},
    {CHEBYSHEV_T2_2, LOWPASS, 5, 0, 1},      {CHEBYSHEV_T2_2, HIGHPASS, 5, 0, 30},
    {CHEBYSHEV_T2_2, HIGHPASS, 0.5f, 0, 20}, {CHEBYSHEV_T2_2, BANDPASS, 1, 10, 40},
    {CHEBYSHEV_T2_2, BANDPASS, 0.5f, 20, 20}, {CHEBYSHEV_T2_2, BANDSTOP, 0.5f, 20, 10},
};

std::string describe(const DesignCase& c)
{
    std::ostringstream s;
    s << (c.design == BUTTERWORTH_2 ? "butter " : "cheby2 ") << scipyType(c.type) << " ";
    if (c.design == CHEBYSHEV_T2_2)
        s << c.dbMin << " ";
    s << c.f0;
    if (isBand(c.type))
        s << " " << c.f1;
    return s.str();
}

Result designCase(const DesignCase& c, double a[5], double b[5], Report& r)
{
    const float tau0 = toTimeConstant(true, c.f0);
    const float tau1 = isBand(c.type) ? toTimeConstant(true, c.f1) : NAN;
    return design(c.design, c.type, tau0, tau1, c.dbMin, 100, a, b, r);
}

std::string coefficientText(const double a[5], const double b[5])
{
    std::ostringstream s;
    s.precision(17);
    for (int i = 0; i < 5; ++i)
        s << " " << b[i];
    for (int i = 0; i < 5; ++i)
        s << " " << a[i];
    return s.str();
}

// A second-order section is stable when both poles are inside the unit circle.
bool stableOrder2(const double a[5])
{
    return std::fabs(a[2]) < 1 && std::fabs(a[1]) < 1 + a[2];
}

// Runs the model the node runs over `x`, tick by tick: its outputs go to
// `ours` and the matching lfilter request to `requests`.
void runModel(const double a[5], const double b[5], const std::vector<double>& x, std::vector<std::string>& requests,
              std::vector<std::vector<double>>& ours)
{
    LinearTimeInvariantModel<5u, 5u, double> m;
    for (uint32_t i = 0; i < 5; ++i) {
        m.setNumCoef(i, b[i]);
        if (i > 0)
            m.setDenCoef(i, -a[i]);
    }
    std::ostringstream s;
    s.precision(17);
    s << "lfilter" << coefficientText(a, b);
    std::vector<double> y;
    for (double v : x) {
        s << " " << v;
        m.update(v);
        y.push_back(m.getOutput());
    }
    requests.push_back(s.str());
    ours.push_back(y);
}

} // namespace

TEST(DampingFilter, DesignsEqualScipy)
{
    std::vector<std::string> requests;
    for (const DesignCase& c : DESIGNS)
        requests.push_back(describe(c));
    const auto expected = oracle(requests);
    ASSERT_EQ(expected.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        double a[5], b[5];
        Report r;
        ASSERT_EQ(designCase(DESIGNS[i], a, b, r), Result::OK) << requests[i];
        EXPECT_FALSE(r.aboveNyquist || r.cutoffNotPositive) << requests[i];
        ASSERT_EQ(expected[i].size(), 10u) << requests[i];
        for (int k = 0; k < 5; ++k) {
            // The corners pass through single-precision time constants.
            EXPECT_NEAR(b[k], expected[i][k], 2e-6 * (1 + std::fabs(expected[i][k]))) << requests[i] << " b" << k;
            EXPECT_NEAR(a[k], expected[i][5 + k], 2e-6 * (1 + std::fabs(expected[i][5 + k])))
                << requests[i] << " a" << k;
        }
    }
}

// freqz of our own coefficients: -3.01 dB at the configured corner, and the
// Chebyshev attenuation at least "dbmin" past the natural frequency.
TEST(DampingFilter, ResponsesMeetTheirCornersAndStopBands)
{
    std::vector<std::string> requests;
    std::vector<const DesignCase*> cases;
    for (const DesignCase& c : DESIGNS) {
        if (isBand(c.type))
            continue;
        double a[5], b[5];
        Report r;
        ASSERT_EQ(designCase(c, a, b, r), Result::OK);
        float fn = c.f0;
        if (c.design == CHEBYSHEV_T2_2) {
            const double e = std::sqrt(std::pow(10.0, 0.1 * c.dbMin) - 1);
            const double h = std::cosh(std::acosh(std::complex<double>(e, 0)) / 2.0).real();
            fn = float(c.type == LOWPASS ? c.f0 * h : c.f0 / h);
        }
        std::ostringstream s;
        s.precision(9);
        s << "response " << scipyType(c.type) << " " << c.f0 << " " << std::min(fn, 49.99f) << coefficientText(a, b);
        requests.push_back(s.str());
        cases.push_back(&c);
    }
    const auto got = oracle(requests);
    ASSERT_EQ(got.size(), requests.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].size(), 2u);
        EXPECT_NEAR(got[i][0], -3.0103, 0.01) << describe(*cases[i]);
        // Below about 3 dB the natural frequency lies inside the corner and
        // pre-warping at the corner moves the stop-band edge past it.
        if (cases[i]->design == CHEBYSHEV_T2_2 && cases[i]->dbMin > 3.02f) {
            EXPECT_LE(got[i][1], -cases[i]->dbMin + 0.01) << describe(*cases[i]);
        }
    }
}

// The model the node runs, driven tick by tick, against lfilter started from
// its steady state for the first input.
TEST(DampingFilter, ModelRunsAsLfilter)
{
    const DesignCase designs[] = {{BUTTERWORTH_2, LOWPASS, 2, 0, 0},
                                  {CHEBYSHEV_T2_2, BANDPASS, 1, 10, 40},
                                  {BUTTERWORTH_2, BANDSTOP, 2, 20, 0},
                                  {CHEBYSHEV_T2_2, HIGHPASS, 5, 0, 30}};
    std::vector<std::vector<double>> inputs(2);
    for (int n = 0; n < 200; ++n) {
        inputs[0].push_back(n < 20 ? 1.0 : 3.0); // a held step
        inputs[1].push_back(0.5 + std::sin(2 * M_PI * 3 * n / 100.0));
    }
    std::vector<std::string> requests;
    std::vector<std::vector<double>> ours;
    for (const DesignCase& c : designs) {
        double a[5], b[5];
        Report r;
        ASSERT_EQ(designCase(c, a, b, r), Result::OK);
        for (const auto& x : inputs)
            runModel(a, b, x, requests, ours);
    }
    const auto expected = oracle(requests);
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(expected[i].size(), ours[i].size());
        for (size_t n = 0; n < ours[i].size(); ++n)
            ASSERT_NEAR(ours[i][n], expected[i][n], 1e-9) << "run " << i << " tick " << n;
    }
}

// Slow low-passes (time constants of 60 s and 300 s: denominators summing to
// about 1e-7 and 1e-9) start from the steady state of their first input as
// lfilter does from lfilter_zi, then follow a step the same way.
TEST(DampingFilter, SlowLowPassStartsAsLfilterFromItsSteadyState)
{
    const float hz60 = 1 / (TWO_PI * 60), hz300 = 1 / (TWO_PI * 300);
    const DesignCase designs[] = {{BUTTERWORTH_2, LOWPASS, hz60, 0, 0},
                                  {BUTTERWORTH_2, LOWPASS, hz300, 0, 0},
                                  {CHEBYSHEV_T2_2, LOWPASS, hz60, 0, 20},
                                  {CHEBYSHEV_T2_2, LOWPASS, hz300, 0, 40}};
    std::vector<double> x(3000, 270.0);
    std::fill(x.begin() + 500, x.end(), 280.0);
    std::vector<std::string> requests;
    std::vector<std::vector<double>> ours;
    for (const DesignCase& c : designs) {
        double a[5], b[5];
        Report r;
        ASSERT_EQ(designCase(c, a, b, r), Result::OK) << describe(c);
        runModel(a, b, x, requests, ours);
    }
    const auto expected = oracle(requests);
    ASSERT_EQ(expected.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
        ASSERT_EQ(expected[i].size(), ours[i].size());
        // The steady state of coefficients this small is 1 within about 1e-7.
        EXPECT_NEAR(ours[i][0], 270, 1e-3) << describe(designs[i]);
        for (size_t n = 0; n < ours[i].size(); ++n)
            ASSERT_NEAR(ours[i][n], expected[i][n], 1e-7 * expected[i][n]) << describe(designs[i]) << " tick " << n;
        // The step has begun to show, and no more than begun.
        EXPECT_GT(ours[i].back(), 270.0001) << describe(designs[i]);
        EXPECT_LT(ours[i].back(), 275) << describe(designs[i]);
    }
}

TEST(DampingFilter, FirstOrderStepsOfTheTable)
{
    struct Case {
        const char* what;
        Type type;
        float tau0, tau1;
        uint64_t dtUs;
        Memory m;
        float x;
        int variant; // 0 plain, 180, 360
        float expected;
    };
    const Case cases[] = {
        {"low-pass step", LOWPASS, 1, NAN, 100000, {0, 0, 0}, 1, 0, 0.0909091f},
        {"high-pass step", HIGHPASS, 1, NAN, 100000, {0, 0, 0}, 1, 0, 0.9090909f},
        {"180 across the wrap", LOWPASS, 1, NAN, 1000000, {170, 170, 170}, -170, 180, -180},
        {"360 near a full turn", LOWPASS, 1, NAN, 1000000, {359.99990f, 359.99990f, 359.99990f}, 360, 360, 0},
        {"no time, no time constant", LOWPASS, 0, NAN, 0, {5, 5, 5}, 7, 0, 7},
        {"negative time constant", LOWPASS, -3, NAN, 100000, {5, 5, 5}, 7, 0, 7},
        {"negative high-pass", HIGHPASS, -3, NAN, 0, {5, 5, 5}, 7, 0, 0},
        {"band-pass, no time", BANDPASS, 0, 0, 0, {5, 5, 5}, 7, 0, 0},
        {"band-stop, no time", BANDSTOP, 0, 0, 0, {5, 5, 5}, 7, 0, 7},
    };
    for (const Case& c : cases) {
        Memory m = c.m;
        float y = c.variant == 180   ? step180(c.x, m, c.tau0, c.tau1, c.dtUs, c.type)
                  : c.variant == 360 ? step360(c.x, m, c.tau0, c.tau1, c.dtUs, c.type)
                                     : firstOrderStep(c.x, m, c.tau0, c.tau1, c.dtUs, c.type);
        EXPECT_NEAR(y, c.expected, 1e-6) << c.what;
        EXPECT_TRUE(std::isfinite(m.lastY)) << c.what;
    }
    // 170 fed -170 at α 0.5: the memory moved to -190 first.
    Memory m{170, 170, 170};
    step180(-170, m, 1, NAN, 1000000, LOWPASS);
    EXPECT_FLOAT_EQ(m.lastX, -170);
    EXPECT_FLOAT_EQ(m.lastY, -180);
    // Far-off inputs move the memory by whole turns, in bounded time.
    Memory far{0, 0, 0};
    EXPECT_TRUE(std::isfinite(step360(1e30f, far, 1, NAN, 100000, LOWPASS)));
}

TEST(DampingFilter, HeadingAcrossNorthNeverSwingsSouth)
{
    Memory m{359, 359, 359};
    for (int i = 0; i < 200; ++i) {
        const float y = step360(i % 2 ? 359.0f : 1.0f, m, 1, NAN, 100000, LOWPASS);
        EXPECT_TRUE(y < 5 || y > 355) << i << ": " << y;
        EXPECT_GE(y, 0);
        EXPECT_LT(y, 360);
    }
}

TEST(DampingFilter, CornersAtOrPastNyquistAreWarnedAndStayStable)
{
    const DesignCase cases[] = {{BUTTERWORTH_2, LOWPASS, 60, 0, 0},   {BUTTERWORTH_2, LOWPASS, 50, 0, 0},
                                {CHEBYSHEV_T2_2, LOWPASS, 60, 0, 30}, {BUTTERWORTH_2, HIGHPASS, 80, 0, 0},
                                {BUTTERWORTH_2, BANDPASS, 10, 70, 0}, {BUTTERWORTH_2, BANDSTOP, 60, 70, 0}};
    for (const DesignCase& c : cases) {
        double a[5], b[5];
        Report r;
        ASSERT_EQ(designCase(c, a, b, r), Result::OK) << describe(c);
        EXPECT_TRUE(r.aboveNyquist) << describe(c);
        if (!isBand(c.type)) {
            EXPECT_TRUE(stableOrder2(a)) << describe(c) << coefficientText(a, b);
        }
        // Driven by a step, the output stays bounded.
        LinearTimeInvariantModel<5u, 5u, double> m;
        for (uint32_t i = 0; i < 5; ++i) {
            m.setNumCoef(i, b[i]);
            if (i > 0)
                m.setDenCoef(i, -a[i]);
        }
        m.update(0);
        for (int n = 0; n < 2000; ++n)
            m.update(n % 2 ? 1.0 : -1.0);
        EXPECT_LT(std::fabs(m.getOutput()), 10) << describe(c);
    }
    // Below Nyquist nothing is said.
    double a[5], b[5];
    Report r;
    ASSERT_EQ(designCase({BUTTERWORTH_2, LOWPASS, 45, 0, 0}, a, b, r), Result::OK);
    EXPECT_FALSE(r.aboveNyquist);
}

TEST(DampingFilter, FrequencyChecksAndRefusedDesigns)
{
    double a[5], b[5];
    Report r;
    // A Chebyshev band-stop whose natural band collapses.
    ASSERT_EQ(designCase({CHEBYSHEV_T2_2, BANDSTOP, 1, 10, 40}, a, b, r), Result::OK);
    EXPECT_EQ(r.order, Report::TOO_NARROW);
    // No attenuation is no Chebyshev filter.
    EXPECT_EQ(designCase({CHEBYSHEV_T2_2, LOWPASS, 5, 0, 0}, a, b, r), Result::BAD_DESIGN);
    // An infinite time constant is a corner at 0 Hz.
    EXPECT_EQ(design(BUTTERWORTH_2, LOWPASS, INFINITY, NAN, 0, 100, a, b, r), Result::OK);
    EXPECT_TRUE(r.cutoffNotPositive);
    // A band of equal corners is designed as a narrow band, not on the unit circle.
    ASSERT_EQ(design(BUTTERWORTH_2, BANDPASS, 0.1f, 0.1f, 0, 100, a, b, r), Result::OK);
    EXPECT_EQ(r.order, Report::WRONG_ORDER);
    EXPECT_LT(std::fabs(a[4]), 1);

    // Unsupported degree pairs.
    Zpk f;
    f.z = {Complex(1, 0)};
    f.p = {Complex(0.5, 0), Complex(0.2, 0)};
    EXPECT_FALSE(zpk2tf(f, a, b));
    f.z.clear();
    ASSERT_TRUE(zpk2tf(f, a, b));
    EXPECT_DOUBLE_EQ(b[2], 1);
    EXPECT_DOUBLE_EQ(a[1], -0.7);
    EXPECT_DOUBLE_EQ(a[2], 0.1);
}
