// The "range_accel_fusion" node deployed from a real topology: it keeps its
// deprecation WARNING and still sends, starts its filter at the first step
// with an acceleration, uses each range once, and refuses frequencies that
// give no timer period.
#include "../cat_tfoil_mode/FoilModeDeploy.h"

#include "nodes/range_accel_fusion/NodeRangeAccelFusion.h"

#include <algorithm>
#include <cmath>

using namespace deploytest;
using namespace foiltest;
using nodetest::capture;
using testsupport::waitFor;

namespace {

class RangeFusionNodeTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        nodetest::MessageCaptureNode::registerKind();
    }
};

NodeRangeAccelFusion* fusion()
{
    return dynamic_cast<NodeRangeAccelFusion*>(node("fm"));
}

bool lastFused(float value)
{
    const std::vector<nodetest::Captured> all = capture()->captured();
    return !all.empty() && all.back().number("fused") == value;
}

// The index of the first message from `from` on whose "fused" is within
// `tolerance` of `value`, once one came (within 20 s); -1 when none did. A
// value sent at one step only is the last message for one period alone: a
// loaded test looking at the last message may never see it.
long firstFused(float value, size_t from, float tolerance = 0)
{
    long found = -1;
    waitFor([&] {
        const std::vector<nodetest::Captured> all = capture()->captured();
        for (size_t i = from; i < all.size(); ++i)
            if (std::fabs(all[i].number("fused") - value) <= tolerance) {
                found = long(i);
                return true;
            }
        return false;
    }, 20000);
    return found;
}

} // namespace

TEST_F(RangeFusionNodeTest, DeprecatedButFusing)
{
    ASSERT_TRUE(deploy(topology("range_accel_fusion", 2, R"("frequency":"50","coVarErrSonic":"0.01",
        "coVarErrAccel":"1","accelfilterDuration":"0","mappingNameRange":"r","mappingNameAccel":"a",
        "mappingNameFused":"fused")")));
    EXPECT_EQ(fusion()->periodUs(), 20000u);
    EXPECT_EQ(node("fm")->getOutput(0)->get("fused").getUnit(), PhysicalUnit::METERS);
    EXPECT_EQ(state(), "WARNING DEPRECATED, replaced by HeightEstimation");
    EXPECT_TRUE(node("fm")->isStatePermanent());
    Deployer::getInstance()->start();

    // No acceleration: the output is sent as it is (0); a range waits.
    input(0, [](NodeData& d) { d["r"] = 2.0f; });
    ASSERT_TRUE(waitFor([] { return capture()->count() >= 3; }, 20000));
    EXPECT_TRUE(lastFused(0.0f));
    input(1, [](NodeData& d) { d["a"] = "up"; }); // not a number: still none
    const size_t before = capture()->count();
    ASSERT_TRUE(waitFor([before] { return capture()->count() >= before + 3; }, 20000));
    EXPECT_TRUE(lastFused(0.0f));

    // The first step with an acceleration starts at the range, P00 = R: 2.0.
    // The range is used once: at the next steps P00 grows above R, and 0 is
    // sent again.
    const size_t withoutAcceleration = capture()->count();
    input(1, [](NodeData& d) { d["a"] = 0; });
    const long fusedOnce = firstFused(2.0f, withoutAcceleration);
    ASSERT_GE(fusedOnce, 0) << capture()->captured().back().number("fused");
    EXPECT_EQ(firstFused(0.0f, size_t(fusedOnce) + 1), fusedOnce + 1) << "the range is used at one step";
    // The acceleration is kept: a new range is fused at once.
    const size_t beforeRange = capture()->count();
    input(0, [](NodeData& d) { d["r"] = 2.1f; });
    ASSERT_GE(firstFused(2.1f, beforeRange, 0.0099f), 0) << capture()->captured().back().number("fused");
    EXPECT_EQ(state(), "WARNING DEPRECATED, replaced by HeightEstimation");
}

// An infinite range or acceleration is no reading: the filter goes on with
// the next finite ones.
TEST_F(RangeFusionNodeTest, AnInfiniteRangeOrAccelerationIsNoReading)
{
    ASSERT_TRUE(deploy(topology("range_accel_fusion", 2, R"("frequency":"50","coVarErrSonic":"0.01",
        "coVarErrAccel":"1","accelfilterDuration":"0","mappingNameRange":"r","mappingNameAccel":"a",
        "mappingNameFused":"fused")")));
    Deployer::getInstance()->start();
    input(1, [](NodeData& d) { d["a"] = 0; });
    // A new range is fused at the next step only (then 0 is sent again).
    auto fusedNear = [](float range, size_t from) {
        return waitFor([range, from] {
            for (const nodetest::Captured& c : capture()->capturedFrom(from))
                if (std::fabs(c.number("fused") - range) < 0.01f)
                    return true;
            return false;
        });
    };
    float range = 2.0f;
    input(0, [range](NodeData& d) { d["r"] = range; });
    ASSERT_TRUE(fusedNear(range, 0));
    for (int bad : {0, 1}) {
        SCOPED_TRACE(bad ? "acceleration" : "range");
        input(bad, [bad](NodeData& d) { d[bad ? "a" : "r"] = 1e39; });
        const size_t sent = capture()->count();
        ASSERT_TRUE(waitFor([sent] { return capture()->count() >= sent + 3; }));
        input(1, [](NodeData& d) { d["a"] = 0; });
        range += 0.1f;
        const size_t from = capture()->count();
        input(0, [range](NodeData& d) { d["r"] = range; });
        ASSERT_TRUE(fusedNear(range, from)) << capture()->captured().back().number("fused");
    }
    for (const nodetest::Captured& c : capture()->captured())
        EXPECT_TRUE(std::isfinite(c.number("fused")));
}

// A variance beyond single precision ("coVarErrSonic": 1e39) made the node
// send NaN at every step. Such a number, "inf" or "nan", is refused naming
// its key before the deprecation warning, and the node never steps however
// it is fed; the same node with sound settings sends finite ranges.
TEST_F(RangeFusionNodeTest, NumbersBeyondSinglePrecisionAreRefused)
{
    const std::string base = R"({"frequency":"50","coVarErrSonic":"0.01","coVarErrAccel":"1",
        "accelfilterDuration":"0","mappingNameRange":"r","mappingNameAccel":"a","mappingNameFused":"fused"})";
    struct Case {
        const char* change;
        const char* key;
    };
    const Case cases[] = {
        {R"({"coVarErrSonic":1e39})", "coVarErrSonic"},
        {R"({"coVarErrSonic":"-1e39"})", "coVarErrSonic"},
        {R"({"coVarErrAccel":"inf"})", "coVarErrAccel"},
        {R"({"accelfilterDuration":"1e39"})", "accelfilterDuration"},
    };
    ASSERT_TRUE(deploy(fedNodesTopology("range_accel_fusion", 2, settingsWithEachChange(base, cases))));
    Deployer::getInstance()->start();
    nodetest::MessageCaptureNode* sound = capture("cap" + std::to_string(std::size(cases)));
    // A range is used at one step: ranges come until one is fused.
    input(1, [](NodeData& d) { d["a"] = 0.5f; });
    float range = 2.0f;
    ASSERT_TRUE(waitFor([sound, &range] {
        range += 0.01f;
        input(0, [range](NodeData& d) { d["r"] = range; });
        const std::vector<nodetest::Captured> all = sound->captured();
        return std::any_of(all.begin(), all.end(), [](const nodetest::Captured& c) { return c.number("fused") > 1; });
    }));
    for (const nodetest::Captured& c : sound->captured())
        EXPECT_TRUE(std::isfinite(c.number("fused")));
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].change);
        expectRefusedThoughFed<NodeRangeAccelFusion>(
            k, std::string("Configuration error: \"") + cases[k].key + "\" is not a finite number");
    }
}

TEST_F(RangeFusionNodeTest, RefusedFrequencies)
{
    struct Case {
        const char* setting;
        uint32_t periodUs; // 0: refused
    };
    const Case cases[] = {
        {R"("x":"1")", 0},        {R"("frequency":"0")", 0},   {R"("frequency":"-2")", 0},
        {R"("frequency":"abc")", 0}, {R"("frequency":"2e6")", 0}, {R"("frequency":"1e-6")", 0},
        {R"("frequency":"10")", 100000}, {R"("frequency":"3")", 333333},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    std::string topo = "[";
    for (size_t i = 0; i < n; ++i) {
        const std::string id = "n" + std::to_string(i);
        topo += R"({"id":")" + id + R"(","name":")" + id + R"(","type":"range_accel_fusion",)" + cases[i].setting +
                R"(,"wires":[[{"node":"cap","targetPort":0}]]},)";
    }
    ASSERT_TRUE(deploy(topo + R"({"id":"cap","type":"capture","name":"cap"}])"));
    Deployer::getInstance()->start();
    for (size_t i = 0; i < n; ++i) {
        NodeRangeAccelFusion* f = dynamic_cast<NodeRangeAccelFusion*>(node("n" + std::to_string(i)));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->periodUs(), cases[i].periodUs) << cases[i].setting;
        EXPECT_TRUE(f->isStatePermanent());
        if (cases[i].periodUs) {
            EXPECT_TRUE(f->hasTimer());
            EXPECT_EQ(f->getStateReason(), "DEPRECATED, replaced by HeightEstimation");
        } else {
            EXPECT_FALSE(f->hasTimer());
            EXPECT_EQ(f->getState(), NodeBase::ERROR) << cases[i].setting;
            EXPECT_NE(f->getStateReason().find("frequency"), std::string::npos) << f->getStateReason();
        }
    }
}
