// The "idatanet" node: datagrams at a real UDP listener, broadcast across a
// veth link, and its states (send failures, a refused broadcast permission
// that clears once a datagram goes out, names mapped twice).

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "../../utils/network/NetTestSupport.h"
#include "nodes/idatanet/NodeIDataNet.h"
#include "utils/network/SocketUtils.h"

#include <atomic>
#include <dlfcn.h>
#include <set>

using namespace nodetest;

namespace {

// While set, SO_BROADCAST is refused, as on a system that forbids it; every
// other option goes to the C library.
std::atomic<bool> g_refuseBroadcast{false};

} // namespace

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t len)
{
    using Fn = int (*)(int, int, int, const void*, socklen_t);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "setsockopt"));
    if (g_refuseBroadcast && level == SOL_SOCKET && name == SO_BROADCAST) {
        errno = EPERM;
        return -1;
    }
    return real(fd, level, name, value, len);
}

TEST_F(NodeTest, IDataNetDatagramsReachAListener)
{
    int listener = nettest::udpSocket();
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("i") + "}");
    auto* node = makeAs<NodeIDataNet>(R"({"id":"i","type":"idatanet","name":"IDN","ip":"127.0.0.1","port":")" +
                                      std::to_string(nettest::portOf(listener)) +
                                      R"(","variables":[{"name":"AWS","decimals":"2"}]})");
    deploy();
    EXPECT_EQ(node->getState(), NodeBase::STARTED);

    feed->out()["AWS"] = 12.345f;
    feed->out()["MODE"] = int32_t(3);
    feed->send(&feed->out(), 0);
    bool got;
    std::string d = nettest::recvDatagram(listener, 5000, &got);
    // The receiver's copy of the message decides the order of the values.
    ASSERT_GT(d.size(), 9u);
    EXPECT_EQ(d.substr(0, 8), "iDataNet");
    EXPECT_EQ(d.back(), '\0');
    std::set<std::string> pieces;
    for (const std::string& p : Utils::split(d.substr(8, d.size() - 9), "@"))
        pieces.insert(p);
    EXPECT_EQ(pieces, (std::set<std::string>{"AWS;12.35", "MODE;3"})) << d;
    ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::OPERATIONAL; }));
    close(listener);
}

TEST_F(NodeTest, IDataNetStates)
{
    int listener = nettest::udpSocket();
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("i") + "}");
    auto* node = makeAs<NodeIDataNet>(R"({"id":"i","type":"idatanet","name":"IDN","ip":"127.0.0.1","port":")" +
                                      std::to_string(nettest::portOf(listener)) + R"("})");
    RecordingNode* feed0 = make(R"({"id":"g","type":"feed","name":"FEED0",)" + wireTo("z") + "}");
    auto* port0 = makeAs<NodeIDataNet>(R"({"id":"z","type":"idatanet","name":"ZERO","ip":"127.0.0.1","port":"0"})");
    auto* twice = makeAs<NodeIDataNet>(R"({"id":"t","type":"idatanet","name":"TWICE","ip":"127.0.0.1","port":"9",
        "variables":[{"name":"AWS","decimals":"2"},{"name":"AWS","decimals":"3"}]})");
    g_refuseBroadcast = true;
    deploy();
    g_refuseBroadcast = false;

    // A refused broadcast permission shows, but is no lasting verdict: the
    // first datagram that goes out clears it.
    EXPECT_EQ(node->getState(), NodeBase::ERROR);
    EXPECT_EQ(node->getStateReason(), "Unable to grant broadcast permissions");
    EXPECT_FALSE(node->isStatePermanent());
    feed->out()["TWS"] = 8.0f;
    feed->send(&feed->out(), 0);
    bool got;
    EXPECT_EQ(nettest::recvDatagram(listener, 5000, &got), std::string("iDataNet@TWS;8.0\0", 17));
    ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::OPERATIONAL; }));

    // The system refuses port 0: an error state for that message only.
    feed0->out()["TWS"] = 8.0f;
    feed0->send(&feed0->out(), 0);
    ASSERT_TRUE(eventually([&] { return port0->getStateReason() == "Write to iDataNet socket failed:Invalid argument"; }));
    EXPECT_EQ(port0->getState(), NodeBase::ERROR);
    EXPECT_FALSE(port0->isStatePermanent());

    EXPECT_EQ(twice->getState(), NodeBase::WARNING);
    EXPECT_EQ(twice->getStateReason(), "Configuration error: Variable 'AWS' is already mapped.");
    EXPECT_TRUE(twice->isStatePermanent());
    close(listener);
}

TEST_F(NodeTest, IDataNetBroadcastsAcrossAVethLink)
{
    nettest::VethPair net;
    if (!net.ok())
        GTEST_SKIP() << "network namespaces cannot be made here (needs root and ip netns)";
    ASSERT_TRUE(net.enter(false));
    int listener = nettest::udpSocket("0.0.0.0", 0);
    ASSERT_GE(listener, 0);
    std::string port = std::to_string(nettest::portOf(listener));
    // The nodes open their sockets when started: start them inside side a.
    ASSERT_TRUE(net.enter(true));
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("i") + "}");
    makeAs<NodeIDataNet>(R"({"id":"i","type":"idatanet","name":"BCAST","ip":"255.255.255.255","port":")" + port +
                         R"("})");
    // Not an address: as inet_addr, the limited broadcast address.
    RecordingNode* feed2 = make(R"({"id":"g","type":"feed","name":"FEED2",)" + wireTo("j") + "}");
    makeAs<NodeIDataNet>(R"({"id":"j","type":"idatanet","name":"NOADDR","ip":"everyone","port":")" + port + R"("})");
    deploy();
    ASSERT_TRUE(net.enterHome());

    feed->out()["HDG"] = 181.3f;
    feed->send(&feed->out(), 0);
    sockaddr_in from{};
    bool got;
    EXPECT_EQ(nettest::recvDatagram(listener, 5000, &got, &from), std::string("iDataNet@HDG;181.3\0", 19));
    EXPECT_EQ(SocketUtils::ipToString(from.sin_addr), "10.231.7.1");
    feed2->out()["ON"] = true;
    feed2->send(&feed2->out(), 0);
    EXPECT_EQ(nettest::recvDatagram(listener, 5000, &got), std::string("iDataNet@ON;true\0", 17));
    undeploy();
    close(listener);
}
