// "udp_in" and "udp_out" nodes in a small graph, against sockets on loopback.

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "../../support/StderrCapture.h"
#include "../../utils/network/NetTestSupport.h"
#include "nodes/udp/NodeUdp.h"
#include "nodes/udp/ThreadUdp.h"

#include <chrono>
#include <thread>

using namespace nodetest;
using nettest::recvDatagram;
using nettest::udpSocket;

namespace {

void sendFrom(int fd, uint16_t port, const std::string& bytes)
{
    sockaddr_in a = nettest::loopback(port);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(bytes.size()));
}

} // namespace

TEST_F(NodeTest, UdpInSendsFilteredDatagramsAsDataWithTheirReceptionTime)
{
    uint16_t port = nettest::freePort();
    auto* in = makeAs<NodeUdp>(R"({"id":"u","type":"udp_in","name":"UIN","localport":")" + std::to_string(port) +
                               R"(","addts":true,"filter":true,"filterip":"127.0.0.1",)" + wireTo("c") + "}");
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"c","type":"capture","name":"CAP"})");
    deploy();
    ASSERT_NE(in->getThread(), nullptr);
    EXPECT_EQ(in->getThread()->getName(), "Udp-UIN_IN");

    int other = udpSocket("127.0.0.2");
    int peer = udpSocket("127.0.0.1");
    timespec before;
    Utils::now_monotonic(&before);
    sendFrom(other, port, "dropped");
    sendFrom(peer, port, "$IIVHW,,,,,5.2,N,,*1F\r\n");
    ASSERT_TRUE(cap->waitCount(1));
    usleep(100000);
    std::vector<Capture> c = cap->captures();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].data, "$IIVHW,,,,,5.2,N,,*1F\r\n");
    ASSERT_TRUE(c[0].hasTs);
    EXPECT_FALSE(Utils::isOlder(&before, &c[0].ts));
    EXPECT_EQ(in->getState(), NodeBase::OPERATIONAL);
    close(other);
    close(peer);
}

TEST_F(NodeTest, UdpOutSendsTextAndBytesOfItsInputs)
{
    int listener = udpSocket();
    uint16_t src = nettest::freePort();
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    auto* out = makeAs<NodeUdp>(R"({"id":"o","type":"udp_out","name":"UOUT","localport":")" + std::to_string(src) +
                                R"(","serverip":"127.0.0.1","serverport":")" +
                                std::to_string(nettest::portOf(listener)) + R"("})");
    deploy();
    EXPECT_EQ(out->getThread()->getName(), "Udp-UOUT_OUT");

    feed->out()["speed"] = 6.5f;
    feed->out()["sentence"] = std::string("$GPVTG,,T,,M,6.5,N*00");
    feed->send(&feed->out(), 0);
    bool got;
    sockaddr_in from{};
    EXPECT_EQ(recvDatagram(listener, 5000, &got, &from), "$GPVTG,,T,,M,6.5,N*00");
    EXPECT_EQ(ntohs(from.sin_port), src);
    recvDatagram(listener, 200, &got);
    EXPECT_FALSE(got) << "the float is not sent";
    ASSERT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));
    close(listener);
}

TEST_F(NodeTest, UdpOutSendFailureIsAnErrorStateAndTheNextMessageIsTried)
{
    int listener = udpSocket();
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    // Broadcast without permission is refused by the system.
    auto* out = makeAs<NodeUdp>(R"({"id":"o","type":"udp_out","name":"BC","localport":"0",)"
                                R"("serverip":"255.255.255.255","serverport":"9"})");
    deploy();
    feed->out()["s"] = std::string("x");
    feed->send(&feed->out(), 0);
    ASSERT_TRUE(eventually([&] { return out->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(out->getStateReason().rfind("Udp-BC_OUT: socket send error: ", 0), 0u) << out->getStateReason();
    EXPECT_FALSE(out->isStatePermanent());

    out->getThread()->updateClient("127.0.0.1", nettest::portOf(listener));
    feed->send(&feed->out(), 0);
    bool got;
    EXPECT_EQ(recvDatagram(listener, 5000, &got), "x");
    ASSERT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));
    close(listener);
}

// A source port another program holds is tried again until it frees: the
// node then sends from it, its state following the bind.
TEST_F(NodeTest, UdpOutOnABusyPortSendsFromItOnceItFrees)
{
    int listener = udpSocket();
    // Reserved: no other test takes the port between the holder's close and
    // the node's next attempt.
    uint16_t src = nettest::freePort();
    int holder = udpSocket("127.0.0.1", src);
    ASSERT_GE(holder, 0);
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    auto* out = makeAs<NodeUdp>(R"({"id":"o","type":"udp_out","name":"UOUT","localport":")" + std::to_string(src) +
                                R"(","serverip":"127.0.0.1","serverport":")" +
                                std::to_string(nettest::portOf(listener)) + R"("})");
    deploy();
    EXPECT_EQ(out->getState(), NodeBase::ERROR);
    EXPECT_EQ(out->getStateReason(), "Failed to open socket");
    // A message meanwhile cannot leave: the failure stays what it is (no
    // send error), and the bind ends it.
    feed->out()["sentence"] = std::string("$GPVTG,,T,,M,0.1,N*00");
    feed->send(&feed->out(), 0);
    close(holder);
    ASSERT_TRUE(eventually([&] { return out->getThread()->isOpen(); }));
    // The bind ends the failure with STARTED. The message sent meanwhile may
    // reach the node only after the bind and leave at once (OPERATIONAL):
    // the history tells, whichever came first.
    const auto startedAfterTheFailure = [&] {
        bool failed = false;
        for (const Json::Value& s : out->stateHistoryToJson()) {
            if (s["reason"].asString() == "Failed to open socket")
                failed = true;
            else if (failed && s["state"].asString() == NodeBase::nodeStateName(NodeBase::STARTED) &&
                     s["reason"].asString().empty())
                return true;
        }
        return false;
    };
    EXPECT_TRUE(eventually(startedAfterTheFailure)) << out->stateHistoryToJson().toStyledString();
    feed->out()["sentence"] = std::string("$GPVTG,,T,,M,6.5,N*00");
    feed->send(&feed->out(), 0);
    bool got;
    sockaddr_in from{};
    std::string datagram;
    do {
        // The message sent while the port was held has left, if at all, first.
        datagram = recvDatagram(listener, 5000, &got, &from);
        ASSERT_TRUE(got);
        EXPECT_EQ(ntohs(from.sin_port), src);
    } while (datagram != "$GPVTG,,T,,M,6.5,N*00");
    ASSERT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));
    EXPECT_EQ(out->stateHistoryToJson().toStyledString().find("socket send error"), std::string::npos)
        << out->stateHistoryToJson().toStyledString();
    close(listener);
}

TEST_F(NodeTest, UdpSettingsErrors)
{
    testsupport::StderrCapture cap;
    auto* bad = makeAs<NodeUdp>(R"({"id":"b","type":"udp_out","name":"BADIP","serverip":"boat.local","serverport":"10110"})");
    auto* range = makeAs<NodeUdp>(R"({"id":"r","type":"udp_in","name":"RANGE","localport":"70000"})");
    deploy();
    cap.restore();
    // A bad address is logged and the node still starts.
    EXPECT_NE(cap.text().find("Udp-BADIP_OUT: Bad server IP address"), std::string::npos);
    EXPECT_EQ(bad->getState(), NodeBase::STARTED);
    // A port out of range is a configuration error: no thread, no socket.
    EXPECT_EQ(range->getState(), NodeBase::ERROR);
    EXPECT_TRUE(range->isStatePermanent());
    EXPECT_EQ(range->getStateReason(), "Configuration error: \"localport\" is not a port number: 70000");
    EXPECT_EQ(range->getThread(), nullptr);
}

TEST_F(NodeTest, UdpInOnABusyPortRecoversWhenItFrees)
{
    // Reserved: no other test takes the port between the holder's close and
    // the node's next attempt.
    uint16_t port = nettest::freePort();
    int holder = udpSocket("127.0.0.1", port);
    ASSERT_GE(holder, 0);
    auto* in = makeAs<NodeUdp>(R"({"id":"u","type":"udp_in","name":"BUSY","localport":")" + std::to_string(port) +
                               R"(",)" + wireTo("c") + "}");
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"c","type":"capture","name":"CAP"})");
    deploy();
    EXPECT_EQ(in->getState(), NodeBase::ERROR);
    EXPECT_EQ(in->getStateReason(), "Failed to open socket");
    close(holder);
    // Its state follows the bind, before any datagram: as a start that
    // bound at once leaves it.
    ASSERT_TRUE(eventually([&] { return in->getThread()->isOpen(); }));
    EXPECT_TRUE(eventually([&] { return in->getState() == NodeBase::STARTED && in->getStateReason().empty(); }))
        << in->getStateReason();
    int peer = udpSocket();
    sendFrom(peer, port, "back");
    ASSERT_TRUE(cap->waitCount(1));
    EXPECT_EQ(cap->captures()[0].data, "back");
    ASSERT_TRUE(eventually([&] { return in->getState() == NodeBase::OPERATIONAL; }));
    close(peer);
}

// Inputs whose ports another program holds (a second demo beside the first)
// are tried every 500 ms until they bind. Each logs its failure once and the
// bind that ends it once: the lines of two such inputs would otherwise
// alternate past the log's repeat filter at every attempt.
TEST_F(NodeTest, UdpInOnBusyPortsLogsTheFailureOnceAndTheBindOnce)
{
    const uint16_t ports[2] = {nettest::freePort(), nettest::freePort()};
    int holders[2];
    for (int i = 0; i < 2; ++i) {
        holders[i] = udpSocket("127.0.0.1", ports[i]);
        ASSERT_GE(holders[i], 0);
        makeAs<NodeUdp>(R"({"id":"u)" + std::to_string(i) + R"(","type":"udp_in","name":"BUSY)" +
                        std::to_string(i) + R"(","localport":")" + std::to_string(ports[i]) + R"("})");
    }
    testsupport::StderrCapture log;
    deploy();
    // Time for several attempts: what is checked holds however many there were.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * SocketWorker::CONNECT_RETRY_DELAY_MS));
    for (int holder : holders)
        close(holder);
    auto bound = [&](int i) { return "Udp-BUSY" + std::to_string(i) + "_IN: bound to port " + std::to_string(ports[i]); };
    ASSERT_TRUE(eventually([&] {
        const std::string text = log.text();
        return text.find(bound(0)) != std::string::npos && text.find(bound(1)) != std::string::npos;
    })) << log.text();
    log.restore();
    const std::string text = log.text();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(testsupport::occurrences(text, "openLocalPort: bind to port" + std::to_string(ports[i]) + " failed: "),
                  1u)
            << text;
        EXPECT_EQ(testsupport::occurrences(text, bound(i)), 1u) << text;
    }
}
