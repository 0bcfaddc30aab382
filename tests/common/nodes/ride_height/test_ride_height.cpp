// The ride height model against a ray-plane oracle (numpy, see each table):
// a boat at height H over flat water with roll and pitch, each sensor reading
// the beam length along the body's down axis to the water, each output point
// at its height above the water. Then the weighting by window counts, the
// window of NaN readings, and the slope sign.
#include "nodes/ride_height/RideHeight.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using aUtilities::XYZPoint;

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Body positions as configured (in the frame of the case's coordSystem).
const std::vector<XYZPoint> SENSORS = {{2.0f, 0.5f, -0.3f}, {-1.5f, -0.8f, -0.2f}, {0.3f, 1.2f, -0.4f}};
const std::vector<XYZPoint> POINTS = {{0, 0, 0}, {3.0f, -1.0f, -0.6f}};

struct OracleCase {
    int coordSystem;
    float roll, pitch;
    float readings[3];
    float heights[2];
};

// Oracle, with R = Ry(pitch) Rx(roll):
//   coordSystem 0 (z up, water at z = 0, origin at H, beam along -z):
//     L = ((R s).z + H) / (R ez).z,  h = (R p).z + H
//   coordSystem 1 (z down, water at z = +H, beam along +z):
//     L = (H - (R s).z) / (R ez).z,  h = H - (R p).z
// with H = 1.2 for roll 4, pitch -2.5 and H = 0.6 for roll -7, pitch 3.
const OracleCase ORACLE[] = {
    {0, 4.0f, -2.5f, {1.026575f, 0.882484f, 0.901119f}, {1.200000f, 0.663199f}},
    {0, -7.0f, 3.0f, {0.138341f, 0.582765f, 0.042154f}, {0.600000f, -0.030017f}},
    {1, 4.0f, -2.5f, {1.381578f, 1.525669f, 1.507034f}, {1.200000f, 1.736801f}},
    {1, -7.0f, 3.0f, {1.072330f, 0.627906f, 1.168517f}, {0.600000f, 1.230017f}},
};

} // namespace

TEST(RideHeight, HeightsMatchTheRayPlaneOracleInBothFrames)
{
    for (const OracleCase& c : ORACLE) {
        for (int sensor = 0; sensor < 3; ++sensor) {
            // Each sensor alone gives the same heights; all three together too.
            for (bool alone : {true, false}) {
                if (!alone && sensor > 0)
                    continue;
                RideHeight rh;
                rh.Init(1.0f, 0.01f, 5.0f, c.coordSystem, 1.0f, 0.05f, SENSORS, POINTS);
                std::vector<float> readings(c.readings, c.readings + 3);
                if (alone)
                    for (int j = 0; j < 3; ++j)
                        if (j != sensor)
                            readings[j] = NaN;
                ASSERT_TRUE(rh.Process(0.0, c.roll, c.pitch, readings));
                const std::vector<float> h = rh.GetHeight();
                ASSERT_EQ(h.size(), 2u);
                for (int i = 0; i < 2; ++i)
                    EXPECT_NEAR(h[i], c.heights[i], 2e-5)
                        << "coordSystem " << c.coordSystem << " roll " << c.roll << " sensor " << sensor
                        << (alone ? " alone" : " with all") << " point " << i;
            }
        }
    }
}

// A reading outside the accepted range has no weight; one on a bound is used.
TEST(RideHeight, ReadingsOutsideTheRangeAreIgnoredAndBoundsIncluded)
{
    const OracleCase& c = ORACLE[0];
    std::vector<XYZPoint> sensors = SENSORS;
    sensors.push_back({0.0f, 0.0f, -0.2f}); // a fourth sensor reading nonsense
    struct Case {
        float fourth;   // the fourth sensor's reading
        float min, max; // the accepted range
        bool fourthUsed;
    };
    const Case cases[] = {
        {9.0f, 0.01f, 5.0f, false},            // above
        {0.005f, 0.01f, 5.0f, false},          // below
        {5.0f, 0.01f, 5.0f, true},             // on the upper bound
        {std::nextafter(5.0f, 6.0f), 0.01f, 5.0f, false},
        {0.01f, 0.01f, 5.0f, true}, // on the lower bound
    };
    for (const Case& k : cases) {
        RideHeight rh;
        rh.Init(1.0f, k.min, k.max, 0, 1.0f, 0.05f, sensors, POINTS);
        rh.Process(0.0, c.roll, c.pitch, {c.readings[0], c.readings[1], c.readings[2], k.fourth});
        const float h0 = rh.GetHeight()[0];
        if (k.fourthUsed)
            EXPECT_GT(std::fabs(h0 - c.heights[0]), 0.01f) << k.fourth;
        else
            EXPECT_NEAR(h0, c.heights[0], 2e-5) << k.fourth;
    }
}

// Level boat, sensors at z = 0, point at the origin: a sensor's height is its
// reading. Sensor A reads 1.0 at ten steps, sensor B 1.3 at the last five
// (NaN before, kept in its window without weight): (10 x 1.0 + 5 x 1.3) / 15.
TEST(RideHeight, MeanIsWeightedByValidReadingsInEachWindow)
{
    RideHeight rh;
    rh.Init(10.0f, 0.0f, 5.0f, 0, 1.0f, 0.05f, {{1, 0, 0}, {-1, 0, 0}}, {{0, 0, 0}});
    for (int k = 0; k < 10; ++k)
        rh.Process(0.1 * k, 0, 0, {1.0f, k < 5 ? NaN : 1.3f});
    EXPECT_EQ(rh.windowSize(1), 10u);
    EXPECT_NEAR(rh.GetHeight()[0], 1.1f, 1e-6);

    // Both windows end up with NaN only once the old readings leave (10 s).
    for (int k = 10; k < 250; ++k)
        rh.Process(0.1 * k, 0, 0, {NaN, NaN});
    EXPECT_TRUE(std::isnan(rh.GetHeight()[0]));
    EXPECT_EQ(rh.GetHeightDerivativeSign()[0], 0);
    // The window spans the duration: it does not grow with the steps.
    EXPECT_LE(rh.windowSize(0), 102u);
}

// A window holding one NaN gives no weight (not a count of 1 with a NaN
// median), so the other sensor alone decides.
TEST(RideHeight, ALoneNaNReadingHasNoWeight)
{
    RideHeight rh;
    rh.Init(0.0f, 0.0f, 5.0f, 0, 1.0f, 0.05f, {{1, 0, 0}, {-1, 0, 0}}, {{0, 0, 0}});
    rh.Process(0.0, 0, 0, {0.8f, NaN});
    EXPECT_FLOAT_EQ(rh.GetHeight()[0], 0.8f);
    rh.Process(0.1, 0, 0, {NaN, NaN});
    EXPECT_TRUE(std::isnan(rh.GetHeight()[0]));
}

// Lag 1 s, dead band 0.05 m, the height being the reading (window of the
// current reading only).
TEST(RideHeight, SlopeSignIsDecidedOncePerLagWithTheDeadBand)
{
    struct Step {
        double t;
        float h;
        int sign;
        const char* why;
    };
    const Step steps[] = {
        {0.0, 1.0f, 0, "first height, no decision yet"},
        {0.5, 1.1f, 0, "within the lag: held"},
        {1.0, 1.1f, 0, "exactly the lag: still held"},
        {1.1, 1.1f, 1, "past the lag: +0.1 against 1.0"},
        {1.5, 0.9f, 1, "held until the next decision"},
        {2.1, 0.9f, 1, "exactly one lag after 1.1"},
        {2.2, 0.9f, -1, "-0.2 against 1.1"},
        {2.5, NaN, 0, "no height: 0, previous height forgotten"},
        {2.6, 1.5f, -1, "restart within the lag: last sign held"},
        {3.3, 1.52f, 0, "+0.02 against 1.5 (not 0.9): dead band"},
        {4.0, 2.0f, 0, "within the lag"},
        {4.4, 1.6f, 1, "+0.08 against 1.52"},
        {4.5, NaN, 0, "no height"},
        {5.6, 1.0f, 0, "restart past the lag: 0, a new decision time"},
        {5.7, 2.0f, 0, "within the lag of that decision"},
        {6.7, 2.0f, 1, "+1.0 against 1.0"},
        {7.8, 1.96f, 0, "-0.04: dead band"},
    };
    RideHeight rh;
    rh.Init(0.0f, 0.0f, 5.0f, 0, 1.0f, 0.05f, {{0, 0, 0}}, {{0, 0, 0}});
    for (const Step& s : steps) {
        rh.Process(s.t, 0, 0, {s.h});
        if (std::isnan(s.h))
            EXPECT_TRUE(std::isnan(rh.GetHeight()[0])) << s.t;
        else
            EXPECT_FLOAT_EQ(rh.GetHeight()[0], s.h) << s.t;
        EXPECT_EQ(rh.GetHeightDerivativeSign()[0], s.sign) << "t " << s.t << ": " << s.why;
    }
}

// The rotation order: roll about x first, then pitch about y.
TEST(RideHeight, AttitudeTransformRollsThenPitches)
{
    const XYZPoint r = RideHeight::AttitudeTransform({0, 1, 0}, 90, 90, 0);
    // Roll 90 takes y to z; pitch 90 then takes z to x.
    EXPECT_NEAR(r.x, 1, 1e-6);
    EXPECT_NEAR(r.y, 0, 1e-6);
    EXPECT_NEAR(r.z, 0, 1e-6);
    const XYZPoint y = RideHeight::AttitudeTransform({1, 0, 0}, 0, 0, 90);
    EXPECT_NEAR(y.x, 0, 1e-6);
    EXPECT_NEAR(y.y, 1, 1e-6);
}

// A window length that is no number keeps the newest reading alone instead
// of growing at every step.
TEST(RideHeight, WindowOfNaNLengthKeepsTheNewestReading)
{
    RideHeight rh;
    rh.Init(NaN, 0.0f, 5.0f, 0, 1.0f, 0.05f, {{0, 0, 0}}, {{0, 0, 0}});
    for (int k = 0; k < 100; ++k)
        rh.Process(0.02 * k, 0, 0, {1.0f + 0.01f * float(k)});
    EXPECT_EQ(rh.windowSize(0), 1u);
    EXPECT_FLOAT_EQ(rh.GetHeight()[0], 1.99f);
}
