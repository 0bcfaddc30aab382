// "fail_safe" deployed from a topology: tubes a and b feed data inputs 1 and
// 2, tube c the external control input, and a capture node receives the
// forwarded data (0, with tube m's markers), the status values (1) and the
// diagnostics (2). The
// settings checks with their texts, the check flags, the failure-rate filter,
// automatic and manual selection, time-outs, the smooth hand-over and the
// external control.
#include "../CaptureDeployTest.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"
#include "../SettingsPatch.h"

#include "nodes/ThreadInputData.h"
#include "nodes/fail_safe/NodeFailSafe.h"
#include "utils/system/MutexAttr.h"

#include "corvane_test_paths.h"

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using nodetest::lastMatches;
using testsupport::waitFor;

namespace {

// Two GPS headings and a control port. "hdg" is checked against NaN, range
// and outliers and ramps at 1 degree per second after a hand-over; "ok" is a
// validity Boolean; "cog" is forwarded as "course".
const char* const SETTINGS = R"({"inputs":"3","addinput":true,"debug":true,
  "inputLabels":["Gps1",""],"inputLabels_tab":["x","Gps2"],
  "items":[{"variable":"cog","varout":"course"}],
  "checks":[{"varout":"hdg","checknan":true,"checkoor":true,"min":"-400","max":"400","smoothswitch":true,"slope":"1"},
            {"varout":"ok","validity":true}]})";

std::string topology(const std::string& changes = "{}")
{
    Json::Value node = patchedSettings(SETTINGS, changes);
    node["id"] = "fs";
    node["type"] = "fail_safe";
    node["name"] = "fs";
    for (int k = 0; k < 3; ++k)
        node["wires"][k].append(parseJson(wire("cap", k)));
    return "[" + writeJson(node) + "," + tube("a", wire("fs", 0)) + "," + tube("b", wire("fs", 1)) + "," +
           tube("c", wire("fs", 2)) + R"(,{"id":"cap","type":"capture","name":"cap","wires":[]},)" +
           tube("m", wire("cap", 0)) + "]";
}

NodeFailSafe* fs() { return dynamic_cast<NodeFailSafe*>(node("fs")); }


std::string text(const Captured& c, const std::string& name)
{
    if (c.texts.count(name))
        return c.texts.at(name);
    return c.bytes.count(name) ? c.bytes.at(name) : std::string();
}

void heading(const char* tubeId, float v, PhysicalUnit::UNIT unit = PhysicalUnit::ANGULAR_TRUE_DEGREES)
{
    sendWithUnits(tubeId, {{"hdg", v, unit}});
}

} // namespace

class FailSafeNode : public nodetest::CaptureDeployTest
{
protected:
    // Waits until the last status message has these values.
    bool status(int status, int select, const std::string& list)
    {
        return waitFor([&] {
            tick(); // the first cycle sends the status made at deployment
            return lastMatches(1, [&](const Captured& c) {
                return c.number("status") == status && c.number("select") == select &&
                       text(c, "enabledInputListStatus") == "JSON: [" + list + "]";
            });
        });
    }
    bool forwarded(const std::function<bool(float)>& hdg)
    {
        return waitFor([&] { return lastMatches(0, [&](const Captured& c) { return hdg(c.number("hdg")); }); });
    }
    void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            NodeBase::cycleTick();
    }
    UcDataValue* uc(const std::string& name) { return fs()->findUcDataValue(name); }
    // Whatever the node made of the messages sent to it so far has reached
    // the capture: one more message has left its queue (those before it were
    // handled whole), then a marker that tube "m" sends the capture came in.
    bool settled()
    {
        sendValues("b", {{"settle", NodeDataValue(true)}});
        if (!waitFor([] { return fs()->getInputThread()->pending() == 0; }))
            return false;
        sendValues("m", {{"marker", NodeDataValue(true)}});
        return waitFor([] { return lastMatches(0, [](const Captured& c) { return c.has("marker"); }); });
    }
};

// Settings that cannot be used: a permanent ERROR with its text, no
// dashboard values, a control message that is ignored and a value that is
// not forwarded.
TEST_F(FailSafeNode, SettingsAreCheckedWithTheirTexts)
{
    struct Case {
        const char* changes;
        const char* reason; // null: accepted
    };
    const Case cases[] = {
        {R"({})", nullptr},
        {R"({"items":[{"variable":"cog","varout":"course"},{"variable":"cog","varout":"c2"}]})",
         "Configuration error: Variable 'cog' is already renamed."},
        {R"({"checks":[{"varout":"cog","checknan":true}]})", "Configuration error: Checks already defined for variable 'cog"},
        {R"({"checks":[{"varout":"hdg","checkoutlier":true}]})",
         "Configuration error: Cannot check outlier with max noise = 0.0 and max evo = 0.0"},
        {R"({"checks":[{"varout":"hdg","checkoutlier":true,"maxevo":"1"}]})", nullptr},
        {R"({"checks":[{"varout":"hdg","checkoor":true,"max":"1e39"}]})",
         "Configuration error: \"max\" is not a finite number"},
        {R"({"freezetime":"500","failurelimit":"-1e300","failurecoef":"10"})",
         "Configuration error: \"failurelimit\" is not a finite number"},
        {R"({"freezetime":"500","failurelimit":"0","failurecoef":"10"})",
         "Configuration error: Failure filter ratio threshold should be > 0.0"},
        {R"({"freezetime":"500","failurelimit":"10","failurecoef":"0"})",
         "Configuration error: Failure filter coefficient should be >= 1"},
        // Read only with "freezetime": then a missing one reads 0.
        {R"({"freezetime":"500","failurelimit":"10"})", "Configuration error: Failure filter coefficient should be >= 1"},
        {R"({"failurecoef":"0","failurelimit":"0"})", nullptr},
        {R"({"freezetime":"500","failurelimit":"20","failurecoef":"5"})", nullptr},
        {R"({"inputs":"300"})", "Configuration error: \"inputs\" must give between 0 and 254 data inputs"},
        {R"({"inputs":"0"})", "Configuration error: \"inputs\" must give between 0 and 254 data inputs"},
        {R"({"inputs":"40"})", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes);
        ASSERT_TRUE(start(topology(c.changes)));
        NodeFailSafe* n = fs();
        ASSERT_NE(n, nullptr);
        expectSettingsOutcome("fs", c.reason);
        if (c.reason) {
            EXPECT_EQ(n->getNbUcDataValue(), 0u);
            sendValues("c", {{"select", NodeDataValue(int32_t(1))}, {"Enable_input_1", NodeDataValue(true)}});
            heading("a", 10);
            EXPECT_TRUE(logged(c.reason));
            ASSERT_TRUE(settled());
            EXPECT_EQ(capturedOn(0).size(), 1u) << "only the marker";
        } else {
            EXPECT_NE(uc("Valid_out"), nullptr);
        }
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
    }

    // Without "freezetime" the filter defaults hold; with it the given ones.
    ASSERT_TRUE(start(topology()));
    EXPECT_EQ(fs()->errRateFilterCoef(), 10);
    EXPECT_FLOAT_EQ(fs()->errRateLimHi(), 0.1f);
    EXPECT_EQ(fs()->nbInputs(), 2);
    finish();
    Deployer::resetStatus();
    NodeData::resetRegistries();
    ASSERT_TRUE(start(topology(R"({"freezetime":"250","failurelimit":"20","failurecoef":"5","addinput":false})")));
    EXPECT_EQ(fs()->errRateFilterCoef(), 5);
    EXPECT_FLOAT_EQ(fs()->errRateLimHi(), 0.2f);
    EXPECT_EQ(fs()->freezeTimeMs(), 250u);
    EXPECT_EQ(fs()->nbInputs(), 3);
    // A checks element on the renamed output takes over the item's entry.
    ASSERT_NE(fs()->properties("cog"), nullptr);
    EXPECT_EQ(fs()->properties("cog")->outName, "course");
    EXPECT_EQ(fs()->properties("course"), nullptr);
}

// The flags of one message against its checks, the value before it on the
// same input and the settings.
TEST_F(FailSafeNode, CheckFlagsTable)
{
    const float nan = NAN;
    struct Case {
        const char* checks;
        NodeDataValue value;
        NodeDataValue former; // UnknownDt: no former message
        uint16_t flags;
    };
    const Case cases[] = {
        {R"({"checknan":true,"checkzero":true,"checkoor":true,"min":"1","max":"2"})", NodeDataValue(nan), {}, 1},
        {R"({"checknan":true,"checkzero":true})", NodeDataValue(0.0f), {}, 2},
        {R"({"checkzero":true})", NodeDataValue(int32_t(0)), {}, 2},
        {R"({"checkzero":true})", NodeDataValue(int32_t(3)), {}, 0},
        {R"({"checkoor":true,"min":"1","max":"2"})", NodeDataValue(1.0f), {}, 0},
        {R"({"checkoor":true,"min":"1","max":"2"})", NodeDataValue(2.0f), {}, 0},
        {R"({"checkoor":true,"min":"1","max":"2"})", NodeDataValue(int32_t(3)), {}, 32},
        {R"({"checkoor":true,"min":"1","max":"2"})", NodeDataValue(nan), {}, 0},
        {R"({"checkempty":true})", NodeDataValue(""), {}, 4},
        {R"({"checkempty":true})", NodeDataValue("x"), {}, 0},
        {R"({"checkempty":true})", NodeDataValue(0.0f), {}, 0},
        {R"({"validity":true})", NodeDataValue(true), {}, 0},
        {R"({"validity":true})", NodeDataValue(false), {}, 16},
        {R"({"validity":true,"validinvert":true})", NodeDataValue(true), {}, 16},
        // Validity and range of a number: both tested.
        {R"({"validity":true,"checkoor":true,"min":"0","max":"1"})", NodeDataValue(5.0f), {}, 32},
        // Freeze time 0: the first message never freezes, a repeat 1 ms later does.
        {R"({"checkfreeze":true})", NodeDataValue(int32_t(4)), {}, 0},
        {R"({"checkfreeze":true})", NodeDataValue(int32_t(4)), NodeDataValue(int32_t(4)), 8},
        {R"({"checkfreeze":true})", NodeDataValue(int32_t(4)), NodeDataValue(int32_t(5)), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.checks) + " " + std::to_string(int(c.value.type())));
        Json::Value check = parseJson(c.checks);
        check["varout"] = "v";
        Json::Value checks(Json::arrayValue);
        checks.append(check);
        Json::Value changes;
        changes["checks"] = checks;
        changes["freezetime"] = "0";
        changes["failurelimit"] = "10";
        changes["failurecoef"] = "10";
        ASSERT_TRUE(start(topology(writeJson(changes))));
        NodeData* msg = dynamic_cast<Node*>(node("a"))->getOutput(0);
        if (!c.former.isUnknownType()) {
            // The former message goes through the node's own path.
            msg->clear();
            (*msg)["v"] = c.former;
            msg->stamp(timespec{100, 0});
            MutexLock lock(*fs()->getNodeMutex());
            fs()->onInput(msg, 0, 0);
        }
        msg->clear();
        (*msg)["v"] = c.value;
        {
            MutexLock lock(*fs()->getNodeMutex());
            EXPECT_EQ(fs()->checkInput(msg, 0, timespec{100, 2000000}), c.flags);
        }
        // Validity of a number: a permanent warning, and the other tests go on.
        const bool numberValidity = std::string(c.checks).find("validity") != std::string::npos &&
                                    !c.value.isBoolean();
        if (numberValidity) {
            EXPECT_EQ(fs()->getState(), NodeBase::WARNING);
            EXPECT_EQ(fs()->getStateReason(), "Try to check validity on non boolean variable");
            EXPECT_TRUE(fs()->isStatePermanent());
        }
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
    }
}

// Coefficient 10, limit 10 %: one NaN gives 0.1 (still valid), a second
// 0.19 (on error) and input 2 takes over with a warning; input 1 stays on
// error through eight clean messages and is active again at the ninth.
TEST_F(FailSafeNode, FailureRateHandsOverAndBack)
{
    // No ramp here: every forwarded value is the input's.
    ASSERT_TRUE(start(topology(R"({"checks":[{"varout":"hdg","checknan":true}]})")));
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})")) << fs()->getStateReason();
    heading("b", 20);
    heading("a", 10);
    ASSERT_TRUE(forwarded([](float h) { return h == 10; }));
    EXPECT_EQ(fs()->getState(), NodeBase::OPERATIONAL);

    heading("a", NAN);
    ASSERT_TRUE(waitFor([] {
        return lastMatches(2, [](const Captured& c) { return c.number("Input_1_checkFlags") == 1; });
    }));
    ASSERT_TRUE(waitFor([] { return lastMatches(1, [](const Captured& c) { return c.number("filteringBadData") == 1; }); }));
    EXPECT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    heading("a", NAN);
    ASSERT_TRUE(status(3, 2, R"({"value":1,"status":7},{"value":2,"status":1})"));
    ASSERT_TRUE(waitFor([] {
        return lastMatches(1, [](const Captured& c) { return c.number("warning") == 1 && c.number("alarm") == 0; });
    }));
    ASSERT_TRUE(waitFor([] {
        return fs()->getState() == NodeBase::WARNING && fs()->getStateReason() == "At least one input on error";
    }));
    heading("b", 21);
    ASSERT_TRUE(forwarded([](float h) { return h == 21; }));
    EXPECT_EQ(text(capturedOn(1).back(), "selectStr"), "Gps2");

    // The rates of the clean messages, float arithmetic; the ninth is back
    // under 0.075.
    const float expected[] = {0.171f, 0.1539f, 0.13851f, 0.124659f, 0.1121931f, 0.10097379f, 0.09087641f, 0.08178877f};
    for (float r : expected) {
        heading("a", 11);
        ASSERT_TRUE(waitFor([&] {
            return lastMatches(2, [&](const Captured& c) { return std::fabs(c.number("Input_1_errRate") - r) < 1e-5f; });
        })) << r;
        EXPECT_EQ(capturedOn(1).back().number("select"), 2);
    }
    heading("a", 12);
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    // Flagged or not, input 2 is no longer forwarded.
    heading("a", 13);
    ASSERT_TRUE(forwarded([](float h) { return h == 13; }));
}

// A time-out puts an enabled input on error until its next message; with
// every input on error the lowest enabled one stays active, as an error.
TEST_F(FailSafeNode, TimeOutsAndNoValidSpare)
{
    ASSERT_TRUE(start(topology(R"({"inputTimeouts":[200,200]})")));
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    ASSERT_TRUE(waitFor([&] {
        heading("b", 20);
        tick();
        return lastMatches(1, [](const Captured& c) { return c.number("select") == 2 && c.number("status") == 3; });
    }, 15000));
    ASSERT_TRUE(waitFor([&] {
        tick();
        return lastMatches(1, [](const Captured& c) { return c.number("status") == 7; });
    }, 15000));
    ASSERT_TRUE(status(7, 1, R"({"value":1,"status":7},{"value":2,"status":7})"));
    ASSERT_TRUE(waitFor([] {
        return fs()->getState() == NodeBase::ERROR && fs()->getStateReason() == "Active input on error, no valid spare";
    }));
    ASSERT_TRUE(waitFor([] { return lastMatches(1, [](const Captured& c) { return c.number("alarm") == 1; }); }));
    // Its next message makes input 2 valid again at once. It keeps coming: a
    // single one would time out again 200 ms later, and a loaded machine may
    // take that long to look.
    ASSERT_TRUE(waitFor([&] {
        heading("b", 22);
        tick();
        return lastMatches(1, [](const Captured& c) {
            return c.number("status") == 3 && c.number("select") == 2 &&
                   text(c, "enabledInputListStatus") == R"(JSON: [{"value":1,"status":7},{"value":2,"status":1}])";
        });
    }));
}

// Disabling the inputs through their dashboard values acts at the next
// reading of the controls; none left: status 0 and no selection.
TEST_F(FailSafeNode, DisabledInputs)
{
    ASSERT_TRUE(start(topology()));
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    UcDataValue* e1 = uc("Enable_Gps1");
    UcDataValue* e2 = uc("Enable_Gps2");
    ASSERT_TRUE(e1 && e2);
    EXPECT_TRUE(e1->setVal(false));
    ASSERT_TRUE(waitFor([&] {
        tick();
        return lastMatches(1, [](const Captured& c) { return c.number("select") == 2; });
    }));
    EXPECT_TRUE(status(1, 2, R"({"value":2,"status":1})"));
    EXPECT_TRUE(e2->setVal(false));
    ASSERT_TRUE(waitFor([&] {
        tick();
        return lastMatches(1, [](const Captured& c) { return c.number("status") == 0; });
    }));
    EXPECT_TRUE(status(0, 0, ""));
    EXPECT_EQ(text(capturedOn(1).back(), "selectStr"), "");
    EXPECT_EQ(text(capturedOn(1).back(), "state_icon"), R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":"dimgray"})");
    ASSERT_TRUE(waitFor([] { return fs()->getStateReason() == "No enabled input found"; }));
    EXPECT_EQ(fs()->getState(), NodeBase::OPERATIONAL);
}

// External control: an Integer selects, 0 returns to automatic, a disabled
// or unknown input is refused, a String is an unknown command, and Booleans
// named after the input number enable and disable.
TEST_F(FailSafeNode, ExternalControl)
{
    ASSERT_TRUE(start(topology()));
    UcDataValue* sel = uc("Valid_out");
    ASSERT_NE(sel, nullptr);
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    sendValues("c", {{"sel", NodeDataValue(int32_t(2))}});
    ASSERT_TRUE(status(1, 2, R"({"value":1,"status":1},{"value":2,"status":1})"));
    EXPECT_EQ(sel->asInteger(), 2);
    EXPECT_EQ(capturedOn(1).back().number("autoMode"), 0);
    sendValues("c", {{"sel", NodeDataValue(int32_t(9))}});
    ASSERT_TRUE(waitFor([&] { return logged("Ext control out of range"); }));
    EXPECT_EQ(sel->asInteger(), 2);
    sendValues("c", {{"sel", NodeDataValue("one")}});
    ASSERT_TRUE(waitFor([&] { return fs()->getStateReason() == "Unknown command received on Ext control input"; }));
    EXPECT_EQ(fs()->getState(), NodeBase::WARNING);
    EXPECT_EQ(sel->asInteger(), 2);
    sendValues("c", {{"sel", NodeDataValue(int32_t(0))}});
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    EXPECT_EQ(sel->asInteger(), 0);

    // "Enable_input_" is 13 characters: the number follows.
    sendValues("c", {{"Enable_input_1", NodeDataValue(false)}});
    ASSERT_TRUE(status(1, 2, R"({"value":2,"status":1})"));
    EXPECT_FALSE(uc("Enable_Gps1")->asBoolean());
    sendValues("c", {{"sel", NodeDataValue(int32_t(1))}}); // disabled input
    ASSERT_TRUE(waitFor([&] { return sel->asInteger() == 0 && capturedOn(1).size() > 0; }));
    sendValues("c", {{"Enable_input_1", NodeDataValue(true)}, {"sel", NodeDataValue(1.4f)}});
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    EXPECT_EQ(sel->asInteger(), 1);

    // Manual selection keeps input 1 even on error, and forwards nothing of it.
    heading("a", 5);
    ASSERT_TRUE(forwarded([](float h) { return h == 5; }));
    heading("a", NAN);
    heading("a", NAN);
    heading("b", 30);
    ASSERT_TRUE(status(7, 1, R"({"value":1,"status":7},{"value":2,"status":1})"));
    ASSERT_TRUE(waitFor([] { return fs()->getStateReason() == "Active input on error"; }));
    EXPECT_EQ(capturedOn(0).back().number("hdg"), 5);
}

// With "swmode" the control's 0 selects the lowest enabled input.
TEST_F(FailSafeNode, SwitchModeZeroSelectsTheLowestEnabledInput)
{
    ASSERT_TRUE(start(topology(R"({"swmode":true})")));
    UcDataValue* sel = uc("Valid_out");
    ASSERT_NE(sel, nullptr);
    sendValues("c", {{"sel", NodeDataValue(int32_t(2))}});
    ASSERT_TRUE(waitFor([&] { return sel->asInteger() == 2; }));
    sendValues("c", {{"sel", NodeDataValue(int32_t(0))}});
    ASSERT_TRUE(waitFor([&] { return sel->asInteger() == 1; }));
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
}

// A hand-over ramps the forwarded heading from the old value towards the
// new input at "slope" degrees per second, across north the short way.
TEST_F(FailSafeNode, SmoothHandOverAcrossNorth)
{
    ASSERT_TRUE(start(topology()));
    ASSERT_TRUE(status(1, 1, R"({"value":1,"status":1},{"value":2,"status":1})"));
    heading("a", 350);
    ASSERT_TRUE(forwarded([](float h) { return h == 350; }));
    sendValues("c", {{"sel", NodeDataValue(int32_t(2))}});
    ASSERT_TRUE(status(1, 2, R"({"value":1,"status":1},{"value":2,"status":1})"));
    // Gap -30: the first forwarded value is the old one, then it moves
    // towards 20 through north at 1 degree per second.
    heading("b", 20);
    ASSERT_TRUE(forwarded([](float h) { return h >= 349.9f && h <= 351; }));
    const float first = capturedOn(0).back().number("hdg");
    heading("b", 20);
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() >= 3; }));
    const float second = capturedOn(0).back().number("hdg");
    EXPECT_GE(second, first);
    EXPECT_LT(second, 352);
    // An input value nearer to the old output than the ramp is taken as it is.
    heading("b", 351);
    ASSERT_TRUE(forwarded([](float h) { return h == 351; }));
    heading("b", 20);
    ASSERT_TRUE(forwarded([](float h) { return h == 20; }));
}

namespace {

std::string modelOutput()
{
    const std::string command = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/fail_safe/fail_safe_model.py";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    std::string out;
    if (!p)
        return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0)
        out.append(buf, n);
    return out;
}

timespec at(uint64_t ms) { return timespec{time_t(ms / 1000), long(ms % 1000) * 1000000L}; }

} // namespace

// The outlier estimator (one lasting step, a turn through +-180, a wild
// value) and the failure-rate filter (two coefficient and limit pairs)
// against the float32 model, message by message, through the node's own
// handling of input 1 with chosen time stamps.
TEST_F(FailSafeNode, AgreesWithTheFloat32Model)
{
    std::istringstream lines(modelOutput());
    std::string line;
    size_t messages = 0, cases = 0;
    bool started = false;
    PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    auto restart = [&](const std::string& changes) {
        if (started) {
            finish();
            Deployer::resetStatus();
            NodeData::resetRegistries();
        }
        ASSERT_TRUE(start(topology(changes)));
        started = true;
        ++cases;
        // Sets the input's last time stamp to 0 ms: nothing checked in it.
        NodeData* msg = dynamic_cast<Node*>(node("a"))->getOutput(0);
        msg->clear();
        (*msg)["other"] = 1.0f;
        msg->stamp(at(0));
        MutexLock lock(*fs()->getNodeMutex());
        fs()->onInput(msg, 0, 0);
    };
    while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string kind;
        f >> kind;
        if (kind == "outlier") {
            std::string u, noise, evo;
            f >> u >> noise >> evo;
            unit = u == "180" ? PhysicalUnit::ANGULAR_DEGREES_180 : PhysicalUnit::UNSET;
            restart(R"({"checks":[{"varout":"hdg","checkoutlier":true,"maxnoise":")" + noise + R"(","maxevo":")" +
                    evo + R"("}]})");
            continue;
        }
        if (kind == "rate") {
            std::string coef, limit;
            f >> coef >> limit;
            unit = PhysicalUnit::UNSET;
            restart(R"({"freezetime":"1000","failurecoef":")" + coef + R"(","failurelimit":")" + limit +
                    R"(","checks":[{"varout":"hdg","checknan":true}]})");
            continue;
        }
        ASSERT_TRUE(started) << line;
        NodeData* msg = dynamic_cast<Node*>(node("a"))->getOutput(0);
        msg->clear();
        MutexLock lock(*fs()->getNodeMutex());
        SCOPED_TRACE(line);
        ++messages;
        if (kind == "m") {
            uint64_t t;
            float v, estim;
            int flags;
            f >> t >> v >> flags >> estim;
            (*msg)["hdg"] = v;
            (*msg)["hdg"].setUnit(unit);
            msg->stamp(at(t));
            fs()->onInput(msg, 0, 0);
            EXPECT_EQ(fs()->getOutput(2)->get("Input_1_checkFlags").asInteger(), flags);
            EXPECT_EQ(fs()->properties("hdg")->estim, estim);
        } else if (kind == "r") {
            int bad, state;
            float r;
            f >> bad >> r >> state;
            (*msg)["hdg"] = bad ? float(NAN) : 5.0f;
            msg->stamp(at(1000 + messages));
            fs()->onInput(msg, 0, 0);
            EXPECT_EQ(fs()->getOutput(2)->get("Input_1_errRate").asFloat(), r);
            EXPECT_EQ(fs()->getOutput(1)->get("Input_1_status").asInteger(), state);
        }
    }
    EXPECT_EQ(cases, 5u);
    EXPECT_GT(messages, 150u);
}
