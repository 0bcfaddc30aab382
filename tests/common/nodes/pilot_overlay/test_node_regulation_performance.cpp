// The "regulation_performance" node deployed between test senders (manager,
// pilot overlay, true wind, AWA, attitude, speed, external control) and one
// capture on its three outputs; the law is checked cycle by cycle against an
// independent python3 model, and the engagement against the real
// "overlay_manager".
#include "../CaptureDeployTest.h"
#include "../SendValues.h"
#include "TopologyText.h"

#include "nodes/UcDataValue.h"
#include "nodes/pilot_overlay/NodeRegulationPerformance.h"
#include "tests/common/support/JsonText.h"
#include "tests/common/support/PythonOracle.h"

#include <functional>
#include <map>
#include <sstream>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capture;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

// Upper bound for one wait, not a delay: a poll ends as soon as its condition holds, so only a
// failing wait uses the whole 20 seconds.
constexpr int WAIT_MS = 20000;
// Capture inputs, numbered like the node's outputs because the topologies wire output N to input
// N. The manager topology keeps 0 and 1, so the wait functions below work there unchanged.
constexpr uint8_t CONTROL = 0, VARIABLES = 1, PARAMETERS = 2;

using pilottest::wire;

// Returns a run of JSON members without braces, so that callers can splice it into a node object
// after their own "type". A non-empty `extra` has to begin with a comma, since nothing is put
// between it and the last member. A key repeated in `extra`, as "boatAccSource" is in one test,
// counts on the later of two equal keys being kept.
std::string settings(const std::string& frequency, const std::string& extra = "")
{
    return R"("revision":"12","frequency":")" + frequency +
           R"(","alarmTimer":"0.5","dampTimeConst":"0.5","rollRateSource":"0","boatAccSource":"1",)"
           R"("heel":"Heel","rollRate":"RollRate","boatSpeed":"Bsp","boatAcc":"Acc","awa":"AWA",)"
           R"("twa":"TWA","twd":"TWD","tws":"TWS")" +
           extra;
}

// Senders on inputs 0 .. 6, the node, and every output into the capture.
std::string topology(const std::string& nodeSettings)
{
    // The position in this list is the input number on "rp", and the string is the id that
    // sendValues() is given. Reordering the names would feed the messages to the wrong inputs.
    const char* const senders[] = {"mgr", "pilot", "tw", "aw", "att", "spd", "ctl"};
    std::string t = "[";
    for (int k = 0; k < 7; ++k)
        t += pilottest::tube(senders[k], "rp", k);
    t += R"({"id":"rp","type":"regulation_performance","name":"rp",)" + nodeSettings + R"(,"wires":[)";
    // Builds one wire list per output, with a comma before the second and third only: output 0
    // goes to capture input 0, output 1 to 1, output 2 to 2.
    for (int out = 0; out < 3; ++out)
        t += std::string(out ? "," : "") + "[" + wire("cap", out) + "]";
    return t + R"(]},{"id":"cap","type":"capture","name":"cap"}])";
}

// A missing text gives "<absent>" instead of an exception, so a comparison with a state name
// simply fails and the failure message shows why.
std::string text(const Captured& c, const std::string& name)
{
    auto it = c.texts.find(name);
    return it == c.texts.end() ? std::string("<absent>") : it->second;
}

// Drives the deployed node through its senders and watches it through the capture. The waits look
// at the capture alone, so they serve both topologies as long as the capture inputs keep their
// numbers.
class RegulationFixture : public nodetest::CaptureDeployTest
{
public:
    using DeployTest::log;

    // At the default 8 Hz a cycle lasts 125 ms, so the 0.5 s "alarmTimer" of settings() is exactly
    // 4 cycles.
    void startNode(const std::string& frequency = "8", const std::string& extra = "")
    {
        ASSERT_TRUE(start(topology(settings(frequency, extra))));
    }

    // Sends a complete status, with the timeout flag cleared. "PilotEngaged" must be present for
    // mode and target to be taken; a test that needs a partial status calls sendValues() itself.
    void pilot(const std::string& mode, float target, bool engaged = true)
    {
        sendValues("pilot", {{"Mode", NodeDataValue(mode)},
                             {"UserTarget", NodeDataValue(target)},
                             {"PilotEngaged", NodeDataValue(engaged)},
                             {"OverlayEngaged", NodeDataValue(false)},
                             {"PilotComTimeout", NodeDataValue(false)},
                             {"PilotSuperModeOn", NodeDataValue(false)}});
    }
    void wind(float twa, float twd) { sendValues("tw", {{"TWA", NodeDataValue(twa)}, {"TWD", NodeDataValue(twd)}, {"TWS", NodeDataValue(12.0f)}}); }
    // Three senders mean three messages, so a cycle may run between them and see new AWA with old
    // heel or speed. Heel and roll rate share one message and therefore change together, which the
    // model test relies on to pair them.
    void boat(float awa, float heel, float rollRate, float speed)
    {
        sendValues("aw", {{"AWA", NodeDataValue(awa)}});
        sendValues("att", {{"Heel", NodeDataValue(heel)}, {"RollRate", NodeDataValue(rollRate)}});
        sendValues("spd", {{"Bsp", NodeDataValue(speed)}});
    }
    void managed(const char* state) { sendValues("mgr", {{"ManagedState", NodeDataValue(std::string(state))}}); }

    // Polls the last message on `input` alone: the node's messages pile up
    // at its rate, and copying them all at every poll would slow a loaded
    // machine's test the more, the longer it already took.
    static bool waitLast(uint8_t input, const std::function<bool(const Captured&)>& pred)
    {
        return waitFor([&] { return lastMatches(input, pred); }, WAIT_MS);
    }
    // Looks at the latest request only. A state that lasts a single cycle can be replaced between
    // two polls, so tests looking for the one "off" of a tack change search the captured messages
    // instead.
    static bool waitRequired(const std::string& state)
    {
        return waitLast(CONTROL, [&](const Captured& c) { return text(c, "RequiredState") == state; });
    }
    // A NaN value never matches, because a comparison with NaN is false. Tests expecting NaN use
    // waitLast() with std::isnan.
    static bool waitVariable(const std::string& name, float value, float tol = 1e-4f)
    {
        return waitLast(VARIABLES, [&](const Captured& c) { return std::fabs(c.number(name) - value) <= tol; });
    }
    // Waits for `n` more cycles: cycles the node runs from now on, counted
    // as it hands them over; those it ran earlier may still be on their way
    // to the capture.
    static bool waitCycles(size_t n)
    {
        // With 40 messages handed over and 38 received, a wait for 2 cycles ends at 42 received,
        // not at 40: the two still on their way do not count.
        const size_t sent = capture()->handedOverOn(VARIABLES);
        return waitFor([&] { return capture()->receivedOn(VARIABLES) >= sent + n; }, WAIT_MS);
    }
    // Gives the value held by the running node itself, so a test can see a setting change without
    // waiting for the next parameters message.
    static UcDataValue* uc(const std::string& name) { return node("rp")->findUcDataValue(name); }

    // Starboard, upwind, pilot in "TrueWind" at `target`, boat steady.
    void upwindReady(float target = 40.0f)
    {
        pilot("TrueWind", target);
        wind(target, 200.0f);
        boat(25.0f, -20.0f, 0.0f, 7.0f);
        ASSERT_TRUE(waitRequired("on"));
    }
};

// Gives the plain tests a suite of their own, while the parameterised cadence suite derives from
// the same fixture.
class RegulationNode : public RegulationFixture
{
};

// ---- Settings ----------------------------------------------------------------

TEST(RegulationPerformanceSettings, FaultsArePermanentErrors)
{
    // Holds neither revision nor frequency, so that each case can add its own; the first and last
    // cases are written out because they need a missing revision and another "alarmTimer". Traced
    // for the zero divisor: 2 x -0.05 s x 10 Hz + 1 = 0. The 1e39 fits a double but exceeds the
    // largest float, about 3.4e38.
    const std::string base = R"("type":"regulation_performance","alarmTimer":"1",)";
    struct Case {
        std::string json;
        std::string reason;
    } cases[] = {
        {R"({"type":"regulation_performance","frequency":"10"})", "Node revision mismatch, please replace this box"},
        {"{" + base + R"("revision":"22","frequency":"10"})", "Node revision mismatch, please replace this box"},
        {"{" + base + R"("revision":"11","frequency":"4.9"})",
         "Configuration error: \"Frequency\" must be superior or equal to 5 Hz."},
        {"{" + base + R"("revision":"11","frequency":"20.5"})",
         "Configuration error: \"Frequency\" must be inferior or equal to 20 Hz."},
        // 2.T.f + 1 = 0: the filters would divide by zero.
        {"{" + base + R"("revision":"11","frequency":"10","dampTimeConst":"-0.05"})",
         "Configuration error: \"dampTimeConst\" must be a number of seconds, 0 or more."},
        // |a1| > 1: the filters would diverge.
        {"{" + base + R"("revision":"11","frequency":"10","dampTimeConst":"-2"})",
         "Configuration error: \"dampTimeConst\" must be a number of seconds, 0 or more."},
        {"{" + base + R"("revision":"11","frequency":"10","rollRateSource":"2"})",
         "Configuration error: \"rollRateSource\" must be 0 or 1."},
        {R"({"type":"regulation_performance","revision":"11","frequency":"10","alarmTimer":"1e39"})",
         "Configuration error: \"alarmTimer\" is not a finite number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // The node is only constructed, never connected or deployed, so the faults have to be
        // found by the constructor.
        NodeRegulationPerformance n(testsupport::parseJson(c.json));
        EXPECT_EQ(n.getState(), NodeBase::ERROR);
        EXPECT_TRUE(n.isStatePermanent());
        EXPECT_EQ(n.getStateReason(), c.reason);
    }
    // The upper frequency limit itself is allowed: 20 passes where 20.5 is refused. A revision
    // other than "11" is accepted as well.
    NodeRegulationPerformance ok(testsupport::parseJson("{" + base + R"("revision":"19","frequency":"20"})"));
    EXPECT_NE(ok.getState(), NodeBase::ERROR);
}

// A node left in a passing ERROR at connect declares no dashboard; an
// external-control message carrying every name and button leaves it alone.
TEST_F(RegulationNode, ExternalControlWithoutDashboardIsIgnored)
{
    // Nothing is deployed; the node under test is built and driven by hand, which allows its state
    // to be set before it connects.
    ASSERT_TRUE(deploy("[]"));
    NodeRegulationPerformance n(testsupport::parseJson(
        R"({"id":"lone","type":"regulation_performance","name":"lone",)" + settings("10") + "}"));
    // The state has to be set before connect(), because that is where the dashboard would be
    // declared. The last argument keeps the error from being permanent.
    n.setState(NodeBase::ERROR, "passing fault", false);
    n.connect();
    EXPECT_EQ(n.getNbUcDataValue(), 0);
    NodeData msg;
    for (int i = 0; i < NodeRegulationPerformance::UC_COUNT; ++i)
        msg[NodeRegulationPerformance::ucName(i)] = 1.0f;
    // Button names are not among the dashboard names filled in above, so they are added by hand to
    // exercise the button handling as well.
    for (const char* b : {"Awa_Target_Plus", "OffsetMin_Plus", "Speed_Target_Minus"})
        msg[b] = true;
    // Called directly, so the message has been handled on return and no wait is needed. The count
    // is checked again because handling a name must not create its value.
    n.onInput(&msg, NodeRegulationPerformance::CONTROL_INPUT, 0);
    EXPECT_EQ(n.getNbUcDataValue(), 0);
}

// ---- Dashboard, inputs, units -----------------------------------------------------

TEST_F(RegulationNode, DeclaresTheDashboard)
{
    startNode();
    EXPECT_EQ(node("rp")->getNbUcDataValue(), 51);
    struct Expect {
        const char* name;
        float value;
    } expected[] = {{"TwaMin", 25},        {"TwaLimitUpDw", 100},     {"TwaMax", 160},
                    {"OffsetMin_Dw", -3},  {"OffsetMax_Up", 3},       {"Awa_LuffGain_Dw", 0.4f},
                    {"Heel_BearGain_Up", 0.5f}, {"Speed_LuffGain_Up", 1.5f}, {"Speed_HistTime_Dw", 30},
                    {"Heel_AnticipTime_Dw", 1.0f}, {"Awa_DeadbandInf_Up", 0}};
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.name);
        ASSERT_NE(uc(e.name), nullptr);
        // The dashboard mixes integer and float values; reading each by its own type and comparing
        // as float lets one table hold both.
        const float v = uc(e.name)->isInteger() ? float(uc(e.name)->asInteger()) : uc(e.name)->asFloat();
        EXPECT_FLOAT_EQ(v, e.value);
    }
    // No boat data has been sent yet, so there is nothing for the target to follow and it stays
    // NaN.
    EXPECT_TRUE(std::isnan(uc("Heel_Target")->asFloat()));
    EXPECT_TRUE(uc("Speed_RegulationOn")->asBoolean());
}

TEST_F(RegulationNode, ConvertsUnits)
{
    startNode("10");
    // In "Heading" mode the target is a heading, so the TWA target checked below also depends on
    // the TWD being converted: 2 rad is 114.59 degrees, less 100 gives 14.59.
    pilot("Heading", 100.0f);
    // Radians, metres per second; acceleration labelled in knots per
    // second is still taken as metres per second squared.
    NodeDataValue awa(0.5f), heel(-0.25f), twd(2.0f), bsp(3.0f);
    // The unit travels with the value, and the same number without it would be read as degrees:
    // 0.5 has to come out as 28.65.
    awa.setUnit(PhysicalUnit::RADIANS);
    heel.setUnit(PhysicalUnit::RADIANS);
    twd.setUnit(PhysicalUnit::RADIANS);
    bsp.setUnit(PhysicalUnit::METERS_PER_SECOND);
    sendValues("tw", {{"TWA", NodeDataValue(30.0f)}, {"TWD", twd}});
    sendValues("aw", {{"AWA", awa}});
    sendValues("att", {{"Heel", heel}, {"RollRate", NodeDataValue(0.0f)}});
    sendValues("spd", {{"Bsp", bsp}});
    // TWA target = modulo180(TWD - heading) > 0: starboard.
    EXPECT_TRUE(waitVariable("TWAUserTarget", 2.0f * 57.29578f - 100.0f, 1e-3f));
    EXPECT_TRUE(waitVariable("AwaSigned", 0.5f * 57.29578f, 1e-3f));
    // The heel changes sign on starboard: -0.25 rad becomes +14.32 degrees.
    EXPECT_TRUE(waitVariable("HeelSigned", 0.25f * 57.29578f, 1e-3f));
    // 3 m/s is about 5.83 knots, the unit in which the node reports boat speed.
    EXPECT_TRUE(waitVariable("BoatSpeed", 3.0f * 1.9438444f, 1e-4f));
    // The same input again with another unit: 36 km/h is 10 m/s, about 19.44 knots. This shows
    // that the unit is read from the message and not remembered from the previous one.
    NodeDataValue kmh(36.0f);
    kmh.setUnit(PhysicalUnit::KILOMETERS_PER_HOUR);
    sendValues("spd", {{"Bsp", kmh}});
    EXPECT_TRUE(waitVariable("BoatSpeed", 36.0f * 0.2777778f * 1.9438444f, 1e-3f));
    const std::vector<Captured> v = capturedOn(VARIABLES);
    EXPECT_EQ(v.back().units.at("AwaRateDampSigned"), PhysicalUnit::ANGULAR_DEGREES_PER_SECOND);
    EXPECT_EQ(v.back().units.at("BoatAccDamp"), PhysicalUnit::METERS_PER_SQUARE_SECOND);
    EXPECT_EQ(v.back().units.at("Status"), PhysicalUnit::BITFIELD);
}

TEST_F(RegulationNode, MeasuredAccelerationIsTakenAsMetresPerSecondSquared)
{
    // Source "0" selects the measured "Acc"; settings() asks for "1" by default.
    startNode("10", R"(,"boatAccSource":"0")");
    NodeDataValue acc(0.4f);
    // The label must not scale the value. The two factors below cancel, so 0.4 is expected back;
    // treating it as knots per second would give about 0.206.
    acc.setUnit(PhysicalUnit::NAUTICAL_KNOTS);
    sendValues("spd", {{"Bsp", NodeDataValue(6.0f)}, {"Acc", acc}});
    // Low-pass of a constant acceleration: the value itself, back in m/s^2.
    EXPECT_TRUE(waitVariable("BoatAccDamp", 0.4f * 1.9438444f * 0.5144445f, 1e-4f));
}

TEST_F(RegulationNode, StateTextsFollowTheInputs)
{
    startNode();
    // State and reason are read by two separate calls, so both are polled together until they
    // agree. The reason joins its parts with a space after each, which makes the trailing space
    // part of the expected text.
    EXPECT_TRUE(waitFor(
        [&] {
            return node("rp")->getState() == NodeBase::ERROR &&
                   node("rp")->getStateReason() ==
                       "\"PilotOverlay Status\" input error. No TWA Range selected. No Tack selected. ";
        },
        WAIT_MS))
        << node("rp")->getStateReason();
    // The error comes from absent inputs and must be able to clear, unlike the configuration
    // errors, which are permanent.
    EXPECT_FALSE(node("rp")->isStatePermanent());
    // The pilot status alone settles the TWA range and the tack, since the "TrueWind" target is
    // itself a TWA: both complaints disappear before any wind is sent. What remains is a warning
    // about the measurements.
    pilot("TrueWind", 40.0f);
    EXPECT_TRUE(waitFor(
        [&] {
            return node("rp")->getState() == NodeBase::WARNING &&
                   node("rp")->getStateReason() == "\"TWA\" input error. \"TWD\" input error. \"AWA\" input error. "
                                                   "\"Heel\" input error. \"RollRate\" input error. \"BoatSpeed\" "
                                                   "input error. ";
        },
        WAIT_MS))
        << node("rp")->getStateReason();
    wind(40.0f, 200.0f);
    boat(25.0f, -20.0f, 0.0f, 7.0f);
    EXPECT_TRUE(waitFor([&] { return node("rp")->getState() == NodeBase::OPERATIONAL; }, WAIT_MS))
        << node("rp")->getStateReason();
}

// ---- Pilot status and engagement -----------------------------------------------------

TEST_F(RegulationNode, PilotStatusAndManagedStates)
{
    startNode();
    upwindReady();
    // "ManagedState" "on" activates; "standby" never deactivates.
    managed("on");
    ASSERT_TRUE(waitRequired("active"));
    managed("standby");
    // Nothing should change here, so there is no new state to wait for. Letting two more cycles
    // arrive gives a wrong deactivation the time to show.
    ASSERT_TRUE(waitCycles(2));
    EXPECT_EQ(text(capturedOn(CONTROL).back(), "RequiredState"), "active");
    // Losing the activation takes the request back to "on", not "off": the pilot and the inputs
    // are still good, so the node stays available.
    managed("off");
    ASSERT_TRUE(waitRequired("on"));

    // A status without "PilotEngaged" changes neither mode nor target, but
    // its timeout still applies.
    sendValues("pilot", {{"Mode", NodeDataValue(std::string("Heading"))},
                         {"UserTarget", NodeDataValue(10.0f)},
                         {"PilotComTimeout", NodeDataValue(true)}});
    ASSERT_TRUE(waitRequired("off"));
    // Still 40: the "Heading" mode and the target of 10 were dropped, although the timeout in the
    // same message took effect.
    EXPECT_FLOAT_EQ(capturedOn(VARIABLES).back().number("TWAUserTarget"), 40.0f);
    // A full status with the timeout flag false restores the request, with no other step needed.
    pilot("TrueWind", 40.0f);
    ASSERT_TRUE(waitRequired("on"));

    // "PilotEngaged" false: "Stop" whatever the mode says; no activation then.
    pilot("TrueWind", 40.0f, false);
    ASSERT_TRUE(waitRequired("off"));
    // Stopping clears the target to NaN rather than keeping the last one, so the check cannot be
    // an ordinary comparison.
    EXPECT_TRUE(waitLast(VARIABLES, [](const Captured& c) { return std::isnan(c.number("TWAUserTarget")); }));
    managed("on");
    ASSERT_TRUE(waitCycles(2));
    EXPECT_EQ(text(capturedOn(CONTROL).back(), "RequiredState"), "off");
}

TEST_F(RegulationNode, TackChangeRequestsOffOnceThenOn)
{
    startNode();
    upwindReady();
    managed("on");
    ASSERT_TRUE(waitRequired("active"));
    // Drops what was captured during engagement, so the sequence examined below starts close to
    // the tack change.
    capture()->clearCaptured();
    // Target and wind have to change side together, and they arrive as two messages from two
    // senders.
    pilot("TrueWind", -40.0f); // port tack
    wind(-40.0f, 200.0f);
    ASSERT_TRUE(waitVariable("TackSign", -1));
    // The change of sign may show in the very cycle that requests "off", so a few more cycles are
    // needed for the "on" that follows it.
    ASSERT_TRUE(waitCycles(3));
    // Repeats are folded, so active, active, off, on, on becomes active, off, on, and then off, on
    // once the leading "active" is removed.
    std::vector<std::string> seq;
    for (const Captured& c : capturedOn(CONTROL))
        if (seq.empty() || seq.back() != text(c, "RequiredState"))
            seq.push_back(text(c, "RequiredState"));
    // Cycles that ran before the new target arrived were still "active".
    if (!seq.empty() && seq.front() == "active")
        seq.erase(seq.begin());
    EXPECT_EQ(seq, (std::vector<std::string>{"off", "on"}));
    // The folded sequence would look the same after several "off" cycles in a row; counting the
    // raw messages proves there was exactly one.
    size_t offs = 0;
    for (const Captured& c : capturedOn(CONTROL))
        offs += text(c, "RequiredState") == "off";
    EXPECT_EQ(offs, 1u);
}

// The offset goes out signed by tack in "TrueWind", opposite in "Heading".
TEST_F(RegulationNode, OffsetSignFollowsTackAndMode)
{
    struct Case {
        const char* mode;
        float userTarget; // gives a port TWA of -40 in both modes (TWD 200)
        float offset; // sent for an OffsetSigned of -3 on port
    } cases[] = {{"TrueWind", -40.0f, 3.0f}, {"Heading", 240.0f, -3.0f}};
    // One deployment serves both cases, so the activation and the gain left by the first are still
    // there when the second begins. That is why a round opens with "off" and sends steady boat
    // data again.
    startNode();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        managed("off");
        pilot(c.mode, c.userTarget);
        wind(-40.0f, 200.0f);
        boat(-25.0f, 20.0f, 0.0f, 7.0f);
        ASSERT_TRUE(waitVariable("TWAUserTarget", -40.0f, 1e-3f));
        ASSERT_TRUE(waitRequired("on"));
        // Gusty: the AWA opens well past its target, which makes the offset
        // hit its negative limit.
        uc("Awa_LuffGain_Up")->setVal(5.0f);
        // Activation must come before the AWA opens. Until then the AWA target follows the boat
        // and would move along with it, leaving no error; afterwards it stays at 25 while the
        // signed AWA goes to 40.
        managed("on");
        ASSERT_TRUE(waitRequired("active"));
        boat(-40.0f, 20.0f, 0.0f, 7.0f);
        ASSERT_TRUE(waitVariable("OffsetSigned", -3.0f));
        // On port the tack sign is -1: "TrueWind" sends -3 x -1 = 3, and "Heading" sends the
        // opposite, -3.
        EXPECT_TRUE(waitLast(CONTROL, [&](const Captured& m) { return m.number("Offset") == c.offset; }));
    }
}

// After an AWA dropout the rate filter starts again from the returning AWA
// instead of reading a jump from 0 to it.
TEST_F(RegulationNode, AwaDropoutDoesNotKickTheRate)
{
    startNode();
    upwindReady();
    managed("on");
    ASSERT_TRUE(waitRequired("active"));
    // A message from the AWA sender without an "AWA" value is what makes the dropout; sending
    // nothing would not show it at once.
    sendValues("aw", {{"Other", NodeDataValue(1.0f)}});
    ASSERT_TRUE(waitLast(VARIABLES, [](const Captured& c) { return std::isnan(c.number("AwaSigned")); }));
    // Returns at 35 rather than the earlier 25, so that the cycles after the dropout can be told
    // from those before it.
    sendValues("aw", {{"AWA", NodeDataValue(35.0f)}});
    ASSERT_TRUE(waitVariable("AwaSigned", 35.0f));
    for (const Captured& c : capturedOn(VARIABLES))
        if (c.number("AwaSigned") == 35.0f) {
            // Only the first cycle with the new AWA matters, since a jump would show there; the
            // loop then stops. A filter restarted from the returning value has a rate of exactly
            // 0.
            EXPECT_EQ(c.number("AwaRateDampSigned"), 0.0f);
            break;
        }
}

// ---- External control ---------------------------------------------------------------

TEST_F(RegulationNode, ExternalControlSetsValuesAndStepsOnRisingEdges)
{
    startNode();
    // Integer and float settings convert into each other: 30.4 lands in the integer "TwaMin" as
    // 30, and integer 2 becomes gain 2.0. A rejected entry does not stop the others in its
    // message.
    sendValues("ctl", {{"TwaMin", NodeDataValue(30.4f)},
                       {"Awa_LuffGain_Up", NodeDataValue(int32_t(2))},
                       {"Heel_RegulationOn", NodeDataValue(int32_t(0))}, // not a boolean: ignored
                       {"Speed_RegulationOn", NodeDataValue(false)},
                       {"Awa_HistTime_Dw", NodeDataValue(std::string("12"))}, // text: ignored
                       {"TwaMax", NodeDataValue(500.0f)}}); // out of range: refused
    // These two changes show that the message has been handled; only then does it mean something
    // that the ignored and refused values still have their defaults.
    ASSERT_TRUE(waitFor([&] { return uc("TwaMin")->asInteger() == 30 && !uc("Speed_RegulationOn")->asBoolean(); },
                        WAIT_MS));
    EXPECT_FLOAT_EQ(uc("Awa_LuffGain_Up")->asFloat(), 2.0f);
    EXPECT_TRUE(uc("Heel_RegulationOn")->asBoolean());
    EXPECT_FALSE(uc("Speed_RegulationOn")->asBoolean());
    EXPECT_EQ(uc("Awa_HistTime_Dw")->asInteger(), 30);
    EXPECT_EQ(uc("TwaMax")->asInteger(), 160);

    // No range yet: the offset buttons do nothing.
    sendValues("ctl", {{"OffsetMin_Plus", NodeDataValue(true)}});
    // The release matters: without it the next press would not be a rising edge and the later step
    // from -3 to -2 would not happen.
    sendValues("ctl", {{"OffsetMin_Plus", NodeDataValue(false)}, {"TwaLimitUpDw", NodeDataValue(int32_t(100))}});
    ASSERT_TRUE(waitCycles(2));
    EXPECT_EQ(uc("OffsetMin_Up")->asInteger(), -3);
    EXPECT_EQ(uc("OffsetMin_Dw")->asInteger(), -3);

    // Upwind: held over several messages, a button steps once; a message
    // without it does not release it.
    upwindReady();
    ASSERT_TRUE(waitVariable("TwaRangeId", 1));
    // Pressed, held, absent, then held again gives a single step, from -3 to -2. "OffsetMax_Minus"
    // rides in the last message as a marker: once it has stepped from 3 to 2, all four have been
    // handled.
    sendValues("ctl", {{"OffsetMin_Plus", NodeDataValue(true)}});
    sendValues("ctl", {{"OffsetMin_Plus", NodeDataValue(true)}});
    sendValues("ctl", {{"TwaMin", NodeDataValue(int32_t(31))}});
    sendValues("ctl", {{"OffsetMin_Plus", NodeDataValue(true)}, {"OffsetMax_Minus", NodeDataValue(true)}});
    ASSERT_TRUE(waitFor([&] { return uc("TwaMin")->asInteger() == 31 && uc("OffsetMax_Up")->asInteger() == 2; },
                        WAIT_MS));
    EXPECT_EQ(uc("OffsetMin_Up")->asInteger(), -2);
    // Only the value of the current range steps; the downwind one keeps its default.
    EXPECT_EQ(uc("OffsetMin_Dw")->asInteger(), -3);

    // Target buttons step by the target's step.
    managed("on"); // targets stop following the boat
    ASSERT_TRUE(waitRequired("active"));
    // Read after activation, when the target no longer follows the boat, so the button is the only
    // thing that can move it. Heel targets lie on half degrees, which floats hold exactly, so the
    // comparison below may be exact.
    const float heel = uc("Heel_Target")->asFloat();
    ASSERT_FALSE(std::isnan(heel));
    sendValues("ctl", {{"Heel_Target_Plus", NodeDataValue(true)}});
    ASSERT_TRUE(waitFor([&] { return uc("Heel_Target")->asFloat() == heel + 0.5f; }, WAIT_MS));
}

TEST_F(RegulationNode, TargetsFollowTheBoatUntilEngaged)
{
    startNode();
    upwindReady();
    // The followed values are rounded to the step of their target: 31.4 gives 31, the heel of
    // -17.3 turns positive and gives 17.5, and 6.8 gives 7.
    boat(31.4f, -17.3f, 0.0f, 6.8f);
    ASSERT_TRUE(waitFor(
        [&] {
            return uc("Awa_Target")->asFloat() == 31.0f && uc("Heel_Target")->asFloat() == 17.5f &&
                   uc("Speed_Target")->asFloat() == 7.0f;
        },
        WAIT_MS))
        << uc("Awa_Target")->asFloat() << " " << uc("Heel_Target")->asFloat() << " " << uc("Speed_Target")->asFloat();
    managed("on");
    ASSERT_TRUE(waitRequired("active"));
    boat(20.0f, -10.0f, 0.0f, 5.0f);
    ASSERT_TRUE(waitVariable("BoatSpeed", 5.0f));
    // One second at 8 Hz, time enough for a target that still followed the boat to move away from
    // its frozen value.
    ASSERT_TRUE(waitCycles(8));
    EXPECT_EQ(uc("Awa_Target")->asFloat(), 31.0f);
    EXPECT_EQ(uc("Speed_Target")->asFloat(), 7.0f);
}

// ---- Output cadence ---------------------------------------------------------------------

struct CadenceCase {
    const char* frequency;
    std::vector<size_t> cycles;
};
// GoogleTest finds this by argument type and prints the rate in failure messages; without it the
// struct would be shown as raw bytes.
void PrintTo(const CadenceCase& c, std::ostream* os) { *os << c.frequency << " Hz"; }

class ParameterCadence : public RegulationFixture, public ::testing::WithParamInterface<CadenceCase>
{
};

TEST_P(ParameterCadence, EveryFewCycles)
{
    startNode(GetParam().frequency);
    ASSERT_TRUE(waitFor([] { return capture()->countOn(PARAMETERS) >= 3; }, WAIT_MS));
    std::vector<size_t> at;
    size_t cycle = 0;
    // Relies on one list holding the messages of the different inputs in arrival order. The
    // variables of a cycle are expected before its parameters, so the current cycle is included in
    // the count.
    for (const Captured& m : capture()->captured()) {
        // More than three parameter messages may have arrived by now, so the later ones are left
        // out.
        if (m.input == VARIABLES)
            ++cycle;
        else if (m.input == PARAMETERS && at.size() < 3)
            at.push_back(cycle);
    }
    EXPECT_EQ(at, GetParam().cycles);
    const Captured p = capturedOn(PARAMETERS).front();
    EXPECT_FALSE(p.has("OffsetMin")); // no range yet
    EXPECT_EQ(p.types.at("Awa_HistTime_Up"), DataValue::Integer);
    EXPECT_EQ(p.types.at("Heel_RegulationOn"), DataValue::Boolean);
    EXPECT_EQ(p.units.at("Speed_DeadbandSup_Dw"), PhysicalUnit::NAUTICAL_KNOTS);
    EXPECT_EQ(p.units.at("Awa_AnticipTime_Up"), PhysicalUnit::SECONDS);
}

// The spacing is 0.2 s at all three rates: 2 cycles at 10 Hz, 4 at 20 Hz, 1 at 5 Hz. The first
// message comes one cycle after a full interval, hence 3, 5 and 2.
INSTANTIATE_TEST_SUITE_P(Rates, ParameterCadence,
                         ::testing::Values(CadenceCase{"10", {3, 5, 7}}, CadenceCase{"20", {5, 9, 13}},
                                           CadenceCase{"5", {2, 3, 4}}),
                         [](const ::testing::TestParamInfo<CadenceCase>& i) {
                             // Test names may hold only letters, digits and underscores, so "Hz10"
                             // is used instead of the "10 Hz" printed elsewhere.
                             return std::string("Hz") + i.param.frequency;
                         });

// ---- The law, cycle by cycle, against an independent model ----------------------------

// One line per value for the model: "<name>=<value>".
std::string cycleLine(const Captured& c, float rollRateIn)
{
    // The names go into the text as they are, and the model reads the values under them, so a
    // renamed variable has to change on both sides.
    static const char* const NAMES[] = {
        "TackSign",        "TwaRangeId",    "AwaSigned",     "HeelSigned",      "BoatSpeed",          "Activated",
        "AwaError",        "HeelError",     "SpeedError",    "TWAUserTarget",   "Offset_Awa",         "Offset_Heel",
        "Offset_Speed",    "Offset_Historic", "OffsetSigned", "OnTWALimit",     "OnOffsetLimit",      "AlarmTWALimit",
        "AlarmOffsetLimit", "AwaRateDampSigned", "RollRateDampSigned", "BoatAccDamp"};
    std::ostringstream line;
    // Nine significant digits are enough to restore a float exactly, so the model starts from the
    // very values the node reported.
    line.precision(9);
    line << "cycle";
    for (const char* n : NAMES)
        line << ' ' << n << '=' << c.number(n);
    // The raw roll rate comes from the test, because the node reports only the damped one.
    line << " RollRateIn=" << rollRateIn;
    return line.str();
}

TEST_F(RegulationNode, LawAgreesWithIndependentModel)
{
    startNode("8");
    // The gains, times and deadbands differ between the three regulations and between luffing and
    // bearing away, so a mix-up between them would show as a disagreement with the model.
    sendValues("ctl", {{"Awa_HistTime_Up", NodeDataValue(int32_t(30))},
                       {"Heel_HistTime_Up", NodeDataValue(int32_t(0))},
                       {"Speed_HistTime_Up", NodeDataValue(int32_t(20))},
                       {"Awa_AnticipTime_Up", NodeDataValue(1.0f)},
                       {"Heel_AnticipTime_Up", NodeDataValue(2.0f)},
                       {"Speed_AnticipTime_Up", NodeDataValue(0.5f)},
                       {"Awa_DeadbandInf_Up", NodeDataValue(-1.0f)},
                       {"Awa_DeadbandSup_Up", NodeDataValue(1.0f)},
                       {"Heel_DeadbandSup_Up", NodeDataValue(2.0f)},
                       {"Speed_DeadbandInf_Up", NodeDataValue(-0.5f)},
                       {"Awa_LuffGain_Up", NodeDataValue(1.2f)},
                       {"Awa_BearGain_Up", NodeDataValue(0.8f)},
                       {"Heel_LuffGain_Up", NodeDataValue(0.3f)},
                       {"Heel_BearGain_Up", NodeDataValue(0.6f)},
                       {"Speed_LuffGain_Up", NodeDataValue(1.0f)},
                       {"Speed_BearGain_Up", NodeDataValue(2.0f)}});
    // The capture cannot tell which roll rate a cycle was given, so the heel serves as the key.
    // Rounding to 1e-4 degrees absorbs float noise.
    std::map<long, float> rollRateOfHeel; // heel in 1e-4 degrees -> roll rate sent with it
    auto sendBoat = [&](float awa, float heel, float rollRate, float speed) {
        // Recorded before sending, so that a cycle using this heel will find its roll rate.
        rollRateOfHeel[std::lround(heel * 1e4f)] = rollRate;
        boat(awa, heel, rollRate, speed);
    };
    pilot("TrueWind", 40.0f);
    wind(40.0f, 200.0f);
    sendBoat(25.0f, -20.5f, 0.0f, 7.0f); // a heel of its own: the roll rate is found by heel
    ASSERT_TRUE(waitRequired("on"));
    ASSERT_TRUE(waitCycles(4));
    managed("on");
    ASSERT_TRUE(waitRequired("active"));
    for (int k = 0; k < 72; ++k) {
        // The lower target brings the course close to "TwaMin", so the TWA window limits the
        // offset instead of the offset limit. Both limits are looked for at the end.
        if (k == 48)
            pilot("TrueWind", 27.0f);
        // A 15 degree gust for k from 24 to 63 drives the offset to its negative limit, and it is
        // still blowing when the target changes at 48.
        const float gust = k >= 24 && k < 64 ? 15.0f : 0.0f;
        // The 0.01 per step drift keeps the heels of successive swings apart; two equal heels with
        // different roll rates would make the lookup by heel ambiguous.
        sendBoat(25.0f + 6.0f * std::sin(k / 5.0f) + gust, -20.0f - 3.0f * std::sin(k / 7.0f) + 0.01f * k,
                 2.0f * std::cos(k / 7.0f), 7.0f + 0.5f * std::sin(k / 4.0f));
        // Waiting for a cycle after each set of values paces the test by the node's own rate, so a
        // set is not overwritten before a cycle has run.
        ASSERT_TRUE(waitCycles(1));
    }

    std::string input = "setting frequency 8\nsetting alarmTimer 0.5\nsetting rollRateSource 0\n"
                        "setting boatAccSource 1\n";
    const std::vector<Captured> params = capturedOn(PARAMETERS);
    for (const auto& kv : params.back().numbers)
        input += "param " + kv.first + " " + std::to_string(kv.second) + "\n";
    const std::vector<Captured> cycles = capturedOn(VARIABLES);
    for (const Captured& c : cycles) {
        // Undoes the signing by tack to get back the heel that was sent: on starboard a
        // "HeelSigned" of 20.5 gives -20.5.
        const float heel = -c.number("HeelSigned") * c.number("TackSign");
        // Rounding NaN to an integer has no defined result, so cycles without a heel use -1 as
        // key. That stands for -0.0001 degrees, which is never sent, so they get NaN as roll rate.
        auto it = rollRateOfHeel.find(std::isnan(heel) ? -1 : std::lround(heel * 1e4f));
        input += cycleLine(c, it == rollRateOfHeel.end() ? NAN : it->second) + "\n";
    }
    testsupport::TempDir dir;
    const std::vector<std::vector<std::string>> answer = testsupport::pythonOracle(
        CORVANE_SOURCE_DIR "/tests/common/nodes/pilot_overlay/regulation_model.py", {input});
    ASSERT_EQ(answer.size(), 1u);
    ASSERT_GE(answer[0].size(), 2u);
    EXPECT_EQ(answer[0][0], "OK") << answer[0][0] << " " << answer[0][1] << (answer[0].size() > 4 ? " " + answer[0][2] + " node " + answer[0][3] + " model " + answer[0][4] : "");
    // "OK" alone would also fit a run that checked next to nothing, so the number in the answer
    // must reach 60.
    EXPECT_GE(std::atoi(answer[0][1].c_str()), 60);

    // The limits as the crew sees them: TWA target 40, -3 on the offset
    // limit; TWA target 27, -2 on the TWA window (27 - 2 = 25 = "TwaMin").
    bool offsetLimit = false, twaLimit = false;
    size_t run = 0, alarmAfter = 0;
    for (const Captured& c : cycles) {
        // The node also computes while merely "on"; the limits and the alarm are judged on engaged
        // cycles only.
        if (c.number("Activated") != 1)
            continue;
        const float target = c.number("TWAUserTarget"), o = c.number("OffsetSigned");
        if (target == 40.0f && o == -3.0f && c.number("OnOffsetLimit") == 1 && c.number("OnTWALimit") == 0)
            offsetLimit = true;
        if (target == 27.0f && o == -2.0f && c.number("OnTWALimit") == 1 && c.number("OnOffsetLimit") == 0)
            twaLimit = true;
        // Length of the current unbroken stay on the offset limit; leaving the limit restarts it
        // at 0. `alarmAfter` keeps the length at the first alarm, with that cycle included.
        run = c.number("OnOffsetLimit") == 1 ? run + 1 : 0;
        if (c.number("AlarmOffsetLimit") == 1 && alarmAfter == 0)
            alarmAfter = run;
    }
    EXPECT_TRUE(offsetLimit);
    EXPECT_TRUE(twaLimit);
    // 0.5 s at 8 Hz: on the limit for 4 cycles is not enough, 5 is.
    EXPECT_EQ(alarmAfter, 5u);
}

// ---- With the overlay manager ----------------------------------------------------------

// The node as overlay 1 of a real "overlay_manager"; a tube stands for the
// pilot-overlay node and feeds both. Capture inputs: 0 the node's requests,
// 1 its variables, 3 the manager's control, 4 the node's managed state.
std::string managerTopology()
{
    // The single output of the "pilot" tube goes to both nodes, so the manager and the regulation
    // see the same status message.
    std::string t = "[" + std::string(R"({"id":"pilot","type":"tube","name":"pilot","wires":[[)") + wire("rp", 1) +
                    "," + wire("mgr", 0) + "]]}," + pilottest::tube("btn", "mgr", 1);
    const char* const senders[] = {"tw", "aw", "att", "spd", "ctl"};
    // Inputs start at 2 because 0 is fed by the manager and 1 by the pilot tube, which leaves the
    // same numbering as in topology().
    for (int k = 0; k < 5; ++k)
        t += pilottest::tube(senders[k], "rp", k + 2);
    // Output 0 goes to the manager as well as to the capture. The empty third list leaves the
    // parameters unconnected, so waits on PARAMETERS would never end here.
    t += R"({"id":"rp","type":"regulation_performance","name":"rp",)" + settings("10") + R"(,"wires":[[)" +
         wire("mgr", 2) + "," + wire("cap", 0) + "],[" + wire("cap", 1) + "],[]]},";
    // Closes the loop: the manager's third output returns the managed state to the node's input 0,
    // while the node's requests reach the manager on input 2.
    t += R"({"id":"mgr","type":"overlay_manager","name":"mgr","revision":"21","listOfOverlay":[{}],"wires":[[)" +
         wire("cap", 3) + "],[],[" + wire("rp", 0) + "," + wire("cap", 4) + "]]},";
    return t + R"({"id":"cap","type":"capture","name":"cap"}])";
}

TEST_F(RegulationNode, EngagesThroughTheOverlayManager)
{
    ASSERT_TRUE(start(managerTopology()));
    // Replaces the fixture's pilot() here, because the message also reaches the manager and this
    // one carries "OverlayDisengageEvent" too.
    auto pilotStatus = [](float target) {
        sendValues("pilot", {{"Mode", NodeDataValue(std::string("TrueWind"))},
                             {"UserTarget", NodeDataValue(target)},
                             {"OverlayDisengageEvent", NodeDataValue(std::string("None"))},
                             {"PilotEngaged", NodeDataValue(true)},
                             {"OverlayEngaged", NodeDataValue(false)},
                             {"PilotComTimeout", NodeDataValue(false)},
                             {"PilotSuperModeOn", NodeDataValue(false)}});
    };
    pilotStatus(40.0f);
    wind(40.0f, 200.0f);
    boat(25.0f, -20.0f, 0.0f, 7.0f);
    ASSERT_TRUE(waitRequired("on"));
    // Press and release of the button. No managed state is sent by the test here: it has to come
    // from the manager.
    sendValues("btn", {{"PB", NodeDataValue(true)}});
    sendValues("btn", {{"PB", NodeDataValue(false)}});
    // Checked in the order of the round trip: first the manager reports the overlay active, then
    // the node answers with "active".
    ASSERT_TRUE(waitLast(4, [](const Captured& c) { return text(c, "ManagedState") == "active"; }));
    ASSERT_TRUE(waitRequired("active"));

    // The AWA opens: the offset reaches its limit and the manager passes it
    // on to the pilot-overlay side with the engage flag.
    boat(45.0f, -20.0f, 0.0f, 7.0f);
    ASSERT_TRUE(waitVariable("OffsetSigned", -3.0f));
    EXPECT_TRUE(waitLast(3, [](const Captured& c) { return c.number("Offset") == -3.0f && c.number("EngageOverlay") == 1; }));

    // Tack change: "off" once, then "on" again; the manager lets go.
    capture()->clearCaptured();
    pilotStatus(-40.0f);
    wind(-40.0f, 200.0f);
    ASSERT_TRUE(waitVariable("TackSign", -1));
    // Waiting for the final "on" ensures that the single "off" before it has already been captured
    // when the messages are counted.
    ASSERT_TRUE(waitRequired("on"));
    size_t offs = 0;
    for (const Captured& c : capturedOn(CONTROL))
        offs += text(c, "RequiredState") == "off";
    EXPECT_EQ(offs, 1u);
    // The offset must go back to 0 along with the flag, so the -3 of the old tack is not left
    // standing at the manager's output.
    EXPECT_TRUE(waitLast(3, [](const Captured& c) { return c.number("EngageOverlay") == 0 && c.number("Offset") == 0; }));
    EXPECT_TRUE(waitLast(4, [](const Captured& c) { return text(c, "ManagedState") == "off"; }));
}

} // namespace
