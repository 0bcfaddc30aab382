// "zeromq_in" and "zeromq_out" nodes against python3-zmq peers on loopback,
// one pattern at a time.

#include "nodes/ByteCaptureNode.h"
#include "nodes/NodeTestEnv.h"
#include "support/StderrCapture.h"
#include "utils/network/NetTestSupport.h"

#include "nodes/zeromq/NodeZeroMQ.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

using namespace nodetest;
using nettest::PeerProcess;

namespace {

// argv[1] the role, argv[2] the endpoint. Prints READY once the socket is
// bound or connected, then per role:
//   pub:  publishes "ABCdata-<n>" and "XYZdata-<n>" every 20 ms;
//   sub:  prints GOT <text> for every message;
//   push: sends a 3000-byte message, then "small-<n>" every 50 ms;
//   pull: prints GOT <text> for every message;
//   rep:  answers "echo:" + the request; repsilent: prints GOT once and never answers;
//   pubmulti, pushmulti: every 20 ms the two-part message ["$IIMWV,6", "$WIMWV,30"]
//         then the single "$IIMWV,7-<n>" (pubmulti binds, pushmulti connects);
//   bigpub, bigpush (bound; bigpub waits for a subscription): messages of 2048,
//         2049 and 65536 bytes, "mark", then, once the file argv[4] exists, one
//         of argv[3] bytes (prints BIG), then "after-<n>" every 50 ms.
const char* const ZMQ_PEER = R"(
import os, sys, time, zmq
role, ep = sys.argv[1], sys.argv[2]
ctx = zmq.Context()
kind = {'pub': zmq.PUB, 'sub': zmq.SUB, 'push': zmq.PUSH, 'pull': zmq.PULL, 'rep': zmq.REP, 'repsilent': zmq.REP,
        'pubmulti': zmq.PUB, 'pushmulti': zmq.PUSH, 'bigpub': zmq.XPUB, 'bigpush': zmq.PUSH}[role]
s = ctx.socket(kind)
if role in ('pub', 'pull', 'rep', 'repsilent', 'pubmulti', 'bigpub', 'bigpush'):
    s.bind(ep)
else:
    s.connect(ep)
if role == 'sub':
    s.setsockopt(zmq.SUBSCRIBE, b'')
print('READY', flush=True)
n = 0
if role == 'bigpub':
    s.recv()
if role in ('bigpub', 'bigpush'):
    for size in (2048, 2049, 65536):
        s.send(b'm' * size)
    s.send(b'mark')
    while not os.path.exists(sys.argv[4]):
        time.sleep(0.01)
    s.send(bytes(int(sys.argv[3])), copy=False)
    print('BIG', flush=True)
while True:
    if role in ('bigpub', 'bigpush'):
        s.send(b'after-%d' % n); n += 1; time.sleep(0.05)
    elif role in ('pubmulti', 'pushmulti'):
        s.send_multipart([b'$IIMWV,6', b'$WIMWV,30']); s.send(b'$IIMWV,7-%d' % n); n += 1; time.sleep(0.02)
    elif role == 'pub':
        s.send(b'ABCdata-%d' % n); s.send(b'XYZdata-%d' % n); n += 1; time.sleep(0.02)
    elif role == 'push':
        if n == 0: s.send(b'x' * 3000)
        s.send(b'small-%d' % n); n += 1; time.sleep(0.05)
    elif role in ('sub', 'pull'):
        print('GOT', s.recv().decode('latin-1'), flush=True)
    elif role == 'repsilent':
        print('GOT', s.recv().decode('latin-1'), flush=True)
        time.sleep(3600)
    elif role == 'rep':
        m = s.recv(); print('GOT', m.decode('latin-1'), flush=True); s.send(b'echo:' + m)
)";

std::string tcp(uint16_t port) { return "tcp://127.0.0.1:" + std::to_string(port); }

std::string zmqNode(const std::string& id, const std::string& type, const std::string& comtype, bool client,
                    uint16_t port, const std::string& extra = "")
{
    std::string where = client ? R"("client":true,"serverip":"127.0.0.1","serverport":")" + std::to_string(port) + "\""
                               : R"("client":false,"localport":")" + std::to_string(port) + "\"";
    return R"({"id":")" + id + R"(","type":")" + type + R"(","name":")" + id + R"(","revision":1,"comtype":")" +
           comtype + "\"," + where + extra + "}";
}

class ZeroMQTest : public NodeTest
{
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        setenv("HARDWARE_IP", "127.0.0.1", 1);
    }
    // Sends `text` from the feed node as a String value.
    void feedText(RecordingNode* f, const std::string& text)
    {
        f->out().clear();
        f->out()["s"] = text;
        f->send(&f->out(), 0);
    }
    bool historyHas(Node* n, const std::string& reason)
    {
        return n->stateHistoryToJson().toStyledString().find(reason) != std::string::npos;
    }
};

} // namespace

TEST_F(ZeroMQTest, SubscribeTakesItsTopicOnlyWithTimeStamps)
{
    uint16_t port = nettest::freePort();
    PeerProcess pub(ZMQ_PEER, {"pub", tcp(port)});
    ASSERT_EQ(pub.waitFor("READY"), "");
    auto* in = makeAs<NodeZeroMQ>(zmqNode("zin", "zeromq_in", "Subscribe", true, port,
                                          R"(,"topic":"ABC","addts":true,)" + wireTo("cap")));
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"cap","type":"capture","name":"CAP"})");
    timespec before;
    Utils::now_monotonic(&before);
    deploy();
    ASSERT_NE(in->getThread(), nullptr);
    EXPECT_EQ(in->getThread()->getName(), "Tcp-zin");
    ASSERT_TRUE(cap->waitCount(20));
    for (const Capture& c : cap->captures()) {
        EXPECT_EQ(c.data.rfind("ABCdata-", 0), 0u) << c.data;
        EXPECT_TRUE(c.hasTs);
        EXPECT_FALSE(Utils::isOlder(&before, &c.ts));
    }
    EXPECT_EQ(in->getState(), NodeBase::OPERATIONAL);
}

TEST_F(ZeroMQTest, PublishBindsOnTheHardwareAddressAndSendsBytesAndText)
{
    uint16_t port = nettest::freePort();
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("zout") + "}");
    auto* out = makeAs<NodeZeroMQ>(zmqNode("zout", "zeromq_out", "Publish", false, port));
    deploy();
    ASSERT_TRUE(eventually([&] { return out->getThread()->isConnected(); }));
    PeerProcess sub(ZMQ_PEER, {"sub", tcp(port)});
    ASSERT_EQ(sub.waitFor("READY"), "");
    // A subscriber misses what is published before it has joined: publish
    // until it hears.
    std::string got;
    ASSERT_TRUE(eventually([&] {
        f->out().clear();
        const char bytes[] = {'b', 'i', 'n', '\x01'};
        f->out()["raw"].setOpaque(bytes, 4);
        f->out()["text"] = std::string("txt");
        f->out()["speed"] = 4.5f;
        f->send(&f->out(), 0);
        got = sub.readLine(200);
        return !got.empty();
    }));
    std::vector<std::string> lines{got};
    for (int i = 0; i < 3; ++i)
        lines.push_back(sub.readLine(300));
    for (const std::string& l : lines) {
        if (!l.empty()) {
            EXPECT_TRUE(l == "GOT bin\x01" || l == "GOT txt") << l;
        }
    }
    EXPECT_EQ(out->getState(), NodeBase::OPERATIONAL);
}

TEST_F(ZeroMQTest, PushAndPull)
{
    uint16_t pullPort = nettest::freePort(), sinkPort = nettest::freePort();
    PeerProcess sink(ZMQ_PEER, {"pull", tcp(sinkPort)});
    ASSERT_EQ(sink.waitFor("READY"), "");
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("push") + "}");
    makeAs<NodeZeroMQ>(zmqNode("push", "zeromq_out", "Push", true, sinkPort));
    auto* pull = makeAs<NodeZeroMQ>(zmqNode("pull", "zeromq_in", "Pull", false, pullPort, "," + wireTo("cap")));
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"cap","type":"capture","name":"CAP"})");
    deploy();
    ASSERT_TRUE(eventually([&] { return pull->getThread()->isConnected(); }));
    PeerProcess source(ZMQ_PEER, {"push", tcp(pullPort)});
    ASSERT_TRUE(cap->waitCount(3));
    // The 3000-byte message is dropped whole; the rest come through.
    for (const Capture& c : cap->captures())
        EXPECT_EQ(c.data.rfind("small-", 0), 0u) << c.data.size();
    EXPECT_EQ(cap->captures()[0].data, "small-0");
    EXPECT_TRUE(historyHas(pull, "Truncated msg recv"));

    feedText(f, "pushed");
    EXPECT_EQ(sink.waitFor("GOT "), "pushed");
}

TEST_F(ZeroMQTest, RequestRepliesComeOutOfInputNodesOnly)
{
    uint16_t port = nettest::freePort();
    PeerProcess rep(ZMQ_PEER, {"rep", tcp(port)});
    ASSERT_EQ(rep.waitFor("READY"), "");
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED","wires":[[{"node":"rin","targetPort":0},)"
                            R"({"node":"rout","targetPort":0}]]})");
    auto* rin = makeAs<NodeZeroMQ>(zmqNode("rin", "zeromq_in", "Request", true, port, "," + wireTo("cap")));
    auto* rout = makeAs<NodeZeroMQ>(zmqNode("rout", "zeromq_out", "Request", true, port, "," + wireTo("cap2")));
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"cap","type":"capture","name":"CAP"})");
    auto* cap2 = makeAs<ByteCaptureNode>(R"({"id":"cap2","type":"capture","name":"CAP2"})");
    deploy();
    ASSERT_TRUE(eventually([&] { return rin->getThread()->isConnected() && rout->getThread()->isConnected(); }));
    feedText(f, "ping");
    EXPECT_EQ(rep.waitFor("GOT "), "ping");
    EXPECT_EQ(rep.waitFor("GOT "), "ping");
    ASSERT_TRUE(cap->waitCount(1));
    EXPECT_EQ(cap->captures()[0].data, "echo:ping");
    ASSERT_TRUE(eventually([&] { return rout->getState() == NodeBase::OPERATIONAL; }));
    feedText(f, "again");
    ASSERT_TRUE(cap->waitCount(2));
    EXPECT_EQ(cap->captures()[1].data, "echo:again");
    EXPECT_EQ(cap2->captures().size(), 0u);
}

TEST_F(ZeroMQTest, ReceivingNodesIgnoreTheirInput)
{
    uint16_t port = nettest::freePort();
    PeerProcess pub(ZMQ_PEER, {"pub", tcp(port)});
    ASSERT_EQ(pub.waitFor("READY"), "");
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("zin") + "}");
    auto* in = makeAs<NodeZeroMQ>(zmqNode("zin", "zeromq_in", "Subscribe", true, port, "," + wireTo("cap")));
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"cap","type":"capture","name":"CAP"})");
    deploy();
    ASSERT_TRUE(cap->waitCount(2));
    for (int i = 0; i < 50; ++i)
        feedText(f, "not for a subscriber");
    size_t seen = cap->captures().size();
    ASSERT_TRUE(cap->waitCount(seen + 10));
    EXPECT_EQ(in->getState(), NodeBase::OPERATIONAL);
}

TEST_F(ZeroMQTest, BusyPortIsRetriedUntilFree)
{
    // Reserved: no other test takes the port between the holder's close and
    // the node's next attempt.
    uint16_t port = nettest::freePort();
    int holder = testsupport::tcpListener("127.0.0.1", port);
    ASSERT_GE(holder, 0);
    auto* pull = makeAs<NodeZeroMQ>(zmqNode("pull", "zeromq_in", "Pull", false, port, "," + wireTo("cap")));
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"cap","type":"capture","name":"CAP"})");
    testsupport::StderrCapture log;
    deploy();
    ASSERT_TRUE(eventually([&] { return pull->getStateReason() == "Failed to connect socket: Address already in use"; }));
    EXPECT_FALSE(pull->isStatePermanent());
    // Time for several attempts: what is checked holds however many there were.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * ThreadZeroMQ::CONNECT_RETRY_DELAY_MS));
    close(holder);
    ASSERT_TRUE(eventually([&] { return pull->getThread()->isConnected(); }));
    // Its state follows the bind, before any peer: as a start that bound at
    // once leaves it. The failure and the bind are logged once each.
    EXPECT_TRUE(eventually([&] { return pull->getState() == NodeBase::STARTED && pull->getStateReason().empty(); }))
        << pull->getStateReason();
    log.restore();
    EXPECT_EQ(testsupport::occurrences(log.text(), "Tcp-pull: bind to " + tcp(port) + " failed: Address already in use"),
              1u)
        << log.text();
    EXPECT_EQ(testsupport::occurrences(log.text(), "Tcp-pull: bound to " + tcp(port)), 1u) << log.text();
    PeerProcess source(ZMQ_PEER, {"push", tcp(port)});
    ASSERT_TRUE(cap->waitCount(1));
    // The peer's messages set and clear their own warnings (an oversized one
    // among them): the node settles back to OPERATIONAL.
    EXPECT_TRUE(eventually([&] { return pull->getState() == NodeBase::OPERATIONAL; }));
}

TEST_F(ZeroMQTest, UnknownPatternIsAPermanentError)
{
    auto* n = makeAs<NodeZeroMQ>(zmqNode("bad", "zeromq_in", "Dealer", true, 1));
    deploy();
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    EXPECT_EQ(n->getStateReason(), "Unknown communication type");
    EXPECT_TRUE(n->isStatePermanent());
    EXPECT_FALSE(n->getThread()->isConnected());
}

// Stopping never waits on a peer: a Pull waiting for a message, a Request
// waiting for a reply that never comes, a Push with messages queued for an
// absent peer.
TEST_F(ZeroMQTest, StopIsPromptWhateverThePeers)
{
    uint16_t silentPort = nettest::freePort(), absentPort = nettest::freePort();
    PeerProcess silent(ZMQ_PEER, {"repsilent", tcp(silentPort)});
    ASSERT_EQ(silent.waitFor("READY"), "");
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED","wires":[[{"node":"req","targetPort":0},)"
                            R"({"node":"push","targetPort":0}]]})");
    auto* pull = makeAs<NodeZeroMQ>(zmqNode("pull", "zeromq_in", "Pull", false, nettest::freePort()));
    auto* req = makeAs<NodeZeroMQ>(zmqNode("req", "zeromq_in", "Request", true, silentPort));
    auto* push = makeAs<NodeZeroMQ>(zmqNode("push", "zeromq_out", "Push", true, absentPort));
    deploy();
    ASSERT_TRUE(eventually([&] {
        return pull->getThread()->isConnected() && req->getThread()->isConnected() && push->getThread()->isConnected();
    }));
    for (int i = 0; i < 20; ++i)
        feedText(f, "message " + std::to_string(i));
    EXPECT_EQ(silent.waitFor("GOT "), "message 0");

    auto t0 = std::chrono::steady_clock::now();
    undeploy();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(s, 2.0);
}

// Messages are single-part: a multipart one is dropped whole (the frames
// after the first would pass whatever the subscription), with a WARNING.
TEST_F(ZeroMQTest, MultipartMessagesAreDroppedWhole)
{
    struct Case {
        const char* role;
        const char* comtype;
        bool client;
    } cases[] = {{"pubmulti", "Subscribe", true}, {"pushmulti", "Pull", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comtype);
        uint16_t port = nettest::freePort();
        std::unique_ptr<PeerProcess> peer;
        if (c.client) {
            peer.reset(new PeerProcess(ZMQ_PEER, {c.role, tcp(port)}));
            ASSERT_EQ(peer->waitFor("READY"), "");
        }
        auto* in = makeAs<NodeZeroMQ>(
            zmqNode("zin", "zeromq_in", c.comtype, c.client, port, R"(,"topic":"$IIMWV",)" + wireTo("cap")));
        auto* cap = makeAs<ByteCaptureNode>(R"({"id":"cap","type":"capture","name":"CAP"})");
        testsupport::StderrCapture log;
        deploy();
        if (!c.client) {
            ASSERT_TRUE(eventually([&] { return in->getThread()->isConnected(); }));
            peer.reset(new PeerProcess(ZMQ_PEER, {c.role, tcp(port)}));
        }
        ASSERT_TRUE(cap->waitCount(10));
        for (const Capture& cp : cap->captures())
            EXPECT_EQ(cp.data.rfind("$IIMWV,7-", 0), 0u) << cp.data;
        EXPECT_TRUE(historyHas(in, "Multipart msg dropped"));
        log.restore();
        EXPECT_NE(log.text().find("Tcp-zin: message of 2 parts dropped, messages must be single-part"),
                  std::string::npos)
            << log.text();
        undeploy();
    }
}

namespace {

// Peak resident memory of this process, in kB.
long peakRssKb()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace

// Messages over 64 KiB are dropped by the library before they take memory,
// which drops the connection: a connecting socket is opened and connected
// again, so that what follows still arrives. Up to 64 KiB they are received
// and refused as truncated.
TEST_F(ZeroMQTest, OversizedMessagesTakeNoMemoryAndTheConnectionComesBack)
{
    struct Case {
        const char* role;
        const char* comtype;
        const char* bigSize;
    } cases[] = {{"bigpub", "Subscribe", "314572800"}, {"bigpush", "Pull", "65537"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comtype);
        uint16_t port = nettest::freePort();
        // The oversized message drops the connection, and with it what the
        // library had read but not yet handed over: it is sent only once
        // what comes before it has arrived.
        testsupport::TempDir dir;
        const std::string gate = dir.path() + "/gate";
        PeerProcess peer(ZMQ_PEER, {c.role, tcp(port), c.bigSize, gate});
        ASSERT_EQ(peer.waitFor("READY"), "");
        auto* in = makeAs<NodeZeroMQ>(zmqNode("zin", "zeromq_in", c.comtype, true, port, "," + wireTo("cap")));
        auto* cap = makeAs<ByteCaptureNode>(R"({"id":"cap","type":"capture","name":"CAP"})");
        testsupport::StderrCapture log;
        const long peakBefore = peakRssKb();
        deploy();
        ASSERT_TRUE(eventually([&] {
            const std::vector<Capture> got = cap->captures();
            return !got.empty() && got.back().data == "mark";
        }, 30)) << log.text();
        dir.write("gate", "");
        ASSERT_EQ(peer.waitFor("BIG", 60000), "");
        ASSERT_TRUE(eventually([&] {
            const std::vector<Capture> got = cap->captures();
            return !got.empty() && got.back().data.rfind("after-", 0) == 0;
        }, 30)) << log.text();
        const std::vector<Capture> got = cap->captures();
        ASSERT_GE(got.size(), 3u);
        EXPECT_EQ(got[0].data, std::string(2048, 'm'));
        EXPECT_EQ(got[1].data, "mark");
        EXPECT_TRUE(historyHas(in, "Truncated msg recv"));
        EXPECT_LT(peakRssKb() - peakBefore, 100 * 1024) << "kB";
        log.restore();
        EXPECT_NE(log.text().find("Tcp-zin: connection to " + tcp(port) +
                                  " lost (peer gone, or a message over 65536 bytes), connecting again"),
                  std::string::npos)
            << log.text();
        undeploy();
    }
}
