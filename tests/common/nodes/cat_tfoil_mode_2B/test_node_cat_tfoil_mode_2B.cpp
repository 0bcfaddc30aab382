// The "cat_tfoil_mode_2B" node deployed from a real topology: its outputs
// before the first step, its six input checks in order, and the modes and
// active foils it sends.
#include "../cat_tfoil_mode/FoilModeDeploy.h"

#include "nodes/cat_tfoil_mode_2B/NodeCatTFoilMode2B.h"

using namespace deploytest;
using namespace foiltest;
using aUtilities::activeFoil;
using aUtilities::foilMode;
using nodetest::capture;
using testsupport::waitFor;

namespace {

// Adds one thing to DeployTest: the message capture node's kind is known before a test body
// deploys its topology, so that capture() has a node to read from.
class FoilMode2BTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
    }
};

// Members of a JSON object without the braces, handed to topology() as the node's settings. The
// mappings choose the short field names used below: pd to sbu come in, pm, sm and am go out as
// integers, pt, st and at as texts.
const char* const SETTINGS = R"("mappingPortFoilDown":"pd","mappingPortFoilButtonDown":"pbd",
    "mappingPortFoilButtonUp":"pbu","mappingStbdFoilDown":"sd","mappingStbdFoilButtonDown":"sbd",
    "mappingStbdFoilButtonUp":"sbu","mappingPortFoilModeInt":"pm","mappingPortFoilModeString":"pt",
    "mappingStbdFoilModeInt":"sm","mappingStbdFoilModeString":"st","mappingActiveFoilModeInt":"am",
    "mappingActiveFoilModeString":"at","dropingTimeOut":"100","risingTimeOut":"100","foilDownDelay":"100",
    "foilHelpingDuration":"100","frequency":"50")";

} // namespace

TEST_F(FoilMode2BTest, InputsAreCheckedInOrderThenModesAndActiveFoilsAreSent)
{
    ASSERT_TRUE(deploy(topology("cat_tfoil_mode_2B", 6, SETTINGS)));
    // Read between deploy() and start(), before a step can change them. CatTFoilMode2B alone
    // reports undefined modes before its first step, while the node's outputs already hold 0,
    // "OFF" and "NONE".
    EXPECT_EQ(outInt("fm", "pm"), 0);
    EXPECT_EQ(outInt("fm", "sm"), 0);
    EXPECT_EQ(outInt("fm", "am"), 0);
    EXPECT_EQ(outText("pt"), "OFF");
    EXPECT_EQ(outText("st"), "OFF");
    EXPECT_EQ(outText("at"), "NONE");
    Deployer::getInstance()->start();

    const char* const names[] = {"pd", "pbd", "pbu", "sd", "sbd", "sbu"};
    const char* const reasons[] = {"port foil down N/A",     "port foil button down N/A",
                                   "port foil button up N/A", "stbd foil down N/A",
                                   "stbd foil button down N/A", "stbd foil button up N/A"};
    // Port down with its down button held (helping), starboard up.
    const int values[] = {1, 1, 0, 0, 0, 0};
    // names, reasons and values share the input's index. The state names the first input still
    // missing, so each turn waits for its reason before feeding that input: once pd is in, "port
    // foil button down N/A" must follow. Feeding first would let the awaited reason pass unseen.
    for (int i = 0; i < 6; ++i) {
        const std::string want = std::string("WARNING ") + reasons[i];
        ASSERT_TRUE(waitFor([&] { return state() == want; })) << state();
        input(i, [&](NodeData& d) { d[names[i]] = values[i]; });
    }
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; })) << state();
    EXPECT_EQ(state(), "OPERATIONAL ");
    // The first message is checked instead of the current outputs, which later steps may have
    // changed.
    const nodetest::Captured first = capture()->captured()[0];
    // Port is helping (4) and starboard off (0). A helping foil counts as active, so the active
    // foil is port (1).
    EXPECT_EQ(first.number("pm"), 4.0f);
    EXPECT_EQ(first.number("sm"), 0.0f);
    EXPECT_EQ(first.number("am"), 1.0f);
    // number() is compared as a float, so the integer type needs its own check.
    EXPECT_EQ(first.types.at("am"), DataValue::Integer);
    EXPECT_EQ(first.texts.at("pt"), "HELPING");
    EXPECT_EQ(first.texts.at("st"), "OFF");
    EXPECT_EQ(first.texts.at("at"), "PORT");

    // Starboard down and port's up button: rising and on, starboard active.
    input(3, [](NodeData& d) { d["sd"] = true; });
    // The down button is released before the up button is pressed: a step that saw both would take
    // the mode from the sensor instead of rising.
    input(1, [](NodeData& d) { d["pbd"] = 0; });
    input(2, [](NodeData& d) { d["pbu"] = 1; });
    // Both texts are awaited together because steps between the three inputs can send other pairs,
    // such as HELPING with BOTH once starboard is down. A rising foil is not active, which leaves
    // starboard alone.
    ASSERT_TRUE(waitFor([] { return outText("pt") == "RISING" && outText("at") == "STBD"; }))
        << outText("pt") << " " << outText("at");
    EXPECT_EQ(outText("st"), "ON");
    EXPECT_EQ(outInt("fm", "am"), 2);
}

TEST(FoilMode2BTexts, ModesAndActiveFoils)
{
    // The last entry of each table, 7 here and -1 below, is no named mode or foil and must still
    // give a text, "UNDEF". The functions are static, so no deployment is needed.
    const std::pair<foilMode, const char*> modes[] = {
        {foilMode::off, "OFF"},         {foilMode::on, "ON"},           {foilMode::droping, "DROPING"},
        {foilMode::rising, "RISING"},   {foilMode::helping, "HELPING"}, {foilMode::undefined, "UNDEF"},
        {foilMode(7), "UNDEF"},
    };
    for (const auto& m : modes)
        EXPECT_EQ(NodeCatTFoilMode2B::modeText(m.first), m.second);
    const std::pair<activeFoil, const char*> active[] = {
        {activeFoil::none, "NONE"}, {activeFoil::port, "PORT"},       {activeFoil::stbd, "STBD"},
        {activeFoil::both, "BOTH"}, {activeFoil::undefined, "UNDEF"}, {activeFoil(-1), "UNDEF"},
    };
    for (const auto& a : active)
        EXPECT_EQ(NodeCatTFoilMode2B::activeFoilText(a.first), a.second);
}
