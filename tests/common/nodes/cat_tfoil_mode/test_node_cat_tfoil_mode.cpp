// The "cat_tfoil_mode" node deployed from a real topology: its outputs before
// the first step, the input checks and their order, the conversion of input
// values, the hold of the outputs while an input is not 0 or 1, and the
// settings it refuses (also those of "cat_tfoil_mode_2B").
#include "FoilModeDeploy.h"

#include "nodes/cat_tfoil_mode/NodeCatTFoilMode.h"

#include <cmath>
#include <limits>

using namespace deploytest;
using namespace foiltest;
using aUtilities::foilMode;
using nodetest::capture;
using testsupport::waitFor;

namespace {

const char* const NAMES = R"("mappingPortFoilDown":"pd","mappingPortFoilButton":"pb",
    "mappingStbdFoilDown":"sd","mappingStbdFoilButton":"sb",
    "mappingPortFoilModeInt":"pm","mappingPortFoilModeString":"pt",
    "mappingStbdFoilModeInt":"sm","mappingStbdFoilModeString":"st")";

class FoilModeTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
    }
    // A node at 50 Hz with the given durations (every timer ends at the step
    // after it starts when they are 0).
    void deployNode(const std::string& durations = R"("dropingTimeOut":"0","risingTimeOut":"0","foilDownDelay":"0")")
    {
        ASSERT_TRUE(deploy(topology("cat_tfoil_mode", 4, std::string(NAMES) + "," + durations + R"(,"frequency":"50")")));
    }
};

} // namespace

TEST_F(FoilModeTest, InputsAreCheckedInOrderAndNothingIsSentUntilAllAreRead)
{
    deployNode();
    NodeData* out = node("fm")->getOutput(0);
    for (const char* name : {"pm", "sm"}) {
        ASSERT_TRUE(out->has(name)) << name;
        EXPECT_TRUE(out->get(name).isInteger()) << name;
        EXPECT_EQ(out->get(name).asInteger(), 0) << name;
    }
    for (const char* name : {"pt", "st"}) {
        ASSERT_TRUE(out->has(name)) << name;
        EXPECT_EQ(out->get(name).asString(), "") << name;
        EXPECT_EQ(out->get(name).getUnit(), PhysicalUnit::UNSET) << name;
    }
    Deployer::getInstance()->start();

    ASSERT_TRUE(waitFor([] { return state() == "WARNING port foil down not defined"; })) << state();
    input(1, [](NodeData& d) { d["pb"] = 0; }); // a later input alone changes nothing
    input(0, [](NodeData& d) { d["pd"] = 1; });
    ASSERT_TRUE(waitFor([] { return state() == "WARNING stbd foil down not defined"; })) << state();
    input(2, [](NodeData& d) { d["sd"] = false; });
    ASSERT_TRUE(waitFor([] { return state() == "WARNING stbd foil button not defined"; })) << state();
    EXPECT_EQ(fm()->counts().sends, 0u);
    EXPECT_EQ(capture()->count(), 0u);

    input(3, [](NodeData& d) { d["sb"] = 0.2f; });
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; })) << state();
    EXPECT_EQ(state(), "OPERATIONAL ");
    const nodetest::Captured first = capture()->captured()[0];
    EXPECT_EQ(first.types.at("pm"), DataValue::Integer);
    EXPECT_EQ(first.number("pm"), 1.0f);
    EXPECT_EQ(first.number("sm"), 0.0f);
    EXPECT_EQ(first.texts.at("pt"), "PF ON");
    EXPECT_EQ(first.texts.at("st"), "SF OFF");
}

// While an input is not 0 or 1 the steps send nothing, the outputs keep their
// last values and the model stands still; the clock goes on.
TEST_F(FoilModeTest, AWarningHoldsTheOutputs)
{
    deployNode(R"("dropingTimeOut":"100","risingTimeOut":"100","foilDownDelay":"100")");
    Deployer::getInstance()->start();
    input(0, [](NodeData& d) { d["pd"] = 1; });
    input(1, [](NodeData& d) { d["pb"] = 0; });
    input(2, [](NodeData& d) { d["sd"] = 0; });
    input(3, [](NodeData& d) { d["sb"] = 1; }); // a lowering press held
    ASSERT_TRUE(waitFor([] { return outText("st") == "SF DROPING"; })) << state();
    EXPECT_EQ(outText("pt"), "PF ON");

    input(2, [](NodeData& d) { d["sd"] = 2; });
    ASSERT_TRUE(waitFor([] { return state() == "WARNING stbd foil down not defined"; })) << state();
    const uint64_t sends = fm()->counts().sends;
    const size_t received = capture()->count();
    input(0, [](NodeData& d) { d["pd"] = 0; }); // would make port off
    ASSERT_TRUE(ticks(10));
    EXPECT_EQ(fm()->counts().sends, sends);
    EXPECT_EQ(capture()->count(), received);
    EXPECT_EQ(outText("pt"), "PF ON");
    EXPECT_EQ(outInt("fm", "pm"), 1);
    EXPECT_EQ(state(), "WARNING stbd foil down not defined");

    input(2, [](NodeData& d) { d["sd"] = 0; });
    ASSERT_TRUE(waitFor([] { return outText("pt") == "PF OFF"; })) << state();
    EXPECT_EQ(outText("st"), "SF DROPING");
}

// Values on the port button (input 1) with the port foil up: 1 is a lowering
// press (droping), 0 a release (off at the next step, the time-outs being
// 0), anything else a WARNING. A text keeps the reading it finds.
TEST_F(FoilModeTest, ButtonValuesAreConvertedToIntegers)
{
    deployNode();
    Deployer::getInstance()->start();
    input(0, [](NodeData& d) { d["pd"] = 0; });
    input(2, [](NodeData& d) { d["sd"] = 0; });
    input(3, [](NodeData& d) { d["sb"] = 0; });
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::function<void(NodeData&)> fill;
        const char* expected; // the port text, or the state when it warns
    };
    const Case cases[] = {
        {"true", [](NodeData& d) { d["pb"] = true; }, "PF DROPING"},
        {"false", [](NodeData& d) { d["pb"] = false; }, "PF OFF"},
        {"integer 1", [](NodeData& d) { d["pb"] = 1; }, "PF DROPING"},
        {"float -0.4", [](NodeData& d) { d["pb"] = -0.4f; }, "PF OFF"},
        {"float 0.5", [](NodeData& d) { d["pb"] = 0.5f; }, "PF DROPING"},
        {"absent", [](NodeData& d) { d["other"] = 1; }, "PF OFF"},
        {"float -0.6", [](NodeData& d) { d["pb"] = -0.6f; }, "WARNING port foil button not defined"},
        {"float NaN", [](NodeData& d) { d["pb"] = NAN; }, "PF OFF"},
        {"integer 2", [](NodeData& d) { d["pb"] = 2; }, "WARNING port foil button not defined"},
        {"integer 1", [](NodeData& d) { d["pb"] = 1; }, "PF DROPING"},
        {"infinity", [inf](NodeData& d) { d["pb"] = inf; }, "WARNING port foil button not defined"},
        {"integer 0", [](NodeData& d) { d["pb"] = 0; }, "PF OFF"},
        {"float 3e9", [](NodeData& d) { d["pb"] = 3e9f; }, "WARNING port foil button not defined"},
        {"integer 1", [](NodeData& d) { d["pb"] = 1; }, "PF DROPING"},
        {"integer -1", [](NodeData& d) { d["pb"] = -1; }, "WARNING port foil button not defined"},
        {"integer 1", [](NodeData& d) { d["pb"] = 1; }, "PF DROPING"},
    };
    for (const Case& c : cases) {
        input(1, c.fill);
        const std::string expected = c.expected;
        ASSERT_TRUE(waitFor([&] {
            return expected.rfind("WARNING", 0) == 0 ? state() == expected
                                                     : state() == "OPERATIONAL " && outText("pt") == expected;
        })) << c.what << ": " << state() << " " << outText("pt");
    }

    // A text on the button keeps the press: with the sensor then down, the
    // press starts a raising (a release would give on).
    input(1, [](NodeData& d) { d["pb"] = "0"; });
    input(0, [](NodeData& d) { d["pd"] = 1; });
    ASSERT_TRUE(waitFor([] { return outText("pt") == "PF RISING"; })) << state() << " " << outText("pt");
    EXPECT_TRUE(logged("fm: in1.pb is not a number, input 1 keeps its reading")) << log();
}

TEST(FoilModeTexts, PortAndStarboard)
{
    struct Case {
        foilMode mode;
        const char* port;
        const char* stbd;
    };
    const Case cases[] = {
        {foilMode::off, "PF OFF", "SF OFF"},           {foilMode::on, "PF ON", "SF ON"},
        {foilMode::droping, "PF DROPING", "SF DROPING"}, {foilMode::rising, "PF RISING", "SF RISING"},
        {foilMode::helping, "PF UNDEF", "SF UNDEF"},     {foilMode::undefined, "PF UNDEF", "SF UNDEF"},
        {foilMode(9), "PF UNDEF", "SF UNDEF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NodeCatTFoilMode::modeText(c.mode, true), c.port);
        EXPECT_EQ(NodeCatTFoilMode::modeText(c.mode, false), c.stbd);
    }
}

// A frequency that gives no step rate, and a duration that is not a number,
// are permanent ERRORs: no timer, nothing ever sent. Both foil kinds.
TEST_F(FoilModeTest, RefusedSettings)
{
    struct Case {
        const char* type;
        const char* settings;
        const char* reason; // empty: accepted
    };
    const Case cases[] = {
        {"cat_tfoil_mode", R"("risingTimeOut":"1")", "Invalid frequency '', expected a positive number of Hz"},
        {"cat_tfoil_mode", R"("frequency":"0")", "Invalid frequency '0', expected a positive number of Hz"},
        {"cat_tfoil_mode", R"("frequency":"-5")", "Invalid frequency '-5', expected a positive number of Hz"},
        {"cat_tfoil_mode", R"("frequency":"abc")", "Invalid frequency 'abc', expected a positive number of Hz"},
        {"cat_tfoil_mode", R"("frequency":"10","risingTimeOut":"abc")",
         "Invalid risingTimeOut 'abc', expected a number of seconds"},
        {"cat_tfoil_mode", R"("frequency":"10","foilDownDelay":"nan")",
         "Invalid foilDownDelay 'nan', expected a number of seconds"},
        {"cat_tfoil_mode", R"("frequency":"10","dropingTimeOut":"","risingTimeOut":2.5)", ""},
        {"cat_tfoil_mode_2B", R"("dropingTimeOut":"1")", "Invalid frequency '', expected a positive number of Hz"},
        {"cat_tfoil_mode_2B", R"("frequency":"0")", "Invalid frequency '0', expected a positive number of Hz"},
        {"cat_tfoil_mode_2B", R"("frequency":"-5")", "Invalid frequency '-5', expected a positive number of Hz"},
        {"cat_tfoil_mode_2B", R"("frequency":"abc")", "Invalid frequency 'abc', expected a positive number of Hz"},
        {"cat_tfoil_mode_2B", R"("frequency":"10","foilHelpingDuration":"inf")",
         "Invalid foilHelpingDuration 'inf', expected a number of seconds"},
        {"cat_tfoil_mode_2B", R"("frequency":"10")", ""},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::string topo = "[";
    for (size_t i = 0; i < n; ++i) {
        const std::string id = "n" + std::to_string(i);
        topo += std::string(i ? "," : "") + R"({"id":")" + id + R"(","name":")" + id + R"(","type":")" +
                cases[i].type + R"(","mappingPortFoilDown":"pd",)" + cases[i].settings +
                R"(,"wires":[[{"node":"cap","targetPort":0}]]})";
    }
    ASSERT_TRUE(deploy(topo + R"(,{"id":"cap","type":"capture","name":"cap"}])"));
    Deployer::getInstance()->start();
    // Inputs for all: the accepted ones step (and warn), the others never.
    for (size_t i = 0; i < n; ++i) {
        TimedStepNode* t = dynamic_cast<TimedStepNode*>(node("n" + std::to_string(i)));
        ASSERT_NE(t, nullptr) << i;
        if (*cases[i].reason) {
            EXPECT_EQ(t->getState(), NodeBase::ERROR) << i;
            EXPECT_TRUE(t->isStatePermanent()) << i;
            EXPECT_EQ(t->getStateReason(), cases[i].reason) << i;
            EXPECT_FALSE(t->hasTimer()) << i;
        } else {
            EXPECT_TRUE(t->hasTimer()) << i;
            EXPECT_EQ(t->ticksPerStep(), 5u) << i;
            ASSERT_TRUE(waitFor([t] { return t->getState() == NodeBase::WARNING; })) << i;
        }
    }
    EXPECT_EQ(capture()->count(), 0u);
}
