// The fusion model against a two-state Kalman filter written with numpy
// (x = A x + B a, P = A P A' + sa B B', the correction with H = (1, 0)), the
// acceleration being the median over 0.25 s: ranges at half the step rate, a
// repeated range (not fused again) and a NaN.
#include "nodes/range_accel_fusion/RangeAccelFusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {
const float NaN = std::numeric_limits<float>::quiet_NaN();
}

TEST(RangeAccelFusion, MatchesTheKalmanOracle)
{
    struct Step {
        float range, accel;
        bool status; // false while P00 > R: the result is then the raw range
        float distance, rate;
    };
    // R 0.01, sa 1, dt 0.1.
    const Step steps[] = {
        {2.0f, 0.3f, true, 2.000000f, 0.000000f},   // the start: (range, 0), P00 = R
        {NaN, -0.1f, false, 2.000500f, 0.010000f},  // P00 10.01
        {2.05f, 0.5f, true, 2.049988f, 0.274883f},  // P00 0.009998
        {NaN, 0.2f, false, 2.078477f, 0.294883f},   // P00 0.025
        {2.05f, 0.0f, false, 2.108965f, 0.314883f}, // the same range: not fused
        {NaN, -0.4f, false, 2.140453f, 0.314883f},
        {2.1f, 0.1f, true, 2.105030f, 0.183926f},
        {NaN, 0.6f, false, 2.123922f, 0.193926f},
        {NaN, -0.2f, false, 2.143815f, 0.203926f},
        {2.2f, 0.3f, true, 2.190875f, 0.274362f},
        {2.25f, 0.0f, true, 2.234328f, 0.301427f},
        {NaN, 0.1f, true, 2.264971f, 0.311427f}, // P00 0.0072: the projection
    };
    RangeAccelFusion f;
    f.Init(0.01f, 1.0f, 0.25f);
    int k = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(f.Process(0.1 * k, s.accel, s.range), s.status) << "step " << k;
        EXPECT_NEAR(f.state()[0], s.distance, 2e-5) << "step " << k;
        EXPECT_NEAR(f.state()[1], s.rate, 2e-5) << "step " << k;
        const float result = f.GetPredictedRange();
        if (!s.status && std::isnan(s.range))
            EXPECT_TRUE(std::isnan(result)) << "step " << k;
        else
            EXPECT_NEAR(result, s.status ? s.distance : s.range, 2e-5) << "step " << k;
        ++k;
    }
}

// Without a range at the start: x = (0, 0), P = 1000 I; the first range then
// corrects it.
TEST(RangeAccelFusion, StartsWithoutARange)
{
    RangeAccelFusion f;
    f.Init(0.01f, 1.0f, 0.0f);
    EXPECT_FALSE(f.Process(0.0, 0.0f, NaN));
    EXPECT_EQ(f.state()[0], 0.0f);
    EXPECT_EQ(f.covariance()[0][0], 1000.0f);
    f.Process(0.1, 0.0f, 1.5f);
    EXPECT_NEAR(f.state()[0], 1.5f, 1e-4);
}

// A range after long without one: the variance has grown large, and the range
// is still taken (the filter's own check of its variance may not refuse it
// for a rounding).
TEST(RangeAccelFusion, ARangeAfterLongWithoutOneIsFused)
{
    for (int silent = 10; silent <= 2000; silent += 7) {
        RangeAccelFusion f;
        f.Init(0.01f, 1.0f, 0.0f);
        int k = 0;
        for (; k <= silent; ++k)
            f.Process(0.02 * k, 0.0f, NaN);
        EXPECT_TRUE(f.Process(0.02 * k, 0.0f, 2.0f)) << silent << " steps without a range";
        EXPECT_NEAR(f.GetPredictedRange(), 2.0f, 1e-3) << silent << " steps without a range";
        EXPECT_LE(f.covariance()[0][0], 0.01f) << silent << " steps without a range";
    }
}

// The acceleration window spans its duration on a clock that advances.
TEST(RangeAccelFusion, WindowSpansItsDuration)
{
    RangeAccelFusion f;
    f.Init(0.01f, 1.0f, 1.0f);
    for (int k = 0; k < 5000; ++k)
        f.Process(0.02 * k, 0.1f, k % 2 ? NaN : 2.0f + 0.001f * float(k % 7));
    EXPECT_LE(f.windowSize(), 52u);
    EXPECT_GE(f.windowSize(), 50u);
}
