#pragma once
// A loopback TCP relay in front of a server, for tests of clients that must
// live with a server that is down, starts late, restarts or answers slowly,
// and the checks of a client's pace on the dates the relay took.

#include "tests/common/support/LoopbackSocket.h"
#include "tests/common/support/TestSupport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testsupport {

// Seconds on the steady clock, the clock of the engine's stamps.
inline double steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Cuts the bytes a client sent into its protocol's messages: the size of the
// first message of `data` (0: not whole yet; below 0: the bytes are no
// message, and are passed on without being looked at), `read` set when it is
// a request the relay dates.
using MessageCut = std::function<long(const uint8_t* data, size_t size, bool& read)>;

// The relay listens on a loopback port (a free one, or `listenPort`, which
// the test reserved). Closed: connections are accepted and closed at once
// (counted). Open: bytes flow both ways. refuseNext(n) closes it for the next
// n connections only. cut() drops every relayed connection, as a server
// restart does, and returns once they are dropped. cutAtNextRead() drops the
// connection of the next read request instead of passing it on, as a server
// that dies just as the request reaches it. delayReplies() holds what
// the server sends for a while, as a slow server does. live() counts the
// relayed connections that neither end has closed yet.
// What it sees is dated as the system took it, which a relay thread that a
// loaded machine holds up does not change: each connection (refused or
// relayed) by its handshake, each read request of a client by its arrival.
// The cut is dated when the relay dropped the connections.
class TcpRelay
{
public:
    TcpRelay(uint16_t target, MessageCut cut, uint16_t listenPort = 0)
        : m_target(target)
        , m_cutMessage(std::move(cut))
    {
        m_listen = tcpListener("127.0.0.1", listenPort);
        m_port = portOf(m_listen);
        m_thread = std::thread([this] { run(); });
    }
    ~TcpRelay()
    {
        m_stop = true;
        m_thread.join();
        close(m_listen);
        for (Pair& p : m_pairs) {
            close(p.client);
            close(p.server);
        }
    }
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // The port it listens on (0 when it could not listen).
    uint16_t port() const { return m_port; }
    void setOpen(bool open) { m_open = open; }
    void refuseNext(int connections) { m_toRefuse = connections; }
    void cut()
    {
        m_cut = true;
        while (m_cut)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void cutAtNextRead() { m_cutAtRead = true; }
    // From now on each block the server sends reaches the client `seconds`
    // after it came (0: at once, with what is still held). Returns once the
    // relay has taken it up, with the relay's date of that.
    double delayReplies(double seconds)
    {
        m_replyDelay = seconds;
        m_delayChange = true;
        while (m_delayChange)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::lock_guard<std::mutex> l(m_mutex);
        return m_delayChangedAt;
    }
    // A slow spell: the replies come `seconds` late until `slowReads` reads
    // more have come, then promptly again. The dates of the reads from then
    // on, once there are `promptReads` of them (fewer if they do not come
    // within a minute).
    std::vector<double> readsAfterASlowSpell(double seconds, size_t slowReads, size_t promptReads)
    {
        delayReplies(seconds);
        const size_t slowFrom = readsAt().size();
        if (!waitFor([&] { return readsAt().size() >= slowFrom + slowReads; }, 60000))
            return {};
        const double promptFrom = delayReplies(0);
        auto readsAfter = [&] {
            std::vector<double> at = readsAt();
            at.erase(at.begin(), std::lower_bound(at.begin(), at.end(), promptFrom));
            return at;
        };
        waitFor([&] { return readsAfter().size() >= promptReads; }, 60000);
        return readsAfter();
    }
    int refused() const { return m_refused; }
    int relayed() const { return m_relayed; }
    int live() const { return m_live; }
    // Dates (steady clock, seconds) of the refused connections, of the
    // relayed ones, of the read requests that clients sent through, and of
    // the last cut (0 before any).
    std::vector<double> refusedAt() const { return copy(m_refusedAt); }
    std::vector<double> relayedAt() const { return copy(m_relayedAt); }
    std::vector<double> readsAt() const { return copy(m_readsAt); }
    double cutAt() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_cutAt;
    }

private:
    struct Pair {
        int client;
        int server;
        std::vector<uint8_t> fromClient; // the start of a message not yet whole
        std::deque<std::pair<double, std::string>> toClient; // held: when due, what
    };

    std::vector<double> copy(const std::vector<double>& v) const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return v;
    }
    void date(std::vector<double>& v, double at)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        v.push_back(at);
    }
    // The system's time of the connection's last packet: on a connection
    // just accepted, its handshake or the client's first bytes right after.
    static double lastPacketAt(int fd)
    {
        tcp_info info{};
        socklen_t len = sizeof info;
        const double now = steadyNow();
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
            return now;
        return now - info.tcpi_last_ack_recv / 1000.0;
    }

    void run()
    {
        while (!m_stop) {
            if (m_cut) {
                for (Pair& p : m_pairs) {
                    close(p.client);
                    close(p.server);
                }
                m_pairs.clear();
                m_live = 0;
                {
                    std::lock_guard<std::mutex> l(m_mutex);
                    m_cutAt = steadyNow();
                }
                m_cut = false;
            }
            if (m_delayChange) {
                m_delay = m_replyDelay;
                {
                    std::lock_guard<std::mutex> l(m_mutex);
                    m_delayChangedAt = steadyNow();
                }
                m_delayChange = false;
            }
            std::vector<size_t> dead;
            for (size_t k = 0; k < m_pairs.size(); ++k)
                if (!passHeld(m_pairs[k]))
                    dead.push_back(k);
            drop(dead);
            dead.clear();
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const Pair& p : m_pairs) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            size_t polled = m_pairs.size();
            if (fds[0].revents & POLLIN)
                accept1();
            for (size_t k = 0; k < polled; ++k) {
                if (!fromClient(fds[1 + 2 * k], m_pairs[k]) || !fromServer(fds[2 + 2 * k], m_pairs[k]))
                    dead.push_back(k);
            }
            drop(dead);
        }
    }
    // Closes the pairs at the (ascending) indexes.
    void drop(const std::vector<size_t>& indexes)
    {
        for (auto it = indexes.rbegin(); it != indexes.rend(); ++it) {
            close(m_pairs[*it].client);
            close(m_pairs[*it].server);
            m_pairs.erase(m_pairs.begin() + long(*it));
        }
        m_live = int(m_pairs.size());
    }
    void accept1()
    {
        int c = accept(m_listen, nullptr, nullptr);
        if (c < 0)
            return;
        if (!m_open || m_toRefuse > 0) {
            if (m_toRefuse > 0)
                --m_toRefuse;
            date(m_refusedAt, lastPacketAt(c));
            ++m_refused;
            close(c);
            return;
        }
        const double at = lastPacketAt(c);
        int s = connectTo(m_target);
        if (s < 0) {
            close(c);
            return;
        }
        // Each received block of the client's bytes comes with the system's
        // time of its arrival.
        int on = 1;
        setsockopt(c, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        date(m_relayedAt, at);
        ++m_relayed;
        m_pairs.push_back({c, s, {}, {}});
    }
    // Passes the client's bytes on and dates the read requests among them.
    bool fromClient(const pollfd& from, Pair& p)
    {
        if (!(from.revents & (POLLIN | POLLHUP | POLLERR)))
            return true;
        char buf[65536];
        char control[CMSG_SPACE(sizeof(timespec))];
        iovec iov{buf, sizeof buf};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        ssize_t n = recvmsg(p.client, &mh, 0);
        if (n <= 0)
            return false;
        double at = steadyNow();
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec arrived, real;
                std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
                clock_gettime(CLOCK_REALTIME, &real);
                at -= double(real.tv_sec - arrived.tv_sec) + double(real.tv_nsec - arrived.tv_nsec) / 1e9;
            }
        }
        p.fromClient.insert(p.fromClient.end(), buf, buf + n);
        while (!p.fromClient.empty()) {
            bool read = false;
            const long size = m_cutMessage(p.fromClient.data(), p.fromClient.size(), read);
            if (size < 0) {
                p.fromClient.clear();
                break;
            }
            if (size == 0 || p.fromClient.size() < size_t(size))
                break;
            if (read && m_cutAtRead.exchange(false))
                return false;
            if (read)
                date(m_readsAt, at);
            p.fromClient.erase(p.fromClient.begin(), p.fromClient.begin() + size);
        }
        return send(p.server, buf, size_t(n), MSG_NOSIGNAL) == n;
    }
    // Takes what the server sent, to be passed on when due.
    bool fromServer(const pollfd& from, Pair& p)
    {
        if (!(from.revents & (POLLIN | POLLHUP | POLLERR)))
            return true;
        char buf[65536];
        ssize_t n = recv(p.server, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        p.toClient.emplace_back(steadyNow() + m_delay, std::string(buf, size_t(n)));
        return passHeld(p);
    }
    // Passes on what is due of the server's bytes (all of it without a delay).
    bool passHeld(Pair& p)
    {
        const bool delaying = m_delay > 0;
        const double now = steadyNow();
        while (!p.toClient.empty() && (!delaying || p.toClient.front().first <= now)) {
            const std::string& bytes = p.toClient.front().second;
            if (send(p.client, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size()))
                return false;
            p.toClient.pop_front();
        }
        return true;
    }

    uint16_t m_target;
    MessageCut m_cutMessage;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_open{true};
    std::atomic<int> m_toRefuse{0};
    std::atomic<bool> m_cut{false};
    std::atomic<bool> m_cutAtRead{false};
    std::atomic<double> m_replyDelay{0};
    std::atomic<bool> m_delayChange{false};
    std::atomic<int> m_refused{0};
    std::atomic<int> m_relayed{0};
    std::atomic<int> m_live{0};
    mutable std::mutex m_mutex;
    std::vector<double> m_refusedAt;
    std::vector<double> m_relayedAt;
    std::vector<double> m_readsAt;
    double m_cutAt = 0;
    double m_delayChangedAt = 0;
    double m_delay = 0; // the relay thread's own copy of m_replyDelay
    std::vector<Pair> m_pairs;
    std::thread m_thread;
};

// The spacings (seconds) of the dates `at`, for a test's record.
inline std::string spacings(const std::vector<double>& at)
{
    std::string text;
    for (size_t k = 1; k < at.size(); ++k)
        text += (text.empty() ? "" : " ") + std::to_string(at[k] - at[k - 1]);
    return text;
}

// The reads of one item asked every `period` seconds, dated `at`: of any
// reads first < last, the ones whose span falls furthest short of (last -
// first) periods, and by how much (`shortfall`, below 0 when none does).
// Reads asked on time span k - 1 periods at least, less the longest a
// request may wait before it goes out: reads of requests that had piled up
// come closer, and so does a pace faster than the period over enough reads.
struct Pace {
    double shortfall = -1e9;
    size_t first = 0;
    size_t last = 0;
};
inline Pace tightestPace(const std::vector<double>& at, double period)
{
    Pace worst;
    for (size_t i = 0; i < at.size(); ++i)
        for (size_t j = i + 1; j < at.size(); ++j) {
            const double shortfall = double(j - i) * period - (at[j] - at[i]);
            if (shortfall > worst.shortfall)
                worst = {shortfall, i, j};
        }
    return worst;
}

// Records the spacings of the reads `at` and expects them paced as above: no
// reads fall short of their periods by `requestWait` (seconds) or more, the
// longest a request may wait before it goes out.
inline void expectPaced(const std::vector<double>& at, double period, double requestWait)
{
    ::testing::Test::RecordProperty("read_spacings_s", spacings(at));
    const Pace worst = tightestPace(at, period);
    EXPECT_LT(worst.shortfall, requestWait) << "reads " << worst.first << " to " << worst.last << " span "
                                            << at[worst.last] - at[worst.first] << " s";
}

} // namespace testsupport
