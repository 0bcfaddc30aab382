// The "cat_tfoil_lift" node deployed from a real topology with its table file
// in the temporary configuration directory: the checks and the modes it
// accepts, its four outputs, and the settings and table files it refuses.
#include "../cat_tfoil_mode/FoilModeDeploy.h"

#include "FlapTable.h"
#include "nodes/cat_tfoil_lift/CatTFoilLift.h"

#include <cmath>

using namespace deploytest;
using namespace foiltest;
using aUtilities::foilMode;
using nodetest::capture;
using testsupport::waitFor;

namespace {

std::string settings(const std::string& file, const std::string& more = "")
{
    return R"("coordSystem":"RH","speedUnit":"MS","filterDuration":"0",
    "foilArea":"0.25","foilDihedral":"10","waterDensity":"1025","boatSailingDisplacement":"6000",
    "liftFractionSharingHeelLimit":"10","foilRisingForce":"300","foilDropingForce":"900",
    "h0LowerSpeedLimit":"12","h1LowerSpeedLimit":"6","lookupFileName":")" +
           file + R"(","lookupID":"flap",
    "mappingBoatLiftFract":"lf","mappingRoll":"roll","mappingPitch":"pitch",
    "mappingPortFoilMode":"pm","mappingPortFoilRake":"pr","mappingPortFoilSpeed":"ps","mappingPortFoilAoa":"pa",
    "mappingStbdFoilMode":"sm","mappingStbdFoilRake":"sr","mappingStbdFoilSpeed":"ss","mappingStbdFoilAoa":"sa",
    "mappingFoilPortCL":"pcl","mappingFoilStbdCL":"scl",
    "mappingFoilPortFlapAngle":"pf","mappingFoilStbdFlapAngle":"sf","frequency":"50")" +
           more;
}

std::vector<float> expected(foilMode pm, float ps, float pa, foilMode sm, float ss, float sa)
{
    CatTFoilLift m;
    std::string msg;
    m.Init("RH", "MS", 0.25f, 10, 1025, 6000, 10, 300, 900, 0, "flap", flaptest::document(), 12, 6, msg);
    m.Process(1, 2, 1, pm, 1, ps, pa, sm, -1, ss, sa, 0);
    return m.GetLifts();
}

class FoilLiftTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
        m_table = m_dir.write("flap.json", flaptest::text());
    }
    std::vector<float> out()
    {
        return {outFloat("fm", "pcl"), outFloat("fm", "scl"), outFloat("fm", "pf"), outFloat("fm", "sf")};
    }
    bool sent(const std::vector<float>& want)
    {
        return waitFor([&] { return state() == "OPERATIONAL " && out() == want; });
    }
    std::string m_table;
};

} // namespace

TEST_F(FoilLiftTest, ChecksModesAndOutputs)
{
    ASSERT_TRUE(deploy(topology("cat_tfoil_lift", 8, settings(m_table))));
    NodeData* o = node("fm")->getOutput(0);
    for (const char* name : {"pcl", "scl", "pf", "sf"}) {
        ASSERT_TRUE(o->has(name)) << name;
        EXPECT_EQ(o->get(name).asFloat(), 0.0f) << name;
    }
    EXPECT_EQ(o->get("pcl").getUnit(), PhysicalUnit::UNSET);
    EXPECT_EQ(o->get("sf").getUnit(), PhysicalUnit::ANGULAR_DEGREES);
    Deployer::getInstance()->start();

    ASSERT_TRUE(waitFor([] { return state() == "WARNING boat lift fraction not set"; })) << state();
    input(0, [](NodeData& d) { d["lf"] = 1; });
    input(1, [](NodeData& d) { d["roll"] = 2, d["pitch"] = 1; });
    input(2, [](NodeData& d) { d["pm"] = 5; }); // undefined is refused
    ASSERT_TRUE(waitFor([] { return state() == "WARNING port foil mode not defined"; })) << state();
    input(2, [](NodeData& d) { d["pm"] = 4; }); // helping is taken
    input(3, [](NodeData& d) { d["pr"] = 1; });
    input(4, [](NodeData& d) { d["ps"] = 8.0f; }); // no angle of attack: not checked
    ASSERT_TRUE(waitFor([] { return state() == "WARNING stbd foil mode not defined"; })) << state();
    input(5, [](NodeData& d) { d["sm"] = 1; });
    input(6, [](NodeData& d) { d["sr"] = -1; });
    input(7, [](NodeData& d) { d["ss"] = 8.0f, d["sa"] = 2.0f; });
    // H0 (8 m/s is above 12 kn): without its angle of attack the helping
    // port foil has no flap angle yet, and no flap command is sent.
    ASSERT_TRUE(waitFor([] { return state() == "WARNING port foil angle of attack not set"; })) << state();
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(capture()->count(), 0u);

    input(4, [](NodeData& d) { d["ps"] = 8.0f, d["pa"] = 1.0f; });
    const std::vector<float> h0 = expected(foilMode::helping, 8, 1, foilMode::on, 8, 2);
    ASSERT_TRUE(sent(h0)) << state();
    // Its angle of attack missing, NaN or infinite: the port foil keeps its
    // last flap angle while the starboard one follows its own.
    float stbdSpeed = 8;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        input(4, [k](NodeData& d) {
            d["ps"] = 8.0f;
            if (k > 0)
                d["pa"] = k == 1 ? double(NAN) : 1e39;
        });
        stbdSpeed += 0.5f;
        input(7, [stbdSpeed](NodeData& d) { d["ss"] = stbdSpeed, d["sa"] = 2.0f; });
        const float stbdFlap = expected(foilMode::helping, 8, 1, foilMode::on, stbdSpeed, 2)[3];
        ASSERT_NE(stbdFlap, h0[3]);
        ASSERT_TRUE(waitFor([stbdFlap] {
            return state() == "WARNING port foil angle of attack not set" && capture()->count() > 0 &&
                   capture()->captured().back().number("sf") == stbdFlap;
        })) << state();
        EXPECT_EQ(capture()->captured().back().number("pf"), h0[2]);
    }
    input(4, [](NodeData& d) { d["ps"] = 8.0f, d["pa"] = 1.0f; });
    ASSERT_TRUE(waitFor([] { return state() == "OPERATIONAL "; })) << state();
    for (const nodetest::Captured& c : capture()->captured())
        EXPECT_TRUE(std::isfinite(c.number("pf")) && std::isfinite(c.number("sf")));
    // The foil mode kinds' values: 2 is a foil being lowered (-4 in H1).
    // The starboard foil slows first: the mean speed is below H0 from then
    // on, whichever of the port inputs a cycle sees.
    input(7, [](NodeData& d) { d["ss"] = 4.0f, d["sa"] = 2.0f; });
    ASSERT_TRUE(waitFor([this] { return out()[2] == -4 && out()[3] == 2; })) << out()[2] << " " << out()[3];
    input(4, [](NodeData& d) { d["ps"] = 4.0f, d["pa"] = 1.0f; });
    input(2, [](NodeData& d) { d["pm"] = 2; });
    ASSERT_TRUE(ticks(3));
    EXPECT_EQ(out()[2], -4);
    EXPECT_EQ(out()[3], 2);
    EXPECT_EQ(out()[0], h0[0]); // the last H0 coefficient stays
    const nodetest::Captured last = capture()->captured().back();
    ASSERT_TRUE(last.has("sf"));
    EXPECT_EQ(last.types.at("sf"), DataValue::Float);
}

// Refused settings and table files: a permanent ERROR, no timer, nothing
// sent, and without a readable file no outputs.
TEST_F(FoilLiftTest, RefusedSettingsAndTables)
{
    const std::string notJson = m_dir.write("notjson.json", "{\"lookUp2D_ID\": ");
    const std::string unsorted = m_dir.write(
        "unsorted.json",
        R"({"lookUp2D_ID": {"flap": {"axes_id": "a", "interpolation_type": "bilinear", "x_count": 2, "y_count": 2,
            "x_name": "CL", "y_name": "AoA"}}, "lookUp2D_axis": {"a": [[0.8, 0.1], [-2, 5]]},
            "lookUp2D_definition": {"flap": [[1, 2], [3, 4]]}})");
    struct Case {
        std::string settings;
        std::string reason; // empty: accepted
        bool outputs;
    };
    const std::string t = m_table;
    const std::vector<Case> cases = {
        {settings(t, R"(,"foilArea":"0")"), "Configuration error: foilArea '0' must be a number above 0", true},
        {settings(t, R"(,"waterDensity":"")"), "Configuration error: waterDensity '' must be a number above 0", true},
        {settings(t, R"(,"boatSailingDisplacement":"nan")"),
         "Configuration error: boatSailingDisplacement 'nan' is not a finite number", true},
        {settings(t, R"(,"liftFractionSharingHeelLimit":"0")"),
         "Configuration error: liftFractionSharingHeelLimit '0' must be a number above 0", true},
        {settings(t, R"(,"h0LowerSpeedLimit":"inf")"),
         "Configuration error: h0LowerSpeedLimit 'inf' is not a finite number", true},
        {settings(m_dir.path() + "/missing.json"),
         "Configuration error: cannot read look-up table file '" + m_dir.path() + "/missing.json'", false},
        {settings(notJson), "Configuration error: look-up table file '" + notJson + "' is not JSON: ", false},
        {settings(t, R"(,"lookupID":"other")"),
         "Configuration error: look-up table 'other' of '" + t +
             "': Could not find a 2D LookUp Table definition for : other",
         true},
        {settings(unsorted), "Configuration error: look-up table 'flap' of '" + unsorted + "': ", true},
        {settings(t), "", true},
    };
    std::vector<std::string> all;
    for (const Case& c : cases)
        all.push_back(c.settings);
    ASSERT_TRUE(deploy(nodesTopology("cat_tfoil_lift", all)));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < cases.size(); ++i) {
        expectRefused(i, cases[i].reason);
        EXPECT_EQ(node("n" + std::to_string(i))->getOutput(0)->has("sf"), cases[i].outputs) << i;
    }
    EXPECT_TRUE(logged("Node CatTFoilLift : n5 Init lookup table = FAILED")) << log();
    EXPECT_EQ(capture()->count(), 0u);
}
