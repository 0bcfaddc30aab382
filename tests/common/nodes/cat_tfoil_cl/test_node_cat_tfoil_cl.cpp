// The "cat_tfoil_cl" node deployed from a real topology: the input checks in
// their order, the conversion of input values, the coefficients it sends,
// and the settings it refuses.
#include "../cat_tfoil_mode/FoilModeDeploy.h"

#include "nodes/cat_tfoil_cl/CatTFoilCL.h"

#include <cmath>
#include <limits>

using namespace deploytest;
using namespace foiltest;
using nodetest::capture;
using testsupport::waitFor;

namespace {

// The mapping entries give the names the tests fill and read: input 0 carries "lf", input 1 "roll"
// and "pitch", inputs 2 to 4 the port "pm", "pr" and "ps", inputs 5 to 7 the starboard "sm", "sr"
// and "ss". With filterDuration 0 each step's coefficients depend on that step alone, so a model
// run once can predict them.
const char* const SETTINGS = R"("coordSystem":"SNAME","speedUnit":"KNT","filterDuration":"0",
    "foilArea":"0.25","foilDihedral":"10","waterDensity":"1025","boatSailingDisplacement":"6000",
    "liftFractionSharingHeelLimit":"10","foilRisingForce":"300","foilDropingForce":"900",
    "mappingBoatLiftFract":"lf","mappingRoll":"roll","mappingPitch":"pitch",
    "mappingPortFoilMode":"pm","mappingPortFoilRake":"pr","mappingPortFoilSpeed":"ps",
    "mappingStbdFoilMode":"sm","mappingStbdFoilRake":"sr","mappingStbdFoilSpeed":"ss",
    "mappingFoilPortCL":"pcl","mappingFoilStbdCL":"scl","frequency":"50")";

// The model's coefficients for these inputs (modes in the kind's coding).
std::vector<float> expected(float lf, float roll, float pitch, int pm, float pr, float ps, int sm, float sr, float ss)
{
    // A fresh model per call carries nothing over from earlier steps. The numbers given to Init
    // repeat those in SETTINGS, so a change to one needs the same change in the other.
    CatTFoilCL m;
    m.Init("SNAME", "KNT", 0.25f, 10, 1025, 6000, 10, 300, 900, 0);
    m.Process(lf, roll, pitch, pm, pr, ps, sm, sr, ss, 0);
    return m.GetCLs();
}

class FoilCLTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
    }
    // The state text is the state, a space and the reason, so a node without a warning reads
    // "OPERATIONAL " with the space at the end. The floats are compared exactly because node and
    // expected() run the same model on the same inputs. A NaN coefficient would never match, so
    // the speeds used here stay above 0.
    bool sent(const std::vector<float>& cl)
    {
        return waitFor([&] {
            return state() == "OPERATIONAL " && outFloat("fm", "pcl") == cl[0] && outFloat("fm", "scl") == cl[1];
        });
    }
};

} // namespace

TEST_F(FoilCLTest, InputsAreCheckedInOrderThenCoefficientsAreSent)
{
    ASSERT_TRUE(deploy(topology("cat_tfoil_cl", 8, SETTINGS)));
    // After deployment and before the start, both outputs already exist, with value 0 and no unit.
    EXPECT_EQ(outFloat("fm", "pcl"), 0.0f);
    EXPECT_EQ(outFloat("fm", "scl"), 0.0f);
    EXPECT_EQ(node("fm")->getOutput(0)->get("pcl").getUnit(), PhysicalUnit::UNSET);
    Deployer::getInstance()->start();

    // Each input in turn; the reason of the next missing one follows.
    struct Step {
        // -1 sends nothing and looks at the node before any input has arrived.
        int input;
        std::function<void(NodeData&)> fill;
        // Reason of the WARNING expected after this input; empty when no check is left to fail.
        const char* next;
    };
    // Inputs keep their last value, so the rows build on each other. Input 7 is filled in the
    // second row and not again, which is why the last row, the starboard rake, leaves nothing to
    // warn about. The mode rows first send a value outside 0 to 3 (4, then -1), which counts as
    // not defined, and then a valid one.
    const Step steps[] = {
        {-1, nullptr, "boat lift fraction not set"},
        {7, [](NodeData& d) { d["ss"] = 12.0f; }, "boat lift fraction not set"}, // a later input alone
        {0, [](NodeData& d) { d["lf"] = 1; }, "roll/pitch vals not set"},
        {1, [](NodeData& d) { d["roll"] = 3.0f; }, "roll/pitch vals not set"}, // pitch absent: NaN
        {1, [](NodeData& d) { d["roll"] = 3.0f, d["pitch"] = 1.0f; }, "port foil mode not defined"},
        {2, [](NodeData& d) { d["pm"] = 4; }, "port foil mode not defined"},
        {2, [](NodeData& d) { d["pm"] = 1; }, "port foil rake not set"},
        {3, [](NodeData& d) { d["pr"] = 1.5f; }, "port foil speed not set"},
        {4, [](NodeData& d) { d["ps"] = 11.0f; }, "stbd foil mode not defined"},
        {5, [](NodeData& d) { d["sm"] = -1; }, "stbd foil mode not defined"},
        {5, [](NodeData& d) { d["sm"] = 1; }, "stbd foil rake not set"},
        {6, [](NodeData& d) { d["sr"] = -0.5f; }, ""},
    };
    for (const Step& s : steps) {
        if (s.input >= 0)
            input(s.input, s.fill);
        if (*s.next) {
            const std::string want = std::string("WARNING ") + s.next;
            ASSERT_TRUE(waitFor([&] { return state() == want; })) << want << " / " << state();
        }
    }
    // The starboard speed of 12 is the one sent in the second step, long before the checks reached
    // it.
    ASSERT_TRUE(sent(expected(1, 3, 1, 1, 1.5f, 11, 1, -0.5f, 12))) << state();
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 1; }));
    const nodetest::Captured first = capture()->captured()[0];
    ASSERT_TRUE(first.has("pcl"));
    EXPECT_EQ(first.types.at("pcl"), DataValue::Float);
    // The starboard foil is also the faster one, 12 against 11, and the speed enters squared in
    // the divisor, so the heel has to outweigh that.
    EXPECT_GT(outFloat("fm", "scl"), outFloat("fm", "pcl")); // heeled to starboard

    // The kind's own coding: 2 is a foil being raised, 3 one being lowered.
    input(5, [](NodeData& d) { d["sm"] = 2; });
    // The state stays OPERATIONAL through these mode changes; it is the changed coefficients that
    // show the new mode has been used.
    ASSERT_TRUE(sent(expected(1, 3, 1, 1, 1.5f, 11, 2, -0.5f, 12))) << state();
    input(5, [](NodeData& d) { d["sm"] = 3; });
    ASSERT_TRUE(sent(expected(1, 3, 1, 1, 1.5f, 11, 3, -0.5f, 12))) << state();

    // A warning holds the outputs: nothing is sent.
    input(6, [](NodeData& d) { d["sr"] = "x"; });
    ASSERT_TRUE(waitFor([] { return state() == "WARNING stbd foil rake not set"; })) << state();
    // Counted after the WARNING is seen, so messages sent before the bad rake took effect do not
    // upset the comparison.
    const size_t received = capture()->count();
    ASSERT_TRUE(ticks(10));
    EXPECT_EQ(capture()->count(), received);
    EXPECT_TRUE(logged("fm: in6.sr is not scalar")) << log();
}

// Mode values on input 2 with the starboard foil on: what each converts to,
// or the WARNING it gives.
TEST_F(FoilCLTest, ModeValuesAreConvertedToIntegers)
{
    ASSERT_TRUE(deploy(topology("cat_tfoil_cl", 8, SETTINGS)));
    Deployer::getInstance()->start();
    // Everything but input 2 is filled once and held, so each case below changes the port mode
    // alone. Integers serve for the float values too: a speed of 15 is computed as 15.0f.
    input(0, [](NodeData& d) { d["lf"] = 0.9f; });
    input(1, [](NodeData& d) { d["roll"] = 0, d["pitch"] = 0; });
    input(3, [](NodeData& d) { d["pr"] = 0; });
    input(4, [](NodeData& d) { d["ps"] = 15; });
    input(5, [](NodeData& d) { d["sm"] = 1; });
    input(6, [](NodeData& d) { d["sr"] = 0; });
    input(7, [](NodeData& d) { d["ss"] = 15; });
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::function<void(NodeData&)> fill;
        int mode; // -1: WARNING port foil mode not defined
    };
    // Numbers are rounded to the nearest integer, not cut off: 1.9 becomes 2, 2.5 becomes 3 and
    // -0.6 becomes -1, which is no mode. 3e9 is beyond a 32-bit int and warns like infinity. A
    // boolean, a text, NaN or an absent value gives 0, a foil that is off, without a warning.
    // Neighbouring cases expect different results; two equal ones in a row would let the second
    // pass on what the first left behind.
    const Case cases[] = {
        {"integer 1", [](NodeData& d) { d["pm"] = 1; }, 1},
        {"boolean true", [](NodeData& d) { d["pm"] = true; }, 0},
        {"float 2.5", [](NodeData& d) { d["pm"] = 2.5f; }, 3},
        {"float 0.6", [](NodeData& d) { d["pm"] = 0.6f; }, 1},
        {"absent", [](NodeData& d) { d["other"] = 1; }, 0},
        {"double 1.9", [](NodeData& d) { d["pm"].setDouble(1.9); }, 2},
        {"float -0.6", [](NodeData& d) { d["pm"] = -0.6f; }, -1},
        {"float NaN", [](NodeData& d) { d["pm"] = NAN; }, 0},
        {"infinity", [inf](NodeData& d) { d["pm"] = inf; }, -1},
        {"text", [](NodeData& d) { d["pm"] = "1"; }, 0},
        {"float 3e9", [](NodeData& d) { d["pm"] = 3e9f; }, -1},
    };
    for (const Case& c : cases) {
        input(2, c.fill);
        if (c.mode < 0) {
            ASSERT_TRUE(waitFor([] { return state() == "WARNING port foil mode not defined"; }))
                << c.what << ": " << state();
            // A WARNING holds the outputs, so there are no new coefficients to compare.
            continue;
        }
        ASSERT_TRUE(sent(expected(0.9f, 0, 0, c.mode, 0, 15, 1, 0, 15))) << c.what << ": " << state();
    }
    EXPECT_TRUE(logged("fm: in2.pm is not scalar")) << log();
}

// Settings the node cannot compute with are permanent ERRORs: no timer,
// nothing ever sent.
TEST_F(FoilCLTest, RefusedSettings)
{
    struct Case {
        const char* settings;
        const char* reason; // empty: accepted
    };
    // A complete set of the four settings that must be above 0, plus the frequency. Each case
    // overrides one of them or adds an optional one; the forces, the dihedral and the filter
    // duration may be left out, as the accepted cases at the end show.
    const std::string base = R"("frequency":"10","foilArea":"1","waterDensity":"1025","boatSailingDisplacement":"1",)"
                             R"("liftFractionSharingHeelLimit":"10")";
    // Two checks with their own messages: the text must be a finite number, then the four required
    // settings must be above 0. "1e40" fails the first because it exceeds the float range of about
    // 3.4e38, "12kg" because of its trailing letters. A null gets as far as the second. Spaces
    // around a number and a bare JSON number are accepted.
    const Case cases[] = {
        {R"("foilArea":"0")", "Configuration error: foilArea '0' must be a number above 0"},
        {R"("foilArea":"")", "Configuration error: foilArea '' must be a number above 0"},
        {R"("foilArea":"nan")", "Configuration error: foilArea 'nan' is not a finite number"},
        {R"("waterDensity":"0")", "Configuration error: waterDensity '0' must be a number above 0"},
        {R"("waterDensity":null)", "Configuration error: waterDensity '' must be a number above 0"},
        {R"("waterDensity":"nan")", "Configuration error: waterDensity 'nan' is not a finite number"},
        {R"("boatSailingDisplacement":"0")", "Configuration error: boatSailingDisplacement '0' must be a number above 0"},
        {R"("boatSailingDisplacement":"")", "Configuration error: boatSailingDisplacement '' must be a number above 0"},
        {R"("boatSailingDisplacement":"nan")",
         "Configuration error: boatSailingDisplacement 'nan' is not a finite number"},
        {R"("liftFractionSharingHeelLimit":"0")",
         "Configuration error: liftFractionSharingHeelLimit '0' must be a number above 0"},
        {R"("liftFractionSharingHeelLimit":"")",
         "Configuration error: liftFractionSharingHeelLimit '' must be a number above 0"},
        {R"("liftFractionSharingHeelLimit":"NAN")",
         "Configuration error: liftFractionSharingHeelLimit 'NAN' is not a finite number"},
        {R"("foilArea":"-0.2")", "Configuration error: foilArea '-0.2' must be a number above 0"},
        {R"("foilDihedral":"inf")", "Configuration error: foilDihedral 'inf' is not a finite number"},
        {R"("foilRisingForce":"12kg")", "Configuration error: foilRisingForce '12kg' is not a finite number"},
        {R"("filterDuration":"abc")", "Configuration error: filterDuration 'abc' is not a finite number"},
        {R"("foilDropingForce":"1e40")", "Configuration error: foilDropingForce '1e40' is not a finite number"},
        {R"("frequency":"0")", "Invalid frequency '0', expected a positive number of Hz"},
        {R"("foilDihedral":" 12 ","filterDuration":2)", ""},
        {R"("foilRisingForce":"")", ""},
    };
    std::vector<std::string> settings;
    for (const Case& c : cases)
        settings.push_back(base + "," + c.settings); // a later key of the same name wins
    // One topology holds a node per case, so refused and accepted nodes are deployed side by side.
    // Node "n" plus i belongs to cases[i], which ties the order of the settings to that of the
    // cases.
    ASSERT_TRUE(deploy(nodesTopology("cat_tfoil_cl", settings)));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < settings.size(); ++i) {
        expectRefused(i, cases[i].reason);
        if (*cases[i].reason) {
            EXPECT_EQ(node("n" + std::to_string(i))->getStateReason(), cases[i].reason) << i;
        }
    }
    // Holds for the accepted nodes as well: no input is ever filled here, so they cannot get past
    // the input checks.
    EXPECT_EQ(capture()->count(), 0u);
}
