// "canbus-port" nodes deployed on test bus hubs standing for can0 and can1.

#include "CanTestEnv.h"
#include "nodes/can/NodeCANPort.h"
#include "nodes/system/NodeSystem.h"

using namespace cantest;
using deploytest::node;

namespace {

NodeCANPort* canPort(const std::string& id)
{
    return dynamic_cast<NodeCANPort*>(NodeBase::getNodeBaseByID(id));
}

} // namespace

// The first port configured on an interface settles its rate, and later ones must match it. The
// order of the rows matters: "a" fixes can0 at 250000, so 500000 clashes there, while "other"
// fixes can1 at 500000, so there 250000 is the one that clashes.
TEST_F(CanBusTest, PortsOnTheSameInterfaceMustAgreeOnTheBitRate)
{
    hub("can0");
    hub("can1");
    struct Case {
        const char* id;
        const char* itf;
        const char* baud;
        const char* reason; // null: configured
    } cases[] = {
        {"a", "can0", "250000", nullptr},
        {"same", "can0", "250000", nullptr},
        {"clash", "can0", "500000", "Conflicting can port config detected\n"},
        {"other", "can1", "500000", nullptr},
        {"clash1", "can1", "250000", "Conflicting can port config detected\n"},
    };
    std::vector<std::string> objects;
    for (const Case& c : cases)
        objects.push_back(port(c.id, c.itf, c.baud));
    ASSERT_TRUE(deployAndStart(objects));
    NodeBase::cycleTick();
    for (const Case& c : cases) {
        NodeCANPort* p = canPort(c.id);
        if (c.reason) {
            EXPECT_EQ(p->getState(), NodeBase::ERROR) << c.id;
            EXPECT_TRUE(p->isStatePermanent()) << c.id;
            EXPECT_EQ(p->getStateReason(), c.reason) << c.id;
            // A refused port gives out no interface name, although its settings contain one.
            EXPECT_EQ(p->getItfName(), "") << c.id;
            EXPECT_FALSE(p->initSucceeded()) << c.id;
        } else {
            EXPECT_EQ(p->getState(), NodeBase::OPERATIONAL) << c.id;
            EXPECT_EQ(p->getItfName(), c.itf) << c.id;
            EXPECT_TRUE(p->initSucceeded()) << c.id;
        }
    }
    // Five ports less the two refused: "a", "same" and "other" remain.
    EXPECT_EQ(NodeCANPort::getInstanceNb(), 3);
    EXPECT_TRUE(logged("Conflicting can port config detected"));
    // The system knows the rate of the accepted ports; a later clash has not overwritten it.
    EXPECT_EQ(NodeSystem::getCanBaudrate("can0"), 250000u);
    EXPECT_EQ(NodeSystem::getCanBaudrate("can1"), 500000u);
}

namespace {
// True means conflict. can1 at 500000 is refused, can1 at 250000 is not, and other interfaces are
// left alone.
bool handleOnCan1At250k(const std::string& itf, uint32_t bitrate)
{
    return itf == "can1" && bitrate != 250000;
}
} // namespace

// "fast" comes first on purpose: once refused it must not settle can1's rate at 500000, or "ok" at
// 250000 would fail with a port conflict instead of being configured.
TEST_F(CanBusTest, PortAgainstAnNmea2000HandleOnItsInterface)
{
    hub("can1");
    // Has to be in place before the deployment, as ports are configured during it.
    NodeCANPort::setHandleConflictCheck(handleOnCan1At250k);
    ASSERT_TRUE(deployAndStart({port("fast", "can1", "500000"), port("ok", "can1", "250000")}));
    EXPECT_EQ(node("fast")->getStateReason(), "Conflicting n2k handle detected\n");
    EXPECT_TRUE(node("fast")->isStatePermanent());
    EXPECT_TRUE(canPort("ok")->initSucceeded());
    // The check is static, not part of a node, so it would otherwise carry over into the following
    // tests.
    NodeCANPort::setHandleConflictCheck(nullptr);
}

// Each row has a single thing wrong. Only can0 has a hub, so the rows about the interface use a
// valid rate and the rows about the rate use can0. The last two are written out as JSON because
// port() always emits both keys; a missing rate is reported like an empty one.
TEST_F(CanBusTest, PortSettingsAndMissingInterfacesAreErrorsForGood)
{
    hub("can0");
    struct Case {
        const char* id;
        std::string object;
        const char* reason;
    } cases[] = {
        {"gone", port("gone", "can2", "250000"), "unable to stop can2:No such device\n"},
        {"path", port("path", "../can0", "250000"), "unable to stop ../can0:No such device\n"},
        {"zero", port("zero", "can0", "0"), "Invalid CAN bit rate (canbaud): '0'\n"},
        {"word", port("word", "can0", "fast"), "Invalid CAN bit rate (canbaud): 'fast'\n"},
        {"neg", port("neg", "can0", "-250000"), "Invalid CAN bit rate (canbaud): '-250000'\n"},
        {"tail", port("tail", "can0", "250000x"), "Invalid CAN bit rate (canbaud): '250000x'\n"},
        {"nobaud", R"({"id":"nobaud","type":"canbus-port","canport":"can0","wires":[]})",
         "Invalid CAN bit rate (canbaud): ''\n"},
        {"noport", R"({"id":"noport","type":"canbus-port","canbaud":"250000","wires":[]})",
         "Missing CAN interface name (canport)\n"},
    };
    std::vector<std::string> objects;
    for (const Case& c : cases)
        objects.push_back(c.object);
    ASSERT_TRUE(deployAndStart(objects));
    NodeBase::cycleTick();
    for (const Case& c : cases) {
        EXPECT_EQ(node(c.id)->getState(), NodeBase::ERROR) << c.id;
        EXPECT_TRUE(node(c.id)->isStatePermanent()) << c.id;
        EXPECT_EQ(node(c.id)->getStateReason(), c.reason) << c.id;
        EXPECT_FALSE(canPort(c.id)->initSucceeded()) << c.id;
    }
    // A refused rate is not told to the system, nor does it take can0's place.
    EXPECT_EQ(NodeSystem::getCanBaudrate("can0"), 0u);
    // The reason must reach the log as well as the node's state.
    EXPECT_TRUE(logged("unable to stop can2:No such device"));
}

// The registry has a fixed size, and the fifth port shows what happens beyond it: it is left out
// of the list but still sets up its interface and works.
TEST_F(CanBusTest, FifthPortIsConfiguredButNotRegistered)
{
    hub("can0");
    std::vector<std::string> objects;
    for (int i = 1; i <= 5; ++i)
        objects.push_back(port("p" + std::to_string(i), "can0", "250000"));
    ASSERT_TRUE(deployAndStart(objects));
    NodeBase::cycleTick();
    EXPECT_EQ(NodeCANPort::getInstanceNb(), NodeCANPort::MAX_CANPORT_CONFIG);
    // Index 3 is the last place, held by the fourth port: registration follows deployment order
    // and p5 displaces nobody.
    EXPECT_EQ(NodeCANPort::getInstances()[3], canPort("p4"));
    EXPECT_TRUE(canPort("p5")->initSucceeded());
    EXPECT_EQ(node("p5")->getState(), NodeBase::OPERATIONAL);

    // Undeployed nodes leave the registry: a new deployment starts afresh.
    finish();
    EXPECT_EQ(NodeCANPort::getInstanceNb(), 0);
    // 500000 would clash with the 250000 of the earlier ports if these still counted.
    ASSERT_TRUE(deployAndStart({port("q", "can0", "500000")}));
    EXPECT_TRUE(canPort("q")->initSucceeded());
}

// Deleting a port node stops its interface only when that node set it up.
TEST_F(CanBusTest, OnlyAPortThatConfiguredItsInterfaceStopsItWhenDeleted)
{
    TestBusHub& bus = hub("can0");
    // Only "a" gets as far as configuring can0. "clash" fails on the rate already in use and "bad"
    // on its own rate, so neither may stop the interface "a" is using.
    ASSERT_TRUE(deployAndStart({port("a", "can0", "250000"), port("clash", "can0", "500000"), port("bad", "can0", "0")}));
    // With the hub gone every stop fails, and says so.
    bus.stop();
    // Capture starts after the deployment, so messages from setting up the ports are not counted.
    testsupport::StderrCapture cap;
    Deployer* d = Deployer::getInstance();
    // Taken down by hand rather than with finish(), so that every step up to destroying the
    // deployer falls inside the capture.
    d->stop();
    d->undeploy();
    Deployer::destroy();
    cap.restore();
    size_t stops = 0;
    // Searching on from one past the last hit counts each message once.
    for (size_t at = cap.text().find("unable to stop can0:"); at != std::string::npos;
         at = cap.text().find("unable to stop can0:", at + 1))
        ++stops;
    // One message, from "a". Two or three would mean that a refused port had stopped can0 too.
    EXPECT_EQ(stops, 1u) << cap.text();
}
