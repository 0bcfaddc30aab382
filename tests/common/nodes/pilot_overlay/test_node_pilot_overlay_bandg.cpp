// The "pilot_overlay_bandg" node deployed between test senders, standing for
// the NMEA 2000 input nodes of the pilot's messages, and a capture of its
// five outputs. The tests play the pilot: they apply the change events the
// node sends and report the new target, as the pilot's next message would.
#include "../CaptureDeployTest.h"
#include "../SendValues.h"
#include "TopologyText.h"

#include "nodes/pilot_overlay/NodePilotOverlayBandG.h"
#include "tests/common/support/JsonText.h"

#include <cmath>
#include <functional>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 20000;
constexpr uint8_t HEARTBEAT = 0, STATUS_BITS = 1, EVENTS = 2, CHANGE_REF = 3, STATUS = 4;
constexpr int32_t PILOT_ADDRESS = 7;

using pilottest::wire;

std::string tube(const std::string& id, int port) { return pilottest::tube(id, "bg", port); }

// `extra`: further settings of the node, each followed by a comma.
std::string topology(const std::string& extra = "")
{
    std::string tubes = tube("ctl", 0) + tube("hb", 1) + tube("ev", 2) + tube("sail", 3) + tube("htc", 4);
    for (int port = 5; port <= 11; ++port)
        tubes += tube("b" + std::to_string(port), port);
    std::string wires;
    for (int out = 0; out <= STATUS; ++out)
        wires += std::string(out ? "," : "") + "[" + wire("cap", out) + "]";
    return "[" + tubes +
           R"({"id":"bg","type":"pilot_overlay_bandg","name":"bg","revision":"30","offset":"Offset",
               "engageOverlay":"EngageOverlay","offsetMaxVariation":"10","userTargetMaxVariation":"20",)" +
           extra + R"("wires":[)" + wires + R"(]},{"id":"cap","type":"capture","name":"cap"}])";
}

std::string text(const Captured& c, const std::string& name)
{
    auto it = c.texts.find(name);
    return it == c.texts.end() ? std::string() : it->second;
}

class BandGOverlay : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        ASSERT_TRUE(start(topology(extraSettings()))) << log();
    }
    virtual std::string extraSettings() const { return ""; }

    static bool waitStatus(const std::function<bool(const Captured&)>& pred)
    {
        return waitFor([&] {
            std::vector<Captured> c = capturedOn(STATUS);
            return !c.empty() && pred(c.back());
        }, WAIT_MS);
    }
    // A status sent from index `from` of the statuses on that satisfies `pred`.
    static bool statusSince(size_t from, const std::function<bool(const Captured&)>& pred)
    {
        return waitFor([&] {
            std::vector<Captured> c = capturedOn(STATUS);
            for (size_t k = from; k < c.size(); ++k)
                if (pred(c[k]))
                    return true;
            return false;
        }, WAIT_MS);
    }
    // The events on output 2 from index `from` on, "Select_Me" left out
    // (the node sends one every 3 s while no pilot heartbeat comes).
    static std::vector<Captured> eventsSince(size_t from)
    {
        std::vector<Captured> out, all = capturedOn(EVENTS);
        for (size_t k = from; k < all.size(); ++k)
            if (text(all[k], "Event") != "Select_Me")
                out.push_back(all[k]);
        return out;
    }
    // A status sent after the messages sent so far that satisfies `pred`.
    static bool waitNewStatus(const std::function<bool(const Captured&)>& pred)
    {
        return statusSince(capturedOn(STATUS).size(), pred);
    }
    static bool near(float a, float b) { return std::fabs(a - b) < 0.0006f; }

    // The pilot's Heading/Track control message (another device's with `source`).
    static void pilotHeading(float headingToSteer, const char* steering = "Heading Control",
                             int32_t source = PILOT_ADDRESS)
    {
        sendValues("htc", {{"SourceAddress", NodeDataValue(source)},
                           {"SteeringMode", NodeDataValue(steering)},
                           {"HeadingToSteer", NodeDataValue(headingToSteer)}});
    }
    static void reportHeading(float headingToSteer)
    {
        pilotHeading(headingToSteer);
        ASSERT_TRUE(waitNewStatus([&](const Captured& c) { return near(c.number("FeedbackTarget"), headingToSteer); }));
    }
    static void sailing(bool wind, float reference)
    {
        sendValues("sail", {{"Autopilot_SailingMode", NodeDataValue(wind ? "In_wind_control" : "Not_in_wind_control")},
                            {"Autopilot_WindReference", NodeDataValue(reference)}});
    }
    static void control(float offset, bool engage)
    {
        sendValues("ctl", {{"Offset", NodeDataValue(offset)}, {"EngageOverlay", NodeDataValue(engage)}});
    }
    static void press(int button)
    {
        const std::string id = "b" + std::to_string(button);
        sendValues(id, {{"pressed", NodeDataValue(true)}});
        sendValues(id, {{"pressed", NodeDataValue(false)}});
    }
    // Pilot steering heading 100 from address 7, overlay engaged with `offset`.
    void engage(float offset)
    {
        reportHeading(100.0f);
        ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("UserTarget") == 100; }));
        control(offset, true);
        ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("OverlayEngaged") == 1; })) << log();
    }
    static std::string step(const Captured& c)
    {
        char angle[16];
        snprintf(angle, sizeof angle, "%.5f", double(c.number("Autopilot_ChangeReferenceAngle")));
        return text(c, "Autopilot_ChangeReferenceDirection") + " " + angle;
    }
    static std::vector<std::string> steps()
    {
        std::vector<std::string> out;
        for (const Captured& c : capturedOn(CHANGE_REF))
            out.push_back(step(c));
        return out;
    }
};

} // namespace

// User target 100, offset 3: one starboard step per report of the pilot
// (which moves 1.00268 degrees a step) until it steers within half a step
// of 103; then nothing more.
TEST_F(BandGOverlay, OffsetMovesThePilotOneStepPerReportUntilWithinHalfAStep)
{
    engage(3.0f);
    float pilot = 100.0f;
    for (int k = 0; k < 6 && capturedOn(CHANGE_REF).size() == size_t(k); ++k) {
        reportHeading(pilot);
        if (capturedOn(CHANGE_REF).size() > size_t(k))
            pilot += NodePilotOverlayBandG::STEP_1;
    }
    EXPECT_EQ(steps(), std::vector<std::string>(3, "Starboard 1.00268"));
    EXPECT_NEAR(pilot, 103.008f, 0.001f);
    reportHeading(pilot);
    reportHeading(pilot);
    EXPECT_EQ(capturedOn(CHANGE_REF).size(), 3u);
    const Captured last = capturedOn(CHANGE_REF).back();
    EXPECT_EQ(last.number("DestinationAddress"), PILOT_ADDRESS);
    EXPECT_EQ(text(last, "Event"), "Autopilot_Change_Reference");
    EXPECT_EQ(text(last, "EventType"), "Autopilot");
    EXPECT_EQ(text(last, "DataUserGroup"), "No group");
    ASSERT_TRUE(waitStatus([&](const Captured& c) {
        return c.number("UserTarget") == 100 && c.number("CorrectedTarget") == 103 &&
               near(c.number("FeedbackTarget"), pilot) && c.number("OverlayEngaged") == 1;
    }));
    EXPECT_EQ(node("bg")->getState(), NodeBase::OPERATIONAL);
}

// A step is sent only when the error is beyond half a step: an error of
// 0.501 stepped by 1.00268 would become -0.50168 and be stepped back.
TEST_F(BandGOverlay, ErrorsWithinHalfAStepSendNothing)
{
    engage(3.0f);
    struct Case {
        float error; // corrected target minus the pilot's target
        const char* step;
    } cases[] = {
        {0.4f, nullptr},  {0.501f, nullptr},  {-0.501f, nullptr},           {0.5013f, nullptr},
        {0.0f, nullptr},  {0.502f, "Starboard 1.00268"}, {-0.502f, "Port 1.00268"}, {-3.0f, "Port 1.00268"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        const size_t before = capturedOn(CHANGE_REF).size();
        reportHeading(103.0f - c.error);
        const std::vector<std::string> now = steps();
        if (!c.step) {
            EXPECT_EQ(now.size(), before);
        } else {
            ASSERT_EQ(now.size(), before + 1);
            EXPECT_EQ(now.back(), c.step);
        }
    }
}

// Jumps beyond the limits while engaged: WARNING, the count up, the last
// accepted value kept; OPERATIONAL again after a value within the limits.
TEST_F(BandGOverlay, JumpsBeyondTheLimitsAreRefusedWithAWarning)
{
    engage(3.0f);
    control(14.0f, true); // 11 degrees from 3, limit 10
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("InvalidOffsetCount") == 1; }));
    EXPECT_EQ(node("bg")->getState(), NodeBase::WARNING);
    EXPECT_EQ(node("bg")->getStateReason(), "Offset variation is above OffsetMaxVariation");
    reportHeading(100.0f); // still steered to 103, not 114
    EXPECT_EQ(steps().back(), "Starboard 1.00268");
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("CorrectedTarget") == 103; }));

    control(12.0f, true); // 9 degrees from 3
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("CorrectedTarget") == 103; }));
    EXPECT_TRUE(waitFor([] { return node("bg")->getState() == NodeBase::OPERATIONAL; }, WAIT_MS));

    pilotHeading(125.0f); // 25 degrees from 100, limit 20
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("InvalidHeadingTargetCount") == 1; }));
    EXPECT_EQ(node("bg")->getStateReason(), "HeadingToSteer variation is above UserTargetMaxVariation");
    ASSERT_TRUE(waitStatus([](const Captured& c) { return near(c.number("FeedbackTarget"), 100); }));
    EXPECT_EQ(node("bg")->getState(), NodeBase::WARNING);
    reportHeading(101.0f);
    EXPECT_TRUE(waitFor([] { return node("bg")->getState() == NodeBase::OPERATIONAL; }, WAIT_MS));
}

TEST_F(BandGOverlay, WindReferenceJumpsAreRefusedInWindMode)
{
    reportHeading(100.0f);
    sailing(true, 40.0f);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return text(c, "Mode") == "TrueWind" && c.number("UserTarget") == 40; }));
    control(-2.0f, true);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("OverlayEngaged") == 1; }));
    sailing(true, 65.0f);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("InvalidWindTargetCount") == 1; }));
    EXPECT_EQ(node("bg")->getStateReason(), "WindReference variation is above UserTargetMaxVariation");
    // The band the pilot reports without a reference is no jump and no target.
    sailing(true, -172.2586f);
    sailing(true, 40.0f);
    ASSERT_TRUE(waitFor([] { return steps().size() == 1; }, WAIT_MS));
    EXPECT_EQ(steps().back(), "Port 1.00268");
    EXPECT_EQ(capturedOn(STATUS).back().number("InvalidWindTargetCount"), 1);
}

// Each button's event in heading and in wind mode, and the disengage event
// it records; out of auto only Auto acts.
TEST_F(BandGOverlay, ButtonsBecomePilotEvents)
{
    struct Row {
        int button;
        const char* event; // on output 2, or the step on output 3
        const char* disengage;
    };
    auto check = [&](const std::vector<Row>& rows) {
        for (const Row& r : rows) {
            SCOPED_TRACE(r.button);
            const size_t events = capturedOn(EVENTS).size(), refs = capturedOn(CHANGE_REF).size();
            const size_t statuses = capturedOn(STATUS).size();
            press(r.button);
            if (std::string(r.event).find(' ') != std::string::npos) {
                ASSERT_TRUE(waitFor([&] { return capturedOn(CHANGE_REF).size() == refs + 1; }, WAIT_MS));
                EXPECT_EQ(step(capturedOn(CHANGE_REF).back()), r.event);
            } else {
                ASSERT_TRUE(waitFor([&] { return !eventsSince(events).empty(); }, WAIT_MS));
                const std::vector<Captured> sent = eventsSince(events);
                EXPECT_EQ(sent.size(), 1u);
                EXPECT_EQ(text(sent.front(), "Event"), r.event);
                EXPECT_EQ(sent.front().number("DestinationAddress"), PILOT_ADDRESS);
                EXPECT_EQ(text(sent.front(), "EventType"), "Autopilot");
            }
            if (r.disengage) {
                ASSERT_TRUE(statusSince(statuses, [&](const Captured& c) {
                    return text(c, "OverlayDisengageEvent") == r.disengage;
                }));
            }
        }
    };
    // Not in auto yet: M1 does nothing, Auto asks for heading mode.
    pilotHeading(100.0f, "Follow-Up Device");
    ASSERT_TRUE(waitStatus([](const Captured& c) { return text(c, "Mode") == "Stop"; }));
    press(7);
    check({{10, "Autopilot_Heading_mode", nullptr}});
    EXPECT_TRUE(capturedOn(CHANGE_REF).empty());

    reportHeading(100.0f);
    check({{5, "Port 9.99811", "Port10"},
           {6, "Starboard 9.99811", "Starboard10"},
           {7, "Port 1.00268", nullptr},
           {8, "Starboard 1.00268", nullptr},
           {9, "Autopilot_Standby_mode", "PilotDisengage"},
           {10, "Autopilot_Heading_mode", nullptr},
           {11, "Autopilot_Wind_mode", "ChangeMode"}});
    sailing(true, 40.0f);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return text(c, "Mode") == "TrueWind"; }));
    check({{5, "Starboard 9.99811", "Starboard10"},
           {6, "Port 9.99811", "Port10"},
           {7, "Starboard 1.00268", nullptr},
           {8, "Port 1.00268", nullptr},
           {11, "Autopilot_Heading_mode", "ChangeMode"}});
}

// While engaged the +-1 buttons move the user's target with the pilot, and
// so do the small change events of other controllers; a larger one, or a
// tack, disengages.
TEST_F(BandGOverlay, UserTargetFollowsSmallChangesAndLargeOnesDisengage)
{
    engage(0.0f);
    press(8);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("UserTarget") == 101; }));
    auto changeEvent = [](const char* direction, float angle) {
        sendValues("ev", {{"Event", NodeDataValue("Autopilot_Change_Reference")},
                          {"EventType", NodeDataValue("Autopilot")},
                          {"Autopilot_ChangeReferenceDirection", NodeDataValue(direction)},
                          {"Autopilot_ChangeReferenceAngle", NodeDataValue(angle)}});
    };
    changeEvent("Port", 5.0f);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("UserTarget") == 96; }));
    changeEvent("Port", NAN); // no number: nothing moves
    const size_t from = capturedOn(STATUS).size();
    changeEvent("Starboard", 5.1f);
    ASSERT_TRUE(statusSince(from, [](const Captured& c) {
        return text(c, "OverlayDisengageEvent") == "Starboard10" && c.number("OverlayEngaged") == 0 &&
               std::isnan(c.number("UserTarget"));
    }));

    // The event is told once, then "None".
    ASSERT_TRUE(waitNewStatus([](const Captured& c) { return text(c, "OverlayDisengageEvent") == "None"; }));
}

// The status message in heading mode, in wind mode and out of auto.
TEST_F(BandGOverlay, StatusMessageContents)
{
    pilotHeading(360.0f); // stored as 0
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("PilotEngaged") == 1 && c.number("UserTarget") == 0; }));
    Captured c = capturedOn(STATUS).back();
    EXPECT_EQ(c.number("PilotEngaged"), 1);
    EXPECT_EQ(c.number("PilotSuperModeOn"), 0);
    EXPECT_EQ(text(c, "Mode"), "Heading");
    EXPECT_EQ(c.number("PilotMode"), 1);
    EXPECT_EQ(c.number("FeedbackTarget"), 0);
    EXPECT_EQ(c.number("OverlayEngaged"), 0);
    EXPECT_EQ(text(c, "OverlayDisengageEvent"), "None");
    EXPECT_EQ(c.number("CorrectedTarget"), 0);
    EXPECT_EQ(c.number("PilotComTimeout"), 0);
    for (const char* count : {"InvalidOffsetCount", "InvalidWindTargetCount", "InvalidHeadingTargetCount"}) {
        EXPECT_EQ(c.types.at(count), DataValue::Integer) << count;
        EXPECT_EQ(c.number(count), 0) << count;
    }
    for (const char* target : {"FeedbackTarget", "UserTarget", "CorrectedTarget"})
        EXPECT_EQ(c.units.at(target), PhysicalUnit::ANGULAR_DEGREES_360) << target;
    EXPECT_EQ(c.types.at("PilotMode"), DataValue::Integer);
    EXPECT_EQ(c.types.at("FeedbackTarget"), DataValue::Float);

    sailing(true, -35.5f);
    ASSERT_TRUE(waitStatus([](const Captured& s) { return text(s, "Mode") == "TrueWind" && s.number("UserTarget") == -35.5f; }));
    c = capturedOn(STATUS).back();
    EXPECT_EQ(c.number("PilotMode"), 2);
    EXPECT_EQ(c.number("FeedbackTarget"), -35.5f);
    for (const char* target : {"FeedbackTarget", "UserTarget", "CorrectedTarget"})
        EXPECT_EQ(c.units.at(target), PhysicalUnit::ANGULAR_DEGREES_180) << target;

    pilotHeading(10.0f, "Follow-Up Device");
    ASSERT_TRUE(waitStatus([](const Captured& s) { return text(s, "Mode") == "Stop"; }));
    c = capturedOn(STATUS).back();
    EXPECT_EQ(c.number("PilotEngaged"), 0);
    EXPECT_EQ(c.number("PilotMode"), 0);
    EXPECT_TRUE(std::isnan(c.number("FeedbackTarget")));
    EXPECT_TRUE(std::isnan(c.number("UserTarget")));
}

// One heartbeat every second sailing-mode message, "Autopilot B" and
// "Rudder B" in turn; every tenth heartbeat a status-bits request to the
// pilot's address.
TEST_F(BandGOverlay, HeartbeatAlternatesAndRequestsStatusBits)
{
    reportHeading(100.0f);
    for (int k = 0; k < 21; ++k)
        sailing(false, 0.0f);
    ASSERT_TRUE(waitFor([] { return capturedOn(STATUS_BITS).size() == 1 && capturedOn(HEARTBEAT).size() == 10; }, WAIT_MS));
    reportHeading(101.0f); // after the sailing messages: the count is final
    std::vector<Captured> beats = capturedOn(HEARTBEAT);
    ASSERT_EQ(beats.size(), 10u);
    for (size_t k = 0; k < beats.size(); ++k) {
        EXPECT_EQ(text(beats[k], "EventTypeID"), k % 2 ? "Rudder B" : "Autopilot B") << k;
        EXPECT_EQ(beats[k].number("DataUserGroup"), 100);
        EXPECT_EQ(beats[k].number("ModeData"), 0);
    }
    const Captured request = capturedOn(STATUS_BITS).front();
    EXPECT_EQ(request.number("DestinationAddress"), PILOT_ADDRESS);
    EXPECT_EQ(request.number("Req_Autopilot_StatusBits"), 0);
}

// Values of the wrong type, NaN and events without their texts change
// nothing; a report whose source address is no integer is not the pilot's.
TEST_F(BandGOverlay, MalformedPilotMessagesChangeNothing)
{
    reportHeading(100.0f);
    sendValues("htc", {{"SourceAddress", NodeDataValue(PILOT_ADDRESS)},
                       {"SteeringMode", NodeDataValue("Heading Control")},
                       {"HeadingToSteer", NodeDataValue("120")}});
    pilotHeading(NAN);
    sendValues("ev", {{"Event", NodeDataValue(int32_t(4))}, {"EventType", NodeDataValue("Autopilot")}});
    sendValues("ev", {{"Event", NodeDataValue("Autopilot_Standby_mode")}});
    sendValues("sail", {{"Autopilot_SailingMode", NodeDataValue("Not_in_wind_control")},
                        {"Autopilot_WindReference", NodeDataValue("x")}});
    sendValues("hb", {{"DataUserGroup", NodeDataValue(int32_t(64))}});
    sendValues("b8", {{"pressed", NodeDataValue(int32_t(1))}});
    sendValues("htc", {{"SourceAddress", NodeDataValue(7.0f)},
                       {"SteeringMode", NodeDataValue("Heading Control")},
                       {"HeadingToSteer", NodeDataValue(100.0f)}});
    press(7);
    ASSERT_TRUE(waitFor([] { return !capturedOn(CHANGE_REF).empty(); }, WAIT_MS));
    EXPECT_EQ(capturedOn(CHANGE_REF).size(), 1u) << "the integer 'press' of button 8 is no press";
    EXPECT_EQ(capturedOn(CHANGE_REF).back().number("DestinationAddress"), PILOT_ADDRESS);
    ASSERT_TRUE(waitNewStatus([](const Captured&) { return true; }));
    const Captured c = capturedOn(STATUS).back();
    EXPECT_EQ(c.number("FeedbackTarget"), 100);
    EXPECT_EQ(text(c, "Mode"), "Heading");
    EXPECT_EQ(c.number("PilotEngaged"), 1);

    // A change event with a large negative angle is a 10-degree change, not
    // a move of the user's target the other way.
    const size_t from = capturedOn(STATUS).size();
    sendValues("ev", {{"Event", NodeDataValue("Autopilot_Change_Reference")},
                      {"EventType", NodeDataValue("Autopilot")},
                      {"Autopilot_ChangeReferenceDirection", NodeDataValue("Port")},
                      {"Autopilot_ChangeReferenceAngle", NodeDataValue(-20.0f)}});
    ASSERT_TRUE(statusSince(from, [](const Captured& s) { return text(s, "OverlayDisengageEvent") == "Port10"; }));

    sendValues("htc", {{"SteeringMode", NodeDataValue(int32_t(4))}});
    ASSERT_TRUE(waitFor([this] { return logged("SteeringMode is not string"); }, WAIT_MS)) << log();
    ASSERT_TRUE(waitStatus([](const Captured& s) { return text(s, "Mode") == "Stop"; }));
}

// While engaged, an offset that is no finite number is refused like a jump:
// the count up, the target in use finite; the offsets after it are still
// measured against the last one accepted.
TEST_F(BandGOverlay, OffsetsThatAreNoFiniteNumbersAreRefused)
{
    engage(3.0f);
    reportHeading(100.0f);
    int refused = 0;
    for (float offset : {INFINITY, -INFINITY, NAN, 20.0f /* 17 from 3, limit 10 */}) {
        SCOPED_TRACE(offset);
        control(offset, true);
        ++refused;
        ASSERT_TRUE(waitStatus([&](const Captured& c) { return c.number("InvalidOffsetCount") == refused; }));
        EXPECT_EQ(node("bg")->getState(), NodeBase::WARNING);
        EXPECT_EQ(node("bg")->getStateReason(), "Offset variation is above OffsetMaxVariation");
        reportHeading(101.0f);
        ASSERT_TRUE(waitNewStatus([](const Captured& c) { return c.number("CorrectedTarget") == 103; }));
        EXPECT_EQ(capturedOn(STATUS).back().number("OverlayEngaged"), 1);
    }
    control(2.0f, true);
    reportHeading(101.0f);
    ASSERT_TRUE(waitNewStatus([](const Captured& c) { return c.number("CorrectedTarget") == 102; }));
    EXPECT_EQ(capturedOn(STATUS).back().number("InvalidOffsetCount"), 4);
    EXPECT_TRUE(waitFor([] { return node("bg")->getState() == NodeBase::OPERATIONAL; }, WAIT_MS));
    for (const Captured& c : capturedOn(STATUS)) {
        if (c.number("OverlayEngaged") == 1) {
            EXPECT_TRUE(std::isfinite(c.number("CorrectedTarget")));
        }
    }
}

// The pilot's time-outs: the pilot counts as silent 3 s after its last
// report. Shorter would let a loaded machine's pause between two of the
// case's steps pass for the pilot's silence.
class BandGOverlayWithTimeouts : public BandGOverlay
{
protected:
    std::string extraSettings() const override { return R"("inputTimeouts":[0,0,0,3000,3000],)"; }
};

// Reports of another device (a plotter, a second pilot computer) are not
// the pilot's: counted, warned about by address, and the steps still go to
// the pilot. Once the pilot has fallen silent while the other keeps
// reporting, the other is the pilot: the overlay lets go, and "Select_Me"
// goes to the new pilot.
TEST_F(BandGOverlayWithTimeouts, ReportsOfAnotherDeviceAreIgnoredUntilThePilotFallsSilent)
{
    engage(3.0f);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("PilotAddress") == PILOT_ADDRESS; }));
    pilotHeading(104.0f, "Heading Control", 77);
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("IgnoredReportCount") == 1; }));
    EXPECT_EQ(node("bg")->getState(), NodeBase::WARNING);
    EXPECT_EQ(node("bg")->getStateReason(), "Pilot reports from address 77 ignored: the pilot is at address 7");
    sendValues("sail", {{"SourceAddress", NodeDataValue(int32_t(77))},
                        {"Autopilot_SailingMode", NodeDataValue("In_wind_control")},
                        {"Autopilot_WindReference", NodeDataValue(40.0f)}});
    ASSERT_TRUE(waitStatus([](const Captured& c) { return c.number("IgnoredReportCount") == 2; }));
    Captured c = capturedOn(STATUS).back();
    EXPECT_EQ(text(c, "Mode"), "Heading");
    EXPECT_EQ(c.number("FeedbackTarget"), 100);
    EXPECT_EQ(c.number("OverlayEngaged"), 1);
    EXPECT_EQ(c.number("PilotAddress"), PILOT_ADDRESS);
    EXPECT_TRUE(capturedOn(CHANGE_REF).empty());

    reportHeading(100.0f);
    ASSERT_EQ(steps(), std::vector<std::string>{"Starboard 1.00268"});
    EXPECT_EQ(capturedOn(CHANGE_REF).back().number("DestinationAddress"), PILOT_ADDRESS);

    // The pilot falls silent; the other device goes on reporting.
    const size_t statuses = capturedOn(STATUS).size();
    ASSERT_TRUE(waitFor([] {
        pilotHeading(104.0f, "Heading Control", 77);
        const std::vector<Captured> all = capturedOn(STATUS);
        return !all.empty() && all.back().number("PilotAddress") == 77;
    }, WAIT_MS));
    EXPECT_TRUE(statusSince(statuses, [](const Captured& s) {
        return text(s, "OverlayDisengageEvent") == "PilotComTimeout";
    }));
    ASSERT_TRUE(waitStatus([](const Captured& s) { return near(s.number("FeedbackTarget"), 104); }));
    EXPECT_EQ(capturedOn(STATUS).back().number("OverlayEngaged"), 0);
    std::vector<Captured> selects;
    for (const Captured& e : capturedOn(EVENTS))
        if (text(e, "Event") == "Select_Me")
            selects.push_back(e);
    ASSERT_FALSE(selects.empty());
    EXPECT_EQ(selects.back().number("DestinationAddress"), 77);
    for (const Captured& step : capturedOn(CHANGE_REF))
        EXPECT_EQ(step.number("DestinationAddress"), PILOT_ADDRESS);
}

// Settings: the revision's low byte in the thirties, both value names and
// both limits are required.
TEST(BandGSettings, RefusedSettingsArePermanentErrors)
{
    const std::string good = R"("offset":"Offset","engageOverlay":"Engage","offsetMaxVariation":"10",)"
                             R"("userTargetMaxVariation":"20")";
    const std::string mismatch = "Node revision mismatch, please replace this box";
    std::vector<std::pair<std::string, std::string>> settings = {
        {R"({"revision":"286",)" + good + "}", ""}, // low byte 30
        {R"({"revision":"39",)" + good + "}", ""},
        {R"({"revision":"0",)" + good + "}", mismatch},
        {R"({"revision":"29",)" + good + "}", mismatch},
        {R"({"revision":"40",)" + good + "}", mismatch},
        {"{" + good + "}", mismatch},
    };
    for (const auto& missing : pilottest::missingSettings())
        settings.push_back(missing);
    for (const auto& s : settings) {
        SCOPED_TRACE(s.first);
        NodePilotOverlayBandG n(testsupport::parseJson(s.first));
        if (s.second.empty()) {
            EXPECT_NE(n.getState(), NodeBase::ERROR);
        } else {
            EXPECT_EQ(n.getState(), NodeBase::ERROR);
            EXPECT_TRUE(n.isStatePermanent());
            EXPECT_EQ(n.getStateReason(), s.second);
        }
    }
}
