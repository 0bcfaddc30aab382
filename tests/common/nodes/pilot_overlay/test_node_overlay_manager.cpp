// The "overlay_manager" node deployed between test senders standing for the
// pilot-overlay node, the selection buttons and three overlays (a safety
// overlay first, then two performance overlays), with every output wired to
// one capture. Each case of the table runs in its own deployment.
#include "../CaptureDeployTest.h"
#include "TopologyText.h"
#include "../SendValues.h"

#include "nodes/pilot_overlay/NodeOverlayManager.h"
#include "tests/common/support/JsonText.h"

#include <functional>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capture;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

// An upper limit for each wait on the deployed node, generous for a loaded machine.
constexpr int WAIT_MS = 20000;
// These serve both as outputs of the manager and as inputs of the capture, because
// managerTopology() wires output k to input k.
constexpr uint8_t CONTROL = 0, STATUS = 1;

// Overlay n's "ManagedState" reaches the capture on input 1 + n.
uint8_t statesInput(int n) { return uint8_t(1 + n); }

using pilottest::wire;

std::string tube(const std::string& id, int port) { return pilottest::tube(id, "mgr", port); }

// Manager inputs are the pilot on 0, then one button per overlay, then one report input per
// overlay. With three overlays, "b2" feeds input 2 and "r2" feeds input 5. `settings` is a list of
// JSON members without the enclosing braces or a trailing comma.
std::string managerTopology(const std::string& settings, int overlays)
{
    std::string t = "[" + tube("pilot", 0);
    for (int n = 1; n <= overlays; ++n)
        t += tube("b" + std::to_string(n), n) + tube("r" + std::to_string(n), overlays + n);
    t += R"({"id":"mgr","type":"overlay_manager","name":"mgr",)" + settings + R"(,"wires":[)";
    for (int out = 0; out < 2 + overlays; ++out)
        t += std::string(out ? "," : "") + "[" + wire("cap", out) + "]";
    return t + R"(]},{"id":"cap","type":"capture","name":"cap"}])";
}

// The third entry has no "pref" and counts as a performance overlay.
const char* const THREE_OVERLAYS =
    R"("revision":"21","listOfOverlay":[{"pref":"Safety"},{"pref":"Performance"},{}])";

// A missing text comes back as "<absent>", so a check with empty() holds only for a message that
// really carries an empty text.
std::string text(const Captured& c, const std::string& name)
{
    auto it = c.texts.find(name);
    return it == c.texts.end() ? std::string("<absent>") : it->second;
}

// The defaults are conditions under which an overlay can be engaged, so a case needs to set just
// the field it is about.
struct Pilot {
    std::string mode = "Heading";
    std::string event = "None";
    bool engaged = true;
    bool superMode = false;
    bool comTimeout = false;
};

// The cases of the table drive the deployment through these steps.
class OverlayManagerFixture : public nodetest::CaptureDeployTest
{
public:
    using DeployTest::log;
    using DeployTest::logged;

    void startManager() { ASSERT_TRUE(start(managerTopology(THREE_OVERLAYS, 3))); }

    void pilot(const Pilot& p)
    {
        sendValues("pilot", {{"Mode", NodeDataValue(p.mode)},
                             {"OverlayDisengageEvent", NodeDataValue(p.event)},
                             {"PilotEngaged", NodeDataValue(p.engaged)},
                             {"PilotSuperModeOn", NodeDataValue(p.superMode)},
                             {"PilotComTimeout", NodeDataValue(p.comTimeout)}});
    }
    // A press is two messages, true and then false. The case that must see the state between the
    // two sends them itself.
    void press(int n)
    {
        const std::string b = "b" + std::to_string(n);
        sendValues(b, {{"PB", NodeDataValue(true)}});
        sendValues(b, {{"PB", NodeDataValue(false)}});
    }
    void report(int n, const char* state, float offset)
    {
        sendValues("r" + std::to_string(n),
                   {{"RequiredState", NodeDataValue(std::string(state))}, {"Offset", NodeDataValue(offset)}});
    }

    // Judges the newest message alone. An older match does not count, and neither does an input
    // that has received nothing.
    static bool lastMatches(uint8_t input, const std::function<bool(const Captured&)>& pred)
    {
        std::vector<Captured> c = capturedOn(input);
        return !c.empty() && pred(c.back());
    }
    // Waits until the latest message on `input` satisfies `pred`.
    static bool waitLast(uint8_t input, const std::function<bool(const Captured&)>& pred)
    {
        return waitFor([&] { return lastMatches(input, pred); }, WAIT_MS);
    }
    static bool waitManaged(int n, const std::string& state)
    {
        return waitLast(statesInput(n), [&](const Captured& c) {
            auto it = c.texts.find("ManagedState");
            return it != c.texts.end() && it->second == state;
        });
    }
    // Offset and engagement have to match in the same message, so an offset from one control
    // cannot be paired with the flag of another.
    static bool waitControl(float offset, bool engage)
    {
        return waitLast(CONTROL, [&](const Captured& c) {
            return std::fabs(c.number("Offset") - offset) < 1e-6f && c.number("EngageOverlay") == (engage ? 1 : 0);
        });
    }
    static NodeBase::NodeState mgrState() { return node("mgr")->getState(); }

    // Pilot engaged in heading mode, overlay 2 reporting "on" and selected.
    void performanceOverlayOn(float offset)
    {
        // The report goes out before the press because an overlay that has never reported cannot
        // be activated. The overlay must be off on entry, since a press of a selected overlay
        // switches it off.
        pilot(Pilot());
        report(2, "on", offset);
        press(2);
        ASSERT_TRUE(waitManaged(2, "on"));
        ASSERT_TRUE(waitControl(offset, true));
    }
};

// The cases are plain functions that get the running test as an argument, which is why the fixture
// keeps its helpers public and re-exports log() and logged().
struct ManagerCase {
    const char* name;
    std::function<void(OverlayManagerFixture&)> run;
};

const ManagerCase CASES[] = {
    {"TwoPerformanceOverlaysSwitch",
     [](OverlayManagerFixture& s) {
         s.performanceOverlayOn(1.5f);
         s.report(3, "on", -2.0f);
         s.press(3);
         ASSERT_TRUE(s.waitManaged(3, "on"));
         ASSERT_TRUE(s.waitManaged(2, "off"));
         EXPECT_TRUE(s.waitControl(-2.0f, true));
         // In this status the selected overlay 3 looks just like the deselected overlay 2: both
         // are dimgray and the engaged number is 0. The switch shows in ManagedState and in the
         // control instead.
         EXPECT_TRUE(s.waitLast(STATUS, [](const Captured& c) {
             return text(c, "Overlay2State") == "dimgray" && text(c, "Overlay3State") == "dimgray" &&
                    c.number("EngagedOverlayNumber") == 0;
         }));
         // A second press of the selected overlay switches it off.
         s.press(3);
         ASSERT_TRUE(s.waitManaged(3, "off"));
         EXPECT_TRUE(s.waitControl(0.0f, false));
     }},
    {"PressBeforeAnyReportFailsForThreeSeconds",
     [](OverlayManagerFixture& s) {
         // The pilot is in a state that allows overlays, so the missing report is the one thing
         // that makes the press fail.
         s.pilot(Pilot());
         s.press(1);
         ASSERT_TRUE(s.waitLast(STATUS, [](const Captured& c) {
             return text(c, "ActivationMsg") == "Activation impossible";
         }));
         EXPECT_EQ(s.mgrState(), NodeBase::ERROR);
         EXPECT_EQ(node("mgr")->getStateReason(), "No feedback received from overlay number 1");
         ASSERT_TRUE(s.waitLast(STATUS, [](const Captured& c) { return text(c, "ActivationMsg").empty(); }));
         // Shown 3 s (150 ticks of 20 ms), the failure flag in one status only.
         std::vector<Captured> st = capturedOn(STATUS);
         // Zero stands for "not seen yet". Empty messages before the failure are skipped because
         // `shown` is still zero, and `cleared` keeps the first empty one after it.
         uint64_t shown = 0, cleared = 0;
         int failed = 0;
         for (const Captured& c : st) {
             if (!shown && text(c, "ActivationMsg") == "Activation impossible")
                 shown = c.stampUs();
             if (shown && !cleared && text(c, "ActivationMsg").empty())
                 cleared = c.stampUs();
             failed += c.number("Overlay1ActivationFailed") == 1;
         }
         // 150 ticks of 20 ms are 3,000,000 microseconds; one tick of tolerance leaves 2,980,000.
         EXPECT_GE(cleared - shown, 2980000u);
         EXPECT_EQ(failed, 1);
         // Looks at the whole history, so even a brief selection by the failed press would be
         // noticed.
         for (const Captured& c : capturedOn(statesInput(1)))
             EXPECT_EQ(text(c, "ManagedState"), "off");
         // The overlay reports: the error clears and a press selects it.
         s.report(1, "on", 4.0f);
         // Button and report come from different senders. Waiting for the error to clear makes
         // sure the report has been handled before the second press.
         ASSERT_TRUE(waitFor([&] { return s.mgrState() == NodeBase::OPERATIONAL; }, WAIT_MS));
         s.press(1);
         ASSERT_TRUE(s.waitManaged(1, "on"));
         EXPECT_TRUE(s.waitControl(4.0f, true));
     }},
    {"ActiveSafetyOverlayPausesThePerformanceOverlay",
     [](OverlayManagerFixture& s) {
         s.performanceOverlayOn(1.5f);
         // Unlike a second performance overlay, a selected safety overlay leaves the performance
         // overlay on until it asks to be active.
         s.report(1, "on", 7.0f);
         s.press(1);
         ASSERT_TRUE(s.waitManaged(1, "on"));
         EXPECT_TRUE(s.waitControl(1.5f, true)); // the last engaged overlay in index order
         s.report(1, "active", 7.0f);
         ASSERT_TRUE(s.waitManaged(1, "active"));
         ASSERT_TRUE(s.waitManaged(2, "paused"));
         EXPECT_TRUE(s.waitControl(7.0f, true));
         EXPECT_TRUE(s.waitLast(STATUS, [](const Captured& c) {
             return text(c, "Overlay1State") == "red" && text(c, "Overlay2State") == "orange" &&
                    c.number("EngagedOverlayNumber") == 1 && c.number("SafetyTriggered") == 1;
         }));
         // Back to standby: the performance overlay resumes.
         s.report(1, "standby", 7.0f);
         // The report repeats the offset 7, so the control can return to 1.5 only through the
         // change of state.
         ASSERT_TRUE(s.waitManaged(1, "standby"));
         ASSERT_TRUE(s.waitManaged(2, "on"));
         EXPECT_TRUE(s.waitControl(1.5f, true));
         EXPECT_TRUE(s.waitLast(STATUS, [](const Captured& c) {
             return text(c, "Overlay1State") == "lime" && text(c, "Overlay2State") == "dimgray" &&
                    c.number("SafetyTriggered") == 0;
         }));
     }},
    {"SafetyOverlaySelectedWhileAskingActiveIsPausedOnce",
     [](OverlayManagerFixture& s) {
         s.pilot(Pilot());
         s.report(1, "active", 3.0f);
         // Just the first half of a press: "paused" lasts until the manager's next input, so the
         // release is held back until that state has been captured.
         sendValues("b1", {{"PB", NodeDataValue(true)}});
         ASSERT_TRUE(s.waitManaged(1, "paused"));
         sendValues("b1", {{"PB", NodeDataValue(false)}}); // the next input
         ASSERT_TRUE(s.waitManaged(1, "active"));
         std::vector<Captured> st = capturedOn(statesInput(1));
         std::vector<std::string> seen;
         // Collapses runs of equal states: off, off, paused, active, active becomes off, paused,
         // active. A second pause after "active" would remain in the list and fail the comparison.
         for (const Captured& c : st)
             if (seen.empty() || seen.back() != text(c, "ManagedState"))
                 seen.push_back(text(c, "ManagedState"));
         if (!seen.empty() && seen.front() == "off") // the start-up states may come first
             seen.erase(seen.begin());
         EXPECT_EQ(seen, (std::vector<std::string>{"paused", "active"}));
         EXPECT_TRUE(s.waitControl(3.0f, true));
     }},
    {"PilotConditionsDeselect",
     [](OverlayManagerFixture& s) {
         auto with = [](std::function<void(Pilot&)> change) {
             Pilot p;
             change(p);
             return p;
         };
         // Each row departs from the engaging conditions in one field, so a deselection can be put
         // down to that field.
         const std::pair<const char*, Pilot> deselecting[] = {
             {"com timeout", with([](Pilot& p) { p.comTimeout = true; })},
             {"not engaged", with([](Pilot& p) { p.engaged = false; })},
             {"rudder mode", with([](Pilot& p) { p.mode = "Rudder"; })},
             {"super mode", with([](Pilot& p) { p.superMode = true; })},
             {"disengage event", with([](Pilot& p) { p.event = "Port10"; })},
         };
         for (const auto& d : deselecting) {
             SCOPED_TRACE(d.first);
             s.performanceOverlayOn(1.5f);
             s.pilot(d.second);
             // Besides being the check, this wait leaves overlay 2 off for the next round, whose
             // press would otherwise deselect it.
             ASSERT_TRUE(s.waitManaged(2, "off"));
             EXPECT_TRUE(s.waitControl(0.0f, false));
         }
         // Keeping conditions: true-wind mode, the overlay's own disengage event.
         s.performanceOverlayOn(1.5f);
         Pilot keep;
         keep.mode = "TrueWind";
         keep.event = "EngageOverlayInput";
         s.pilot(keep);
         // A new offset of overlay 2, handled after the pilot's message, is
         // applied: the overlay stayed engaged.
         s.report(2, "on", 2.5f);
         // The "on" state and the 1.5 control captured earlier would prove nothing about the new
         // pilot message; the 2.5 can come only from the later report.
         EXPECT_TRUE(s.waitControl(2.5f, true));
         EXPECT_TRUE(s.waitManaged(2, "on"));
     }},
    {"OffsetChangesBelowHalfAThousandthWaitForThePeriodicControl",
     [](OverlayManagerFixture& s) {
         s.performanceOverlayOn(1.0f);
         // A control sent on request is followed by the next tick's periodic
         // control; the once-a-second control comes with the status.
         auto followedBy = [](float offset) {
             // Finds the first control with this offset and returns the input of the message right
             // behind it, or -1 if none comes in time. The loop bound k + 1 keeps the wait going
             // until that following message has arrived. The offset is compared exactly, as the
             // same float was sent.
             int8_t next = -1;
             waitFor([&] {
                 std::vector<Captured> all = capture()->captured();
                 for (size_t k = 0; k + 1 < all.size(); ++k)
                     if (all[k].input == CONTROL && all[k].number("Offset") == offset) {
                         next = int8_t(all[k + 1].input);
                         return true;
                     }
                 return false;
             }, WAIT_MS);
             return next;
         };
         // Just after a periodic control: the next one is a second away.
         // The status sent after this point marks it, counted as the
         // manager hands it over; one sent earlier may still be on its way
         // to the capture.
         auto nextStatus = [] {
             const size_t sent = capture()->handedOverOn(STATUS);
             return waitFor([&] { return capture()->handedOverOn(STATUS) > sent; }, WAIT_MS);
         };
         ASSERT_TRUE(nextStatus());
         // A step of 0.0004 from 1.0 is under the 0.0005 threshold, so the value first goes out
         // with the once-a-second control, which a status follows.
         s.report(2, "on", 1.0004f);
         EXPECT_EQ(followedBy(1.0004f), STATUS);
         ASSERT_TRUE(nextStatus());
         // This is 0.0006 above the 1.0004 sent last, beyond the threshold, so a control goes out
         // at once and the next tick's control comes behind it.
         s.report(2, "on", 1.001f);
         EXPECT_EQ(followedBy(1.001f), CONTROL);
     }},
    {"UnknownRequiredStateKeepsTheStateAndTakesTheOffset",
     [](OverlayManagerFixture& s) {
         s.performanceOverlayOn(1.5f);
         // "paused" is a state the manager assigns, not one an overlay may ask for. The offset in
         // the same message is still used, and its arrival in the control shows that the report
         // has been handled.
         s.report(2, "paused", 2.5f);
         EXPECT_TRUE(s.waitControl(2.5f, true));
         // The text has to match the node's log message letter for letter.
         EXPECT_TRUE(waitFor([&] { return s.logged("mgr = Wrong state receveid from overlay"); }, WAIT_MS))
             << s.log();
         EXPECT_TRUE(s.waitManaged(2, "on"));
         EXPECT_EQ(s.mgrState(), NodeBase::OPERATIONAL);
     }},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ManagerCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ManagerCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds just the parameter. TestWithParam would bring in a second Test base
// beside the one the fixture already has.
class OverlayManagerCases : public OverlayManagerFixture, public ::testing::WithParamInterface<ManagerCase>
{
};

} // namespace

TEST_P(OverlayManagerCases, Run)
{
    startManager();
    GetParam().run(*this);
}

// The case name becomes the end of the test name, as in
// Table/OverlayManagerCases.Run/PilotConditionsDeselect. Names therefore have to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OverlayManagerCases, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<ManagerCase>& i) { return std::string(i.param.name); });

// Settings: the revision, a missing list and one overlay too many.
TEST(OverlayManagerSettings, RevisionListAndMaximum)
{
    // Eleven list entries, one more than the maximum, with a safety overlay at index 3 and empty
    // objects elsewhere.
    std::string eleven;
    for (int k = 0; k < 11; ++k)
        eleven += std::string(k ? "," : "") + (k == 3 ? R"({"pref":"Safety"})" : "{}");
    // A wrong revision leaves the count at 0 although its list has an entry. A missing list is a
    // mere warning that is not permanent. With eleven entries the error is permanent, yet the
    // first ten overlays are kept.
    struct Setting {
        std::string json;
        NodeBase::NodeState state;
        bool permanent;
        std::string reason;
        int overlays;
    } settings[] = {
        {R"({"type":"overlay_manager","revision":"31","listOfOverlay":[{}]})", NodeBase::ERROR, true,
         "Node revision mismatch, please replace this box", 0},
        {R"({"type":"overlay_manager","revision":"20"})", NodeBase::WARNING, false, "Error: No overlay configured ",
         0},
        {R"({"type":"overlay_manager","revision":"22","listOfOverlay":[)" + eleven + "]}", NodeBase::ERROR, true,
         "Error: Maximum number of overlay is reached (max =10).", 10},
    };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.json);
        // Built directly from its JSON without a deployment, so the state seen is the one the
        // constructor leaves.
        NodeOverlayManager m(testsupport::parseJson(s.json));
        EXPECT_EQ(m.getState(), s.state);
        EXPECT_EQ(m.isStatePermanent(), s.permanent);
        EXPECT_EQ(m.getStateReason(), s.reason);
        EXPECT_EQ(m.overlayCount(), s.overlays);
    }
    NodeOverlayManager m(testsupport::parseJson(
        R"({"type":"overlay_manager","revision":"22","listOfOverlay":[)" + eleven + "]}"));
    // Indices here start at 0, while the overlay numbers in the messages start at 1. Index 9 is
    // the last overlay kept, and its empty entry gives the performance type.
    EXPECT_EQ(m.overlayType(3), NodeOverlayManager::SAFETY);
    EXPECT_EQ(m.overlayType(9), NodeOverlayManager::PERFO);
}
