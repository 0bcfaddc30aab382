// The "h5000_pilot" node deployed with tubes on its eight inputs and a
// capture on its thirty outputs: settings, parameter requests and settings,
// keypad events, external control, the cycle's outputs and the diagnostic
// string.
#include "../CaptureDeployTest.h"
#include "../SendValues.h"
#include "../pilot_overlay/TopologyText.h"

#include "nodes/UcDataValue.h"
#include "nodes/h5000_pilot/NodeH5000Pilot.h"
#include "tests/common/support/JsonText.h"

#include <atomic>
#include <cmath>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using pilottest::wire;
using testsupport::waitFor;

namespace {

// Limit in milliseconds given to each waitFor in this file. It is generous because the node, the
// tubes and the tick thread run beside the test.
constexpr int WAIT_MS = 20000;

std::string tube(const std::string& id, int port) { return pilottest::tube(id, "ap", port); }

// Builds the flow as JSON text. The settings are spliced in just before "wires", so a non-empty
// argument must end with a comma.
std::string topology(const std::string& settings)
{
    std::string wires;
    // Wires output o of the pilot to input o of the capture, so the number given to capturedOn is
    // the pilot's own output number.
    for (int o = 0; o < 30; ++o)
        wires += std::string(o ? "," : "") + "[" + wire("cap", o) + "]";
    return "[" + tube("keys", 0) + tube("params", 1) + tube("hdg", 2) + tube("att", 3) + tube("spd", 4) +
           tube("wind", 5) + tube("rud", 6) + tube("ext", 7) +
           R"({"id":"ap","type":"h5000_pilot","name":"ap","revision":"11",)" + settings + R"("wires":[)" + wires +
           R"(]},{"id":"cap","type":"capture","name":"cap"}])";
}

// Null when no node "ap" is deployed or it has another type; startWith checks this before a test
// goes on to use it.
NodeH5000Pilot* pilot() { return dynamic_cast<NodeH5000Pilot*>(node("ap")); }

// Deploys the pilot and plays the engine's part by ticking it from a thread of its own. The
// helpers send through the tubes, then poll the captured messages, the node state or the pilot's
// snapshot until the effect shows, because nothing happens in step with the test.
class H5000Pilot : public nodetest::CaptureDeployTest
{
protected:
    void TearDown() override
    {
        // The ticker is stopped and joined before the base class tears the deployment down, so no
        // tick can run into nodes being removed. It is not joinable if startWith gave up before
        // creating it, and joining it then would throw.
        m_ticking = false;
        if (m_ticker.joinable())
            m_ticker.join();
        CaptureDeployTest::TearDown();
    }
    void startWith(const std::string& settings = R"("firmware":"0",)")
    {
        ASSERT_TRUE(start(topology(settings))) << log();
        // The engine's cycle thread: a tick every 100 ms.
        m_ticking = true;
        m_ticker = std::thread([this] {
            while (m_ticking) {
                NodeBase::cycleTick();
                usleep(100000);
            }
        });
        ASSERT_TRUE(pilot());
        ASSERT_NE(pilot()->getState(), NodeBase::ERROR) << pilot()->getStateReason();
    }
    // Waits for a message on `output` that `pred` accepts, among those that
    // arrive after `from` messages.
    static bool waitOn(uint8_t output, size_t from, const std::function<bool(const Captured&)>& pred)
    {
        return waitFor([&] {
            const std::vector<Captured> c = capturedOn(output);
            for (size_t i = from; i < c.size(); ++i)
                if (pred(c[i]))
                    return true;
            return false;
        }, WAIT_MS);
    }
    // Sends a parameter command and waits for its answer on `output`.
    static Captured command(const std::string& flag, uint8_t output,
                            std::vector<std::pair<const char*, NodeDataValue>> values = {})
    {
        // Counted before sending, so the first message past this count is taken as the answer.
        // Counting after the send could miss a quick answer.
        const size_t from = capturedOn(output).size();
        values.push_back({"CommandFlag", NodeDataValue(flag)});
        // The node sends this address back as DestinationAddress, which lets the tests check that
        // an answer goes to whoever asked.
        values.push_back({"SourceAddress", NodeDataValue(int32_t(42))});
        sendValues("params", values);
        EXPECT_TRUE(waitFor([&] { return capturedOn(output).size() > from; }, WAIT_MS)) << flag;
        const std::vector<Captured> c = capturedOn(output);
        // On a timeout the expectation above has already failed; an empty message is returned so
        // that the index does not run past the end.
        return c.size() > from ? c[from] : Captured();
    }
    // The reason must match in full. Tests that know just its beginning compare the prefix
    // themselves.
    static bool waitState(NodeBase::NodeState state, const std::string& reason)
    {
        return waitFor([&] { return node("ap")->getState() == state && node("ap")->getStateReason() == reason; },
                       WAIT_MS);
    }
    static bool waitSnapshot(const std::function<bool(const NodeH5000Pilot::Snapshot&)>& pred)
    {
        return waitFor([&] { return pred(pilot()->snapshot()); }, WAIT_MS);
    }
    // While disengaged the heading target follows the measured heading, and engaging then holds
    // it. Heading and key event travel through different tubes, so the target must be seen to have
    // arrived before the key is sent; otherwise the pilot could engage on the previous heading.
    void engageOnHeading(float heading)
    {
        sendValues("hdg", {{"Heading", NodeDataValue(heading)}, {"RateOfTurn", NodeDataValue(0.0f)}});
        ASSERT_TRUE(waitSnapshot([&](const auto& s) { return s.headingTarget == heading; }));
        sendValues("keys", {{"Event", NodeDataValue("Autopilot_Heading_mode")}});
        ASSERT_TRUE(waitSnapshot([](const auto& s) { return s.engaged && s.mode == NodeH5000Pilot::PilotMode::Heading; }));
    }

    std::atomic<bool> m_ticking{false};
    std::thread m_ticker;
};

} // namespace

TEST(H5000PilotSettings, RevisionMustBeElevenInItsLowByte)
{
    // The reason quotes the low byte of the revision, and a missing revision counts as 0.
    const std::pair<std::string, std::string> refused[] = {
        {R"({"revision":"10"})", "Node revision mismatch (current: 10, should be: 11), please replace this box"},
        {R"({"revision":"12"})", "Node revision mismatch (current: 12, should be: 11), please replace this box"},
        {R"({})", "Node revision mismatch (current: 0, should be: 11), please replace this box"},
        {R"({"revision":"523"})", "Node revision mismatch (current: 11, should be: 11), please replace this box"},
    };
    // 523 is 0x20B: low byte 11, accepted; the table checks the refusals.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.first);
        NodeH5000Pilot n(testsupport::parseJson(r.first));
        // This row is the accepted one, so its message is not used: 523 = 2 x 256 + 11.
        if (r.first.find("523") != std::string::npos) {
            EXPECT_NE(n.getState(), NodeBase::ERROR) << n.getStateReason();
            continue;
        }
        EXPECT_EQ(n.getState(), NodeBase::ERROR);
        EXPECT_TRUE(n.isStatePermanent());
        EXPECT_EQ(n.getStateReason(), r.second);
        EXPECT_TRUE(n.diagnosticString().empty()) << "nothing built";
    }
    // The revision may be text or a number: 267 = 256 + 11 also has 11 in its low byte. A node
    // that was accepted has a diagnostic string even before it is deployed.
    for (const char* ok : {R"({"revision":"11"})", R"({"revision":267})"}) {
        NodeH5000Pilot n(testsupport::parseJson(ok));
        EXPECT_NE(n.getState(), NodeBase::ERROR) << ok << n.getStateReason();
        EXPECT_FALSE(n.diagnosticString().empty());
    }
}

TEST(H5000PilotSettings, YawRateLawNeedsFourPositiveSettings)
{
    const std::string good = R"("leverarm":"6","yawratemax":"6","latgmax":"0.3","tacc":"1.5")";
    NodeH5000Pilot ok(testsupport::parseJson(R"({"revision":"11","firmware":"2",)" + good + "}"));
    EXPECT_NE(ok.getState(), NodeBase::ERROR) << ok.getStateReason();
    for (const char* key : {"leverarm", "yawratemax", "latgmax", "tacc"}) {
        // The empty entry stands for a missing key. "abc" is not a number, "1e39" is above the
        // largest float (about 3.4e38), and "1e-50" is too small for a float and becomes 0, so it
        // fails the "above 0" rule although the text is positive.
        for (const char* bad : {"", "0", "-1", "abc", "1e39", "1e-50"}) {
            Json::Value v = testsupport::parseJson(R"({"revision":"11","firmware":"2",)" + good + "}");
            if (*bad)
                v[key] = bad;
            else
                v.removeMember(key);
            NodeH5000Pilot n(v);
            SCOPED_TRACE(std::string(key) + "=" + bad);
            EXPECT_EQ(n.getState(), NodeBase::ERROR);
            EXPECT_TRUE(n.isStatePermanent());
            EXPECT_EQ(n.getStateReason(), std::string("Setting \"") + key + "\" must be a number above 0 with firmware 2");
        }
    }
    // Law A does not use them.
    NodeH5000Pilot lawA(testsupport::parseJson(R"({"revision":"11","firmware":"1"})"));
    // The same four settings are absent here, and firmware 1 must still start.
    EXPECT_NE(lawA.getState(), NodeBase::ERROR) << lawA.getStateReason();
    NodeH5000Pilot badFirmware(testsupport::parseJson(R"({"revision":"11","firmware":"two"})"));
    // Firmware text that is not a number puts the node in error and is not read as 0.
    EXPECT_EQ(badFirmware.getState(), NodeBase::ERROR);
}

TEST_F(H5000Pilot, ParameterRequestsAndSettingsAreAnswered)
{
    startWith();
    // Twenty-five dashboard values, each with its reset value.
    EXPECT_FLOAT_EQ(node("ap")->findUcDataValue("Rud2RateRatio1")->asFloat(), 5);
    EXPECT_FLOAT_EQ(node("ap")->findUcDataValue("MotorOutput")->asFloat(), 100);
    // Each parameter that has an answer output must also have a dashboard value under the same
    // name.
    for (const auto& p : NodeH5000Pilot::OUT_130845)
        EXPECT_TRUE(node("ap")->findUcDataValue(p.first)) << p.first;

    Captured a = command("Req_Autopilot_Rud2RateRatio1", 22);
    EXPECT_FLOAT_EQ(a.number("Autopilot_Rud2RateRatio1"), 5);
    EXPECT_EQ(a.number("DestinationAddress"), 42);
    // number() compares the value alone, so the type is checked separately: the address must come
    // back as an integer, as it was sent.
    EXPECT_EQ(a.types["DestinationAddress"], DataValue::Integer);

    a = command("Set_Autopilot_Rud2RateRatio1", 22, {{"Set_Autopilot_Rud2RateRatio1", NodeDataValue(6.0f)}});
    EXPECT_FLOAT_EQ(a.number("Autopilot_Rud2RateRatio1"), 6.1f) << "a set is answered a tenth above";
    // The extra tenth exists in the answer to the set alone. The stored value is 6, and the
    // request that follows reads 6.
    EXPECT_FLOAT_EQ(node("ap")->findUcDataValue("Rud2RateRatio1")->asFloat(), 6);
    a = command("Req_Autopilot_Rud2RateRatio1", 22);
    EXPECT_FLOAT_EQ(a.number("Autopilot_Rud2RateRatio1"), 6);

    // Every kind answers with its own type.
    a = command("Set_Autopilot_MotorOutput", 25, {{"Set_Autopilot_MotorOutput", NodeDataValue(int32_t(60))}});
    // Integer, boolean and float parameters each keep their type in the answer; a receiver that
    // looks at the type would misread a float here.
    EXPECT_EQ(a.types["Autopilot_MotorOutput"], DataValue::Integer);
    EXPECT_EQ(a.number("Autopilot_MotorOutput"), 60);
    a = command("Set_Autopilot_GustResponse", 15, {{"Set_Autopilot_GustResponse", NodeDataValue(true)}});
    EXPECT_EQ(a.types["Autopilot_GustResponse"], DataValue::Boolean);
    EXPECT_EQ(a.number("Autopilot_GustResponse"), 1);
    EXPECT_TRUE(node("ap")->findUcDataValue("GustResponse")->asBoolean());
    a = command("Req_Autopilot_StatusBits", 27);
    EXPECT_EQ(a.number("Autopilot_StatusBits"), 0);
    a = command("Set_Autopilot_RudderGain", 3, {{"Set_Autopilot_RudderGain", NodeDataValue(0.6f)}});
    // Answered as set, without the tenth that Rud2RateRatio1 gets.
    EXPECT_FLOAT_EQ(a.number("Autopilot_RudderGain"), 0.6f);
    EXPECT_EQ(node("ap")->getState(), NodeBase::OPERATIONAL) << node("ap")->getStateReason();
}

TEST_F(H5000Pilot, UnknownNamesWarnAndOtherCommandsAreIgnored)
{
    startWith();
    // Output 3 carries the answers for RudderGain, the parameter named in the last two commands of
    // this test.
    const size_t before = capturedOn(3).size();
    sendValues("params", {{"CommandFlag", NodeDataValue("Req_Autopilot_Foo")}, {"SourceAddress", NodeDataValue(int32_t(3))}});
    EXPECT_TRUE(waitState(NodeBase::WARNING, "Parameter Foo unknown"))
        << node("ap")->getState() << " " << node("ap")->getStateReason();
    EXPECT_FALSE(node("ap")->isStatePermanent());
    // A command with another prefix changes nothing, the warning stays.
    sendValues("params", {{"CommandFlag", NodeDataValue("Rep_Autopilot_RudderGain")}});
    // A known name clears it.
    command("Req_Autopilot_RudderGain", 3);
    EXPECT_TRUE(waitFor([] { return node("ap")->getState() == NodeBase::OPERATIONAL; }, WAIT_MS))
        << node("ap")->getStateReason();
    // Only the one answer went out on the gain's output.
    EXPECT_EQ(capturedOn(3).size(), before + 1);
}

TEST_F(H5000Pilot, ValuesTheLawsCannotUseAreRefusedAndTheAnswerCarriesTheKeptValue)
{
    startWith();
    // The last column is what the answer must carry: the value held before the refused set. For
    // Rud2RateRatio1 that is 5 plus the tenth added to every answer to its set, so 5.1.
    struct Case {
        const char* name;
        uint8_t output;
        float value;
        float kept;
    } cases[] = {
        {"AutoTrim", 10, 0, 30},      {"CruisingSpeed", 6, 0, 5},   {"Rud2RateRatio1", 22, 0, 5.1f},
        {"RudderLimit", 4, -5, 27},   {"RudderLimit", 4, 0, 27},    {"CruisingSpeed", 6, -3, 5},
    };
    // Each refusal writes its own log line (a name comes twice in the table,
    // so the lines are counted, not looked for).
    auto refusals = [&](const char* name) {
        const std::string line = std::string("WARNING, ap: Parameter ") + name + " refused";
        const std::string text = log();
        size_t n = 0;
        // Searching on from one past the last hit finds every line, where a plain search would
        // stop at the first.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
            ++n;
        return n;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.value));
        // Taken before the command, because the refusal can be logged before its answer is seen.
        const size_t before = refusals(c.name);
        // Kept in a named string because the value list stores a bare pointer to its characters,
        // which must stay valid until the command has been sent.
        const std::string set = std::string("Set_Autopilot_") + c.name;
        const Captured a = command(set, c.output, {{set.c_str(), NodeDataValue(c.value)}});
        EXPECT_FLOAT_EQ(a.number(std::string("Autopilot_") + c.name), c.kept);
        EXPECT_TRUE(waitFor([&] {
            // Compares just the start of the reason, since more text follows "refused".
            return node("ap")->getState() == NodeBase::WARNING &&
                   node("ap")->getStateReason().rfind(std::string("Parameter ") + c.name + " refused", 0) == 0;
        }, WAIT_MS)) << node("ap")->getStateReason();
        EXPECT_TRUE(waitFor([&] { return refusals(c.name) == before + 1; }, WAIT_MS)) << log();
    }
    EXPECT_FLOAT_EQ(node("ap")->findUcDataValue("AutoTrim")->asFloat(), 30);
    // From the dashboard too: the kept value comes back.
    node("ap")->findUcDataValue("AutoTrim")->setVal(0.0f);
    EXPECT_TRUE(waitFor([] { return node("ap")->findUcDataValue("AutoTrim")->asFloat() == 30; }, WAIT_MS));
    // A good value is taken and clears the warning.
    node("ap")->findUcDataValue("AutoTrim")->setVal(20.0f);
    EXPECT_TRUE(waitFor([] { return node("ap")->getState() == NodeBase::OPERATIONAL; }, WAIT_MS))
        << node("ap")->getStateReason();
    // Asks the node as well, to show that the law's parameter changed along with the dashboard
    // value.
    const Captured a = command("Req_Autopilot_AutoTrim", 10);
    EXPECT_FLOAT_EQ(a.number("Autopilot_AutoTrim"), 20);
}

TEST_F(H5000Pilot, KeypadEngagesAndMovesTheTarget)
{
    startWith();
    engageOnHeading(100);
    auto change = [](float angle, const char* direction) {
        sendValues("keys", {{"Event", NodeDataValue("Autopilot_Change_Reference")},
                            {"Autopilot_ChangeReferenceAngle", NodeDataValue(angle)},
                            {"Autopilot_ChangeReferenceDirection", NodeDataValue(direction)}});
    };
    // The angle picks a step and is not added as it stands: up to 5 moves the target by 1 degree,
    // above 5 by 10. Starting from 100 the targets are 101, 111, 101 and 100. Neighbouring targets
    // differ, so a wait cannot be met by the step before.
    const std::tuple<float, const char*, float> steps[] = {
        {5, "Starboard", 101}, {5.1f, "Starboard", 111}, {10, "Port", 101}, {1, "Port", 100}};
    for (const auto& s : steps) {
        change(std::get<0>(s), std::get<1>(s));
        EXPECT_TRUE(waitSnapshot([&](const auto& p) { return p.headingTarget == std::get<2>(s); }))
            << std::get<0>(s) << " " << pilot()->snapshot().headingTarget;
    }
    // A keypad message without an event does not repeat the last one.
    sendValues("keys", {{"Autopilot_ChangeReferenceAngle", NodeDataValue(10.0f)}});
    const size_t ticks = capturedOn(NodeH5000Pilot::OUT_STATUS).size();
    // Nothing is expected to happen, so there is no change to wait for. Three more status messages
    // show that the pilot has kept cycling before the target is checked.
    ASSERT_TRUE(waitFor([&] { return capturedOn(NodeH5000Pilot::OUT_STATUS).size() > ticks + 2; }, WAIT_MS));
    EXPECT_EQ(pilot()->snapshot().headingTarget, 100);

    // Heading targets wrap into 0..360.
    sendValues("keys", {{"Event", NodeDataValue("Autopilot_Standby_mode")}});
    engageOnHeading(359.5f);
    change(10, "Starboard");
    // 359.5 + 10 = 369.5, which wraps to 9.5.
    EXPECT_TRUE(waitSnapshot([](const auto& p) { return std::fabs(p.headingTarget - 9.5f) < 1e-3f; }));
    // Heading to steer and steering mode follow on output 1, the status on 29.
    EXPECT_TRUE(waitOn(NodeH5000Pilot::OUT_127237, 0, [](const Captured& c) {
        // The count comes first because at() throws on a message without that text.
        return std::fabs(c.number("HeadingToSteer") - 9.5f) < 1e-3f && c.texts.count("SteeringMode") &&
               c.texts.at("SteeringMode") == "Heading Control";
    }));
    EXPECT_TRUE(waitOn(NodeH5000Pilot::OUT_STATUS, 0, [](const Captured& c) {
        return c.number("Engaged") == 1 && c.number("IsWindMode") == 0 && std::fabs(c.number("Target") - 9.5f) < 1e-3f;
    }));

    sendValues("keys", {{"Event", NodeDataValue("Autopilot_Standby_mode")}});
    EXPECT_TRUE(waitSnapshot([](const auto& p) { return !p.engaged; }));
    EXPECT_TRUE(waitOn(NodeH5000Pilot::OUT_127237, 0, [](const Captured& c) {
        return c.texts.count("SteeringMode") && c.texts.at("SteeringMode") == "Main Steering";
    }));
    // Disengaged, the rudder target goes back to 0.
    EXPECT_TRUE(waitFor([] {
        // Looks at the newest message alone: the output may have carried 0 before the pilot was
        // engaged.
        const auto c = capturedOn(NodeH5000Pilot::OUT_RUDDER);
        return !c.empty() && c.back().number("RudderTarget") == 0;
    }, WAIT_MS));
}

TEST_F(H5000Pilot, WindModeKeepsTheAngleAndExternalControlSetsTargets)
{
    startWith();
    sendValues("wind", {{"GWD", NodeDataValue(140.0f)}, {"GWS", NodeDataValue(12.0f)}});
    sendValues("hdg", {{"Heading", NodeDataValue(100.0f)}, {"RateOfTurn", NodeDataValue(0.0f)}});
    // TWA = 140 - 100 = 40 followed while disengaged.
    ASSERT_TRUE(waitSnapshot([](const auto& s) { return s.twaTarget == 40 && s.headingTarget == 100; }));
    sendValues("keys", {{"Event", NodeDataValue("Autopilot_Wind_mode")}});
    ASSERT_TRUE(waitSnapshot([](const auto& s) { return s.engaged && s.mode == NodeH5000Pilot::PilotMode::Wind; }));
    // The wind backs 10 degrees: the pilot keeps the angle, the heading target follows.
    sendValues("wind", {{"GWD", NodeDataValue(130.0f)}, {"GWS", NodeDataValue(12.0f)}});
    // The heading target is wind direction minus the held angle: 130 - 40 = 90. Keeping the old
    // heading of 100 would have changed the angle to 30.
    EXPECT_TRUE(waitSnapshot([](const auto& s) { return s.twaTarget == 40 && s.headingTarget == 90; }));
    EXPECT_TRUE(waitOn(NodeH5000Pilot::OUT_65341, 0, [](const Captured& c) {
        return c.texts.count("Autopilot_SailingMode") && c.texts.at("Autopilot_SailingMode") == "In_wind_control" &&
               c.number("Autopilot_WindReference") == 40;
    }));

    // External control: a heading target switches to heading mode...
    sendValues("ext", {{"IsWindMode", NodeDataValue(false)}, {"Target", NodeDataValue(-10.0f)}});
    // -10 wraps to 350. The pilot stays engaged, so external control can change the mode under
    // way.
    EXPECT_TRUE(waitSnapshot([](const auto& s) {
        return s.mode == NodeH5000Pilot::PilotMode::Heading && s.headingTarget == 350 && s.engaged;
    }));
    // ...a mode alone keeps the other target...
    const float twa = pilot()->snapshot().twaTarget;
    sendValues("ext", {{"IsWindMode", NodeDataValue(true)}});
    EXPECT_TRUE(waitSnapshot([&](const auto& s) { return s.mode == NodeH5000Pilot::PilotMode::Wind; }));
    EXPECT_FLOAT_EQ(pilot()->snapshot().twaTarget, twa);
    // ...and a target alone is the current mode's, wrapped into -180..180.
    sendValues("ext", {{"Target", NodeDataValue(200.0f)}});
    // 200 - 360 = -160.
    EXPECT_TRUE(waitSnapshot([](const auto& s) { return s.twaTarget == -160; }));
    // It never engages the pilot.
    sendValues("keys", {{"Event", NodeDataValue("Autopilot_Standby_mode")}});
    ASSERT_TRUE(waitSnapshot([](const auto& s) { return !s.engaged; }));
    sendValues("ext", {{"IsWindMode", NodeDataValue(false)}, {"Target", NodeDataValue(20.0f)}});
    // Waiting for the mode to change proves the message was handled, so the check that follows
    // does not pass merely because it ran too early.
    ASSERT_TRUE(waitSnapshot([](const auto& s) { return s.mode == NodeH5000Pilot::PilotMode::Heading; }));
    EXPECT_FALSE(pilot()->snapshot().engaged);
}

TEST_F(H5000Pilot, CycleSendsRudderTargetAndAThirtyNineFieldDiagnosticEveryFourthCycle)
{
    // Firmware 2 needs these four settings, and the guided heading checked further down belongs to
    // its law.
    startWith(R"("firmware":"2","leverarm":"6","yawratemax":"6","latgmax":"0.3","tacc":"1.5",)");
    sendValues("spd", {{"BoatSpeed", NodeDataValue(6.0f)}});
    sendValues("rud", {{"RudderAngle", NodeDataValue(2.0f)}});
    engageOnHeading(100);
    // A 30-degree change by keypad: the rudder moves to starboard and back.
    for (int i = 0; i < 3; ++i)
        sendValues("keys", {{"Event", NodeDataValue("Autopilot_Change_Reference")},
                            {"Autopilot_ChangeReferenceAngle", NodeDataValue(10.0f)},
                            {"Autopilot_ChangeReferenceDirection", NodeDataValue("Starboard")}});
    ASSERT_TRUE(waitSnapshot([](const auto& s) { return s.headingTarget == 130; }));
    ASSERT_TRUE(waitOn(NodeH5000Pilot::OUT_RUDDER, 0, [](const Captured& c) { return c.number("RudderTarget") > 1; }));
    // The guided heading travels from 100 to 130 within the rate and acceleration limits, so it
    // arrives some time after the target has been set.
    EXPECT_TRUE(waitSnapshot([](const auto& s) { return std::fabs(s.steering.m_headingGuid - 130) < 1e-3f; }));

    // Both outputs are counted on one copy of the capture at each end of the
    // window, so that they count the same cycles however late the test reads.
    const std::vector<Captured> first = nodetest::capture("cap")->captured();
    const size_t rudders = capturedOn(first, NodeH5000Pilot::OUT_RUDDER).size();
    const size_t diags = capturedOn(first, NodeH5000Pilot::OUT_130321).size();
    // 25 more diagnostics stand for about 100 rudder targets, enough to make a partly counted
    // group at the ends of the window unimportant.
    ASSERT_TRUE(waitFor([&] { return capturedOn(NodeH5000Pilot::OUT_130321).size() >= diags + 25; }, WAIT_MS));
    const std::vector<Captured> last = nodetest::capture("cap")->captured();
    const std::vector<Captured> d = capturedOn(last, NodeH5000Pilot::OUT_130321);
    const size_t rudderCount = capturedOn(last, NodeH5000Pilot::OUT_RUDDER).size() - rudders;
    // One diagnostic for every four rudder targets.
    EXPECT_NEAR(double(rudderCount) / double(d.size() - diags), 4.0, 0.5);
    for (size_t i = diags; i < d.size(); ++i) {
        const std::string bytes = d[i].bytes.at("Autopilot_StringData");
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), '\0') << "sent with its zero byte";
        // Built from the C string, so it ends before the zero byte and the last field does not
        // carry it.
        const std::string text(bytes.c_str());
        std::vector<std::string> fields;
        std::stringstream s(text);
        for (std::string f; std::getline(s, f, ',');)
            fields.push_back(f);
        ASSERT_EQ(fields.size(), 39u) << text;
        // Needed beside the count: getline gives no field after a final comma, so 39 fields with a
        // comma at the end would also count as 39.
        EXPECT_NE(text.back(), ',');
        EXPECT_EQ(fields[7], "0") << "WindMode as an integer";
        // Indexes start at 0. The measured heading stays at 100 because the test sends no other,
        // while the target in field 34 has moved to 130; swapped fields would therefore show.
        EXPECT_EQ(fields[10], "100") << "heading";
        EXPECT_EQ(fields[34], "130") << "heading target";
        EXPECT_EQ(fields[38], "5") << "Rud2RateRatio1";
        EXPECT_EQ(fields[5], "2") << "PerformanceMode";
        // strtod also reads "nan" and "inf", so a non-finite number printed into the string fails
        // here.
        for (const std::string& f : fields)
            EXPECT_TRUE(std::isfinite(strtod(f.c_str(), nullptr))) << text;
    }
    // Consecutive diagnostics count up.
    EXPECT_EQ(strtol(d.back().bytes.at("Autopilot_StringData").c_str(), nullptr, 10),
              strtol(d[d.size() - 2].bytes.at("Autopilot_StringData").c_str(), nullptr, 10) + 1);
    // Goes over every rudder target since the start, including those from before the pilot was
    // engaged.
    for (const Captured& c : capturedOn(NodeH5000Pilot::OUT_RUDDER))
        ASSERT_TRUE(std::isfinite(c.number("RudderTarget")));
}

// An infinite measurement is no measurement: a WARNING naming the input,
// the last heading kept. A steering computation that overflows all the same
// (a huge but finite rate of turn) restarts the law and keeps the last
// rudder target.
TEST_F(H5000Pilot, NonFiniteMeasurementWarnsAndKeepsTheLastRudderTarget)
{
    startWith();
    engageOnHeading(100);
    sendValues("keys", {{"Event", NodeDataValue("Autopilot_Change_Reference")},
                        {"Autopilot_ChangeReferenceAngle", NodeDataValue(1.0f)},
                        {"Autopilot_ChangeReferenceDirection", NodeDataValue("Starboard")}});
    // A target one degree to starboard gives a rudder above 0. This makes the later check
    // meaningful, as a pilot that had dropped its output to 0 would be noticed.
    ASSERT_TRUE(waitOn(NodeH5000Pilot::OUT_RUDDER, 0, [](const Captured& c) { return c.number("RudderTarget") > 0; }));
    sendValues("hdg", {{"Heading", NodeDataValue(INFINITY)}, {"RateOfTurn", NodeDataValue(0.0f)}});
    EXPECT_TRUE(waitState(NodeBase::WARNING, "Infinite value received for input Heading"))
        << node("ap")->getStateReason();
    size_t from = capturedOn(NodeH5000Pilot::OUT_RUDDER).size();
    // Lets more than ten further cycles run with the infinite heading as the latest input before
    // the rudder is looked at.
    ASSERT_TRUE(waitFor([&] { return capturedOn(NodeH5000Pilot::OUT_RUDDER).size() > from + 10; }, WAIT_MS));
    EXPECT_GT(capturedOn(NodeH5000Pilot::OUT_RUDDER).back().number("RudderTarget"), 0);
    // 100 plus the one-degree step: the infinite heading has not touched the target.
    EXPECT_EQ(pilot()->snapshot().headingTarget, 101);

    // Twice a rate of turn near the float limit does not fit a float.
    command("Set_Autopilot_CounterRudder", 5, {{"Set_Autopilot_CounterRudder", NodeDataValue(2.0f)}});
    sendValues("hdg", {{"Heading", NodeDataValue(100.0f)}, {"RateOfTurn", NodeDataValue(3e38f)}});
    EXPECT_TRUE(waitState(NodeBase::WARNING,
                          "Steering gave a value that is not a finite number: law restarted, rudder target kept"))
        << node("ap")->getStateReason();
    from = capturedOn(NodeH5000Pilot::OUT_RUDDER).size();
    // More than ten rudder targets after the warning, so the loop that follows also covers cycles
    // in which the law was being restarted.
    ASSERT_TRUE(waitFor([&] { return capturedOn(NodeH5000Pilot::OUT_RUDDER).size() > from + 10; }, WAIT_MS));
    for (const Captured& c : capturedOn(NodeH5000Pilot::OUT_RUDDER))
        ASSERT_TRUE(std::isfinite(c.number("RudderTarget")));
    EXPECT_TRUE(logged("Steering gave a value that is not a finite number")) << log();
    // A usable rate again: the warning clears.
    sendValues("hdg", {{"Heading", NodeDataValue(100.0f)}, {"RateOfTurn", NodeDataValue(0.0f)}});
    // Neither warning is permanent: one cycle with usable numbers is meant to bring the node back
    // without a new deployment.
    EXPECT_TRUE(waitFor([] { return node("ap")->getState() == NodeBase::OPERATIONAL; }, WAIT_MS))
        << node("ap")->getStateReason();
}
