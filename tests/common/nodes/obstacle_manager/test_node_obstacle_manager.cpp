// "obstacle_manager" deployed from a topology: tubes feed the camera, radar,
// AIS and boat inputs, a capture receives the three outputs. Settings and
// revision checks, the range gates, the AIS "not available" codes, the boat
// pose, the dashboard switches and the prediction rate. The tracker itself
// is tested on its own (test_obstacle_manager); the whole chain from AIS
// sentences to tracks runs in the real binary (test_corvane_ais).
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"
#include "../SettingsPatch.h"

#include "nodes/obstacle_manager/NodeObstacleManager.h"

#include <json/json.h>

#include <cmath>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

const char* const SETTINGS = R"({"revision":"12","predictionFrequency":"4","aisPositionNoise":"1",
  "aisValidationThreshold":"20","radarRangeThreshold":"1000","aisRangeThreshold":"1000"})";

std::string topology(const std::string& changes = "{}")
{
    Json::Value n = patchedSettings(SETTINGS, changes);
    n["id"] = "om";
    n["type"] = "obstacle_manager";
    n["name"] = "om";
    for (int k = 0; k < 3; ++k)
        n["wires"][k].append(parseJson(wire("cap", k)));
    return "[" + writeJson(n) + "," + tube("cam", wire("om", 0)) + "," + tube("radar", wire("om", 1)) + "," +
           tube("ais", wire("om", 2)) + "," + tube("boat", wire("om", 3)) +
           R"(,{"id":"cap","type":"capture","name":"cap","wires":[]}])";
}

NodeObstacleManager* om() { return dynamic_cast<NodeObstacleManager*>(node("om")); }

NodeDataValue F(float v) { return NodeDataValue(v); }
NodeDataValue I(int32_t v) { return NodeDataValue(v); }

} // namespace

class ObstacleManagerNode : public nodetest::CaptureDeployTest
{
protected:
    void aisReport(int32_t type, int32_t mmsi, float lat, float lon, float sog, float cog, float heading,
                   bool valid = true)
    {
        sendValues("ais", {{"MsgID", I(type)}, {"UserID", I(mmsi)}, {"Latitude", F(lat)}, {"Longitude", F(lon)},
                           {"SOG", F(sog)}, {"COG", F(cog)}, {"TrueHeading", F(heading)},
                           {"PositionValid", NodeDataValue(valid)}});
    }
    // The last output-1 message whose slots hold `mmsi`, and that slot.
    bool track(int32_t mmsi, Captured& out, int& slot)
    {
        const std::vector<Captured> got = capturedOn(1);
        if (got.empty())
            return false;
        for (int n = 0; n < 10; ++n)
            if (got.back().number("MMSI_" + std::to_string(n)) == float(mmsi)) {
                out = got.back();
                slot = n;
                return true;
            }
        return false;
    }
    NodeBase::NodeState state() { return node("om")->getState(); }
};

TEST_F(ObstacleManagerNode, RevisionAndPredictionFrequencyChecks)
{
    struct Case {
        const char* changes;
        const char* reason; // empty: accepted
    } cases[] = {
        {R"({"revision":"12"})", ""},
        {R"({"revision":9})", "Node revision mismatch, please replace this box"},
        {R"({"revision":"22"})", "Node revision mismatch, please replace this box"},
        {R"({"revision":null})", "Node revision mismatch, please replace this box"},
        {R"({"predictionFrequency":"0"})", "Configuration error: \"predictionFrequency\" must be above 0"},
        {R"({"predictionFrequency":"-2"})", "Configuration error: \"predictionFrequency\" must be above 0"},
        {R"({"predictionFrequency":"nan"})", "Configuration error: \"predictionFrequency\" is not a finite number"},
        {R"({"aisPositionNoise":"x"})", "Configuration error: \"aisPositionNoise\" is not a finite number"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(deploy(topology(c.changes))) << c.changes << log();
        NodeObstacleManager* n = om();
        ASSERT_NE(n, nullptr);
        if (*c.reason == '\0') {
            EXPECT_NE(n->getState(), NodeBase::ERROR) << n->getStateReason();
            EXPECT_EQ(n->timerPeriodUs(), 250000u);
            EXPECT_NE(n->findUcDataValue("PredictionFrequency"), nullptr);
            EXPECT_TRUE(n->getOutput(1)->has("RelPosNorth_9"));
        } else {
            EXPECT_EQ(n->getState(), NodeBase::ERROR) << c.changes;
            EXPECT_TRUE(n->isStatePermanent());
            EXPECT_EQ(n->getStateReason(), c.reason);
            // Nothing made: no timer, no dashboard value, no output value.
            EXPECT_EQ(n->timerPeriodUs(), 0u);
            EXPECT_EQ(n->findUcDataValue("PredictionFrequency"), nullptr);
            EXPECT_EQ(n->getOutput(1)->size(), 0u);
        }
        finish();
    }
}

TEST_F(ObstacleManagerNode, RangeGatesAndMessageTypes)
{
    ASSERT_TRUE(start(topology()));
    sendValues("ais", {{"MsgID", I(2)}});
    ASSERT_TRUE(waitFor([&] {
        return state() == NodeBase::WARNING && node("om")->getStateReason() == "AIS message type not supported";
    }));
    // A radar contact exactly at the gate is used.
    sendValues("radar", {{"Distance", F(1000)}, {"Bearing", F(10)}});
    ASSERT_TRUE(waitFor([&] { return state() == NodeBase::OPERATIONAL; }));

    // AIS reports make a track at once: 1.3 km north is beyond the gate,
    // 0.9 km is not.
    aisReport(1, 227000001, 47.027689f + 1300.0f / 111180.0f, -5.123743f, 0, 0, 0);
    aisReport(1, 227000003, 47.027689f + 900.0f / 111180.0f, -5.123743f, 0, 0, 0);
    Captured c;
    int n = -1;
    ASSERT_TRUE(waitFor([&] { return track(227000003, c, n); }));
    EXPECT_EQ(c.number("NbObstacles"), 1.0f);
    EXPECT_NEAR(c.number("RelPosNorth_" + std::to_string(n)), 900.0f, 3.0f);
}

TEST_F(ObstacleManagerNode, AisCodesOfNotAvailableNeverMoveATrack)
{
    ASSERT_TRUE(start(topology()));
    // A boat position that is not a number is ignored: reports stay placed
    // around the default position (47.027689, -5.123743).
    sendValues("boat", {{"Latitude", F(NAN)}, {"Longitude", F(-5.1f)}, {"SOG", F(0)}, {"COG", F(0)},
                        {"Heading", F(0)}});
    // 100 m north (1 minute of latitude is about 1852 m), speed and course
    // not available, heading 511.
    const float lat = 47.027689f + 100.0f / 111180.0f;
    aisReport(1, 227000002, lat, -5.123743f, 102.3f, 360.0f, 511.0f);
    Captured c;
    int n = -1;
    ASSERT_TRUE(waitFor([&] { return track(227000002, c, n); })) << log();
    const std::string s = "_" + std::to_string(n);
    EXPECT_NEAR(c.number("RelPosNorth" + s), 100.0f, 1.0f);
    EXPECT_NEAR(c.number("RelPosEast" + s), 0.0f, 0.5f);
    EXPECT_EQ(c.number("SOG" + s), 0.0f);
    EXPECT_TRUE(std::isnan(c.number("Heading" + s)));
    EXPECT_EQ(c.number("Type" + s), 1.0f);
    EXPECT_EQ(c.number("SeenAis" + s), 1.0f);
    EXPECT_EQ(c.number("NbObstacles"), 1.0f);
    ASSERT_FALSE(capturedOn(0).empty());
    EXPECT_EQ(capturedOn(0).back().number("ManagerID"), float(n));
    EXPECT_EQ(capturedOn(0).back().number("MMSI"), 227000002.0f);

    // A report without position (181, 91) under the same MMSI: ignored.
    const size_t before = capturedOn(1).size();
    aisReport(1, 227000002, 91.0f, 181.0f, 5.0f, 90.0f, 90.0f, false);
    ASSERT_TRUE(waitFor([&] { return capturedOn(1).size() >= before + 2; }));
    ASSERT_TRUE(track(227000002, c, n));
    EXPECT_NEAR(c.number("RelPosNorth" + s), 100.0f, 1.0f);
    EXPECT_EQ(c.number("SOG" + s), 0.0f);

    // Sizes from messages 19, 5 and 24.
    sendValues("ais", {{"MsgID", I(24)}, {"UserID", I(227000002)}, {"ShipLength", I(19)}});
    ASSERT_TRUE(waitFor([&] { return track(227000002, c, n) && c.number("Size" + s) == 19.0f; }));
}

// The own boat's position is the reference of every AIS target: one off the
// globe is ignored (the boat stays where it was last seen); a position on
// it, Float or Double as the position decoders send it, moves the boat.
TEST_F(ObstacleManagerNode, OwnBoatOffTheGlobeIsIgnored)
{
    ASSERT_TRUE(start(topology()));
    auto boat = [&](NodeDataValue lat, NodeDataValue lon) {
        sendValues("boat", {{"Latitude", lat}, {"Longitude", lon}, {"SOG", F(0)}, {"COG", F(0)}, {"Heading", F(0)}});
    };
    boat(F(91.0f), F(-5.123743f));
    boat(F(1e6f), F(-5.123743f));
    boat(F(-90.5f), F(-5.123743f));
    boat(F(47.027689f), F(180.5f));
    boat(F(47.027689f), F(-1e6f));
    // 100 m north of the default position (47.027689, -5.123743).
    const float lat = 47.027689f + 100.0f / 111180.0f;
    aisReport(1, 227000004, lat, -5.123743f, 0, 0, 0);
    Captured c;
    int n = -1;
    ASSERT_TRUE(waitFor([&] { return track(227000004, c, n); })) << log();
    EXPECT_NEAR(c.number("RelPosNorth_" + std::to_string(n)), 100.0f, 1.0f);
    EXPECT_NEAR(c.number("RelPosEast_" + std::to_string(n)), 0.0f, 0.5f);

    // The boat 40 m further north, as a decoder's Double: a vessel at the
    // same place is 60 m north of it. (Its MMSI differs from the first one's
    // as floats too.)
    NodeDataValue boatLat;
    boatLat.setDouble(47.027689 + 40.0 / 111180.0);
    NodeDataValue boatLon;
    boatLon.setDouble(-5.123743);
    boat(boatLat, boatLon);
    aisReport(1, 227100005, lat, -5.123743f, 0, 0, 0);
    ASSERT_TRUE(waitFor([&] { return track(227100005, c, n); })) << log();
    EXPECT_NEAR(c.number("RelPosNorth_" + std::to_string(n)), 60.0f, 1.0f);
}

TEST_F(ObstacleManagerNode, DashboardSwitchesAndPredictionRate)
{
    ASSERT_TRUE(start(topology(R"({"webApp":true})")));
    NodeObstacleManager* n = om();
    ASSERT_EQ(n->timerPeriodUs(), 250000u);
    ASSERT_TRUE(n->findUcDataValue("RadarEnabled")->setVal(false));
    ticks(20);
    ASSERT_TRUE(waitFor([&] {
        const std::vector<Captured> got = capturedOn(2);
        return !got.empty() && got.back().number("RadarEnabled") == 0.0f;
    }));
    EXPECT_EQ(capturedOn(2).back().number("AisEnabled"), 1.0f);
    // The radar is off: its detections are ignored.
    sendValues("radar", {{"Distance", F(100)}, {"Bearing", F(10)}});
    sendValues("ais", {{"MsgID", I(2)}});
    ASSERT_TRUE(waitFor([&] { return state() == NodeBase::WARNING; }));

    // A new rate from the dashboard makes the timer run at it.
    ASSERT_TRUE(n->findUcDataValue("PredictionFrequency")->setVal(10.0f));
    ticks(20);
    EXPECT_TRUE(waitFor([&] { return n->timerPeriodUs() == 100000u; }));
    // And keeps stepping.
    const size_t c0 = capturedOn(1).size();
    EXPECT_TRUE(waitFor([&] { return capturedOn(1).size() >= c0 + 5; }));
}
