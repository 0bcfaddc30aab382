// The lever-arm model against numpy's cross product, the angle of attack
// around the speed switch, a filtered quantity against scipy's lfilter, and
// the filter texts it refuses.
#include "nodes/virtual_speed_sensor/VirtualSpeedSensorIMU.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using aUtilities::VirtSpeedSensorInIMU;

namespace {
const char* const NO_FILTERS = "{none}{none}{none}{none}{none}{none}";
}

// v + (rates x 0.017453292) x arm, from numpy (random arms, rates, velocities).
TEST(VirtualSpeedSensor, VelocityAtThePointIsTheLeverArmRule)
{
    struct Case {
        float arm[3], rates[3], v[3], expected[3];
    };
    const Case cases[] = {
        {{0.5f, 1.589f, 1.103f}, {-32.98f, -23.98f, 44.83f}, {-4.921f, 7.318f, 6.956f},
         {-6.625922f, 8.344113f, 6.250621f}},
        {{-0.128f, -0.788f, -0.886f}, {-29.42f, -6.59f, 0.55f}, {3.302f, 9.933f, 6.89f},
         {3.411469f, 9.476832f, 7.279897f}},
        {{0.489f, 1.956f, -1.139f}, {-40.77f, 13.5f, -54.73f}, {-4.465f, 2.723f, 1.993f},
         {-2.864963f, 1.445419f, 0.485950f}},
        {{1.669f, 0.517f, 0.056f}, {-0.38f, -30.3f, -58.58f}, {-2.114f, 5.38f, -1.991f},
         {-1.615027f, 3.673963f, -1.111804f}},
        // A roll rate of one radian per second over an arm straight up.
        {{0, 0, 1}, {57.29578f, 0, 0}, {2, 3, 0}, {2, 2, 0}},
    };
    for (const Case& c : cases) {
        VirtualSpeedSensorIMU m;
        std::string msg;
        ASSERT_TRUE(m.Init({c.arm[0], c.arm[1], c.arm[2]}, {1, 1, 1}, 0, NO_FILTERS, msg)) << msg;
        m.Process(VirtSpeedSensorInIMU(c.v[0], c.v[1], c.v[2], c.rates[0], c.rates[1], c.rates[2]), msg);
        const aUtilities::VelocitiesIMU out = m.GetNewVel();
        EXPECT_NEAR(out.x, c.expected[0], 2e-5) << c.arm[0];
        EXPECT_NEAR(out.y, c.expected[1], 2e-5) << c.arm[0];
        EXPECT_NEAR(out.z, c.expected[2], 2e-5) << c.arm[0];
    }
}

// Speed switch 5 m/s, rake 2, pitch 3: at or below it (NaN too) rake +
// pitch; strictly above, atan2(z, x) in degrees + rake.
TEST(VirtualSpeedSensor, AngleOfAttackAroundTheSpeedSwitch)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float vx, vz, aoa;
    };
    const Case cases[] = {
        {3.0f, 4.0f, 5.0f},                                           // exactly 5 m/s
        {3.0f, 4.01f, float(std::atan2(4.01, 3.0) * 180 / M_PI) + 2}, // just above
        {10.0f, -1.0f, float(std::atan2(-1.0, 10.0) * 180 / M_PI) + 2},
        {1.0f, 0.0f, 5.0f},
        {nan, 0.0f, 5.0f},
    };
    for (const Case& c : cases) {
        VirtualSpeedSensorIMU m;
        std::string msg;
        ASSERT_TRUE(m.Init({0, 0, 0}, {1, 1, 1}, 5.0f, NO_FILTERS, msg));
        m.Process(VirtSpeedSensorInIMU(c.vx, 0, c.vz, 0, 0, 0), 3.0f, 2.0f, msg);
        EXPECT_NEAR(m.GetAoa(), c.aoa, 1e-4) << c.vx << " " << c.vz;
    }
}

// A low-pass on the x velocity (2 Hz at 50 Hz, resonance sqrt(2)) against
// scipy.signal.lfilter with the same biquad, started at rest on the first
// sample (lfilter_zi x first sample); the other quantities pass raw.
TEST(VirtualSpeedSensor, FilteredQuantityMatchesLfilter)
{
    const float in[] = {1, 1, 3, 3, 3, -2, 0.5f, 0.5f, 4, 4};
    const float expected[] = {1.000000f, 1.000000f, 1.026718f, 1.124173f, 1.292716f,
                              1.435284f, 1.451832f, 1.379170f, 1.328019f, 1.388192f};
    VirtualSpeedSensorIMU m;
    std::string msg;
    ASSERT_TRUE(m.Init({0, 0, 0}, {1, 1, 1}, 0, "{btwlowpass,2,50,1.4142136}{}{none}{}{}{}", msg));
    for (size_t k = 0; k < 10; ++k) {
        m.Process(VirtSpeedSensorInIMU(in[k], in[k], in[k], 0, 0, 0), msg);
        EXPECT_NEAR(m.GetNewVel().x, expected[k], 2e-5) << k;
        EXPECT_EQ(m.GetNewVel().y, in[k]) << k;
        EXPECT_EQ(m.GetNewVel().z, in[k]) << k;
    }
}

// Other than six filter fields: refused, nothing set. A filter text that
// Filters refuses leaves its quantity raw (not 0).
TEST(VirtualSpeedSensor, FilterTexts)
{
    for (const char* bad : {"", "{none}{none}{none}{none}{none}", "{a}{b}{c}{d}{e}{f}{g}", "none,none"}) {
        VirtualSpeedSensorIMU m;
        std::string msg;
        EXPECT_FALSE(m.Init({0, 0, 1}, {1, 1, 1}, 0, bad, msg)) << bad;
        EXPECT_EQ(msg, "VirtualSpeedSensor Initialization FAILED\n\tFilters not configured properly\n") << bad;
        m.Process(VirtSpeedSensorInIMU(1, 2, 3, 57.29578f, 0, 0), msg);
        EXPECT_FLOAT_EQ(m.GetNewVel().y, 2.0f) << "no arm set: " << bad;
    }
    VirtualSpeedSensorIMU m;
    std::string msg;
    EXPECT_TRUE(m.Init({0, 0, 0}, {1, 1, 1}, 0, "{btwlowpass,30,50,1.4}{gauss}{median}{}{}{}", msg));
    EXPECT_EQ(msg.rfind("VirtualSpeedSensor Initialization SUCCESSFULL\n", 0), 0u) << msg;
    m.Process(VirtSpeedSensorInIMU(1.5f, 2.5f, 3.5f, 0, 0, 0), msg);
    EXPECT_EQ(m.GetNewVel().x, 1.5f); // cut-off above half the rate: refused, raw
    EXPECT_EQ(m.GetNewVel().y, 2.5f);
    EXPECT_EQ(m.GetNewVel().z, 3.5f); // median of the first sample thrice
}
