// The "virtual_speed_sensor_IMU" node deployed from a real topology: a rate
// missing from a message stops the steps without touching the filters, the
// angle of attack with "procsType" 1, pass-through, and refused frequencies.
#include "../RefusedFrequency.h"
#include "../cat_tfoil_mode/FoilModeDeploy.h"

#include "nodes/virtual_speed_sensor/NodeVirtualSpeedSensorIMU.h"

#include <cmath>

using namespace deploytest;
using namespace foiltest;
using nodetest::capture;
using testsupport::waitFor;

namespace {

class VirtualSpeedNodeTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
    }
};

const char* const NAMES = R"("mappingXVel":"vx","mappingYVel":"vy","mappingZVel":"vz",
    "mappingXRotVel":"rx","mappingYRotVel":"ry","mappingZRotVel":"rz","mappingPitch":"pitch","mappingRake":"rake",
    "mappingOutXVel":"fx","mappingOutYVel":"fy","mappingOutZVel":"fz","mappingOutAoA":"aoa",
    "xArmVect":"0","yArmVect":"0","zArmVect":"-1","frequency":"50")";

void rates(float rx, float ry, float rz)
{
    input(3, [=](NodeData& d) {
        d["rx"] = rx;
        d["ry"] = ry;
        d["rz"] = rz;
    });
}

void velocities(float x, float y, float z)
{
    input(0, [=](NodeData& d) {
        d["vx"] = x;
        d["vy"] = y;
        d["vz"] = z;
    });
}

// The last capture has these outputs (within 1e-4).
bool lastIs(float x, float y, float z)
{
    const std::vector<nodetest::Captured> all = capture()->captured();
    if (all.empty())
        return false;
    const nodetest::Captured& c = all.back();
    return std::fabs(c.number("fx") - x) < 1e-4 && std::fabs(c.number("fy") - y) < 1e-4 &&
           std::fabs(c.number("fz") - z) < 1e-4;
}

} // namespace

// The rates pass low-pass filters: a message without the yaw rate must not
// feed them a NaN (which would stay in their history for good).
TEST_F(VirtualSpeedNodeTest, AMissingRateStopsTheStepsAndLeavesTheFiltersSound)
{
    const std::string lowPass = "btwlowpass,2,50,1.4142136";
    ASSERT_TRUE(deploy(topology("virtual_speed_sensor_IMU", 4,
                                std::string(NAMES) + R"(,"procsType":"0","signConvention":"whatever","XRotVelFiltDef":")" +
                                    lowPass + R"(","YRotVelFiltDef":")" + lowPass + R"(","ZRotVelFiltDef":")" + lowPass +
                                    R"(")")));
    NodeData* out = node("fm")->getOutput(0);
    EXPECT_FALSE(out->has("aoa"));
    EXPECT_EQ(out->get("fx").getUnit(), PhysicalUnit::METERS_PER_SECOND);
    Deployer::getInstance()->start();
    // Zeros until the first messages.
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; })) << state();
    EXPECT_TRUE(lastIs(0, 0, 0));

    // Arm (0, 0, -1): a yaw rate of one radian per second gives (0, 0, 1) x
    // (0, 0, -1) = 0, a pitch rate of one (0, 1, 0) x (0, 0, -1) = (-1, 0, 0).
    velocities(5, 1, 0);
    rates(0, 57.29578f, 0);
    ASSERT_TRUE(waitFor([] { return lastIs(4, 1, 0); })) << state();

    input(3, [](NodeData& d) {
        d["rx"] = 0.0f;
        d["ry"] = 57.29578f;
    });
    ASSERT_TRUE(waitFor([] { return state() == "WARNING Missing Input"; })) << state();
    ASSERT_TRUE(ticks(3));
    // Steps sent before the rate went missing may still be on their way to
    // the capture: the count is taken once it holds every one.
    ASSERT_TRUE(waitFor([] { return capture()->count() == fm()->counts().sends; })) << fm()->counts().sends;
    const size_t held = capture()->count();
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(fm()->counts().sends, held);
    EXPECT_EQ(capture()->count(), held);

    rates(0, 57.29578f, 0);
    ASSERT_TRUE(waitFor([held] { return capture()->count() > held; })) << state();
    ASSERT_TRUE(ticks(3));
    EXPECT_TRUE(lastIs(4, 1, 0)) << capture()->captured().back().number("fx");
    EXPECT_EQ(state(), "OPERATIONAL ");
}

// "procsType" 1 needs pitch and rake; the angle of attack is rake + pitch at
// low speed and from the velocity above the switch. Pass-through sends the
// velocities as they are, with rake + pitch.
TEST_F(VirtualSpeedNodeTest, AngleOfAttackAndPassThrough)
{
    ASSERT_TRUE(deploy(topology("virtual_speed_sensor_IMU", 4,
                                std::string(NAMES) + R"(,"procsType":1,"speedSwitch":"2")")));
    EXPECT_EQ(node("fm")->getOutput(0)->get("aoa").getUnit(), PhysicalUnit::ANGULAR_DEGREES);
    Deployer::getInstance()->start();
    velocities(1, 0, 0.5f);
    rates(0, 0, 0);
    ASSERT_TRUE(waitFor([] { return state() == "WARNING Missing Input"; })) << state();
    input(1, [](NodeData& d) { d["pitch"] = 2; });
    input(2, [](NodeData& d) { d["rake"] = 1.5f; });
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; })) << state();
    EXPECT_FLOAT_EQ(capture()->captured().back().number("aoa"), 3.5f);
    velocities(6, 0, 0.5f);
    const float expected = float(std::atan2(0.5, 6.0) * 180 / M_PI) + 1.5f;
    ASSERT_TRUE(waitFor([expected] {
        return std::fabs(capture()->captured().back().number("aoa") - expected) < 1e-4;
    })) << capture()->captured().back().number("aoa");
    EXPECT_TRUE(lastIs(6, 0, 0.5f));
}

// An infinite velocity or rate is no reading: no filter takes it, and the
// same good data afterwards gives the same point velocity and angle of
// attack as before.
TEST_F(VirtualSpeedNodeTest, AnInfiniteVelocityOrRateIsNoReading)
{
    const std::string lowPass = "btwlowpass,2,10,0.707";
    ASSERT_TRUE(deploy(topology("virtual_speed_sensor_IMU", 4,
                                R"("mappingXVel":"vx","mappingYVel":"vy","mappingZVel":"vz","mappingXRotVel":"rx",
        "mappingYRotVel":"ry","mappingZRotVel":"rz","mappingPitch":"pitch","mappingRake":"rake",
        "mappingOutXVel":"fx","mappingOutYVel":"fy","mappingOutZVel":"fz","mappingOutAoA":"aoa","procsType":"1",
        "xArmVect":"0","yArmVect":"-2.5","zArmVect":"1.8","frequency":"10","ZVelFiltDef":")" +
                                    lowPass + R"(","XRotVelFiltDef":")" + lowPass + R"(")")));
    Deployer::getInstance()->start();
    input(1, [](NodeData& d) { d["pitch"] = 1.0f; });
    input(2, [](NodeData& d) { d["rake"] = 2.0f; });
    // (1, 0.5, 0) deg/s crossed with the arm (0, -2.5, 1.8) adds -0.043633 to
    // the vertical velocity; atan2(-0.343633, 8.015708) + rake 2 deg.
    auto steady = [] {
        velocities(8, 0.2f, -0.3f);
        rates(1, 0.5f, 0);
        const std::vector<nodetest::Captured> all = capture()->captured();
        return !all.empty() && std::fabs(all.back().number("fz") + 0.343633f) < 1e-5f &&
               std::fabs(all.back().number("aoa") + 0.454766f) < 1e-4f;
    };
    ASSERT_TRUE(waitFor(steady)) << state();
    for (const char* bad : {"vz", "rx"}) {
        SCOPED_TRACE(bad);
        const size_t sent = capture()->count();
        input(bad[0] == 'v' ? 0 : 3, [bad](NodeData& d) {
            if (bad[0] == 'v') {
                d["vx"] = 8.0f;
                d["vy"] = 0.2f;
            } else {
                d["ry"] = 0.5f;
                d["rz"] = 0.0f;
            }
            d[bad] = 1e39;
        });
        // A step while it is the latest value: no reading, or (as it was) a
        // value sent from it.
        ASSERT_TRUE(waitFor([sent] { return state() == "WARNING Missing Input" || capture()->count() > sent + 2; }))
            << state();
        ASSERT_TRUE(waitFor(steady)) << capture()->captured().back().number("fz") << " "
                                     << capture()->captured().back().number("aoa");
    }
    for (const nodetest::Captured& c : capture()->captured())
        for (const char* name : {"fx", "fy", "fz", "aoa"})
            EXPECT_TRUE(std::isfinite(c.number(name))) << name;
}

// A lever arm beyond single precision ("-1e39") made the point velocities
// infinite and the angle of attack 92 deg while the node said OPERATIONAL.
// Such a number, "inf" or "nan" in any number setting, and a "procsType"
// that is no whole number, is refused naming its key, and the node never
// steps however it is fed; the same node with a sound arm sends finite values.
TEST_F(VirtualSpeedNodeTest, NumbersBeyondSinglePrecisionAreRefused)
{
    const std::string base = R"({"mappingXVel":"vx","mappingYVel":"vy","mappingZVel":"vz","mappingXRotVel":"rx",
        "mappingYRotVel":"ry","mappingZRotVel":"rz","mappingPitch":"pitch","mappingRake":"rake",
        "mappingOutXVel":"fx","mappingOutYVel":"fy","mappingOutZVel":"fz","mappingOutAoA":"aoa","procsType":"1",
        "xArmVect":"-1.5","yArmVect":"0.3","zArmVect":"-1","speedSwitch":"2","frequency":"50"})";
    struct Case {
        const char* change;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"xArmVect":"-1e39"})", "Configuration error: \"xArmVect\" is not a finite number"},
        {R"({"yArmVect":1e39})", "Configuration error: \"yArmVect\" is not a finite number"},
        {R"({"zArmVect":"nan"})", "Configuration error: \"zArmVect\" is not a finite number"},
        {R"({"speedSwitch":"1e39"})", "Configuration error: \"speedSwitch\" is not a finite number"},
        {R"({"procsType":"1.5"})", "Configuration error: \"procsType\" is not a whole number"},
    };
    const std::string control = "n" + std::to_string(std::size(cases));
    ASSERT_TRUE(deploy(fedNodesTopology("virtual_speed_sensor_IMU", 4, settingsWithEachChange(base, cases))));
    Deployer::getInstance()->start();
    velocities(1.2f, 0.1f, 0.2f);
    rates(1, 2, 3);
    input(1, [](NodeData& d) { d["pitch"] = 2.0f; });
    input(2, [](NodeData& d) { d["rake"] = 1.5f; });
    nodetest::MessageCaptureNode* sound = capture("cap" + std::to_string(std::size(cases)));
    ASSERT_TRUE(waitFor([sound] { return sound->count() >= 2; })) << node(control)->getStateReason();
    for (const char* name : {"fx", "fy", "fz", "aoa"})
        EXPECT_TRUE(std::isfinite(sound->captured().back().number(name))) << name;
    EXPECT_EQ(node(control)->getState(), NodeBase::OPERATIONAL) << node(control)->getStateReason();
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].change);
        expectRefusedThoughFed<NodeVirtualSpeedSensorIMU>(k, cases[k].reason);
    }
}

TEST_F(VirtualSpeedNodeTest, PassThrough)
{
    ASSERT_TRUE(deploy(topology("virtual_speed_sensor_IMU", 4,
                                std::string(NAMES) + R"(,"procsType":"1","through":true,"XVelFiltDef":"median")")));
    Deployer::getInstance()->start();
    velocities(7, 8, 9);
    input(3, [](NodeData& d) { d["rx"] = "fast"; });
    ASSERT_TRUE(waitFor([] { return lastIs(7, 8, 9); })) << state();
    EXPECT_TRUE(std::isnan(capture()->captured().back().number("aoa")));
    EXPECT_TRUE(logged("in3.rx is not scalar")) << log();
    input(1, [](NodeData& d) { d["pitch"] = 2; });
    input(2, [](NodeData& d) { d["rake"] = 1; });
    ASSERT_TRUE(waitFor([] { return capture()->captured().back().number("aoa") == 3.0f; }));
    velocities(7, NAN, 9);
    ASSERT_TRUE(waitFor([] { return state() == "WARNING Missing Input"; })) << state();
}

TEST_F(VirtualSpeedNodeTest, RefusedFrequencies)
{
    const std::vector<std::string> refused = {R"("x":"1")", R"("frequency":"0")", R"("frequency":"-2")",
                                              R"("frequency":"abc")"};
    ASSERT_TRUE(deploy(refusedFrequencyTopology("virtual_speed_sensor_IMU", refused)));
    Deployer::getInstance()->start();
    expectRefusedFrequencies(refused);
}
