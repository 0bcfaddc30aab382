// "tcp_in" and "tcp_out" nodes in a small graph, against python3 peers on
// loopback: the "data"/"KLV_TS" output, forwarding of inputs, the states of
// a connection that ends and comes back.

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "../../utils/network/NetTestSupport.h"
#include "nodes/tcp/NodeTcp.h"
#include "nodes/tcp/ThreadTcp.h"
#include "TcpPeers.h"

using namespace nodetest;
using nettest::PeerProcess;
using tcptest::CLIENT_PEER;
using tcptest::SERVER_PEER;

namespace {


} // namespace

TEST_F(NodeTest, TcpInClientOutputsDataAndForwardsItsInputThenReconnects)
{
    // The server comes back on its port: a reserved one, which no other test
    // takes while it is down (and never one of the system's, which a
    // connection of any program could take then).
    const std::string port = std::to_string(nettest::freePort());
    auto server = std::make_unique<PeerProcess>(SERVER_PEER, std::vector<std::string>{port, "$WIMWV,1", "8"});
    ASSERT_EQ(server->waitFor("PORT "), port);
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("t") + "}");
    // No "client" key: a "tcp_in" node is a client.
    auto* in = makeAs<NodeTcp>(R"({"id":"t","type":"tcp_in","name":"TIN","serverip":"127.0.0.1","serverport":")" +
                               port + R"(","addts":true,)" + wireTo("c") + "}");
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"c","type":"capture","name":"CAP"})");
    timespec before;
    Utils::now_monotonic(&before);
    deploy();
    ASSERT_TRUE(in->getThread()->isClient());
    EXPECT_EQ(in->getThread()->getName(), "Tcp-TIN");

    ASSERT_TRUE(eventually([&] { return cap->stream() == "$WIMWV,1"; }));
    for (const Capture& c : cap->captures()) {
        EXPECT_TRUE(c.hasTs);
        EXPECT_FALSE(Utils::isOlder(&before, &c.ts));
    }
    ASSERT_TRUE(eventually([&] { return in->getState() == NodeBase::OPERATIONAL; }));

    feed->out()["sentence"] = std::string("$GPZDA,1");
    feed->send(&feed->out(), 0);
    EXPECT_EQ(server->waitFor("GOT "), "$GPZDA,1");
    ASSERT_EQ(server->waitFor("CLOSED"), "");
    ASSERT_TRUE(eventually([&] { return in->getState() == NodeBase::ERROR; }));
    ASSERT_TRUE(eventually([&] { return in->getStateReason() == "Disconnected"; }));

    server = std::make_unique<PeerProcess>(SERVER_PEER, std::vector<std::string>{port, "$WIMWV,2", "0"});
    ASSERT_EQ(server->waitFor("PORT "), port);
    ASSERT_TRUE(eventually([&] { return cap->stream() == "$WIMWV,1$WIMWV,2"; }));
}

// A server whose port another program holds shows the failure until it
// binds, then the state a start that bound at once gives, before any client.
TEST_F(NodeTest, TcpServerOnABusyPortLeavesItsErrorOnceBound)
{
    const uint16_t port = nettest::freePort();
    const int holder = testsupport::tcpListener("127.0.0.1", port);
    ASSERT_GE(holder, 0);
    auto* out = makeAs<NodeTcp>(R"({"id":"t","type":"tcp_out","name":"TOUT","localport":")" + std::to_string(port) +
                                R"("})");
    deploy();
    EXPECT_EQ(out->getState(), NodeBase::ERROR);
    EXPECT_EQ(out->getStateReason(), "Failed to open socket");
    close(holder);
    EXPECT_TRUE(eventually([&] { return out->getState() == NodeBase::STARTED && out->getStateReason().empty(); }))
        << out->getStateReason();
    PeerProcess client(CLIENT_PEER, {std::to_string(port), "ignored", "4", "30"});
    ASSERT_EQ(client.waitFor("CONNECTED"), "");
    EXPECT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));
}

TEST_F(NodeTest, TcpOutServerSendsToItsClientAndDropsWhatItReads)
{
    uint16_t port = nettest::freePort();
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("t") + "}");
    // No "client" key: a "tcp_out" node listens.
    auto* out = makeAs<NodeTcp>(R"({"id":"t","type":"tcp_out","name":"TOUT","localport":")" + std::to_string(port) +
                                R"(",)" + wireTo("c") + "}");
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"c","type":"capture","name":"CAP"})");
    deploy();
    ASSERT_FALSE(out->getThread()->isClient());

    // Nobody connected: the message is not sent and the state stays.
    feed->out()["bytes"].setOpaque("\x24\x50\x0d\x0a", 4);
    feed->send(&feed->out(), 0);
    usleep(200000);
    EXPECT_EQ(out->getState(), NodeBase::STARTED);

    PeerProcess client(CLIENT_PEER, {std::to_string(port), "ignored", "4", "30"});
    ASSERT_EQ(client.waitFor("CONNECTED"), "");
    ASSERT_TRUE(eventually([&] { return out->getThread()->isConnected(); }));
    feed->send(&feed->out(), 0);
    EXPECT_EQ(client.waitFor("GOT "), "$P\r");
    ASSERT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));
    usleep(200000);
    EXPECT_TRUE(cap->captures().empty());
}
