// "anti_capsize" deployed from a topology: tubes feed the monitored value,
// the TWA and the commands, a capture node receives the status, parameter
// and actuator outputs. The settings checks with their texts, the run on
// its timer, the commands, and the time-outs of the two value inputs.
#include "../CaptureDeployTest.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"
#include "../SettingsPatch.h"

#include "nodes/anti_capsize/NodeAntiCapsize.h"

#include <json/json.h>

#include <functional>
#include <sstream>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using nodetest::lastMatches;
using testsupport::waitFor;

namespace {

// Three ranges cut at 45 and 100 degrees, two actuators: in "Close" a heel of
// 15 or more switches actuator 1 on port and 2 on starboard; in "Reach" 20
// or more the same, and 10 or more actuator 2 on port and 1 on starboard.
const char* const SETTINGS = R"({"revision":10,"frequency":"20","comparisonSign":"0","absoluteValue":true,
  "twaRangeList":[{"twaRangeName":"Close"},{"twaRangeName":"Reach"},{"twaRangeName":"Run"}],
  "twaLimit1":"45","twaLimit2":"100","actuatorsNumber":"2",
  "thresholdList1":[{"name":"heel","value":15,"step":0.5,"minValue":0,"maxValue":40,"portActuator":1,"stbdActuator":2}],
  "thresholdList2":[{"name":"high","value":20,"step":0.5,"minValue":0,"maxValue":40,"portActuator":1,"stbdActuator":2},
                    {"name":"low","value":10,"step":0.5,"minValue":0,"maxValue":40,"portActuator":2,"stbdActuator":1}],
  "thresholdList3":[],
  "monitoredData":"heel","twa":"twa","antiCapsizeOn":"on","twaRangeSelected":"range","tackSelected":"tack",
  "twaLimit1Mapping":"lim1","twaLimit2Mapping":"lim2"})";

// The node "ac" with `changes` merged into SETTINGS (a null member removes
// the setting), its input tubes m, t, c and the capture of its four outputs.
std::string topology(const std::string& changes = "{}")
{
    Json::Value node = patchedSettings(SETTINGS, changes);
    node["id"] = "ac";
    node["type"] = "anti_capsize";
    node["name"] = "ac";
    for (int k = 0; k < 4; ++k)
        node["wires"][k].append(parseJson(wire("cap", k)));
    return "[" + writeJson(node) + "," + tube("m", wire("ac", 0)) + "," + tube("t", wire("ac", 1)) + "," +
           tube("c", wire("ac", 2)) + R"(,{"id":"cap","type":"capture","name":"cap","wires":[]}])";
}

NodeAntiCapsize* ac() { return dynamic_cast<NodeAntiCapsize*>(node("ac")); }


float number(const Captured& c, const std::string& name) { return c.number(name); }

} // namespace

class AntiCapsizeNode : public nodetest::CaptureDeployTest
{
protected:
    void heel(float v) { sendValues("m", {{"heel", NodeDataValue(v)}}); }
    void twa(float v) { sendValues("t", {{"twa", NodeDataValue(v)}}); }
    void command(const char* name, const NodeDataValue& v) { sendValues("c", {{name, v}}); }
    // Waits until the actuator outputs last said `a1` and `a2`.
    bool actuators(bool a1, bool a2)
    {
        return waitFor([&] {
            return lastMatches(2, [&](const Captured& c) { return number(c, "Trigger Actuator 1") == a1; }) &&
                   lastMatches(3, [&](const Captured& c) { return number(c, "Trigger Actuator 2") == a2; });
        });
    }
    bool status(int errorStatus, int status, const char* colour)
    {
        return waitFor([&] {
            return lastMatches(0, [&](const Captured& c) {
                return number(c, "ErrorStatus") == errorStatus && number(c, "Status") == status &&
                       c.texts.count("Status_display") && c.texts.at("Status_display") == colour;
            });
        });
    }
};

// Settings that cannot be used: the first error is the node's permanent
// state, every error is logged, and the node runs no timer.
TEST_F(AntiCapsizeNode, SettingsAreCheckedWithTheirTexts)
{
    const std::string mismatch = "Node revision mismatch, please replace this box";
    const std::string frequency = "Configuration error: \"Frequency\" must be between 1 and 20 Hz.";
    const std::string between = "Configuration error: \"TWA Limits\" must be between 1 and 180.";
    const std::string ascending = "Configuration error: \"TWA Limits\" must be set in ascending order.";
    const std::string actuators = "Configuration error: \"Number of Actuators\" must be over 0.";
    struct Case {
        const char* changes;
        std::string reason; // empty: accepted
        std::vector<std::string> alsoLogged;
    };
    const Case cases[] = {
        {R"({"revision":9})", mismatch, {}},
        {R"({"revision":10})", "", {}},
        {R"({"revision":19})", "", {}},
        {R"({"revision":20})", mismatch, {}},
        {R"({"revision":266})", "", {}}, // the low 8 bits: 10
        {R"({"revision":null})", mismatch, {}},
        {R"({"frequency":"0.5"})", frequency, {}},
        {R"({"frequency":"21"})", frequency, {}},
        {R"({"frequency":null})", frequency, {}},
        {R"({"frequency":"1e39"})", "Configuration error: \"frequency\" is not a finite number", {frequency}},
        {R"({"twaLimit1":"200"})", between, {ascending}},
        // Kept in 8 bits, 300 would read as 44 and pass.
        {R"({"twaLimit1":"300"})", between, {}},
        {R"({"twaLimit1":"-1"})", between, {}},
        {R"({"twaLimit1":"0"})", "", {}},
        {R"({"twaLimit1":"120"})", ascending, {}},
        {R"({"actuatorsNumber":"0"})", actuators, {}},
        // Kept in 8 bits, 257 would read as 1.
        {R"({"actuatorsNumber":"257"})", "Configuration error: \"Number of Actuators\" must be at most 253.", {}},
        {R"({"thresholdList1":[{"name":"","value":15,"step":0.5,"minValue":0,"maxValue":40,"portActuator":1,"stbdActuator":2}]})",
         "Configuration error: Threshold Name must be defined.", {}},
        {R"({"thresholdList1":[{"name":"x","value":15,"step":0.5,"minValue":50,"maxValue":40,"portActuator":1,"stbdActuator":2}]})",
         "Configuration error: Threshold MinValue > MaxValue.", {}},
        {R"({"thresholdList1":[{"name":"x","value":-1,"step":0.5,"minValue":0,"maxValue":40,"portActuator":1,"stbdActuator":2}]})",
         "Configuration error: Threshold InitialValue < MinValue.", {}},
        {R"({"thresholdList1":[{"name":"x","value":41,"step":0.5,"minValue":0,"maxValue":40,"portActuator":1,"stbdActuator":2}]})",
         "Configuration error: Threshold InitialValue > MaxValue.", {}},
        {R"({"thresholdList1":[{"name":"x","value":5,"step":0,"minValue":0,"maxValue":40,"portActuator":1,"stbdActuator":2}]})",
         "Configuration error: Threshold Step must be over 0.", {}},
        {R"({"thresholdList1":[{"name":"x","value":5,"step":20,"minValue":0,"maxValue":10,"portActuator":1,"stbdActuator":2}]})",
         "Configuration error: Threshold StepValue > (MaxValue - MinValue).", {}},
        {R"({"thresholdList1":[{"name":"x","value":"5","step":1,"minValue":0,"maxValue":10,"portActuator":1,"stbdActuator":2}]})",
         "Configuration error: Threshold x values must be numbers.", {}},
        {R"({"thresholdList1":[{"name":"x","value":5,"step":1,"minValue":0,"maxValue":10,"portActuator":3,"stbdActuator":2}]})",
         "Configuration error: Threshold x actuators must be between 1 and \"Number of Actuators\".", {}},
        {R"({"twaRangeList":[]})", "Configuration error: \"TWA Range List\" must hold at least one range.", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes);
        ASSERT_TRUE(start(topology(c.changes)));
        NodeAntiCapsize* n = ac();
        ASSERT_NE(n, nullptr);
        if (c.reason.empty()) {
            EXPECT_NE(n->getState(), NodeBase::ERROR) << n->getStateReason();
            EXPECT_FALSE(n->isStatePermanent());
            EXPECT_NE(n->findUcDataValue("AntiCapsizeOn"), nullptr);
        } else {
            EXPECT_EQ(n->getState(), NodeBase::ERROR);
            EXPECT_TRUE(n->isStatePermanent());
            EXPECT_EQ(n->getStateReason(), c.reason);
            // No dashboard values, no timer, and commands are not taken.
            EXPECT_EQ(n->getNbUcDataValue(), 0u);
            EXPECT_EQ(n->timerPeriodUs(), 0u);
            command("on", NodeDataValue(true));
            for (const std::string& text : c.alsoLogged)
                EXPECT_TRUE(logged(text)) << text;
        }
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
    }
}

// The timer's period from the frequency; the limits and their dashboard
// bounds from the settings.
TEST_F(AntiCapsizeNode, TimerPeriodAndLimitsFollowTheSettings)
{
    ASSERT_TRUE(start(topology()));
    EXPECT_EQ(ac()->timerPeriodUs(), 50000u);
    EXPECT_EQ(ac()->initialLimits(), (std::vector<uint8_t>{0, 45, 100, 180}));
    // Limit 1 moves between 0 and 100, limit 2 between 45 and 180; the ends are fixed.
    UcDataValue* l1 = ac()->findUcDataValue("Twa Limit 1");
    UcDataValue* l2 = ac()->findUcDataValue("Twa Limit 2");
    UcDataValue* l3 = ac()->findUcDataValue("Twa Limit 3");
    ASSERT_TRUE(l1 && l2 && l3);
    EXPECT_TRUE(l1->setVal(0));
    EXPECT_FALSE(l1->setVal(101));
    EXPECT_TRUE(l2->setVal(180));
    EXPECT_FALSE(l2->setVal(44));
    EXPECT_FALSE(l3->setVal(179));
    EXPECT_NE(ac()->findUcDataValue("Reach_low"), nullptr);
    finish();

    ASSERT_TRUE(start(topology(R"({"frequency":"1","twaRangeList":[{"twaRangeName":"All"}],"thresholdList1":[]})")));
    EXPECT_EQ(ac()->timerPeriodUs(), 1000000u);
    EXPECT_EQ(ac()->initialLimits(), (std::vector<uint8_t>{0, 180}));
}

// Switched on, the range and tack come from the TWA and the thresholds of
// that range switch the actuator of that tack; the status outputs tell it.
TEST_F(AntiCapsizeNode, ThresholdsSwitchTheActuatorOfTheTack)
{
    ASSERT_TRUE(start(topology()));
    // Off until switched on: every run sends the actuators, off.
    heel(-16);
    twa(-30);
    ASSERT_TRUE(actuators(false, false));
    ASSERT_TRUE(status(0, 0, "dimgray"));

    command("on", NodeDataValue(true));
    // Close reach on port: |-16| passes 15, port actuator 1.
    ASSERT_TRUE(actuators(true, false));
    ASSERT_TRUE(status(0, 1, "lime"));
    ASSERT_TRUE(waitFor([&] {
        return lastMatches(0, [](const Captured& c) {
            return c.number("Close_Status") == 3 && c.texts.at("Close_Status_display") == "orange" &&
                   c.number("Reach_Status") == 0;
        });
    }));
    EXPECT_EQ(ac()->getState(), NodeBase::OPERATIONAL);

    // Starboard in the reach: 16 passes "low" only, its starboard actuator is 1.
    twa(60);
    ASSERT_TRUE(actuators(true, false));
    heel(21); // "high" too: starboard actuator 2
    ASSERT_TRUE(actuators(true, true));
    // The tack forced to port: "high" gives 1, "low" gives 2.
    command("tack", NodeDataValue(int32_t(1)));
    heel(12);
    ASSERT_TRUE(actuators(false, true));

    // Output 1 shows the selectors, not the tack in use.
    ASSERT_TRUE(waitFor([&] {
        return lastMatches(1, [](const Captured& c) {
            return c.number("TackSelected") == 1 && c.number("TwaRangeSelected") == 0 &&
                   c.number("Twa Limit 2") == 100 && c.number("Reach_low") == 10;
        });
    }));
    // Below every threshold: off.
    heel(5);
    ASSERT_TRUE(actuators(false, false));
}

// Commands of input 2: a range command that is not a number is logged and
// sets automatic, -1 leaves a selector, a limit out of its bounds warns.
TEST_F(AntiCapsizeNode, CommandsSetTheDashboardValues)
{
    ASSERT_TRUE(start(topology(R"({"frequency":"1"})")));
    UcDataValue* range = ac()->findUcDataValue("TwaRangeSelected");
    UcDataValue* tack = ac()->findUcDataValue("TackSelected");
    UcDataValue* on = ac()->findUcDataValue("AntiCapsizeOn");
    UcDataValue* limit1 = ac()->findUcDataValue("Twa Limit 1");
    ASSERT_TRUE(range && tack && on && limit1);

    command("on", NodeDataValue(true));
    ASSERT_TRUE(waitFor([&] { return on->asBoolean(); }));
    command("on", NodeDataValue(int32_t(0))); // not a Boolean: ignored
    command("range", NodeDataValue(2.5f));    // halves away from zero
    ASSERT_TRUE(waitFor([&] { return range->asInteger() == 3; }));
    EXPECT_TRUE(on->asBoolean());
    command("range", NodeDataValue(int32_t(-1)));
    command("tack", NodeDataValue(int32_t(2)));
    ASSERT_TRUE(waitFor([&] { return tack->asInteger() == 2; }));
    EXPECT_EQ(range->asInteger(), 3);
    command("range", NodeDataValue("two"));
    ASSERT_TRUE(waitFor([&] { return range->asInteger() == 0; }));
    EXPECT_TRUE(logged(" is not scalar"));

    command("lim1", NodeDataValue(int32_t(60)));
    ASSERT_TRUE(waitFor([&] { return limit1->asInteger() == 60; }));
    command("lim1", NodeDataValue(int32_t(150))); // above limit 2's initial 100
    ASSERT_TRUE(waitFor([&] { return logged("Node WARNING: ac = \"TWA Limit 1\" input out of range"); }));
    EXPECT_EQ(limit1->asInteger(), 60);
    command("on", NodeDataValue(false));
    ASSERT_TRUE(waitFor([&] { return !on->asBoolean(); }));
}

// A time-out of the monitored value is an input error that switches every
// actuator off; one of the TWA keeps the last range and tack at work under
// a warning.
TEST_F(AntiCapsizeNode, TimeOutsOfTheValueInputs)
{
    ASSERT_TRUE(start(topology(R"({"inputTimeouts":[1000,1000]})")));
    command("on", NodeDataValue(true));
    heel(16);
    twa(-30);
    ASSERT_TRUE(actuators(true, false));

    // The heel keeps coming, the TWA stops: the cycle thread's ticks find the
    // time-out. The heel comes once a poll; the second's time-out keeps a
    // loaded machine's pause between two polls from passing for its silence.
    ASSERT_TRUE(waitFor([&] {
        heel(16);
        NodeBase::cycleTick();
        return lastMatches(0, [](const Captured& c) { return c.number("Status") == 3; });
    }, 15000));
    ASSERT_TRUE(status(0, 3, "orange"));
    EXPECT_TRUE(actuators(true, false));
    ASSERT_TRUE(waitFor([&] {
        heel(16);
        return ac()->getState() == NodeBase::WARNING && ac()->getStateReason() == "\"TWA\" input error";
    }));

    // Now the heel stops too.
    ASSERT_TRUE(waitFor([&] {
        NodeBase::cycleTick();
        return lastMatches(0, [](const Captured& c) { return c.number("ErrorStatus") == 1; });
    }, 15000));
    ASSERT_TRUE(status(1, 7, "red"));
    EXPECT_TRUE(actuators(false, false));
    ASSERT_TRUE(waitFor([&] {
        return ac()->getState() == NodeBase::ERROR && ac()->getStateReason() == "\"Monitored Data\" input error. ";
    }));
    EXPECT_FALSE(ac()->isStatePermanent());
}
