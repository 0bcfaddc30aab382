// The pilot's two steering laws stepped with a fixed time step: law A's
// worked example, its performance tables and its anti-windup; law B's
// guidance against an independent python3 model and its limits; and a sweep
// of settings and inputs that must never give a non-finite rudder target.
#include "nodes/h5000_pilot/H5000Steering.h"
#include "tests/common/support/PythonOracle.h"
#include "utils/math/MathUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

using namespace h5000;

namespace {

// Passed as dt to the laws, so expected integrals scale with it: an error of 10 degrees held for
// one step adds 10 x 0.02 = 0.2.
constexpr float DT = 0.02f;

// Sets heading and boat speed and leaves the other fields at their defaults; a test that needs a
// yaw rate or a rudder angle fills it in afterwards.
Measurements still(float heading, float boatspeed = 5)
{
    Measurements m;
    m.heading = heading;
    m.boatspeed = boatspeed;
    return m;
}

// Limits for law B that are all above zero, which the node also demands of these four settings.
// The deployed diagnostic test further on uses the same numbers.
GuidanceSettings guidance()
{
    GuidanceSettings g;
    g.leverArm = 6;
    g.yawRateMax = 6;
    g.latGMax = 0.3f;
    g.tAcc = 1.5f;
    return g;
}

} // namespace

TEST(H5000LawA, WorkedExampleWithTheDefaults)
{
    SteeringState s;
    const LawParams p; // m = 2, gain 0.3, auto-trim 30, counter-rudder 0.5
    ASSERT_TRUE(Steering::lawA(s, still(0), p, 10, true, DT));
    EXPECT_NEAR(s.m_integral, 0.2, 1e-6);
    // Integral over the auto-trim time plus the error, times the gain: 0.2 / 30 + 10 = 10.0067,
    // and x 0.3 gives 3.002.
    const double S = (0.2 / 30 + 10) * 0.3;
    EXPECT_NEAR(S, 3.002, 1e-3);
    EXPECT_NEAR(s.m_rudderTargetSimrad, 0.8 * S, 1e-5);
    EXPECT_NEAR(s.m_yawRateTarget, 8.3, 1e-5);
    // In mode 2 the sum S weighs 0.8 and B weighs 0.2. The yaw rate target of 8.3 is cut to 4
    // first, so this share is 0.8 and not 1.66.
    EXPECT_NEAR(s.m_rudderTargetBag, 0.2 * 4, 1e-6) << "B = clamp(8.3, +-4)";
    EXPECT_EQ(s.m_weatherHelm, 0);
    // The two shares add up: 0.8 x 3.002 + 0.8 = 3.2016.
    EXPECT_NEAR(s.m_rudderTarget, 0.8 * S + 0.8, 1e-5);
    EXPECT_NEAR(s.m_rudderTarget, 3.2, 0.01);
}

TEST(H5000LawA, PerformanceModeOneIsThePidAlone)
{
    SteeringState s;
    LawParams p;
    p.performanceMode = 1;
    s.m_weatherHelm = 3; // an old trim is dropped in mode 1
    Measurements in = still(0);
    in.yawRate = 2;
    ASSERT_TRUE(Steering::lawA(s, in, p, 10, true, DT));
    // The counter-rudder takes 0.5 x 2 = 1 degree off the error before the gain: 9.0067 x 0.3 =
    // 2.702, with the full weight on S and nothing from B.
    const double S = (0.2 / 30 + 10 - 0.5 * 2) * 0.3;
    EXPECT_NEAR(s.m_rudderTarget, S, 1e-5);
    EXPECT_EQ(s.m_rudderTargetBag, 0);
    EXPECT_EQ(s.m_weatherHelm, 0);
    // Clamped at the limit.
    p.rudderLimit = 1;
    ASSERT_TRUE(Steering::lawA(s, in, p, 10, true, DT));
    EXPECT_FLOAT_EQ(s.m_rudderTarget, 1);
}

TEST(H5000LawA, PerformanceModeRoundsAndIsHeldInItsRange)
{
    // Halves round up (2.5 gives 3) and the result stays within 1 to 5. 1e30f does not fit an int
    // and NAN has no integer value, so both need handling before any conversion to int.
    const std::pair<float, int> cases[] = {{-3, 1}, {0, 1}, {1, 1}, {1.49f, 1}, {2.5f, 3},
                                           {3.6f, 4}, {5, 5},  {7, 5}, {1e30f, 5}, {NAN, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(performanceMode(c.first), c.second) << c.first;
}

// B falls as the speed rises: 2 knots gives half the value of 1 knot. Below 1 knot the speed is
// held at 1, so 0.2 knots must give exactly the 1-knot result instead of one five times as large.
TEST(H5000LawA, BoatSpeedBelowOneKnotCountsAsOne)
{
    LawParams p;
    p.performanceMode = 3;
    SteeringState a, b;
    // A small error keeps B inside its clamp, where the speed shows.
    ASSERT_TRUE(Steering::lawA(a, still(0, 0.2f), p, 0.5f, true, DT));
    ASSERT_TRUE(Steering::lawA(b, still(0, 1.0f), p, 0.5f, true, DT));
    EXPECT_FLOAT_EQ(a.m_rudderTargetBag, b.m_rudderTargetBag);
    SteeringState c;
    ASSERT_TRUE(Steering::lawA(c, still(0, 2.0f), p, 0.5f, true, DT));
    EXPECT_NEAR(c.m_rudderTargetBag, b.m_rudderTargetBag / 2, 1e-6);
}

TEST(H5000LawA, AutomaticTrimMovesInHalfDegreeStepsTowardsTheMeanRudder)
{
    SteeringState s;
    const LawParams p;
    // A steady 4-degree rudder: after 30 s x 0.5/4 the trim takes its first step.
    s.m_rudderTarget = 4;
    int cycles = 0;
    // The count stops the loop after 10000 x 0.02 = 200 s should the trim never move.
    while (s.m_weatherHelm == 0 && cycles < 10000) {
        // lawA overwrites the rudder target with its own result, so the steady 4 degrees has to be
        // put back before each call.
        s.m_rudderTarget = 4;
        ASSERT_TRUE(Steering::lawA(s, still(0), p, 0, true, DT));
        ++cycles;
    }
    EXPECT_NEAR(s.m_weatherHelm, 0.5, 0.01);
    // 30 x 0.5 / 4 = 3.75 s, or 187.5 cycles; the tolerance of 0.05 s allows two and a half cycles
    // of rounding and accumulated float error.
    EXPECT_NEAR(cycles * DT, 30 * 0.5 / 4, 0.05);
    // The accumulator starts again from zero after a step, so the next half degree needs its full
    // time too.
    EXPECT_EQ(s.m_accumTrim, 0);
    // Disengaging clears the trim and every integral.
    ASSERT_TRUE(Steering::lawA(s, still(0), p, 0, false, DT));
    EXPECT_EQ(s.m_weatherHelm, 0);
    EXPECT_EQ(s.m_integral, 0);
    EXPECT_EQ(s.m_rudderTarget, 0);
}

TEST(H5000LawA, NoWindUpWhileTheRudderSitsOnItsLimit)
{
    SteeringState s;
    LawParams p;
    p.rudderLimit = 2;
    // A 10-degree step the rudder cannot follow: the integral must not grow.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(Steering::lawA(s, still(0), p, 10, true, DT));
    EXPECT_FLOAT_EQ(s.m_rudderTarget, 2);
    // The first command is already about 3.2, above the limit of 2, so no cycle may integrate.
    // Without that rule 500 cycles would have added 500 x 0.2 = 100.
    EXPECT_EQ(s.m_integral, 0);
    // On the limit, an error back the other way integrates again.
    for (int i = 0; i < 10; ++i) {
        s.m_rudderTarget = 2;
        s.m_integral = 400; // holds the command on the positive limit
        // The command stays on the limit although the error is negative: (400 / 30 - 1) x 0.3 =
        // 3.7, of which 0.8 is 2.96, and B can take away at most 0.8, leaving 2.16. The integral
        // must still come down, by 1 x 0.02 each time.
        ASSERT_TRUE(Steering::lawA(s, still(0), p, -1, true, DT));
        EXPECT_FLOAT_EQ(s.m_integral, 400 - DT) << i;
    }
}

TEST(H5000LawA, TackOnALowRudderLimitDoesNotOvershootFromWindUp)
{
    // A first-order yaw response to the rudder. A 90-degree change with a
    // 3-degree rudder limit keeps the command on the limit for half a minute:
    // an integral winding up all that time overshot by some 48 degrees.
    LawParams p;
    p.rudderLimit = 3;
    SteeringState s;
    double heading = 0, rate = 0, most = 0;
    // 3 degrees of rudder turns the model at 3 x 0.8 = 2.4 degrees a second at most, so 90 degrees
    // takes at least 37.5 s. The 6000 steps cover 120 s, which leaves time to settle before the
    // final heading is checked.
    for (int i = 0; i < 6000; ++i) {
        Measurements in = still(float(heading));
        in.yawRate = float(rate);
        ASSERT_TRUE(Steering::lawA(s, in, p, 90, true, DT));
        // The yaw rate approaches 0.8 times the rudder with a time constant of 1 s. The heading is
        // then advanced with the updated rate.
        rate += (0.8 * s.m_rudderTarget - rate) / 1.0 * DT;
        heading += rate * DT;
        most = std::max(most, heading);
    }
    EXPECT_NEAR(heading, 90, 2);
    EXPECT_LT(most - 90, 10) << "overshoot";
}

TEST(H5000LawB, ThirtyDegreeChangeFollowsTheTimeOptimalProfile)
{
    const LawParams p;
    const GuidanceSettings g = guidance();
    for (float speed : {2.0f, 6.0f, 12.0f}) {
        SCOPED_TRACE(speed);
        // The limits depend on the boat speed. The python model is given these same limits, so the
        // comparison checks the profile flown within them and not how they were derived.
        const Steering::Limits l = Steering::guidanceLimits(p, g, speed);
        ASSERT_GT(l.rMax, 0);
        ASSERT_GT(l.aMax, 0);
        SteeringState s;
        Measurements in = still(100, speed);
        // Disengaged: the guided heading sits on the target.
        ASSERT_TRUE(Steering::lawB(s, in, p, g, 100, false, DT));
        EXPECT_EQ(s.m_headingGuid, 100);
        const int steps = 1500;
        std::ostringstream request;
        // Request order: rate limit, acceleration limit, time step, starting offset, starting
        // rate, number of steps. The offset is guided heading minus target, 100 - 130 = -30, and
        // each answer row holds the offset and rate after one step.
        request << l.rMax << " " << l.aMax << " " << DT << " " << -30 << " " << 0 << " " << steps << "\n";
        const auto oracle = testsupport::pythonOracleRows("tests/common/nodes/h5000_pilot/guidance_oracle.py",
                                                          request.str());
        ASSERT_EQ(oracle.size(), size_t(steps));
        float prevRate = 0, prevX = -30;
        bool reached = false;
        for (int i = 0; i < steps; ++i) {
            ASSERT_TRUE(Steering::lawB(s, in, p, g, 130, true, DT));
            const float x = s.m_headingGuid - 130;
            const float r = s.m_yawRateTarget;
            // The switching instants fall on steps: single and double
            // precision may switch one step apart.
            double dx = 1e9, dr = 1e9;
            // Compares with the rows before, at and after this step, cut off at both ends of the
            // table. Offset and rate each take their own nearest row.
            for (int j = std::max(0, i - 1); j <= std::min(steps - 1, i + 1); ++j) {
                dx = std::min(dx, std::fabs(x - oracle[size_t(j)][0]));
                dr = std::min(dr, std::fabs(r - oracle[size_t(j)][1]));
            }
            EXPECT_LT(dx, 0.01) << i << " " << x;
            EXPECT_LT(dr, 0.01) << i << " " << r;
            EXPECT_LE(std::fabs(r), l.rMax * 1.0001f + 1e-4f) << i;
            // The rate may change by no more than the acceleration limit times the step; the small
            // constant absorbs float rounding and the final snap onto the target.
            EXPECT_LE(std::fabs(r - prevRate), l.aMax * DT * 1.0001f + 1e-3f) << i;
            EXPECT_GE(x, prevX - 1e-3f) << "the guided heading only moves towards the target, " << i;
            EXPECT_LE(x, 1e-3f) << "no overshoot, " << i;
            prevRate = r;
            prevX = x;
            reached = reached || std::fabs(x) < 1e-3f;
        }
        EXPECT_TRUE(reached);
        EXPECT_NEAR(s.m_headingGuid, 130, 1e-3);
        EXPECT_NEAR(s.m_yawRateTarget, 0, 1e-3);
    }
}

TEST(H5000LawB, GuidedHeadingOnTheTargetAtRestStays)
{
    // guide updates offset and rate in place. A leftover of 0.0005 degrees at rest must become
    // exactly 0, or the guidance would go on correcting around the target.
    float x = 0.0005f, v = 0;
    Steering::guide(5, 3, DT, x, v);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(v, 0);
}

TEST(H5000LawB, DisengagedPreloadsTheTrimWithTheRudderAndIntegralStopsAtTheLimit)
{
    const LawParams p;
    const GuidanceSettings g = guidance();
    SteeringState s;
    Measurements in = still(50);
    in.rudder = 4;
    ASSERT_TRUE(Steering::lawB(s, in, p, g, 50, false, DT));
    EXPECT_EQ(s.m_rudderTarget, 0);
    // While disengaged the trim copies the measured rudder, so engaging starts from the helm the
    // boat already carries instead of from midships.
    EXPECT_EQ(s.m_weatherHelm, 4);
    // Engaged on a far heading: the command passes the limit, the trim holds.
    s.m_headingGuid = 150;
    ASSERT_TRUE(Steering::lawB(s, in, p, g, 150, true, DT));
    EXPECT_EQ(s.m_weatherHelm, 4);
    EXPECT_FLOAT_EQ(std::fabs(s.m_rudderTarget), p.rudderLimit);
}

TEST(H5000Laws, NonFiniteResultsRestartTheLawAndKeepTheLastRudderTarget)
{
    const LawParams p;
    const GuidanceSettings g = guidance();
    const float inf = std::numeric_limits<float>::infinity();
    {
        SteeringState s;
        ASSERT_TRUE(Steering::lawA(s, still(0), p, 10, true, DT));
        const float kept = s.m_rudderTarget;
        EXPECT_FALSE(Steering::lawA(s, still(inf), p, 10, true, DT));
        EXPECT_EQ(s.m_rudderTarget, kept);
        EXPECT_EQ(s.m_integral, 0);
        // And steers again from a restarted state.
        EXPECT_TRUE(Steering::lawA(s, still(0), p, 10, true, DT));
        // One step's worth, 0.2. A value of 0.4 would mean the integral from before the failure
        // had survived.
        EXPECT_NEAR(s.m_integral, 0.2, 1e-6);
    }
    {
        SteeringState s;
        ASSERT_TRUE(Steering::lawB(s, still(0), p, g, 0, false, DT));
        ASSERT_TRUE(Steering::lawB(s, still(0), p, g, 20, true, DT));
        const float kept = s.m_rudderTarget;
        ASSERT_TRUE(std::isfinite(kept));
        EXPECT_FALSE(Steering::lawB(s, still(0, inf), p, g, 20, true, DT));
        EXPECT_EQ(s.m_rudderTarget, kept);
        // The restart puts the guided heading on the target with no rate, the same state that
        // disengaging leaves.
        EXPECT_EQ(s.m_headingGuid, 20);
        EXPECT_EQ(s.m_yawRateTarget, 0);
    }
}

TEST(H5000Laws, RudderTargetIsNeverNaNWhateverTheSettingsAndInputs)
{
    const float inf = std::numeric_limits<float>::infinity();
    // Zeros of both signs, a tiny value, negatives, values whose products overflow a float,
    // infinities, NaN and a few ordinary ones including full turns.
    const float odd[] = {0, -0.0f, 1e-30f, -1, -27, 1e30f, -1e30f, inf, -inf, NAN, 0.5f, 3, 27, 360, 720};
    // The seed is fixed, so the run and step printed by a failure lead back to the same inputs.
    std::mt19937 rng(7);
    auto pick = [&](float lo, float hi) {
        if (rng() % 3 == 0)
            return odd[rng() % (sizeof odd / sizeof odd[0])];
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    };
    for (int run = 0; run < 400; ++run) {
        LawParams p;
        p.rudderGain = pick(-2, 2);
        p.rudderLimit = pick(-40, 40);
        p.counterRudder = pick(-2, 2);
        p.cruisingSpeed = pick(-10, 20);
        p.autoTrim = pick(-50, 50);
        p.performanceMode = pick(-2, 8);
        p.rud2RateRatio1 = pick(-10, 10);
        GuidanceSettings g;
        g.leverArm = pick(-10, 10);
        g.yawRateMax = pick(-10, 10);
        g.latGMax = pick(-1, 1);
        g.tAcc = pick(-3, 3);
        SteeringState a, b;
        for (int i = 0; i < 50; ++i) {
            Measurements in;
            in.heading = pick(-400, 400);
            in.yawRate = pick(-30, 30);
            in.heel = pick(-40, 40);
            in.boatspeed = pick(-5, 30);
            in.rudder = pick(-40, 40);
            const float target = pick(-400, 400);
            const bool engaged = rng() % 5 != 0;
            // One step in ten draws its own length, which can also come from the odd values and so
            // be zero, negative, infinite or NaN.
            const float dt = rng() % 10 == 0 ? pick(0, 2) : DT;
            // The return value is ignored: refusing a step is a valid outcome here, and only the
            // state left behind counts.
            Steering::lawA(a, in, p, target, engaged, dt);
            Steering::lawB(b, in, p, g, target, engaged, dt);
            ASSERT_FALSE(std::isnan(a.m_rudderTarget)) << run << " " << i;
            ASSERT_FALSE(std::isnan(b.m_rudderTarget)) << run << " " << i;
            // These fields carry over into the next step, so one non-finite value would spoil
            // every step after it.
            ASSERT_TRUE(std::isfinite(a.m_integral) && std::isfinite(b.m_headingGuid) &&
                        std::isfinite(b.m_yawRateTarget))
                << run << " " << i;
        }
    }
}

TEST(H5000Laws, AnglesWrapIntoTheirRanges)
{
    // Input, then its value in 0 to 360, then in -180 to 180. The upper ends are excluded: 360
    // becomes 0 and 180 becomes -180.
    const std::tuple<float, float, float> cases[] = {
        {0, 0, 0},     {360, 0, 0},       {-360, 0, 0},       {-720, 0, 0},      {361, 1, 1},
        {-1, 359, -1}, {180, 180, -180},  {-180, 180, -180},  {179.5f, 179.5f, 179.5f},
        {-1e-8f, 0, 0}};
    for (const auto& c : cases) {
        const float w = MathUtils::modulo360(std::get<0>(c));
        EXPECT_FLOAT_EQ(w, std::get<1>(c)) << std::get<0>(c);
        EXPECT_GE(w, 0);
        // Guards the case of -1e-8f: floats near 360 lie about 3e-5 apart, so adding 360 to it
        // rounds to exactly 360, which is outside the range.
        EXPECT_LT(w, 360);
        EXPECT_FLOAT_EQ(MathUtils::modulo180(std::get<0>(c)), std::get<2>(c)) << std::get<0>(c);
    }
}
