// "simulcan" deployed from topology files: its list of test frames and its
// rate.

#include "../can/CanTestEnv.h"
#include "nodes/simulcan/NodeSimulcan.h"
#include "nodes/simulcan/ThreadSimulcan.h"

using namespace cantest;
using deploytest::node;

namespace {

// Builds one node entry for the topology, with the id doubling as the node's name. The "z" key is
// left out altogether when z is empty, so only a node given a page id refers to a page.
std::string simulcan(const std::string& id, const std::string& to, const std::string& z = "")
{
    return R"({"id":")" + id + R"(","type":"simulcan","name":")" + id + R"(","revision":"12")" +
           (z.empty() ? "" : R"(,"z":")" + z + "\"") + "," + wires(to) + "}";
}

// Null when the id leads to no node or to a node of another class, so callers pass ids they have
// just deployed.
NodeSimulcan* sim(const std::string& id)
{
    return dynamic_cast<NodeSimulcan*>(NodeBase::getNodeBaseByID(id));
}

} // namespace

TEST_F(CanBusTest, SimulcanWalksItsListOfTestFrames)
{
    ASSERT_TRUE(deployAndStart({simulcan("s", "c"), capture("c")}));
    EXPECT_EQ(sim("s")->getThread()->getName(), "Simulcan-s");
    // 45 frames are the opening one, two full cycles of 21 and two more, which lets the loop below
    // compare 23 pairs.
    ASSERT_TRUE(captured("c")->waitCount(45));
    std::vector<Got> got = captured("c")->got();
    // 0x050 comes once. Indices 1 to 21 run from 0x051 to 0x083, and index 22 is 0x051 again,
    // where the cycle restarts.
    const uint32_t first[] = {0x050, 0x051, 0x052, 0x053, 0x054, 0x055, 0x056, 0x057, 0x058, 0x059, 0x05A, 0x05B,
                              0x05C, 0x05D, 0x05E, 0x05F, 0x079, 0x07A, 0x07B, 0x07C, 0x07F, 0x083, 0x051};
    for (size_t i = 0; i < std::size(first); ++i)
        EXPECT_EQ(got[i].cf.can_id, first[i]) << "frame " << i;
    // The cycle after the first frame is 21 frames long.
    for (size_t i = 1; i + 21 < got.size(); ++i)
        EXPECT_EQ(got[i].cf.can_id, got[i + 21].cf.can_id) << "frame " << i;
    EXPECT_EQ(text(got[1].cf), "051#00 01 02 03 04 05 06 07");
    EXPECT_EQ(got[1].values, 1u);
    EXPECT_EQ(node("s")->getState(), NodeBase::OPERATIONAL);
}

// Absolute deadlines: 50 frames a second without drift, whatever the turn costs.
TEST_F(CanBusTest, SimulcanSendsFiftyFramesASecond)
{
    ASSERT_TRUE(deployAndStart({simulcan("s", "c"), capture("c")}));
    ASSERT_TRUE(captured("c")->waitCount(1));
    // The window opens at the first frame's own stamp, so the time taken to deploy and start does
    // not count.
    timespec start = captured("c")->got()[0].stamp;
    timespec end = start;
    Utils::addUsec(&end, 5000000);
    // As used here, isOlder(a, b) holds when b lies before a: this waits until now has passed the
    // end of the window.
    ASSERT_TRUE(testsupport::waitFor([&] {
        timespec now;
        Utils::now_monotonic(&now);
        return Utils::isOlder(&now, &end);
    }, 10000));
    // At 20 ms a frame, the 252nd is due about 5.02 s after the first, so once it is captured the
    // frames inside the window are there to be counted.
    ASSERT_TRUE(captured("c")->waitCount(252));
    size_t inWindow = 0;
    for (const Got& g : captured("c")->got())
        if (Utils::isOlder(&end, &g.stamp))
            ++inWindow;
    EXPECT_NEAR(double(inWindow), 250.0, 2.0);
}

TEST_F(CanBusTest, DisabledSimulcanHasNoThreadAndSendsNothing)
{
    // Placed before its disabled page, the node is made and counts as disabled.
    ASSERT_TRUE(deployAndStart({simulcan("s", "c", "off"), R"({"id":"off","type":"tab","label":"Off","disabled":true})",
                                simulcan("on", "c2"), capture("c"), capture("c2")}));
    ASSERT_NE(sim("s"), nullptr);
    EXPECT_EQ(sim("s")->getThread(), nullptr);
    // The enabled node acts as the clock: once five of its frames have arrived, an empty "c" means
    // silence and not a check made too early.
    ASSERT_TRUE(captured("c2")->waitCount(5));
    EXPECT_TRUE(captured("c")->got().empty());
    finish();
}
