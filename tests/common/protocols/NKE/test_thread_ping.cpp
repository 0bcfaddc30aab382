// ThreadPing against the kernel's own answers on 127.0.0.N (tests run as
// root, so raw ICMP sockets open), and against a scripted peer behind its
// socket factory for silence and stray messages.

#include "Application.h"
#include "protocols/NKE/ThreadPing.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"

#include <arpa/inet.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The test's own RFC 1071 sum: the one's complement sum of the 16-bit
// words, with the checksum field in place, is 0xFFFF for a correct packet.
bool checksumHolds(const uint8_t* p, size_t len)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < len; i += 2)
        sum += uint32_t(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return sum == 0xFFFF;
}

// What a probe's peer does, one entry per probe.
enum class Peer {
    Answer,       // the probe's own request comes first, then the answer
    Silence,
    OtherId,      // an answer with another identifier
    OtherHost,    // an answer from another address
    OtherMessage, // destination unreachable from the probed host
    NoSocket,
    NoTtl,
    CloseFails,
};

struct Script {
    std::mutex mutex;
    std::vector<Peer> peers; // the last one repeats
    int probes = 0;
    std::string events; // "C<probe> " or "D<probe> "
    Peer next()
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++probes;
        return peers[std::min(size_t(probes), peers.size()) - 1];
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return probes;
    }
    void event(char kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events += kind + std::to_string(probes) + " ";
    }
    static void onConnect(void* arg) { static_cast<Script*>(arg)->event('C'); }
    static void onDisconnect(void* arg) { static_cast<Script*>(arg)->event('D'); }
};

class ScriptedSocket : public PingSocket
{
public:
    explicit ScriptedSocket(Peer peer) : m_peer(peer) {}
    bool setTtl(int ttl) override { return m_peer != Peer::NoTtl && ttl == 255; }
    ssize_t sendTo(const void* bytes, size_t len, const sockaddr_in& to) override
    {
        std::string request(static_cast<const char*>(bytes), len);
        switch (m_peer) {
        case Peer::Answer:
            queue(request, to.sin_addr);
            queue(reply(request), to.sin_addr);
            break;
        case Peer::OtherId: {
            std::string r = reply(request);
            r[4] = char(r[4] ^ 1);
            queue(r, to.sin_addr);
            break;
        }
        case Peer::OtherHost: {
            in_addr other;
            inet_pton(AF_INET, "192.0.2.99", &other);
            queue(reply(request), other);
            break;
        }
        case Peer::OtherMessage: {
            std::string r = reply(request);
            r[0] = 3;
            queue(r, to.sin_addr);
            break;
        }
        default:
            break;
        }
        return ssize_t(len);
    }
    ssize_t receiveFrom(void* bytes, size_t len, sockaddr_in& from) override
    {
        if (m_waiting.empty())
            return -1;
        const std::pair<std::string, in_addr> d = m_waiting.front();
        m_waiting.pop_front();
        from = sockaddr_in{};
        from.sin_family = AF_INET;
        from.sin_addr = d.second;
        const size_t n = std::min(len, d.first.size());
        memcpy(bytes, d.first.data(), n);
        return ssize_t(n);
    }
    bool close() override { return m_peer != Peer::CloseFails; }

private:
    static std::string reply(std::string request)
    {
        request[0] = 0; // echo reply
        return request;
    }
    // With an IPv4 header of 24 bytes (one option word), as raw sockets
    // deliver them.
    void queue(const std::string& icmp, in_addr from)
    {
        std::string ip(24, '\0');
        ip[0] = 0x46;
        m_waiting.emplace_back(ip + icmp, from);
    }

    Peer m_peer;
    std::deque<std::pair<std::string, in_addr>> m_waiting;
};

// Runs a probe of `host` whose peer follows `peers` until `probes` probes
// were made, then stops it; the events seen.
std::string run(const std::vector<Peer>& peers, int probes, const std::string& host = "127.0.0.7")
{
    Script script;
    script.peers = peers;
    ThreadPing ping("Ping-test", host, 1);
    ping.setReplyWaitMs(1);
    ping.setConnectCallback(&Script::onConnect, &script);
    ping.setDisconnectCallback(&Script::onDisconnect, &script);
    ping.setSocketFactory([&script]() -> std::unique_ptr<PingSocket> {
        const Peer p = script.next();
        if (p == Peer::NoSocket)
            return nullptr;
        return std::unique_ptr<PingSocket>(new ScriptedSocket(p));
    });
    ping.start();
    EXPECT_TRUE(testsupport::waitFor([&] { return script.count() > probes; }, 10000));
    ping.stop();
    ping.join();
    std::lock_guard<std::mutex> lock(script.mutex);
    // Only what the first `probes` probes reported.
    std::string out;
    size_t at = 0;
    for (size_t sp; (sp = script.events.find(' ', at)) != std::string::npos; at = sp + 1) {
        const std::string e = script.events.substr(at, sp - at);
        if (std::stoi(e.substr(1)) <= probes)
            out += e + " ";
    }
    return out;
}

} // namespace

TEST(ThreadPing, ScriptedPeers)
{
    Application::setEnd(false);
    struct Case {
        const char* what;
        std::vector<Peer> peers;
        int probes;
        std::string events;
    } cases[] = {
        {"answers", {Peer::Answer}, 3, "C1 C2 C3 "},
        {"silence", {Peer::Silence}, 6, "D2 D4 D6 "},
        {"answer, silence, answer", {Peer::Answer, Peer::Silence, Peer::Answer}, 3, "C1 C3 "},
        {"one success clears the failures", {Peer::Silence, Peer::Answer, Peer::Silence}, 4, "C2 D4 "},
        {"another identifier", {Peer::OtherId}, 4, "D2 D4 "},
        {"another host", {Peer::OtherHost}, 4, "D2 D4 "},
        {"another message", {Peer::OtherMessage}, 2, "D2 "},
        {"no socket", {Peer::NoSocket, Peer::NoSocket, Peer::NoSocket, Peer::NoSocket, Peer::Answer}, 5,
         "D2 D4 C5 "},
        {"no time-to-live", {Peer::NoTtl}, 2, "D2 "},
        {"close fails", {Peer::Answer, Peer::CloseFails}, 3, "C1 D3 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run(c.peers, c.probes), c.events) << c.what;
}

TEST(ThreadPing, TroubleIsLoggedOnceAndAnUnresolvableNameDisconnects)
{
    Application::setEnd(false);
    testsupport::StderrCapture capture;
    EXPECT_EQ(run({Peer::NoSocket}, 4), "D2 D4 ");
    Script script;
    script.peers = {Peer::Answer};
    ThreadPing ping("Ping-test", "corvane-no-such-host.invalid", 1);
    ping.setReplyWaitMs(1);
    ping.setDisconnectCallback(&Script::onDisconnect, &script);
    ping.setSocketFactory([&script]() -> std::unique_ptr<PingSocket> {
        script.next();
        return nullptr;
    });
    ping.start();
    EXPECT_TRUE(testsupport::waitFor([&] {
        std::lock_guard<std::mutex> lock(script.mutex);
        return script.events.size() >= 6;
    }, 20000));
    ping.stop();
    ping.join();
    capture.restore();
    EXPECT_EQ(script.count(), 0) << "no probe without an address";
    const std::string log = capture.text();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("ThreadPing: Unable to create Ping socket", at)) != std::string::npos; ++at)
        ++n;
    EXPECT_EQ(n, 1u) << log;
    EXPECT_NE(log.find("ThreadPing: cannot resolve corvane-no-such-host.invalid"), std::string::npos) << log;
}

// The kernel answers 127.0.0.N: one connect per cycle. A raw socket of the
// test sees the requests, checked byte by byte.
TEST(ThreadPing, KernelAnswersLoopbackAndTheRequestIsExact)
{
    Application::setEnd(false);
    const int watch = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (watch < 0)
        GTEST_SKIP() << "raw ICMP sockets need root";
    Script script;
    ThreadPing ping("Ping-test", "127.0.0.9", 20);
    ping.setReplyWaitMs(200);
    ping.setConnectCallback(&Script::onConnect, &script);
    ping.setDisconnectCallback(&Script::onDisconnect, &script);
    ping.start();

    std::vector<std::string> requests;
    std::vector<int> ttls;
    in_addr probed;
    inet_pton(AF_INET, "127.0.0.9", &probed);
    // The echo requests to the probed address that reached the watch.
    const auto watchFor = [&](int ms) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return;
        uint8_t buf[1500];
        const ssize_t n = recv(watch, buf, sizeof buf, 0);
        const size_t ihl = 4 * size_t(buf[0] & 0x0F);
        if (n < ssize_t(ihl + 8) || buf[ihl] != 8 || memcmp(buf + 16, &probed, 4) != 0)
            return;
        requests.emplace_back(reinterpret_cast<char*>(buf + ihl), size_t(n) - ihl);
        ttls.push_back(buf[8]);
    };
    const uint64_t end = testsupport::nowMs() + 20000;
    while (requests.size() < 3 && testsupport::nowMs() < end)
        watchFor(100);
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::lock_guard<std::mutex> lock(script.mutex);
        return std::count(script.events.begin(), script.events.end(), 'C') >= 3;
    }, 20000));
    ping.stop();
    ping.join();
    for (size_t before = 0; before != requests.size();) {
        before = requests.size();
        watchFor(0);
    }
    close(watch);

    // One connect per answered probe (the last one may have been cut short
    // by the stop).
    const long connects = std::count(script.events.begin(), script.events.end(), 'C');
    EXPECT_GE(connects, long(requests.size()) - 1);
    EXPECT_LE(connects, long(requests.size()));
    requests.resize(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(script.events.find('D'), std::string::npos) << script.events;
    const uint16_t id = uint16_t(getpid());
    for (size_t k = 0; k < requests.size(); ++k) {
        const std::string& r = requests[k];
        SCOPED_TRACE(k);
        ASSERT_EQ(r.size(), 64u);
        EXPECT_EQ(ttls[k], 255);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(r.data());
        EXPECT_EQ(b[0], 8);
        EXPECT_EQ(b[1], 0);
        EXPECT_TRUE(checksumHolds(b, r.size()));
        uint16_t gotId, seq;
        memcpy(&gotId, b + 4, 2);
        memcpy(&seq, b + 6, 2);
        EXPECT_EQ(gotId, id);
        EXPECT_EQ(seq, uint16_t(65535 + k));
        for (int i = 0; i <= 54; ++i)
            EXPECT_EQ(b[8 + i], 48 + i);
        EXPECT_EQ(b[63], 0);
    }
}
