// The "ahrs" node between two tubes (attitude on input 0, declination on
// input 1) and a capture node (outputs 0, 1, 2 on its inputs 0, 1, 2),
// checked against scipy's Rotation (ahrs_oracle.py): misalignments of up to
// 3 degrees, trims next to and at the vertical, headings across north, NaN
// rates, deviation and declination.

#include "../CaptureDeployTest.h"
#include "../stream/InertialOracle.h"
#include "nodes/UcDataValue.h"
#include "nodes/ahrs/NodeAhrs.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace nodetest;
using deploytest::node;

namespace {

const char* NAMES[] = {"heel", "trim", "hdg", "rr", "pr", "yr", "dev"};

std::string topology(const std::string& misalignment)
{
    return R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"a","targetPort":0}]]},
        {"id":"decl","type":"tube","name":"decl","wires":[[{"node":"a","targetPort":1}]]},
        {"id":"a","type":"ahrs","name":"ahrs",)" + misalignment + R"(,"Heel":"heel","Trim":"trim","Heading":"hdg",
         "RollRate":"rr","PitchRate":"pr","YawRate":"yr","Deviation":"dev","Declination":"var",
         "wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}],[{"node":"cap","targetPort":2}]]},
        {"id":"cap","type":"capture","name":"cap","wires":[[]]}])";
}

std::string degrees(double d)
{
    std::ostringstream s;
    s.precision(17);
    s << d;
    return s.str();
}

// The rotation of heel, trim and heading (degrees).
void matrix(float heel, float trim, float heading, float m[3][3])
{
    const float k = 0.017453292f;
    NodeAhrs::rotation(heel * k, trim * k, heading * k, m);
}

class AhrsNodeTest : public CaptureDeployTest
{
protected:
    // Sends one attitude message of the given degrees (NaN: left out) and
    // waits for the three outputs.
    void attitude(const std::vector<double>& v, PhysicalUnit::UNIT headingUnit = PhysicalUnit::ANGULAR_DEGREES)
    {
        const size_t before = capturedOn(2).size();
        sendFrom(node("src"), [&](NodeData& d) {
            for (size_t i = 0; i < v.size(); ++i)
                if (!std::isnan(v[i])) {
                    d[NAMES[i]] = float(v[i]);
                    if (i == 2)
                        d[NAMES[i]].setUnit(headingUnit);
                }
        });
        ASSERT_TRUE(testsupport::waitFor([&] { return capturedOn(2).size() == before + 1; }));
    }
    float out(uint8_t o, const char* name) { return capturedOn(o).back().number(name); }
};

} // namespace

TEST_F(AhrsNodeTest, MatchesScipyRotation)
{
    const std::vector<Json::Value> cases = inertialtest::oracleLines("tests/common/nodes/ahrs/ahrs_oracle.py", "5 60");
    if (cases.empty())
        SKIP_WITHOUT_ORACLE("python3 with scipy is not usable");
    int n = 0;
    for (const Json::Value& c : cases) {
        SCOPED_TRACE(n);
        const Json::Value& in = c["in"];
        const Json::Value& o = c["out"];
        auto num = [](const Json::Value& v) { return v.isNull() ? NAN : v.asDouble(); };
        ASSERT_TRUE(start(topology(R"("misroll":")" + degrees(in[0].asDouble()) + R"(","mispitch":")" +
                                   degrees(in[1].asDouble()) + R"(","misyaw":")" + degrees(in[2].asDouble()) +
                                   "\"")))
            << log();
        // The node takes its inputs' messages in order, on one thread.
        if (!in[10].isNull())
            sendFrom(node("decl"), [&](NodeData& d) { d["var"] = float(in[10].asDouble()); });
        std::vector<double> v;
        for (int i = 3; i < 10; ++i)
            v.push_back(num(in[i]));
        attitude(v);
        const double decl = in[10].isNull() ? 0 : in[10].asDouble();
        const float heel = out(0, "Heel"), trim = out(0, "Trim"), heading = out(0, "Heading");
        ASSERT_FALSE(std::isnan(heel) || std::isnan(trim) || std::isnan(heading));
        // The same rotation, whatever the split of the angles at the vertical.
        float m[3][3];
        matrix(heel, trim, float(heading - decl), m);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(m[i][j], o["P"][i][j].asDouble(), 5e-4) << i << j;
        if (std::fabs(o["trim"].asDouble()) < 89) {
            EXPECT_NEAR(heel, o["heel"].asDouble(), 1e-3);
            EXPECT_NEAR(trim, o["trim"].asDouble(), 1e-3);
            EXPECT_NEAR(std::remainder(heading - o["heading"].asDouble(), 360.0), 0, 1e-3);
            EXPECT_NEAR(out(2, "HeelCorrection"), o["heelCorr"].asDouble(), 1e-3);
            EXPECT_NEAR(out(2, "TrimCorrection"), o["trimCorr"].asDouble(), 1e-3);
            EXPECT_NEAR(out(2, "HeadingCorrection"), o["headingCorr"].asDouble(), 1e-3);
        }
        const char* rates[] = {"RollRate", "PitchRate", "YawRate"};
        const char* keys[] = {"rollRate", "pitchRate", "yawRate"};
        const char* corr[] = {"rollRateCorr", "pitchRateCorr", "yawRateCorr"};
        for (int i = 0; i < 3; ++i) {
            if (o[keys[i]].isNull()) {
                EXPECT_TRUE(std::isnan(out(0, rates[i])));
                continue;
            }
            EXPECT_NEAR(out(0, rates[i]), o[keys[i]].asDouble(), 1e-3) << rates[i];
            EXPECT_NEAR(out(2, (std::string(rates[i]) + "Correction").c_str()), o[corr[i]].asDouble(), 1e-3);
        }
        EXPECT_NEAR(out(1, "Misroll"), in[0].asDouble(), 1e-4);
        EXPECT_EQ(capturedOn(0).back().units.at("Heading"), PhysicalUnit::ANGULAR_TRUE_DEGREES);
        EXPECT_EQ(node("a")->getState(), NodeBase::OPERATIONAL);
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
        ++n;
    }
    EXPECT_EQ(n, 60);
}

// The deviation corrects each message's own heading: a message without a
// heading keeps the heading received before, corrected once.
TEST_F(AhrsNodeTest, DeviationIsNotAddedTwice)
{
    ASSERT_TRUE(start(topology(R"("misroll":"0")")));
    attitude({0, 0, 100, 0, 0, 0, 5});
    EXPECT_FLOAT_EQ(out(0, "Heading"), 105);
    EXPECT_NEAR(out(2, "HeadingCorrection"), 0, 1e-4);
    attitude({2, NAN, NAN, NAN, NAN, NAN, NAN});
    EXPECT_NEAR(out(0, "Heading"), 105, 1e-3);
    EXPECT_NEAR(out(0, "Heel"), 2, 1e-4);
    // Exactly vertical without misalignment: trim 90, heading 0, the turn
    // about the vertical (heading 50 and deviation 5) goes to the heel.
    attitude({0, 90, 50, 1, 2, 3, NAN});
    EXPECT_NEAR(out(0, "Trim"), 90, 1e-4);
    EXPECT_EQ(out(0, "Heading"), 0);
    EXPECT_NEAR(out(0, "Heel"), -55, 1e-3);
}

TEST_F(AhrsNodeTest, UnitsDeclinationAndMisyaw)
{
    ASSERT_TRUE(start(topology(R"("misyaw":"10")")));
    EXPECT_EQ(node("a")->getState(), NodeBase::STARTED);
    attitude({0, 0, 50, 1, 2, 3, NAN});
    EXPECT_NEAR(out(0, "Heading"), 40, 1e-3);
    EXPECT_NEAR(out(2, "HeadingCorrection"), -10, 1e-3);
    EXPECT_EQ(node("a")->getState(), NodeBase::OPERATIONAL);
    // Radians are taken as they are; any other unit is degrees.
    attitude({0, 0, 1.0, 1, 2, 3, NAN}, PhysicalUnit::RADIANS);
    EXPECT_NEAR(out(0, "Heading"), 57.29578 - 10, 1e-3);
    attitude({0, 0, 1.0, 1, 2, 3, NAN}, PhysicalUnit::METERS);
    EXPECT_NEAR(out(0, "Heading"), 351, 1e-3);
    // A declination of 2 degrees moves the heading, not its correction.
    sendFrom(node("decl"), [](NodeData& d) { d["var"] = 2.0f; });
    attitude({0, 0, 50, 1, 2, 3, NAN});
    EXPECT_NEAR(out(0, "Heading"), 42, 1e-3);
    EXPECT_NEAR(out(2, "HeadingCorrection"), -10, 1e-3);
}

TEST_F(AhrsNodeTest, DashboardChangeIsTakenWithinTwoSeconds)
{
    ASSERT_TRUE(start(topology(R"("misroll":"1.5")")));
    UcDataValue* uc = dynamic_cast<NodeAhrs*>(node("a"))->findUcDataValue("Misroll");
    ASSERT_NE(uc, nullptr);
    EXPECT_FLOAT_EQ(uc->asFloat(), 1.5f);
    ASSERT_NE(dynamic_cast<NodeAhrs*>(node("a"))->findUcDataValue("Mispitch"), nullptr);
    attitude({0, 0, 0, 0, 0, 0, NAN});
    EXPECT_NEAR(out(1, "Misroll"), 1.5, 1e-4);
    EXPECT_NEAR(out(0, "Heel"), -1.5, 1e-3);
    ASSERT_TRUE(uc->setVal(5.0f));
    // The cycle thread's ticks (100 ms each on the unit): read again within
    // 20 of them, 2 s.
    for (int tick = 0; tick < 20; ++tick)
        NodeBase::cycleTick();
    attitude({0, 0, 0, 0, 0, 0, NAN});
    EXPECT_NEAR(out(1, "Misroll"), 5, 1e-4);
    EXPECT_NEAR(out(0, "Heel"), -5, 1e-3);
}
