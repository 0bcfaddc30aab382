// The pass-through wind stages "wind_density", "wind_mmhu_prediction" and
// "wind_failsafe" deployed from a topology, one node per case.
#include "WindTestEnv.h"

using namespace deploytest;
using namespace windtest;

namespace {

// One node with its settings and messages. `sends` counts over all steps, not just the last, and
// `permanent` tells a state fixed by the settings or kind of node from one that a message caused.
struct PassCase {
    const char* what;
    const char* type;
    const char* settings;
    std::vector<Step> steps;
    NodeBase::NodeState state;
    const char* reason;
    bool permanent;
    uint32_t sends;
    // Output 0 afterwards; NaN: never written.
    float angle, speed;
    int32_t selected; // "MHU_selected", -1 when the kind has none
};

// One mapping for all three kinds of node, although only the density stage is tested with the air
// data fields. The status texts quote the left-hand names.
const std::string NAMES = R"("Angle":"a","Speed":"s","BarometricPressure":"baro","AirTemperature":"temp",
    "Hygrometer":"hum")";

// The input is a parameter because it carries meaning for the fail-safe stage: inputs 0, 1 and 2
// are "MHU 1", "MHU 2" and "MHU 3".
Step wind(uint8_t input, float angle, float speed) { return {input, {num("a", angle), num("s", speed)}}; }

} // namespace

TEST_F(DeployTest, PassThroughWindStages)
{
    const float NaN = NAN;
    // Expected in every fail-safe case, even when a message lacks its speed: the permanent WARNING
    // is not replaced by a complaint about the data.
    const char* const DEPRECATED = "DEPRECATED, replaced by FailSafe";
    // A complete air data message for input 1 of the density stage. It triggers no send by itself:
    // the case that uses it expects one send, for the wind that follows.
    const Step air{1, {num("baro", 1013), num("temp", 15), num("hum", 70)}};
    // Angles wrap to plus or minus 180, so 190 becomes 190 - 360 = -170. The angle is written
    // before the speed is looked at, so a message without speed leaves a new angle on the output
    // with no send. Forced to "MHU 2", three messages on inputs 1, 0 and 2 give one send with the
    // values of input 1. "MHU2" without the space selects 0 and passes nothing.
    const PassCase cases[] = {
        {"density bypass wraps the angle", "wind_density", R"("Bypass":true)", {wind(0, 190, 10)},
         NodeBase::OPERATIONAL, "", false, 1, -170, 10, -1},
        {"density air data only have to be present", "wind_density", R"("Bypass":true)", {air, wind(0, 20, 10)},
         NodeBase::OPERATIONAL, "", false, 1, 20, 10, -1},
        {"density without pressure", "wind_density", R"("Bypass":true)", {{1, {num("temp", 15), num("hum", 70)}}},
         NodeBase::ERROR, "!!! No BarometricPressure data !!!", false, 0, NaN, NaN, -1},
        {"density with a NaN humidity", "wind_density", R"("Bypass":true)",
         {{1, {num("baro", 1013), num("temp", 15), num("hum", NaN)}}}, NodeBase::ERROR, "!!! No Hygrometer data !!!",
         false, 0, NaN, NaN, -1},
        {"density without bypass", "wind_density", "", {wind(0, 20, 10), wind(0, 30, 10)}, NodeBase::ERROR,
         "!!! In construction, Select another setting !!!", false, 0, NaN, NaN, -1},
        {"density without angle", "wind_density", R"("Bypass":true)", {{0, {num("s", 10)}}}, NodeBase::ERROR,
         "!!! No Angle data !!!", false, 0, NaN, NaN, -1},
        {"density speed as text", "wind_density", R"("Bypass":true)", {{0, {num("a", 10), text("s", "x")}}},
         NodeBase::ERROR, "!!! No Speed data !!!", false, 0, NaN, NaN, -1},
        {"density input 2", "wind_density", R"("Bypass":true)", {wind(0, 20, 10), wind(2, 20, 10)},
         NodeBase::ERROR, "!!! Under construction, select other settings !!!", false, 1, 20, 10, -1},
        {"density bypass not a boolean", "wind_density", R"("Bypass":"true")", {wind(0, 20, 10)}, NodeBase::ERROR,
         "Configuration error: \"Bypass\" is not a boolean", true, 0, NaN, NaN, -1},
        {"prediction bypass", "wind_mmhu_prediction", R"("Bypass":true)", {wind(0, 200, 5)}, NodeBase::OPERATIONAL,
         "", false, 1, -160, 5, -1},
        {"prediction takes any input", "wind_mmhu_prediction", R"("Bypass":true)", {wind(2, 10, 5)},
         NodeBase::OPERATIONAL, "", false, 1, 10, 5, -1},
        {"prediction without speed keeps the angle unsent", "wind_mmhu_prediction", R"("Bypass":true)",
         {{0, {num("a", 190)}}}, NodeBase::ERROR, "!!! No Speed data !!!", false, 0, -170, NaN, -1},
        {"prediction with an infinite angle", "wind_mmhu_prediction", R"("Bypass":true)", {wind(0, INFINITY, 5)},
         NodeBase::ERROR, "!!! No Angle data !!!", false, 0, NaN, NaN, -1},
        {"prediction without bypass", "wind_mmhu_prediction", R"("Bypass":false)", {wind(0, 10, 5)},
         NodeBase::ERROR, "!!! Under construction, Select Bypass !!!", false, 0, NaN, NaN, -1},
        {"fail-safe forced to the second unit", "wind_failsafe", R"("ForcedMHU":"MHU 2","HighPriority":"MHU 1")",
         {wind(1, 190, 12), wind(0, 10, 1), wind(2, 20, 2)}, NodeBase::WARNING, DEPRECATED, true, 1, -170, 12, 2},
        {"fail-safe without a space reads no unit", "wind_failsafe", R"("ForcedMHU":"MHU2")",
         {wind(0, 10, 1), wind(1, 10, 1)}, NodeBase::WARNING, DEPRECATED, true, 0, NaN, NaN, 0},
        {"fail-safe by priority alone passes nothing", "wind_failsafe", R"("HighPriority":"MHU 3")",
         {wind(2, 10, 1)}, NodeBase::WARNING, DEPRECATED, true, 0, NaN, NaN, 3},
        {"fail-safe without speed", "wind_failsafe", R"("ForcedMHU":"MHU 1")", {{0, {num("a", 10)}}},
         NodeBase::WARNING, DEPRECATED, true, 0, 10, NaN, 1},
    };
    const size_t count = sizeof cases / sizeof cases[0];
    std::string topo = "[";
    // The comma is added only when the case has settings; a trailing one would make the JSON
    // invalid.
    for (size_t i = 0; i < count; ++i)
        topo += (i ? "," : "") + stage("s" + std::to_string(i), cases[i].type,
                                       NAMES + (*cases[i].settings ? "," : "") + cases[i].settings);
    ASSERT_TRUE(deploy(topo + "]"));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < count; ++i) {
        const PassCase& c = cases[i];
        const std::string id = "s" + std::to_string(i);
        WindNode* n = windNode(id);
        ASSERT_NE(n, nullptr) << c.what;
        // A node in a permanent ERROR takes no messages.
        const bool refused = c.permanent && c.state == NodeBase::ERROR;
        // Only a permanent ERROR skips the messages. The fail-safe nodes are permanent as well,
        // but in WARNING, and still have to handle theirs.
        for (const Step& step : refused ? std::vector<Step>() : c.steps)
            ASSERT_TRUE(windtest::apply(id, step)) << c.what;
        EXPECT_EQ(n->getState(), c.state) << c.what;
        EXPECT_EQ(n->getStateReason(), c.reason) << c.what;
        EXPECT_EQ(n->isStatePermanent(), c.permanent) << c.what;
        // Checked for refused nodes too, which must not have sent anything on their own.
        EXPECT_EQ(n->counts().sends, c.sends) << c.what;
        // The outputs of a refused node are not examined; its state, reason and send count are all
        // that is expected of it.
        if (c.permanent && c.state == NodeBase::ERROR)
            continue;
        // A value from an earlier good message stays on the output after an error: "density input
        // 2" ends in ERROR but still shows 20 and 10.
        for (const auto& v : {std::make_pair("Angle", c.angle), std::make_pair("Speed", c.speed)}) {
            if (std::isnan(v.second))
                EXPECT_TRUE(std::isnan(out(id, v.first))) << c.what << " " << v.first;
            else
                EXPECT_NEAR(out(id, v.first), v.second, 1e-4) << c.what << " " << v.first;
        }
        // The density is 1.225 in every case, including those with air data, with errors and
        // without the bypass: the received pressure, temperature and humidity do not change it.
        if (std::string(c.type) == "wind_density") {
            EXPECT_FLOAT_EQ(out(id, "AirDensity"), 1.225f) << c.what;
        }
        // Compared for the other kinds as well, where -1 confirms that they have no such output.
        EXPECT_EQ(outInt(id, "MHU_selected"), c.selected) << c.what;
    }
}

// The engine is not started and no message is sent, so what is checked here is set up by the
// deployment alone.
TEST_F(DeployTest, PassThroughOutputUnits)
{
    ASSERT_TRUE(deploy("[" + stage("d", "wind_density", NAMES) + "," + stage("p", "wind_mmhu_prediction", NAMES) +
                       "," + stage("f", "wind_failsafe", NAMES + R"(,"ForcedMHU":"MHU 3")") + "]"));
    const struct {
        const char* id;
        const char* name;
        PhysicalUnit::UNIT unit;
    } outputs[] = {
        {"d", "Angle", PhysicalUnit::ANGULAR_DEGREES_180}, {"d", "Speed", PhysicalUnit::NAUTICAL_KNOTS},
        {"d", "AirDensity", PhysicalUnit::KILOGRAMS_PER_CUBIC_METER}, {"p", "Angle", PhysicalUnit::ANGULAR_DEGREES_180},
        {"p", "Speed", PhysicalUnit::NAUTICAL_KNOTS}, {"f", "Angle", PhysicalUnit::ANGULAR_DEGREES_180},
        {"f", "Speed", PhysicalUnit::NAUTICAL_KNOTS}, {"f", "MHU_selected", PhysicalUnit::UNSET},
    };
    for (const auto& o : outputs) {
        // Presence is asserted first, so that a missing output is reported by name before its unit
        // is read.
        ASSERT_TRUE(node(o.id)->getOutput(0)->has(o.name)) << o.id << " " << o.name;
        EXPECT_EQ(node(o.id)->getOutput(0)->get(o.name).getUnit(), o.unit) << o.id << " " << o.name;
    }
    EXPECT_FLOAT_EQ(out("d", "AirDensity"), 1.225f);
    // The selected unit follows from the "ForcedMHU" setting and is known before any wind arrives.
    EXPECT_EQ(outInt("f", "MHU_selected"), 3);
    // The type is part of what receivers see: the unit number has to be an integer, not a float
    // that happens to equal 3.
    EXPECT_EQ(node("f")->getOutput(0)->get("MHU_selected").type(), DataValue::Integer);
}
