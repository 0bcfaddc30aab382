// The "ride_height" node deployed from a real topology: its outputs before
// the first step, the input warnings, the frames, a step per set of readings,
// the NaN withholding, the sensor count limit and the frequencies it refuses.
#include "../RefusedFrequency.h"
#include "../cat_tfoil_mode/FoilModeDeploy.h"

#include "nodes/ride_height/NodeRideHeight.h"

#include <cmath>

using namespace deploytest;
using namespace foiltest;
using nodetest::capture;
using testsupport::waitFor;

namespace {

class RideHeightNodeTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
    }
};

// Sensors 1 and 2 at z = -0.5 in a z-down frame (coordSystem 1), one output
// point "h" at the same depth and one "bow" 1 m forward.
const char* const SETTINGS = R"("frequency":"50","filterDuration":"0","sensorMinRange":"0.1",
    "sensorMaxRange":"3","coordSystem":"1","heightSlopeLagDuration":"1","heightVariationDeadband":"0.05",
    "sensorCount":"2","mappingRoll":"r","mappingPitch":"p","mappingSensor_1":"s","mappingSensor_2":"s",
    "sensor_1_X":"0","sensor_1_Y":"0.4","sensor_1_Z":"-0.5","sensor_2_X":"0","sensor_2_Y":"-0.4","sensor_2_Z":"-0.5",
    "outHeights":[{"mappingName":"h","mappingNameSlopeSign":"h.sign","xPos":"0","yPos":"0","zPos":"-0.5"},
                  {"mappingName":"bow","mappingNameSlopeSign":"bow.sign","xPos":1,"yPos":0,"zPos":-0.5}])";

} // namespace

TEST_F(RideHeightNodeTest, InputsWarningsAndOneSendPerSetOfReadings)
{
    ASSERT_TRUE(deploy(topology("ride_height", 3, SETTINGS)));
    NodeData* out = node("fm")->getOutput(0);
    for (const char* name : {"h.csys", "h.disp", "h.sign", "bow.csys", "bow.disp", "bow.sign"}) {
        ASSERT_TRUE(out->has(name)) << name;
        EXPECT_EQ(out->get(name).asFloat(), 0.0f) << name;
    }
    EXPECT_EQ(out->get("h.disp").getUnit(), PhysicalUnit::METERS);
    EXPECT_EQ(out->get("h.csys").getUnit(), PhysicalUnit::METERS);
    Deployer::getInstance()->start();

    ASSERT_TRUE(waitFor([] { return state() == "WARNING No pitch or roll"; })) << state();
    input(1, [](NodeData& d) { d["s"] = 1.0f; });
    ASSERT_TRUE(ticks(5));
    EXPECT_EQ(capture()->count(), 0u) << "no step without roll and pitch";
    EXPECT_EQ(state(), "WARNING No pitch or roll");

    // Level boat: the sensor reads 1.0 down to the water from z 0.5 (z up),
    // so both points are 1.0 above it; ".csys" is in the z-down frame.
    input(0, [](NodeData& d) {
        d["r"] = 0.0f;
        d["p"] = 0;
    });
    // A step without attitude leaves the readings for the first step with it.
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; })) << state();
    nodetest::Captured c = capture()->captured()[0];
    EXPECT_FLOAT_EQ(c.number("h.disp"), 1.0f);
    EXPECT_FLOAT_EQ(c.number("h.csys"), -1.0f);
    EXPECT_FLOAT_EQ(c.number("bow.disp"), 1.0f);
    EXPECT_EQ(c.number("h.sign"), 0.0f);
    EXPECT_EQ(c.units.at("h.disp"), PhysicalUnit::METERS);
    // A reading counts at one step only: the next steps have none.
    ASSERT_TRUE(waitFor([] { return state() == "WARNING NaN output values computed"; })) << state();
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(capture()->count(), 1u);

    // Pitch 10 degrees, bow up in the z-down frame, the beam of 1.0 along the
    // tilted body axis: the point at the sensor's depth is cos(10) above the
    // water, the bow point 1 m forward sin(10) higher.
    input(0, [](NodeData& d) {
        d["r"] = 0.0f;
        d["p"] = 10.0f;
    });
    input(2, [](NodeData& d) { d["s"] = 1.0f; });
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 2; })) << state();
    c = capture()->captured()[1];
    const float cp = std::cos(10 * 0.017453292f), sp = std::sin(10 * 0.017453292f);
    EXPECT_NEAR(c.number("h.disp"), 1.0f * cp, 1e-6);
    EXPECT_NEAR(c.number("bow.disp"), 1.0f * cp + sp, 1e-6);
    EXPECT_NEAR(c.number("bow.csys"), -(1.0f * cp + sp), 1e-6);
}

// The warnings of input 0, on a node that takes its first step after 50 s.
TEST_F(RideHeightNodeTest, InputZeroWarnings)
{
    std::string settings = SETTINGS;
    settings.replace(settings.find(R"("frequency":"50")"), 16, R"("frequency":"0.02")");
    ASSERT_TRUE(deploy(topology("ride_height", 1, settings)));
    EXPECT_EQ(fm()->ticksPerStep(), 2500u);
    Deployer::getInstance()->start();
    struct Case {
        const char* what;
        std::function<void(NodeData&)> fill;
        const char* state;
    };
    const Case cases[] = {
        {"pitch alone", [](NodeData& d) { d["p"] = 0.0f; }, "WARNING No roll data in input"},
        {"roll alone", [](NodeData& d) { d["r"] = 1.0f; }, "WARNING No pitch data in input"},
        {"roll text", [](NodeData& d) { d["r"] = "level"; d["p"] = 2.0; }, "WARNING No roll data in input"},
    };
    for (const Case& c : cases) {
        input(0, c.fill);
        ASSERT_TRUE(waitFor([&] { return state() == c.state; })) << c.what << ": " << state();
    }
    EXPECT_TRUE(logged("in0.r is not scalar")) << log();
}

// "sensorCount" above 6 acts as 6: input 6 is sensor 6, input 7 is ignored.
TEST_F(RideHeightNodeTest, SensorCountAboveSixActsAsSix)
{
    std::string settings = R"("frequency":"50","filterDuration":"0","sensorMinRange":"0","sensorMaxRange":"5",
        "sensorCount":"8","mappingRoll":"r","mappingPitch":"p","mappingSensor_7":"s","mappingSensor_6":"s",
        "sensor_6_Z":"0","outHeights":[{"mappingName":"h","mappingNameSlopeSign":"sign","zPos":"0.2"}])";
    ASSERT_TRUE(deploy(topology("ride_height", 8, settings)));
    Deployer::getInstance()->start();
    input(0, [](NodeData& d) {
        d["r"] = 0;
        d["p"] = 0;
    });
    input(7, [](NodeData& d) { d["s"] = 1.5f; });
    ASSERT_TRUE(waitFor([] { return state() == "WARNING NaN output values computed"; })) << state();
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(capture()->count(), 0u);
    input(6, [](NodeData& d) { d["s"] = 1.5f; });
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; })) << state();
    EXPECT_FLOAT_EQ(capture()->captured()[0].number("h.disp"), 1.7f);
}

// Sensor positions, ranges, durations and output points beyond single
// precision made heights infinite or withheld for good. Such a number, "inf"
// or "nan", and a count or frame that is no whole number, is refused naming
// its key, and the node never steps however it is fed; the same node with
// sound settings sends finite heights.
TEST_F(RideHeightNodeTest, NumbersBeyondSinglePrecisionAreRefused)
{
    const std::string base = std::string("{") + SETTINGS + "}";
    struct Case {
        const char* change;
        const char* key;
        const char* what;
    };
    const Case cases[] = {
        {R"({"sensor_1_Z":"1e39"})", "sensor_1_Z", "finite number"},
        {R"({"sensor_2_X":"-1e39"})", "sensor_2_X", "finite number"},
        {R"({"sensorMinRange":"-inf"})", "sensorMinRange", "finite number"},
        {R"({"sensorMaxRange":1e39})", "sensorMaxRange", "finite number"},
        {R"({"filterDuration":"inf"})", "filterDuration", "finite number"},
        {R"({"heightSlopeLagDuration":"1e39"})", "heightSlopeLagDuration", "finite number"},
        {R"({"heightVariationDeadband":"nan"})", "heightVariationDeadband", "finite number"},
        {R"({"outHeights":[{"mappingName":"h","mappingNameSlopeSign":"h.sign","xPos":"0","yPos":"1e39","zPos":"0"}]})",
         "yPos", "finite number"},
        {R"({"sensorCount":"2.5"})", "sensorCount", "whole number"},
        {R"({"coordSystem":"1e3"})", "coordSystem", "whole number"},
    };
    const std::string control = "n" + std::to_string(std::size(cases));
    ASSERT_TRUE(deploy(fedNodesTopology("ride_height", 3, settingsWithEachChange(base, cases))));
    Deployer::getInstance()->start();
    input(0, [](NodeData& d) {
        d["r"] = 2.0f;
        d["p"] = -1.0f;
    });
    nodetest::MessageCaptureNode* sound = capture("cap" + std::to_string(std::size(cases)));
    // A reading counts at one step: the sensors read until one is sent.
    ASSERT_TRUE(waitFor([sound] {
        input(1, [](NodeData& d) { d["s"] = 1.0f; });
        input(2, [](NodeData& d) { d["s"] = 1.1f; });
        return sound->count() >= 1;
    })) << node(control)->getStateReason();
    for (const char* name : {"h.csys", "h.disp", "h.sign", "bow.csys", "bow.disp", "bow.sign"})
        EXPECT_TRUE(std::isfinite(sound->captured().back().number(name))) << name;
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].change);
        expectRefusedThoughFed<NodeRideHeight>(
            k, std::string("Configuration error: \"") + cases[k].key + "\" is not a " + cases[k].what);
    }
}

TEST_F(RideHeightNodeTest, RefusedFrequencies)
{
    const std::vector<std::string> refused = {R"("x":"1")", R"("frequency":"0")", R"("frequency":"-2")",
                                              R"("frequency":"abc")", R"("frequency":"1e-12")"};
    ASSERT_TRUE(deploy(refusedFrequencyTopology("ride_height", refused)));
    Deployer::getInstance()->start();
    expectRefusedFrequencies(refused);
}

// "frequency" 3: a step every 17 ticks (340 ms).
TEST_F(RideHeightNodeTest, LowFrequency)
{
    ASSERT_TRUE(deploy(topology("ride_height", 1, R"("frequency":"3")")));
    EXPECT_EQ(fm()->ticksPerStep(), 17u); // (1 / 3) / 0.02 + 0.5
    Deployer::getInstance()->start();
    ASSERT_TRUE(waitFor([] { return state() == "WARNING No pitch or roll"; })) << state();
}
