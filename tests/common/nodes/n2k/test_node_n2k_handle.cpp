// "net2000_handle" nodes deployed on test bus hubs standing for can0 and
// can1: which are refused and why, who is in charge of each bus, and the
// instance table the in/out nodes read.

#include "../can/CanTestEnv.h"
#include "Configuration.h"
#include "nodes/UcDataValue.h"
#include "nodes/can/NodeCANPort.h"
#include "nodes/n2k/NodeN2kHandle.h"

#include <sys/stat.h>

using namespace cantest;
using deploytest::node;

namespace {

// Deploys handle nodes from JSON text and checks the state, the bus in charge and the instance
// number they end with. A test sets up hubs and the DISABLE_CAN variables first, since deployment
// acts on them, then starts the nodes with deployAndStart and finds them again by id through
// handle(), which gives null for a node of another type. The registry of handles outlives a
// deployment, so the fixture empties it after each test. The last test bypasses the bus and feeds
// the device monitor directly.
NodeN2kHandle* handle(const std::string& id)
{
    return dynamic_cast<NodeN2kHandle*>(NodeBase::getNodeBaseByID(id));
}

// The address also ends the unique number: "21" gives 521 and "22" gives 522, so two handles on
// one bus differ in both. The name is "N2K " plus the id, which the instance list and the log
// lines show.
std::string handleNode(const std::string& id, const std::string& itf, const std::string& baud,
                       const std::string& address = "20")
{
    return R"({"id":")" + id + R"(","type":"net2000_handle","name":"N2K )" + id + R"(","can_port":")" + itf +
           R"(","baudrate":")" + baud + R"(","unique_number":"5)" + address + R"(","manuf_code":"2046",
           "function_class":"25130","industry_group":"4","self_conf_address":true,"source_address":")" + address +
           R"(","model_id":"Corvane","wires":[]})";
}

class N2kHandleTest : public CanBusTest
{
protected:
    void SetUp() override
    {
        CanBusTest::SetUp();
        mkdir((m_dir.path() + "/conf").c_str(), 0755);
        setenv("CORVANE_ROOT", m_dir.path().c_str(), 1);
    }
    // The handle registry and the ports a test disabled are process-wide.
    void TearDown() override
    {
        // Without the reset, the next test would count on from these instances, while the tests
        // expect numbers from 0.
        CanBusTest::TearDown();
        NodeN2kHandle::resetRegistry();
        unsetenv("DISABLE_CAN0");
        unsetenv("DISABLE_CAN1");
    }
};

// One expected outcome, matched to its node by id.
struct Expect {
    const char* id;
    const char* reason; // null: the stack runs
};

// A refusal must be an ERROR, permanent, and carry exactly the given reason. A missing node ends
// this helper at once, leaving the later cases unchecked, but the calling test goes on.
void checkStates(const std::vector<Expect>& cases)
{
    for (const Expect& c : cases) {
        NodeN2kHandle* h = handle(c.id);
        ASSERT_NE(h, nullptr) << c.id;
        if (c.reason) {
            EXPECT_EQ(h->getState(), NodeBase::ERROR) << c.id;
            EXPECT_TRUE(h->isStatePermanent()) << c.id;
            EXPECT_EQ(h->getStateReason(), c.reason) << c.id;
        } else {
            EXPECT_EQ(h->getStatus(), 0) << c.id;
            EXPECT_EQ(h->getState(), NodeBase::OPERATIONAL) << c.id;
        }
    }
}

} // namespace

// The order of the nodes decides the reasons. Port "p" takes can1 at 500000, so "portclash" at
// 250000 fails against the port. "first" and "second" match that rate and both run. "handleclash"
// at 125000 comes after them and is reported as a clash with a handle instead. DISABLE_CAN1 is
// "2", which disables nothing, and can7 has no hub, so the stack of "nobus" cannot start.
TEST_F(N2kHandleTest, RefusedNodesAreListedWithTheirReasonAndOnlyTheFirstTakesCharge)
{
    hub("can0");
    hub("can1");
    setenv("DISABLE_CAN0", "1", 1);
    setenv("DISABLE_CAN1", "2", 1);
    ASSERT_TRUE(deployAndStart({handleNode("off", "can0", "250000"), port("p", "can1", "500000"),
                                handleNode("portclash", "can1", "250000"), handleNode("first", "can1", "500000", "21"),
                                handleNode("second", "can1", "500000", "22"),
                                handleNode("handleclash", "can1", "125000"), handleNode("nobus", "can7", "250000")}));
    // The stacks come up in their own time and the ticks are given by hand, so each try ticks the
    // nodes before it looks at the state.
    ASSERT_TRUE(testsupport::waitFor([] {
        NodeBase::cycleTick();
        return handle("second")->getState() == NodeBase::OPERATIONAL;
    }, 10000));
    checkStates({{"off", "CAN port disabled"},
                 {"portclash", "Conflicting can port config detected"},
                 {"first", nullptr},
                 {"second", nullptr},
                 {"handleclash", "Conflicting n2k handle detected"},
                 {"nobus", "Failed to init libn2kstack"}});

    EXPECT_TRUE(handle("first")->inChargeOfCan1());
    EXPECT_FALSE(handle("second")->inChargeOfCan1());
    EXPECT_FALSE(handle("first")->inChargeOfCan0());
    EXPECT_FALSE(handle("off")->inChargeOfCan0()) << "refused: in charge of nothing";
    EXPECT_EQ(handle("off")->getCanName(), QString());
    EXPECT_EQ(handle("first")->getCanName(), QStringLiteral("can1"));

    // Every handle node is registered, refused ones too, in topology order.
    const char* order[] = {"off", "portclash", "first", "second", "handleclash", "nobus"};
    ASSERT_EQ(NodeN2kHandle::getInstanceNb(), 6);
    PredefValues list;
    // The list pairs a node's name with its instance number: "N2K first" stands at index 2 with
    // value 2.
    NodeN2kHandle::getListAsPdv(list);
    ASSERT_EQ(list.nbPv, 6);
    for (uint8_t i = 0; i < 6; ++i) {
        EXPECT_EQ(NodeN2kHandle::getInstance(i), handle(order[i]));
        EXPECT_EQ(handle(order[i])->getInstanceNbr(), i);
        EXPECT_EQ(std::string(list.pv[i].label), std::string("N2K ") + order[i]);
        EXPECT_EQ(list.pv[i].v.i, i);
    }
    // Numbers run from 0 to 5, so 6 is the first one past the end.
    EXPECT_EQ(NodeN2kHandle::getInstance(6), nullptr);
    // A stack joins the bus hub with its first datagram, on its own thread.
    EXPECT_TRUE(testsupport::waitFor([&] { return m_hubs[1]->memberCount() == 2; }))
        << m_hubs[1]->memberCount() << ": the two stacks on can1";
}

// "yes" is no integer and leaves can0 usable, so "a" takes charge of it at 250000. The port "late"
// then asks for 500000 on the same bus and is refused.
TEST_F(N2kHandleTest, OnlyTheIntegerOneDisablesAPort)
{
    hub("can0");
    hub("can1");
    setenv("DISABLE_CAN0", "yes", 1);
    setenv("DISABLE_CAN1", "01", 1);
    ASSERT_TRUE(deployAndStart({handleNode("a", "can0", "250000"), handleNode("b", "can1", "250000", "21"),
                                port("late", "can0", "500000")}));
    NodeBase::cycleTick();
    // The newline belongs to the port node's text and counts in the comparison; the handle node's
    // reason for such a clash has none.
    EXPECT_EQ(node("late")->getStateReason(), "Conflicting n2k handle detected\n") << "the port node asks the handles";
    EXPECT_NE(handle("a")->getStateReason(), "CAN port disabled");
    EXPECT_EQ(handle("b")->getStateReason(), "CAN port disabled") << "\"01\" reads as the integer 1";
    EXPECT_TRUE(handle("a")->inChargeOfCan0());
}

// Nodes h0 to h31 take the numbers 0 to 31 and fill the table, although none of their stacks can
// open. h32 finds no place left, and its reason names the limit instead of the failed stack.
TEST_F(N2kHandleTest, AHandleNodeBeyondTheThirtySecondHasNoInstanceNumber)
{
    unsetenv("DISABLE_CAN0");
    std::vector<std::string> nodes;
    for (int i = 0; i < 33; ++i)
        nodes.push_back(handleNode("h" + std::to_string(i), "can5", "250000")); // no hub: the stack cannot open
    ASSERT_TRUE(deployAndStart(nodes));
    EXPECT_EQ(NodeN2kHandle::getInstanceNb(), 32);
    NodeN2kHandle* last = handle("h32");
    EXPECT_EQ(last->getInstanceNbr(), NodeN2kHandle::INVALID_INSTANCE);
    EXPECT_EQ(last->getState(), NodeBase::ERROR);
    EXPECT_EQ(last->getStateReason(), "Too many NMEA 2000 handle nodes (at most 32)");
    // The invalid number is itself accepted as an argument and gives null, so a caller need not
    // test for it first.
    EXPECT_EQ(NodeN2kHandle::getInstance(NodeN2kHandle::INVALID_INSTANCE), nullptr);
    EXPECT_EQ(handle("h31")->getInstanceNbr(), 31);
    PredefValues list;
    NodeN2kHandle::getListAsPdv(list);
    EXPECT_EQ(list.nbPv, 32);
}

TEST_F(N2kHandleTest, ReconciliationFollowsTheDeviceFileAndRefusesKeysThatAreNoAddress)
{
    hub("can0");
    unsetenv("DISABLE_CAN0");
    // The device file is looked up under this directory, as .can0/devicesInformation.json, which
    // the test writes below.
    Configuration::setConfDir(m_dir.path());
    ASSERT_TRUE(deployAndStart({handleNode("h", "can0", "250000")}));
    NodeN2kHandle* h = handle("h");
    ASSERT_TRUE(h->inChargeOfCan0());
    const timespec now{0, 0};
    // 60928 is the ISO address claim and 126996 the product information. The payload is null with
    // length 0, so the claim of address 12 becomes known from the PGN number alone.
    for (uint8_t a : {12, 13}) {
        NodeN2kHandle::pgnRcvCallback(h, a, 60928, nullptr, 0, now);
        NodeN2kHandle::pgnRcvCallback(h, a, 126996, nullptr, 0, now);
    }
    // Address 14 is added with no message received and is absent from the file too; reconciliation
    // must still keep it.
    NodeN2kHandle::insertInDeviceMonitorMap(QStringLiteral("can0"), 14);
    NodeN2kHandle::insertInDeviceMonitorMap(QStringLiteral("vcan0"), 15); // no such monitor: nothing
    m_dir.write(".can0/devicesInformation.json", R"({
        "12": {"AddClaimDefined": "1", "ProductInfoDefined": "0", "ConfigInfoDefined": "0"},
        "45": {"AddClaimDefined": "1"},
        "abc": {}, "300": {}, "-4": {}})");
    // Called by hand, so the result can be read right after it. Addresses 12 and 45 are in the
    // file and end up checked; 13 is not, so it loses what was known about it.
    h->checkMonitorMapVsJson();

    const CanDevicesMonitorsMap m = NodeN2kHandle::deviceMonitor(QStringLiteral("can0"));
    ASSERT_TRUE(m.contains(12));
    EXPECT_TRUE(m[12].bAddClaimDefined) << "both say known";
    EXPECT_FALSE(m[12].bProductInfoDefined) << "the file disagrees: asked again";
    EXPECT_TRUE(m[12].checked);
    EXPECT_FALSE(m[13].bAddClaimDefined) << "not in the file";
    EXPECT_FALSE(m[13].checked);
    ASSERT_TRUE(m.contains(45));
    EXPECT_TRUE(m[45].checked);
    EXPECT_FALSE(m[45].bAddClaimDefined) << "a new entry starts unknown";
    EXPECT_TRUE(m.contains(14));
    // Cut to 8 bits, 300 would become 300 - 256 = 44, a valid address that no device has claimed.
    EXPECT_FALSE(m.contains(44)) << "\"300\" is no address, not 44";
    // The four are 12, 13, 14 and 45; the three bad keys add nothing.
    EXPECT_EQ(m.size(), 4);
    EXPECT_TRUE(NodeN2kHandle::deviceMonitor(QStringLiteral("vcan0")).isEmpty());
    for (const char* key : {"abc", "300", "-4"})
        EXPECT_TRUE(logged(std::string("N2K h: N2K Address ") + key + " is not valid")) << key;

    // A file being replaced or damaged leaves the monitor as it was.
    m_dir.write(".can0/devicesInformation.json", "{\"12\": ");
    // The text breaks off after the first key, so parsing fails and the four entries stay.
    h->checkMonitorMapVsJson();
    EXPECT_TRUE(logged("N2K h: Failed to create JSON doc: ")) << log();
    EXPECT_EQ(NodeN2kHandle::deviceMonitor(QStringLiteral("can0")).size(), 4);
}
