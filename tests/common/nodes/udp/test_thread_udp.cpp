// ThreadUdp on loopback and across a veth pair: reception with source
// address and filter, sending, the shared socket of a sending thread that
// also receives, port changes while the loop waits, broadcast permission.

#include "../../support/StderrCapture.h"
#include "../../support/TestSupport.h"
#include "../../support/ThreadStatus.h"
#include "../../utils/network/NetTestSupport.h"
#include "nodes/NodeData.h"
#include "nodes/udp/ThreadUdp.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

using nettest::loopback;
using nettest::recvDatagram;
using nettest::udpSocket;
using testsupport::waitFor;

namespace {

struct Received {
    std::mutex m;
    std::vector<std::string> datagrams;
    std::vector<sockaddr_in> sources;

    static void onInput(void* arg, const char* bytes, size_t len, const sockaddr_in& from)
    {
        auto* self = static_cast<Received*>(arg);
        std::lock_guard<std::mutex> l(self->m);
        self->datagrams.emplace_back(bytes, len);
        self->sources.push_back(from);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(m);
        return datagrams.size();
    }
    std::string at(size_t i)
    {
        std::lock_guard<std::mutex> l(m);
        return datagrams.at(i);
    }
};

void sendTo(int fd, uint16_t port, const std::string& bytes, const char* ip = "127.0.0.1")
{
    sockaddr_in a = loopback(port, ip);
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              ssize_t(bytes.size()));
}

// Owns a started thread and stops it the way owners do.
struct Running {
    std::unique_ptr<ThreadUdp> t;
    explicit Running(ThreadUdp* thread) : t(thread) {}
    ~Running()
    {
        t->stop();
        t->pushBomb();
        t->join();
    }
    ThreadUdp* operator->() { return t.get(); }
};

} // namespace

TEST(ThreadUdp, ReceivesDatagramsWithSourceCutsLongOnesAndSkipsEmptyOnes)
{
    Received rx;
    Running t(new ThreadUdp("Udp-rx_IN", nullptr, 0, false, ""));
    t->setInputFromCallback(&Received::onInput, &rx);
    t->start();
    uint16_t port = t->getBoundPort();
    ASSERT_NE(port, 0);

    int peer = udpSocket();
    ASSERT_GE(peer, 0);
    testsupport::StderrCapture cap;
    sendTo(peer, port, "$IIMWV,045,R,10.5,N,A*2B\r\n");
    sendTo(peer, port, "");
    sendTo(peer, port, std::string(3000, 'x'));
    sendTo(peer, port, "after");
    ASSERT_TRUE(waitFor([&] { return rx.count() >= 3; }));
    cap.restore();
    EXPECT_EQ(rx.at(0), "$IIMWV,045,R,10.5,N,A*2B\r\n");
    EXPECT_EQ(rx.at(1), std::string(2048, 'x'));
    EXPECT_NE(cap.text().find("Udp-rx_IN: WARNING, datagram of 3000 bytes cut to the 2048 bytes"), std::string::npos)
        << cap.text();
    // The empty datagram neither arrives nor costs the socket: the next one
    // comes through on the same port.
    EXPECT_EQ(rx.at(2), "after");
    EXPECT_EQ(ntohs(rx.sources[0].sin_port), nettest::portOf(peer));
    EXPECT_EQ(SocketUtils::ipToString(rx.sources[0].sin_addr), "127.0.0.1");
    // A wake-up that asks for nothing keeps the socket and its port.
    t->pushBomb();
    sendTo(peer, port, "still");
    ASSERT_TRUE(waitFor([&] { return rx.count() == 4; }));
    EXPECT_EQ(rx.at(3), "still");
    EXPECT_EQ(t->getBoundPort(), port);
    close(peer);
}

TEST(ThreadUdp, AReceiverSetForTheLargestDatagramTakesItWhole)
{
    Received rx;
    Running t(new ThreadUdp("Udp-big_IN", nullptr, 0, false, ""));
    t->setReceiveSize(ThreadUdp::MAX_DATAGRAM);
    t->setInputFromCallback(&Received::onInput, &rx);
    t->start();
    const uint16_t port = t->getBoundPort();
    ASSERT_NE(port, 0);
    int peer = udpSocket();
    ASSERT_GE(peer, 0);
    std::string big(ThreadUdp::MAX_DATAGRAM, 'y');
    big[0] = 'a';
    big.back() = 'z';
    sendTo(peer, port, big);
    ASSERT_TRUE(waitFor([&] { return rx.count() == 1; }));
    EXPECT_EQ(rx.at(0), big);
    close(peer);
}

TEST(ThreadUdp, SourceFilterComparesWholeAddresses)
{
    // The whole 127/8 block is local, so each case gets its own source.
    struct Case {
        const char* filter;
        const char* source;
        bool delivered;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2", true},
        {"127.0.0.2", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.10", false}, // a longer address that begins like the filter
        {"127.0.0.10", "127.0.0.1", false},
        {"", "127.0.0.3", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " <- " + c.source);
        Received rx;
        Running t(new ThreadUdp("Udp-filter_IN", nullptr, 0, false, c.filter));
        t->setInputFromCallback(&Received::onInput, &rx);
        t->start();
        int peer = udpSocket(c.source);
        ASSERT_GE(peer, 0);
        int marker = udpSocket(c.filter[0] ? c.filter : c.source);
        ASSERT_GE(marker, 0);
        sendTo(peer, t->getBoundPort(), "probe");
        // A datagram from the accepted source after the probe: once it is
        // in, the probe has been handled too.
        sendTo(marker, t->getBoundPort(), "marker");
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> l(rx.m);
            return !rx.datagrams.empty() && rx.datagrams.back() == "marker";
        }));
        EXPECT_EQ(rx.at(0) == "probe", c.delivered);
        close(peer);
        close(marker);
    }
}

TEST(ThreadUdp, SendsBuffersAndMessageTextsFromItsLocalPort)
{
    int listener = udpSocket();
    ASSERT_GE(listener, 0);
    uint16_t srcPort = nettest::freePort();
    Running t(new ThreadUdp("Udp-tx_OUT", nullptr, srcPort, nettest::portOf(listener), "127.0.0.1", false, false));
    t->start();
    ASSERT_TRUE(t->isOpen());

    EXPECT_EQ(t->sendbuf("abc", 3), 3);
    sockaddr_in from{};
    bool got;
    EXPECT_EQ(recvDatagram(listener, 5000, &got, &from), "abc");
    EXPECT_EQ(ntohs(from.sin_port), srcPort);

    // A message: each String and Opaque value is one datagram, the rest is
    // skipped.
    NodeData msg;
    msg["speed"] = 4.5f;
    msg["text"] = std::string("$GPTXT,hello");
    msg["bytes"].setOpaque("\x01\x02\x00\x03", 4);
    EXPECT_TRUE(t->send(&msg));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        std::string d = recvDatagram(listener, i < 2 ? 5000 : 300, &got);
        if (got)
            seen.push_back(d);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE((seen[0] == "$GPTXT,hello" && seen[1] == std::string("\x01\x02\x00\x03", 4)) ||
                (seen[1] == "$GPTXT,hello" && seen[0] == std::string("\x01\x02\x00\x03", 4)));
    close(listener);
}

TEST(ThreadUdp, SendingThreadAlsoReceivesRepliesOnItsSocket)
{
    int peer = udpSocket();
    ASSERT_GE(peer, 0);
    Received rx;
    Running t(new ThreadUdp("Udp-link_OUT", nullptr, 0, nettest::portOf(peer), "127.0.0.1", true, false));
    t->setInputFromCallback(&Received::onInput, &rx);
    t->start();
    ASSERT_EQ(t->sendbuf("ping", 4), 4);
    sockaddr_in from{};
    bool got;
    ASSERT_EQ(recvDatagram(peer, 5000, &got, &from), "ping");
    ASSERT_EQ(sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), sizeof from), 4);
    ASSERT_TRUE(waitFor([&] { return rx.count() == 1; }));
    EXPECT_EQ(rx.at(0), "pong");
    close(peer);
}

TEST(ThreadUdp, UpdateClientRedirectsAndReportsBadAddresses)
{
    int first = udpSocket(), second = udpSocket();
    Running t(new ThreadUdp("Udp-redirect_OUT", nullptr, 0, nettest::portOf(first), "127.0.0.1", false, false));
    t->start();
    bool got;
    ASSERT_EQ(t->sendbuf("one", 3), 3);
    EXPECT_EQ(recvDatagram(first, 5000, &got), "one");
    t->updateClient("127.0.0.1", nettest::portOf(second));
    ASSERT_EQ(t->sendbuf("two", 3), 3);
    EXPECT_EQ(recvDatagram(second, 5000, &got), "two");
    recvDatagram(first, 200, &got);
    EXPECT_FALSE(got);

    testsupport::StderrCapture cap;
    t->updateClient("not.an.address", 4000);
    cap.restore();
    EXPECT_NE(cap.text().find("Udp-redirect_OUT: Bad server IP address"), std::string::npos);
    EXPECT_EQ(t->getServerAddress().sin_addr.s_addr, htonl(INADDR_ANY));
    close(first);
    close(second);
}

TEST(ThreadUdp, PortChangeIsMadeByTheWorkerWhileItWaits)
{
    Received rx;
    Running t(new ThreadUdp("Udp-move_IN", nullptr, 0, false, ""));
    t->setInputFromCallback(&Received::onInput, &rx);
    t->start();
    uint16_t oldPort = t->getBoundPort();
    uint16_t newPort = nettest::freePort();
    ASSERT_NE(oldPort, newPort);
    // Let the worker sit in its wait on the old socket.
    usleep(100000);
    t->updateServer(newPort);
    ASSERT_TRUE(waitFor([&] { return t->getBoundPort() == newPort; }, 3000));

    // A descriptor opened now may take the old socket's number: the worker
    // must not be reading it. It keeps serving the new port.
    int other = udpSocket();
    ASSERT_GE(other, 0);
    sendTo(other, newPort, "moved");
    ASSERT_TRUE(waitFor([&] { return rx.count() == 1; }));
    EXPECT_EQ(rx.at(0), "moved");
    // The old port is free again.
    int rebind = udpSocket("127.0.0.1", oldPort);
    EXPECT_GE(rebind, 0);
    sendTo(other, nettest::portOf(other), "to-self");
    bool got;
    EXPECT_EQ(recvDatagram(other, 2000, &got), "to-self");
    if (rebind >= 0)
        close(rebind);
    close(other);
}

TEST(ThreadUdp, SendingOnlySocketMovesToTheNewSourcePort)
{
    int listener = udpSocket();
    Running t(new ThreadUdp("Udp-src_OUT", nullptr, 0, nettest::portOf(listener), "127.0.0.1", false, false));
    t->start();
    uint16_t newPort = nettest::freePort();
    t->updateServer(newPort);
    ASSERT_EQ(t->sendbuf("x", 1), 1);
    sockaddr_in from{};
    bool got;
    EXPECT_EQ(recvDatagram(listener, 5000, &got, &from), "x");
    EXPECT_EQ(ntohs(from.sin_port), newPort);
    close(listener);
}

TEST(ThreadUdp, StartOnABusyPortRetriesUntilItIsFree)
{
    // Reserved: no other test takes the port between the holder's close and
    // the node's next attempt.
    uint16_t port = nettest::freePort();
    int holder = udpSocket("127.0.0.1", port);
    ASSERT_GE(holder, 0);
    Received rx;
    testsupport::StderrCapture cap;
    Running t(new ThreadUdp("Udp-busy_IN", nullptr, port, false, ""));
    t->setInputFromCallback(&Received::onInput, &rx);
    t->start();
    EXPECT_FALSE(t->isOpen());
    close(holder);
    ASSERT_TRUE(waitFor([&] { return t->isOpen(); }, 5000));
    cap.restore();
    EXPECT_NE(cap.text().find("openLocalPort: bind to port" + std::to_string(port) + " failed: "),
              std::string::npos);
    int peer = udpSocket();
    sendTo(peer, port, "late");
    ASSERT_TRUE(waitFor([&] { return rx.count() == 1; }));
    close(peer);
}

// An idle receiver sleeps until data or its stop (the time-out is only a
// net): a datagram or its stop alone (no separate wake-up) ends the wait.
TEST(ThreadUdp, IdleReceiverWaitsForADatagramOrItsStop)
{
    Received rx;
    ThreadUdp t("Udp-idle_IN", nullptr, 0, false, "");
    t.setInputFromCallback(&Received::onInput, &rx);
    t.start();
    const uint16_t port = t.getBoundPort();
    ASSERT_NE(port, 0);
    pid_t tid = 0;
    ASSERT_TRUE(waitFor([&] {
        tid = testsupport::threadNamed("Udp-idle_IN");
        return tid && testsupport::threadAsleep(tid);
    }));
    int peer = udpSocket();
    ASSERT_GE(peer, 0);
    sendTo(peer, port, "one");
    ASSERT_TRUE(waitFor([&] { return rx.count() == 1 && testsupport::threadAsleep(tid); }));
    close(peer);
    // Idle, it does not wake to look at its stop flag...
    EXPECT_LE(testsupport::wakeUpsWithin(tid, 2500), 1);
    // ...the stop wakes it (the net of its wait is half a minute).
    const uint64_t stopAt = testsupport::nowMs();
    t.stop();
    t.join();
    EXPECT_LT(testsupport::nowMs() - stopAt, 10000u);
    EXPECT_EQ(rx.at(0), "one");
}

// A sending-only thread has no loop of its own: it sleeps until its stop,
// so that the log shows it ending with its owner rather than right after its
// start, and it costs no wake-ups meanwhile.
TEST(ThreadUdp, SendingOnlyThreadSleepsUntilItsStop)
{
    int listener = udpSocket();
    ASSERT_GE(listener, 0);
    testsupport::StderrCapture cap;
    ThreadUdp t("Udp-quiet_OUT", nullptr, 0, nettest::portOf(listener), "127.0.0.1", false, false);
    t.start();
    pid_t tid = 0;
    const bool asleep = waitFor([&] {
        tid = testsupport::threadNamed("Udp-quiet_OUT");
        return tid && testsupport::threadAsleep(tid);
    });
    EXPECT_TRUE(asleep) << cap.text();
    EXPECT_EQ(t.sendbuf("x", 1), 1);
    bool got;
    EXPECT_EQ(recvDatagram(listener, 5000, &got), "x");
    if (asleep)
        EXPECT_LE(testsupport::wakeUpsWithin(tid, 2500), 1);
    EXPECT_EQ(cap.text().find("Udp-quiet_OUT exit."), std::string::npos) << cap.text();

    const uint64_t stopAt = testsupport::nowMs();
    t.stop();
    t.join();
    EXPECT_LT(testsupport::nowMs() - stopAt, 10000u);
    cap.restore();
    EXPECT_NE(cap.text().find("Udp-quiet_OUT exit."), std::string::npos) << cap.text();
    close(listener);
}

TEST(ThreadUdp, SendWithoutSocketFails)
{
    ThreadUdp t("Udp-idle_OUT", nullptr, 0, 9, "127.0.0.1", false, false);
    EXPECT_EQ(t.sendbuf("x", 1), -1);
    NodeData msg;
    msg["s"] = std::string("x");
    EXPECT_FALSE(t.send(&msg));
    t.stop();
    t.join();
}

TEST(ThreadUdp, BroadcastNeedsPermissionAcrossAVethLink)
{
    nettest::VethPair net;
    if (!net.ok())
        GTEST_SKIP() << "network namespaces cannot be made here (needs root and ip netns)";
    ASSERT_TRUE(net.enter(false));
    int listener = udpSocket("0.0.0.0", 0);
    ASSERT_GE(listener, 0);
    uint16_t port = nettest::portOf(listener);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ASSERT_TRUE(net.enter(true));

    ThreadUdp allowed("Udp-bcast_OUT", nullptr, 0, port, "255.255.255.255", false, true);
    ThreadUdp refused("Udp-nobcast_OUT", nullptr, 0, port, "255.255.255.255", false, false);
    allowed.start();
    refused.start();
    ASSERT_TRUE(net.enterHome());

    EXPECT_EQ(allowed.sendbuf("to all", 6), 6);
    sockaddr_in from{};
    bool got;
    EXPECT_EQ(recvDatagram(listener, 5000, &got, &from), "to all");
    EXPECT_EQ(SocketUtils::ipToString(from.sin_addr), "10.231.7.1");

    EXPECT_EQ(refused.sendbuf("denied", 6), -1);
    EXPECT_EQ(errno, EACCES);
    NodeData msg;
    msg["s"] = std::string("denied");
    EXPECT_FALSE(refused.send(&msg));
    recvDatagram(listener, 300, &got);
    EXPECT_FALSE(got);

    for (ThreadUdp* t : {&allowed, &refused}) {
        t->stop();
        t->pushBomb();
        t->join();
    }
    close(listener);
}
