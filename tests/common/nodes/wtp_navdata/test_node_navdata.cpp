// The "navdata" node deployed behind tube nodes named after the two B&G
// sources (and one that is neither): the six short names, their folding and
// fixed units, and what an unknown source does.
#include "../CaptureDeployTest.h"

#include "nodes/wtp_navdata/NodeNavData.h"

#include <cmath>
#include <functional>

using namespace deploytest;
using nodetest::capture;
using nodetest::Captured;
using testsupport::waitFor;

namespace {

// Feeds one navdata node from three tubes and reads its output back from a capture node. A test
// deploys this topology, fills a tube's output and sends it, then waits for the result before
// checking values, units and state. The node reports its source by the tube's name, not its id, so
// "lw" differs from "w" only in letter case. The capture keeps its messages through a test, so
// counts and indexes follow the order of sending.
const char* const TOPOLOGY = R"([
  {"id":"h","type":"tube","name":"H5000","wires":[[{"node":"nav","targetPort":0}]]},
  {"id":"w","type":"tube","name":"WTP","wires":[[{"node":"nav","targetPort":0}]]},
  {"id":"lw","type":"tube","name":"wtp","wires":[[{"node":"nav","targetPort":0}]]},
  {"id":"nav","type":"navdata","name":"nav","revision":3,"wires":[[{"node":"cap","targetPort":0}]]},
  {"id":"cap","type":"capture","name":"cap"}])";

// Case::expected and the units table below use this same order, as the loops index them together
// by k.
const char* const OUTPUTS[] = {"BSP", "TWA", "TWD", "TWS", "AWS", "AWA"};

// Sends on output 0 of tube `id`, cleared first; `fill` writes the values.
void sendFrom(const std::string& id, const std::function<void(NodeData&)>& fill)
{
    Node* n = node(id);
    NodeData& out = *n->getOutput(0);
    // The buffer belongs to the tube and outlives the call. Without this, the case with only a
    // boat speed would resend the angles of the WTP case before it.
    out.clear();
    fill(out);
    n->send(&out, 0);
}

struct Case {
    const char* what;
    const char* source; // tube id
    std::function<void(NodeData&)> fill;
    // BSP, TWA, TWD, TWS, AWS, AWA; NaN: NaN expected.
    float expected[6];
};

class NavDataTest : public nodetest::CaptureDeployTest
{
protected:
    // Null if the deployed node is of another class; the first test asserts against that before
    // using it.
    NodeNavData* nav() { return dynamic_cast<NodeNavData*>(node("nav")); }
};

} // namespace

TEST_F(NavDataTest, EachKnownSourceRewritesAllSixWithFoldedAnglesAndFixedUnits)
{
    ASSERT_TRUE(start(TOPOLOGY));
    ASSERT_NE(nav(), nullptr);
    const float N = NAN;
    // Order matters: the WTP case must stay at index 1, which the BSP unit check after the loop
    // reads.
    const std::vector<Case> cases = {
        {"H5000 names, an Integer and a Double, angles folded", "h",
         [](NodeData& d) {
             d["Boat Speed"] = 7; // Integer
             // Wind angles fold by 360: 190 - 360 = -170, and -200 + 360 = 160 below. The
             // direction goes to 0..360 instead: -10 + 360 = 350.
             d["True Wind Angle"] = 190.0f;
             d["True Wind Direction"] = -10.0f;
             d["True Wind Speed"].setDouble(12.25);
             d["Apparent Wind Speed"] = 15.5f;
             d["Apparent Wind Angle"] = -200.0f;
             d["Other"] = 1.0f;
         },
         {7.0f, -170.0f, 350.0f, 12.25f, 15.5f, 160.0f}},
        {"WTP names; no unit conversion", "w",
         [](NodeData& d) {
             d["Boatspeed"] = 3.0f;
             d["Boatspeed"].setUnit(PhysicalUnit::METERS_PER_SECOND);
             // Upper bounds are excluded: an angle of 180 comes out as -180 and a direction of 360
             // as 0.
             d["TW_angle"] = 180.0f;
             d["TW_dirn"] = 360.0f;
             d["TW_speed"] = 8.0f;
             d["AW_speed"] = 9.0f;
             d["AW_angle"] = 0.5f;
             d["AW_angle"].setUnit(PhysicalUnit::RADIANS);
         },
         {3.0f, -180.0f, 0.0f, 8.0f, 9.0f, 0.5f}},
        {"only the boat speed: five NaN", "w", [](NodeData& d) { d["Boatspeed"] = 5.0f; }, {5.0f, N, N, N, N, N}},
        {"a direction just below 0 and -0", "h",
         [](NodeData& d) {
             // Adding 360 to this in float rounds to exactly 360, outside the range, so 0 is
             // expected.
             d["True Wind Direction"] = -1e-6f;
             d["True Wind Angle"] = -0.0f;
         },
         {N, 0.0f, 0.0f, N, N, N}},
        {"texts and NaN give NaN", "h",
         [](NodeData& d) {
             d["Boat Speed"] = std::string("fast");
             d["True Wind Angle"] = NAN;
             d["True Wind Speed"] = true;
         },
         {N, N, N, N, N, N}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        sendFrom(c.source, c.fill);
        // One send must give one message; the wait also keeps back() from returning the previous
        // case's result.
        ASSERT_TRUE(waitFor([&] { return capture()->count() == i + 1; })) << c.what;
        const Captured m = capture()->captured().back();
        // Exactly six values: "Other" in the first case must not pass through.
        EXPECT_EQ(m.types.size(), 6u) << c.what;
        for (int k = 0; k < 6; ++k) {
            const char* name = OUTPUTS[k];
            EXPECT_EQ(m.types.at(name), DataValue::Float) << c.what << " " << name;
            // NaN never equals itself, so EXPECT_EQ could not check it.
            if (std::isnan(c.expected[k])) {
                EXPECT_TRUE(std::isnan(m.number(name))) << c.what << " " << name << " " << m.number(name);
            } else {
                EXPECT_EQ(m.number(name), c.expected[k]) << c.what << " " << name;
                // -0 == 0 passes the comparison above, so the sign bit is tested separately.
                EXPECT_FALSE(std::signbit(m.number(name)) && m.number(name) == 0.0f) << c.what << " " << name;
            }
        }
        EXPECT_EQ(nav()->getState(), NodeBase::OPERATIONAL) << c.what;
    }
    // The last case gave only NaN, yet its outputs must still carry their units.
    const Captured last = capture()->captured().back();
    const PhysicalUnit::UNIT units[] = {PhysicalUnit::NAUTICAL_KNOTS, PhysicalUnit::ANGULAR_DEGREES_180,
                                        PhysicalUnit::ANGULAR_DEGREES_360, PhysicalUnit::NAUTICAL_KNOTS,
                                        PhysicalUnit::NAUTICAL_KNOTS, PhysicalUnit::ANGULAR_DEGREES_180};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(last.units.at(OUTPUTS[k]), units[k]) << OUTPUTS[k];
    // This input was marked as metres per second: 3 stays 3 and is labelled knots.
    EXPECT_EQ(capture()->captured()[1].units.at("BSP"), PhysicalUnit::NAUTICAL_KNOTS);
    EXPECT_TRUE(logged("H5000.Boat Speed is not scalar")) << log();
    EXPECT_TRUE(logged("H5000.True Wind Speed is not scalar")) << log();
}

TEST_F(NavDataTest, AnUnknownSourceIsAnErrorAndSendsNothingUntilAKnownOneComes)
{
    ASSERT_TRUE(start(TOPOLOGY));
    sendFrom("lw", [](NodeData& d) { d["TW_angle"] = 10.0f; });
    ASSERT_TRUE(waitFor([&] { return nav()->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(nav()->getStateReason(), "Unknown data source:wtp");
    // Not permanent, so the known source sent next can clear the error.
    EXPECT_FALSE(nav()->isStatePermanent());

    sendFrom("w", [](NodeData& d) { d["TW_angle"] = 10.0f; });
    ASSERT_TRUE(waitFor([&] { return capture()->count() == 1; }));
    EXPECT_EQ(capture()->captured()[0].number("TWA"), 10.0f);
    EXPECT_TRUE(waitFor([&] { return nav()->getState() == NodeBase::OPERATIONAL; }));
    // The message from "wtp" came first and was not sent.
    EXPECT_EQ(capture()->count(), 1u);
}
