// The "pilot_settings_bandg" node deployed between test senders (standing
// for the NMEA 2000 input node and another node's control values) and a
// capture node on every output. The test drives the engine cycle itself, so
// that the request rotation can be counted cycle by cycle.
#include "../CaptureDeployTest.h"
#include "../SendValues.h"
#include "../pilot_overlay/TopologyText.h"

#include "nodes/UcDataValue.h"
#include "nodes/pilot_settings/NodePilotSettingsBandG.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using pilottest::wire;
using testsupport::waitFor;

namespace {

using PS = NodePilotSettingsBandG;
constexpr int WAIT_MS = 20000;
constexpr int PILOT = 7;

std::string topology(const std::string& revision = R"("revision":"41",)")
{
    std::string wires;
    for (int k = 0; k <= PS::OUT_STATUS; ++k)
        wires += std::string(k ? "," : "") + "[" + wire("cap", k) + "]";
    return "[" + pilottest::tube("addr", "ps", PS::INPUT_127237) + pilottest::tube("rep", "ps", PS::INPUT_130845) +
           pilottest::tube("ctl", "ps", PS::INPUT_CONTROL) +
           R"({"id":"ps","type":"pilot_settings_bandg","name":"ps",)" + revision + R"("wires":[)" + wires +
           R"(]},{"id":"cap","type":"capture","name":"cap"}])";
}

PS* settings() { return dynamic_cast<PS*>(node("ps")); }
UcDataValue* dashboard(const std::string& name) { return node("ps")->findUcDataValue(name); }

// Every captured message that is a request or a set (not the status).
std::vector<Captured> commands()
{
    std::vector<Captured> out;
    for (const Captured& c : nodetest::capture()->captured())
        if (c.input < PS::OUT_STATUS)
            out.push_back(c);
    return out;
}
std::vector<Captured> sets()
{
    std::vector<Captured> out;
    for (const Captured& c : commands())
        if (c.input % 2 == 1)
            out.push_back(c);
    return out;
}

class PilotSettings : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        ASSERT_TRUE(start(topology())) << log();
    }

    // Runs `n` engine cycles (their sends are queued at the capture before
    // this returns; settle() waits for them).
    void cycles(int n)
    {
        for (int k = 0; k < n; ++k)
            settings()->onCycleTick();
    }
    size_t statusCount() { return capturedOn(PS::OUT_STATUS).size(); }
    // Sends `values` on input `tube` and waits for the status they cause.
    // That status is the one after every status the node has handed to the
    // capture so far (counted as they are sent, not as they arrive): the
    // cycles ran on this thread, and the node handled each earlier input
    // that sends a status before its helper returned, so nothing else
    // sends one in between. Statuses still on their way to the capture
    // cannot stand in for it.
    void sendAndWaitStatus(const std::string& tube, const std::vector<std::pair<const char*, NodeDataValue>>& values)
    {
        const size_t sent = nodetest::capture()->handedOverOn(PS::OUT_STATUS);
        sendValues(tube, values);
        ASSERT_TRUE(waitFor([&] { return statusCount() > sent; }, WAIT_MS)) << log();
    }
    void learnAddress(int address = PILOT)
    {
        sendAndWaitStatus("addr", {{"SourceAddress", NodeDataValue(int32_t(address))}, {"HeadingToSteer", NodeDataValue(10.0f)}});
    }
    void reply(const char* flag, const char* name, const NodeDataValue& value, int source = PILOT)
    {
        sendAndWaitStatus("rep", {{"CommandFlag", NodeDataValue(flag)}, {name, value},
                                  {"SourceAddress", NodeDataValue(int32_t(source))}});
    }
    // Waits until every message sent so far has reached the capture: a
    // reply that changes nothing still sends the status, which queues
    // behind them.
    void settle(int source = PILOT)
    {
        reply("Rep_Autopilot_ManualDeadBand", "Autopilot_ManualDeadBand", NodeDataValue(0.0f), source);
    }
    Captured lastStatus() { return capturedOn(PS::OUT_STATUS).back(); }
};

} // namespace

// No request before the pilot's address; then one request per cycle in turn,
// each setting every 24 cycles, parameter 5 five cycles after parameter 0.
TEST_F(PilotSettings, RequestsWaitForTheAddressThenGoInTurnOnePerCycle)
{
    cycles(30);
    learnAddress();
    ASSERT_TRUE(commands().empty());
    EXPECT_EQ(lastStatus().number("PilotAddress"), PILOT);
    EXPECT_EQ(node("ps")->getState(), NodeBase::OPERATIONAL);

    cycles(48);
    ASSERT_TRUE(waitFor([] { return commands().size() >= 48; }, WAIT_MS));
    std::vector<Captured> req = commands();
    ASSERT_EQ(req.size(), 48u);
    const char* const firstNames[] = {"Req_Autopilot_RudderGain", "Req_Autopilot_RudderLimit",
                                      "Req_Autopilot_CounterRudder"};
    for (size_t k = 0; k < req.size(); ++k) {
        const int i = int(k % PS::NB_PARAMS);
        EXPECT_EQ(req[k].input, 2 * i) << k;
        EXPECT_EQ(req[k].number("DestinationAddress"), PILOT) << k;
        EXPECT_EQ(req[k].types.size(), 2u) << k;
        if (i < 3) {
            EXPECT_EQ(req[k].types[firstNames[i]], DataValue::Boolean) << k;
            EXPECT_EQ(req[k].number(firstNames[i]), 1) << k;
        }
    }
    EXPECT_TRUE(req[23].has("Req_Autopilot_ManualDeadBand"));
    EXPECT_TRUE(req[19].has("Req_Autopilot_Rud2RateRatio1"));
    EXPECT_TRUE(req[17].has("Req_Autopilot_Offcourse"));
}

// Replies of every form fill the setting, its dashboard value and the
// status; an answered setting is not asked again and sends no set.
TEST_F(PilotSettings, RepliesFillDashboardAndStatusAndStopTheirRequests)
{
    learnAddress();
    struct Case {
        const char* flag;
        const char* name;
        NodeDataValue value;
        const char* status;
        float expected;
        PhysicalUnit::UNIT unit;
        DataValue::DataType type;
    };
    const Case cases[] = {
        {"Rep_Autopilot_RudderGain", "Autopilot_RudderGain", NodeDataValue(1.37), "RudderGain", 1.37f,
         PhysicalUnit::UNSET, DataValue::Float},
        {"Rep_Autopilot_RudderLimit", "Autopilot_RudderLimit", NodeDataValue(int32_t(30)), "RudderLimit", 30,
         PhysicalUnit::ANGULAR_DEGREES, DataValue::Float},
        {"Rep_Autopilot_PerformanceMode", "Autopilot_PerformanceMode", NodeDataValue(int32_t(4)), "PerformanceMode",
         4, PhysicalUnit::UNSET, DataValue::Integer},
        {"Rep_Autopilot_WindMode", "Autopilot_WindMode", NodeDataValue("Auto"), "WindMode", 4, PhysicalUnit::UNSET,
         DataValue::Integer},
        {"Rep_Autopilot_HeelCompensation", "Autopilot_HeelCompensation", NodeDataValue("On"), "HeelCompensation", 1,
         PhysicalUnit::UNSET, DataValue::Boolean},
        {"Rep_Autopilot_SteeringAutoResp", "Autopilot_SteeringAutoResp", NodeDataValue("Sport"), "SteeringAutoResp",
         3, PhysicalUnit::UNSET, DataValue::Integer},
        {"Rep_Autopilot_DriveVoltage", "Autopilot_DriveVoltage", NodeDataValue(24.0f), "DriveVoltage", 24,
         PhysicalUnit::VOLTS, DataValue::Float},
    };
    for (const Case& c : cases) {
        reply(c.flag, c.name, c.value);
        const Captured s = lastStatus();
        EXPECT_FLOAT_EQ(s.number(c.status), c.expected) << c.flag;
        EXPECT_EQ(s.units.at(c.status), c.unit) << c.flag;
        EXPECT_EQ(s.types.at(c.status), c.type) << c.flag;
    }
    EXPECT_FLOAT_EQ(dashboard("RudderGain")->asFloat(), 1.37f);
    EXPECT_EQ(dashboard("WindMode")->asInteger(), 4);
    const Json::Value windMode = dashboard("WindMode")->toJson(false);
    const Json::Value& labels = windMode["predefined_values"];
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[2]["label"].asString(), "Auto");
    EXPECT_EQ(labels[2]["value"].asInt(), windMode["value"].asInt());
    EXPECT_TRUE(dashboard("HeelCompensation")->asBoolean());
    EXPECT_EQ(dashboard("PerformanceMode")->asInteger(), 4);

    // A label the pilot list does not hold, a value of the wrong type, an
    // unknown flag and another device's reply change nothing.
    reply("Rep_Autopilot_WindMode", "Autopilot_WindMode", NodeDataValue("Sideways"));
    sendValues("rep", {{"CommandFlag", NodeDataValue("Rep_Autopilot_RudderGain")},
                       {"Autopilot_RudderGain", NodeDataValue("fast")}, {"SourceAddress", NodeDataValue(int32_t(PILOT))}});
    sendValues("rep", {{"CommandFlag", NodeDataValue("Rep_Autopilot_Nothing")},
                       {"Autopilot_RudderGain", NodeDataValue(2.0f)}, {"SourceAddress", NodeDataValue(int32_t(PILOT))}});
    sendValues("rep", {{"CommandFlag", NodeDataValue("Rep_Autopilot_RudderGain")},
                       {"Autopilot_RudderGain", NodeDataValue(3.0f)},
                       {"SourceAddress", NodeDataValue(int32_t(PILOT + 1))}});
    settle();
    EXPECT_FLOAT_EQ(dashboard("RudderGain")->asFloat(), 1.37f);
    EXPECT_EQ(dashboard("WindMode")->asInteger(), 4);

    cycles(48);
    settle();
    for (const Captured& c : commands()) {
        EXPECT_EQ(c.input % 2, 0) << "no set without a user change: output " << int(c.input);
        for (int answered : {0, 1, 6, 10, 11, 14, 21, 23})
            EXPECT_NE(c.input, 2 * answered) << "answered settings are not asked again";
    }
    EXPECT_EQ(commands().size(), 2u * (PS::NB_PARAMS - 8)); // ManualDeadband answered by settle()
}

// A pilot value the dashboard cannot show (past its maximum, off its step)
// stays the pilot's: status and WARNING, no set command in later cycles.
// A later change by the user sends exactly one set.
TEST_F(PilotSettings, UnshowableReplyNeverBecomesASetCommand)
{
    learnAddress();
    reply("Rep_Autopilot_RudderLimit", "Autopilot_RudderLimit", NodeDataValue(50.0f));
    EXPECT_FLOAT_EQ(lastStatus().number("RudderLimit"), 50);
    EXPECT_FLOAT_EQ(dashboard("RudderLimit")->asFloat(), 25) << "the dashboard refuses 50";
    EXPECT_EQ(node("ps")->getState(), NodeBase::WARNING);
    EXPECT_NE(node("ps")->getStateReason().find("RudderLimit 50"), std::string::npos) << node("ps")->getStateReason();

    reply("Rep_Autopilot_DriveVoltage", "Autopilot_DriveVoltage", NodeDataValue(13.0f));
    EXPECT_FLOAT_EQ(lastStatus().number("DriveVoltage"), 13);
    EXPECT_FLOAT_EQ(dashboard("DriveVoltage")->asFloat(), 12);

    cycles(30);
    settle();
    EXPECT_TRUE(sets().empty()) << "output " << int(sets().front().input);

    ASSERT_TRUE(dashboard("RudderLimit")->setVal(40.0f));
    cycles(30);
    settle();
    std::vector<Captured> s = sets();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].input, PS::OUT_Set_RudderLimit);
    EXPECT_FLOAT_EQ(s[0].number("Set_Autopilot_RudderLimit"), 40);
    EXPECT_EQ(s[0].types["Set_Autopilot_RudderLimit"], DataValue::Float);
    EXPECT_EQ(s[0].units["Set_Autopilot_RudderLimit"], PhysicalUnit::ANGULAR_DEGREES);
    EXPECT_EQ(s[0].number("DestinationAddress"), PILOT);
    EXPECT_FLOAT_EQ(lastStatus().number("RudderLimit"), 40);

    // Once the pilot shows values the dashboard can hold, the WARNING goes.
    reply("Rep_Autopilot_DriveVoltage", "Autopilot_DriveVoltage", NodeDataValue(24.0f));
    EXPECT_EQ(node("ps")->getState(), NodeBase::OPERATIONAL);
}

// One dashboard change of each kind: one set command with the value, its
// type and the status under its usual name; a change within the decimals of
// the setting sends nothing.
TEST_F(PilotSettings, DashboardChangeSendsOneSetCommand)
{
    learnAddress();
    reply("Rep_Autopilot_RudderGain", "Autopilot_RudderGain", NodeDataValue(0.85f));
    reply("Rep_Autopilot_HeelCompensation", "Autopilot_HeelCompensation", NodeDataValue("Off"));
    reply("Rep_Autopilot_WindMode", "Autopilot_WindMode", NodeDataValue("True"));

    ASSERT_TRUE(dashboard("RudderGain")->setVal(1.2f));
    ASSERT_TRUE(dashboard("HeelCompensation")->setVal(true));
    ASSERT_TRUE(dashboard("WindMode")->setVal(1));
    cycles(30);
    settle();
    std::vector<Captured> s = sets();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].input, PS::OUT_Set_RudderGain);
    EXPECT_NEAR(s[0].number("Set_Autopilot_RudderGain"), 1.2, 1e-6);
    EXPECT_EQ(s[1].input, 2 * PS::WindMode + 1);
    EXPECT_EQ(s[1].types["Set_Autopilot_WindMode"], DataValue::Integer);
    EXPECT_EQ(s[1].number("Set_Autopilot_WindMode"), 1);
    EXPECT_EQ(s[2].input, 2 * PS::HeelCompensation + 1);
    EXPECT_EQ(s[2].types["Set_Autopilot_HeelCompensation"], DataValue::Boolean);
    EXPECT_EQ(s[2].number("Set_Autopilot_HeelCompensation"), 1);
    const Captured status = lastStatus();
    EXPECT_EQ(status.number("HeelCompensation"), 1);
    EXPECT_FALSE(status.has("HeelComp"));
    EXPECT_EQ(status.number("WindMode"), 1);

    // A change not sent yet when the pilot repeats its former value goes
    // out first; the dashboard then shows the pilot's value again.
    ASSERT_TRUE(dashboard("RudderGain")->setVal(2.0f));
    reply("Rep_Autopilot_RudderGain", "Autopilot_RudderGain", NodeDataValue(1.2f));
    cycles(30);
    settle();
    s = sets();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_NEAR(s[3].number("Set_Autopilot_RudderGain"), 2.0, 1e-6);
    EXPECT_FLOAT_EQ(dashboard("RudderGain")->asFloat(), 1.2f);
}

// Control values: accepted ones become one set each and move the dashboard;
// values the dashboard would refuse or round, wrong types, values equal to
// the setting and settings not answered yet send nothing.
TEST_F(PilotSettings, ControlValuesOutsideTheDashboardRangeAreRefused)
{
    learnAddress();
    reply("Rep_Autopilot_RudderGain", "Autopilot_RudderGain", NodeDataValue(0.85f));
    reply("Rep_Autopilot_MotorOutput", "Autopilot_MotorOutput", NodeDataValue(int32_t(100)));
    reply("Rep_Autopilot_WindMode", "Autopilot_WindMode", NodeDataValue("True"));
    reply("Rep_Autopilot_DriveVoltage", "Autopilot_DriveVoltage", NodeDataValue(12.0f));
    reply("Rep_Autopilot_RudderLimit", "Autopilot_RudderLimit", NodeDataValue(25.0f));
    reply("Rep_Autopilot_SteeringAdapt", "Autopilot_SteeringAdapt", NodeDataValue("Off"));

    struct Case {
        const char* name;
        NodeDataValue value;
    };
    const Case refused[] = {
        {"RudderGain", NodeDataValue(0.853f)},           // 0.85 within two decimals
        {"MotorOutput", NodeDataValue(int32_t(70000))}, // would be 4464 in 16 bits
        {"MotorOutput", NodeDataValue(int32_t(5))},
        {"WindMode", NodeDataValue(int32_t(3))},        // not on the list
        {"DriveVoltage", NodeDataValue(13.0f)},         // off the 12 V step
        {"RudderLimit", NodeDataValue(50.0f)},
        {"RudderGain", NodeDataValue(NAN)},
        {"RudderGain", NodeDataValue("1.5")},
        {"Adapt", NodeDataValue(int32_t(1))},            // not a Boolean
        {"BoatLength", NodeDataValue(12.0f)},            // not answered yet
    };
    for (const Case& c : refused)
        sendValues("ctl", {{c.name, c.value}});
    settle();
    EXPECT_TRUE(sets().empty()) << "output " << int(sets().front().input);
    EXPECT_EQ(dashboard("MotorOutput")->asInteger(), 100);
    EXPECT_FLOAT_EQ(dashboard("DriveVoltage")->asFloat(), 12);
    // The refusal stays shown while the pilot goes on replying.
    EXPECT_EQ(node("ps")->getState(), NodeBase::WARNING);
    EXPECT_EQ(node("ps")->getStateReason(), "RudderLimit 50 refused: the setting takes 10 to 45, step 1");

    sendValues("ctl", {{"MotorOutput", NodeDataValue(int32_t(70000))}});
    ASSERT_TRUE(waitFor([] { return node("ps")->getStateReason().find("MotorOutput 70000 refused") == 0; },
                        WAIT_MS))
        << node("ps")->getStateReason();

    sendAndWaitStatus("ctl", {{"MotorOutput", NodeDataValue(60.0f)}, {"DriveVoltage", NodeDataValue(int32_t(24))},
                              {"Adapt", NodeDataValue(true)}, {"WindMode", NodeDataValue(int32_t(4))}});
    cycles(30);
    settle();
    std::vector<Captured> s = sets();
    ASSERT_EQ(s.size(), 4u) << "the cycle adds nothing to the control's sets";
    EXPECT_EQ(s[0].number("Set_Autopilot_WindMode"), 4);
    EXPECT_EQ(s[1].number("Set_Autopilot_SteeringAdapt"), 1);
    EXPECT_EQ(s[2].number("Set_Autopilot_DriveVoltage"), 24);
    EXPECT_EQ(s[2].units["Set_Autopilot_DriveVoltage"], PhysicalUnit::VOLTS);
    EXPECT_EQ(s[3].number("Set_Autopilot_MotorOutput"), 60);
    EXPECT_EQ(s[3].types["Set_Autopilot_MotorOutput"], DataValue::Integer);
    EXPECT_EQ(s[3].units["Set_Autopilot_MotorOutput"], PhysicalUnit::PERCENT);
    EXPECT_EQ(dashboard("MotorOutput")->asInteger(), 60);
    EXPECT_EQ(dashboard("WindMode")->asInteger(), 4);
    EXPECT_TRUE(dashboard("Adapt")->asBoolean());
    EXPECT_EQ(lastStatus().number("MotorOutput"), 60);
    EXPECT_EQ(node("ps")->getState(), NodeBase::OPERATIONAL);
}

// A new pilot address asks every setting again; a reserved address is not
// taken.
TEST_F(PilotSettings, NewPilotAddressAsksEverySettingAgain)
{
    learnAddress();
    reply("Rep_Autopilot_RudderGain", "Autopilot_RudderGain", NodeDataValue(0.85f));
    sendValues("addr", {{"SourceAddress", NodeDataValue(int32_t(254))}});
    sendValues("addr", {{"SourceAddress", NodeDataValue("9")}});
    learnAddress(PILOT + 2);
    EXPECT_EQ(lastStatus().number("PilotAddress"), PILOT + 2);
    cycles(1);
    settle(PILOT + 2);
    std::vector<Captured> c = commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].input, PS::OUT_Req_RudderGain);
    EXPECT_EQ(c[0].number("DestinationAddress"), PILOT + 2);
}

namespace {

class PilotSettingsRevision : public nodetest::CaptureDeployTest, public ::testing::WithParamInterface<const char*>
{
};

} // namespace

// Only revisions 40 to 49 (low byte) run; any other leaves the node in
// permanent ERROR without dashboard values.
TEST_P(PilotSettingsRevision, WrongRevisionIsAPermanentError)
{
    ASSERT_TRUE(start(topology(GetParam()))) << log();
    EXPECT_EQ(node("ps")->getState(), NodeBase::ERROR);
    EXPECT_TRUE(node("ps")->isStatePermanent());
    EXPECT_EQ(node("ps")->getStateReason(), "Node revision mismatch, please replace this box");
    EXPECT_EQ(node("ps")->getNbUcDataValue(), 0);
}
INSTANTIATE_TEST_SUITE_P(Revisions, PilotSettingsRevision,
                         ::testing::Values("", R"("revision":"39",)", R"("revision":"50",)",
                                           R"("revision":"256",)", R"("revision":"x",)"));

TEST_F(DeployTest, RevisionsOfTheFortiesDeclareTheTwentyFourDashboardValues)
{
    nodetest::MessageCaptureNode::registerKind();
    ASSERT_TRUE(deploy(topology(R"("revision":"297",)"))) << log(); // low byte 41
    EXPECT_NE(node("ps")->getState(), NodeBase::ERROR);
    EXPECT_EQ(node("ps")->getNbUcDataValue(), PS::NB_PARAMS);
    EXPECT_EQ(node("ps")->getNbOutputs(), PS::OUT_STATUS + 1);
}
