// ThreadTcp against python3 peers and plain sockets on loopback: server and
// client exchange, one client at a time, reconnection after the peer
// restarts, address and port changes, whole sends and keepalive.

#include "../../support/StderrCapture.h"
#include "../../support/TestSupport.h"
#include "../../utils/network/NetTestSupport.h"
#include "nodes/NodeData.h"
#include "nodes/tcp/ThreadTcp.h"
#include "TcpPeers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using nettest::PeerProcess;
using tcptest::CLIENT_PEER;
using tcptest::SERVER_PEER;
using testsupport::waitFor;

namespace {

struct Events {
    std::mutex m;
    std::string bytes;
    std::vector<bool> connections;

    static void onInput(void* arg, const char* b, size_t len)
    {
        auto* self = static_cast<Events*>(arg);
        std::lock_guard<std::mutex> l(self->m);
        self->bytes.append(b, len);
    }
    static void onConnection(void* arg, bool connected)
    {
        auto* self = static_cast<Events*>(arg);
        std::lock_guard<std::mutex> l(self->m);
        self->connections.push_back(connected);
    }
    std::string text()
    {
        std::lock_guard<std::mutex> l(m);
        return bytes;
    }
    std::vector<bool> conns()
    {
        std::lock_guard<std::mutex> l(m);
        return connections;
    }
};

struct Running {
    std::unique_ptr<ThreadTcp> t;
    Events ev;
    explicit Running(ThreadTcp* thread) : t(thread)
    {
        t->setInputCallback(&Events::onInput, &ev);
        t->setConnectionChangeCallback(&Events::onConnection, &ev);
    }
    ~Running()
    {
        t->stop();
        t->pushBomb();
        t->join();
    }
    ThreadTcp* operator->() { return t.get(); }
};



} // namespace

TEST(ThreadTcp, ServerExchangesWithAPeerAndSeesItLeave)
{
    Running srv(new ThreadTcp("Tcp-srv", nullptr, true, 0));
    srv->start();
    uint16_t port = srv->getBoundPort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(srv->isConnected());
    EXPECT_EQ(srv->sendbuf("early", 5), -1);

    PeerProcess peer(CLIENT_PEER, {std::to_string(port), "$GPGLL,hello", "6", "0"});
    ASSERT_EQ(peer.waitFor("CONNECTED"), "");
    ASSERT_TRUE(waitFor([&] { return srv.ev.text() == "$GPGLL,hello"; }));
    ASSERT_TRUE(srv->isConnected());
    sockaddr_in who{};
    ASSERT_TRUE(srv->getPeerAddress(who));
    EXPECT_EQ(SocketUtils::ipToString(who.sin_addr), "127.0.0.1");

    NodeData msg;
    msg["text"] = std::string("rep");
    msg["bytes"].setOpaque("lyX", 3);
    msg["number"] = 5;
    ASSERT_TRUE(srv->send(&msg));
    std::string got = peer.waitFor("GOT ");
    EXPECT_TRUE(got == "replyX" || got == "lyXrep") << got;
    ASSERT_TRUE(waitFor([&] { return srv.ev.conns() == std::vector<bool>{true, false}; }));
    EXPECT_FALSE(srv->isConnected());
    EXPECT_FALSE(srv->send(&msg));
}

TEST(ThreadTcp, ServerTakesTheNextClientOnlyWhenTheFirstLeaves)
{
    testsupport::StderrCapture cap;
    Running srv(new ThreadTcp("Tcp-one", nullptr, true, 0));
    srv->start();
    uint16_t port = srv->getBoundPort();
    // No client for a while: the failed accepts are logged once.
    ASSERT_TRUE(waitFor([&] { return cap.text().find("Tcp-one: accept failed: ") != std::string::npos; }));

    PeerProcess first(CLIENT_PEER, {std::to_string(port), "A", "1", "30"});
    ASSERT_EQ(first.waitFor("CONNECTED"), "");
    ASSERT_TRUE(waitFor([&] { return srv.ev.text() == "A"; }));
    // The second one's connection is queued by the system but not taken.
    PeerProcess second(CLIENT_PEER, {std::to_string(port), "B", "1", "0"});
    ASSERT_EQ(second.waitFor("CONNECTED"), "");
    usleep(300000);
    EXPECT_EQ(srv.ev.text(), "A");
    ASSERT_EQ(srv->sendbuf("1", 1), 1);
    EXPECT_EQ(first.waitFor("GOT "), "1");

    first.stop();
    ASSERT_TRUE(waitFor([&] { return srv.ev.text() == "AB"; }));
    ASSERT_EQ(srv->sendbuf("2", 1), 1);
    EXPECT_EQ(second.waitFor("GOT "), "2");
    ASSERT_TRUE(waitFor([&] { return srv.ev.conns().size() == 4; }));
    cap.restore();
    std::string log = cap.text();
    size_t firstAccept = log.find("Tcp-one: accept failed: ");
    ASSERT_NE(firstAccept, std::string::npos);
    // One line for the idle wait before the first client, one between
    // clients at most: never one per retry.
    size_t count = 0;
    for (size_t p = firstAccept; p != std::string::npos; p = log.find("Tcp-one: accept failed: ", p + 1))
        ++count;
    EXPECT_LE(count, 3u);
    EXPECT_NE(log.find("Tcp-one: Client connected !"), std::string::npos);
    EXPECT_NE(log.find("Tcp-one: Client disconnected"), std::string::npos);
}

TEST(ThreadTcp, ClientReconnectsAfterTheServerRestarts)
{
    // The server comes back on its port: a reserved one, which no other test
    // takes while it is down (and never one of the system's, which a
    // connection of any program could take then).
    const uint16_t port = nettest::freePort();
    const std::string portText = std::to_string(port);
    auto server = std::make_unique<PeerProcess>(SERVER_PEER, std::vector<std::string>{portText, "hello1", "4"});
    ASSERT_EQ(server->waitFor("PORT "), portText);

    Running cli(new ThreadTcp("Tcp-cli", nullptr, true, 0, "127.0.0.1", port));
    cli->start();
    ASSERT_TRUE(waitFor([&] { return cli.ev.text() == "hello1"; }));
    ASSERT_TRUE(cli->isConnected());
    ASSERT_EQ(cli->sendbuf("ping", 4), 4);
    EXPECT_EQ(server->waitFor("GOT "), "ping");
    ASSERT_EQ(server->waitFor("CLOSED"), "");
    ASSERT_TRUE(waitFor([&] { return !cli->isConnected(); }));

    // The server is down for a while, then comes back on the same port.
    usleep(700000);
    server = std::make_unique<PeerProcess>(SERVER_PEER, std::vector<std::string>{portText, "hello2", "4"});
    ASSERT_EQ(server->waitFor("PORT "), portText);
    ASSERT_TRUE(waitFor([&] { return cli.ev.text() == "hello1hello2"; }, 10000));
    // Up, down, up at the end (an attempt may also have slipped into the old
    // server's queue just before it closed: up and down once more).
    std::vector<bool> c = cli.ev.conns();
    ASSERT_GE(c.size(), 3u);
    EXPECT_TRUE(c[0]);
    EXPECT_FALSE(c[1]);
    EXPECT_TRUE(c.back());
    for (size_t i = 1; i < c.size(); ++i)
        EXPECT_NE(c[i], c[i - 1]) << "at " << i;
    ASSERT_EQ(cli->sendbuf("pong", 4), 4);
    EXPECT_EQ(server->waitFor("GOT "), "pong");
}

TEST(ThreadTcp, UpdateClientMovesToAnotherServer)
{
    PeerProcess a(SERVER_PEER, {"0", "fromA", "0"});
    PeerProcess b(SERVER_PEER, {"0", "fromB", "3"});
    std::string pa = a.waitFor("PORT "), pb = b.waitFor("PORT ");
    ASSERT_FALSE(pa.empty());
    ASSERT_FALSE(pb.empty());
    Running cli(new ThreadTcp("Tcp-move", nullptr, false, 0, "127.0.0.1", uint16_t(std::stoi(pa))));
    cli->start();
    ASSERT_TRUE(waitFor([&] { return cli.ev.text() == "fromA"; }));
    cli->updateClient("127.0.0.1", uint16_t(std::stoi(pb)));
    ASSERT_TRUE(waitFor([&] { return cli.ev.text() == "fromAfromB"; }));
    ASSERT_TRUE(waitFor([&] { return cli->isConnected(); }));
    sockaddr_in who{};
    ASSERT_TRUE(cli->getPeerAddress(who));
    EXPECT_EQ(ntohs(who.sin_port), std::stoi(pb));
    ASSERT_EQ(cli->sendbuf("bye", 3), 3);
    EXPECT_EQ(b.waitFor("GOT "), "bye");
}

namespace {

// Moves the client to `port` from the worker's own thread, the moment it
// loses its server: the worker then takes the new address before it sees
// the wake-up that the move also sends.
struct MoveOnDisconnect {
    ThreadTcp* t = nullptr;
    uint16_t port = 0;
    Events* ev = nullptr;
    std::atomic<int> moves{0};
    static void onConnection(void* arg, bool connected)
    {
        auto* self = static_cast<MoveOnDisconnect*>(arg);
        Events::onConnection(self->ev, connected);
        if (!connected && self->moves.fetch_add(1) == 0)
            self->t->updateClient("127.0.0.1", self->port);
    }
};

} // namespace

TEST(ThreadTcp, OneUpdateReopensOnceEvenWhenTheWorkerAlreadyHasTheNewAddress)
{
    PeerProcess a(SERVER_PEER, {"0", "fromA", "0"});
    PeerProcess b(SERVER_PEER, {"0", "fromB", "3"});
    std::string pa = a.waitFor("PORT "), pb = b.waitFor("PORT ");
    ASSERT_FALSE(pa.empty());
    ASSERT_FALSE(pb.empty());
    // Declared first, so it outlives the worker, which calls it again as it stops.
    MoveOnDisconnect move;
    Running cli(new ThreadTcp("Tcp-move-once", nullptr, false, 0, "127.0.0.1", uint16_t(std::stoi(pa))));
    move.t = cli.t.get();
    move.port = uint16_t(std::stoi(pb));
    move.ev = &cli.ev;
    cli->setConnectionChangeCallback(&MoveOnDisconnect::onConnection, &move);
    cli->start();
    // B accepts one client only: a second reopen would lose its greeting.
    ASSERT_TRUE(waitFor([&] { return cli.ev.text() == "fromAfromB"; }));
    ASSERT_TRUE(waitFor([&] { return cli->isConnected(); }));
    // B holds the connection until it reads 3 bytes: nothing else has ended it.
    EXPECT_EQ(cli.ev.conns(), (std::vector<bool>{true, false, true}));
    ASSERT_EQ(cli->sendbuf("bye", 3), 3);
    EXPECT_EQ(b.waitFor("GOT "), "bye");
}

TEST(ThreadTcp, UpdateServerReopensOnTheNewPortFromTheWorker)
{
    Running srv(new ThreadTcp("Tcp-port", nullptr, true, 0));
    srv->start();
    uint16_t oldPort = srv->getBoundPort();
    uint16_t newPort = nettest::freePort();
    usleep(100000);
    srv->updateServer(newPort);
    ASSERT_TRUE(waitFor([&] { return srv->getBoundPort() == newPort; }, 3000));
    PeerProcess peer(CLIENT_PEER, {std::to_string(newPort), "moved", "0", "0"});
    ASSERT_EQ(peer.waitFor("CONNECTED"), "");
    ASSERT_TRUE(waitFor([&] { return srv.ev.text() == "moved"; }));
    // Nothing listens on the old port any more.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = nettest::loopback(oldPort);
    EXPECT_NE(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    close(s);
}

namespace {

using testsupport::connectTo;

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

} // namespace

TEST(ThreadTcp, LargeBufferArrivesWholeAtAReadingPeer)
{
    Running srv(new ThreadTcp("Tcp-bulk", nullptr, false, 0));
    srv->start();
    int peer = connectTo(srv->getBoundPort());
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(waitFor([&] { return srv->isConnected(); }));
    // Far more than the socket buffers hold: the send is taken in pieces.
    const std::string big = pattern(8 << 20);
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < big.size()) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0)
                break;
            ssize_t n = read(peer, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        done = true;
    });
    int r = srv->sendbuf(big.data(), big.size());
    reader.join();
    close(peer);
    EXPECT_EQ(r, int(big.size()));
    EXPECT_TRUE(got == big) << "received " << got.size() << " of " << big.size();
}

TEST(ThreadTcp, StalledPeerFailsTheSendAndTheStreamStartsAgain)
{
    Running srv(new ThreadTcp("Tcp-stall", nullptr, false, 0));
    srv->start();
    uint16_t port = srv->getBoundPort();
    int stalled = connectTo(port);
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(waitFor([&] { return srv->isConnected(); }));
    const std::string big = pattern(16 << 20);
    errno = 0;
    EXPECT_EQ(srv->sendbuf(big.data(), big.size()), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The broken connection is dropped rather than continued mid-record.
    ASSERT_TRUE(waitFor([&] { return srv.ev.conns() == std::vector<bool>{true, false}; }));
    close(stalled);

    int fresh = connectTo(port);
    ASSERT_GE(fresh, 0);
    ASSERT_TRUE(waitFor([&] { return srv->isConnected(); }));
    ASSERT_EQ(srv->sendbuf("$OK\r\n", 5), 5);
    char buf[16];
    pollfd p{fresh, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(std::string(buf, size_t(read(fresh, buf, sizeof buf))), "$OK\r\n");
    close(fresh);
}

TEST(ThreadTcp, ConnectionsUseKeepalive)
{
    Running srv(new ThreadTcp("Tcp-ka-srv", nullptr, true, 0));
    srv->start();
    uint16_t port = srv->getBoundPort();
    Running cli(new ThreadTcp("Tcp-ka-cli", nullptr, true, 0, "127.0.0.1", port));
    cli->start();
    ASSERT_TRUE(waitFor([&] { return srv->isConnected() && cli->isConnected(); }));
    // ss reports the keepalive timer of both ends: the accepted connection
    // (local port = server port) and the client (remote port = server port).
    std::string out;
    FILE* f = popen(("ss -tno state established '( sport = :" + std::to_string(port) + " or dport = :" +
                     std::to_string(port) + " )'")
                        .c_str(),
                    "r");
    ASSERT_NE(f, nullptr);
    char line[512];
    while (fgets(line, sizeof line, f))
        out += line;
    pclose(f);
    size_t timers = 0;
    for (size_t p = out.find("timer:(keepalive,"); p != std::string::npos; p = out.find("timer:(keepalive,", p + 1)) {
        ++timers;
        // The idle delay before the first probe: 30 s, counting down.
        int secs = std::atoi(out.c_str() + p + 17);
        EXPECT_GT(secs, 20) << out;
        EXPECT_LE(secs, 30) << out;
    }
    EXPECT_EQ(timers, 2u) << out;
}
