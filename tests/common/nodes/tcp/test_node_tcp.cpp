// "tcp_in" and "tcp_out" nodes in a small graph, against python3 peers on
// loopback: the "data"/"KLV_TS" output, forwarding of inputs, the states of
// a connection that ends and comes back.

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "../../utils/network/NetTestSupport.h"
#include "nodes/tcp/NodeTcp.h"
#include "nodes/tcp/ThreadTcp.h"

using namespace nodetest;
using nettest::PeerProcess;

namespace {

std::string wireTo(const std::string& id) { return R"("wires":[[{"node":")" + id + R"(","targetPort":0}]])"; }

// Listens on argv[1], prints PORT, accepts one client, sends argv[2], prints
// what it then reads (GOT <text>, argv[3] bytes), closes all, prints CLOSED.
const char* SERVER_PEER = R"(
import socket, sys
l = socket.socket(); l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
l.bind(('127.0.0.1', int(sys.argv[1]))); l.listen(1)
print('PORT', l.getsockname()[1], flush=True)
l.settimeout(20)
c, a = l.accept()
c.settimeout(10)
c.sendall(sys.argv[2].encode())
want = int(sys.argv[3]); got = b''
while len(got) < want:
    d = c.recv(4096)
    if not d: break
    got += d
print('GOT', got.decode(), flush=True)
c.close(); l.close()
print('CLOSED', flush=True)
)";

// Connects to argv[1], sends argv[2], prints GOT <text> once it has argv[3]
// bytes, then waits to be killed.
const char* CLIENT_PEER = R"(
import socket, sys, time
s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)
print('CONNECTED', flush=True)
s.sendall(sys.argv[2].encode())
want = int(sys.argv[3]); got = b''
while len(got) < want:
    d = s.recv(4096)
    if not d: break
    got += d
print('GOT', got.decode(), flush=True)
time.sleep(30)
)";

} // namespace

TEST_F(NodeTest, TcpInClientOutputsDataAndForwardsItsInputThenReconnects)
{
    auto server = std::make_unique<PeerProcess>(SERVER_PEER, std::vector<std::string>{"0", "$WIMWV,1", "8"});
    std::string port = server->waitFor("PORT ");
    ASSERT_FALSE(port.empty());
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

    PeerProcess client(CLIENT_PEER, {std::to_string(port), "ignored", "4"});
    ASSERT_EQ(client.waitFor("CONNECTED"), "");
    ASSERT_TRUE(eventually([&] { return out->getThread()->isConnected(); }));
    feed->send(&feed->out(), 0);
    EXPECT_EQ(client.waitFor("GOT "), "$P\r");
    ASSERT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));
    usleep(200000);
    EXPECT_TRUE(cap->captures().empty());
}
