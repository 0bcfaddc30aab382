#pragma once
// What the OPC UA node tests share: the node-opcua server that the test
// fixture started on loopback (its port), a node that records the values of
// every message, and a loopback TCP relay in front of the server that a test
// can close, open and cut to stand for a server that is down or restarts,
// and that dates the connections and read requests it sees.

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "OpcTestServer.h"
#include "tests/common/support/LoopbackSocket.h"
#include "nodes/Node.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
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

namespace opctest {

// A TCP socket listening on a free loopback port.
inline int tcpListener()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = testsupport::loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    return fd;
}

// One received value in a form tests compare.
struct Value {
    DataValue::DataType type = DataValue::UnknownDt;
    bool b = false;
    int32_t i = 0;
    double f = 0;
    std::string bytes;
    timespec ts{0, 0};
};
using Message = std::map<std::string, Value>;

class CaptureNode : public Node
{
public:
    explicit CaptureNode(const Json::Value& v) : Node(v) {}

    void onInput(const NodeData* msg, uint8_t, uint8_t) override
    {
        Message m;
        for (const auto& e : *msg) {
            const NodeDataValue& d = *e.second;
            Value v;
            v.type = d.type();
            switch (v.type) {
            case DataValue::Boolean: v.b = d.asBoolean(); break;
            case DataValue::Integer: v.i = d.asInteger(); break;
            case DataValue::Float: case DataValue::Double: v.f = d.asDouble(); break;
            case DataValue::String: v.bytes = d.asString(); break;
            case DataValue::Opaque: {
                std::vector<char> buf(NodeDataValue::MAX_OPAQUE_SIZE);
                d.getOpaqueBufferCopy(buf.data());
                v.bytes.assign(buf.data(), d.opaqueSize());
                break;
            }
            case DataValue::TimeStamp: v.ts = d.asTimeStamp(); break;
            default: break;
            }
            m[e.first] = v;
        }
        timespec sent;
        msg->getTimeStamp(&sent);
        std::lock_guard<std::mutex> l(m_mutex);
        m_messages.push_back(m);
        m_sent.push_back(double(sent.tv_sec) + double(sent.tv_nsec) / 1e9);
        m_cv.notify_all();
    }

    std::vector<Message> messages()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_messages;
    }
    // When (seconds, the sender's stamps) each message was sent.
    std::vector<double> sentAt()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_sent;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_messages.clear();
        m_sent.clear();
    }
    // The last value of each name seen so far.
    Message latest()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        Message all;
        for (const Message& m : m_messages)
            for (const auto& e : m)
                all[e.first] = e.second;
        return all;
    }
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& cond, int ms = 15000)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return cond(m_messages); });
    }
    bool waitName(const std::string& name, int ms = 15000)
    {
        return waitFor([&](const std::vector<Message>& ms_) {
            for (const Message& m : ms_)
                if (m.count(name))
                    return true;
            return false;
        }, ms);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Message> m_messages;
    std::vector<double> m_sent;
};

// Seconds on the steady clock, the clock of the engine's stamps.
inline double steadyNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A loopback relay to the server. Closed: connections are accepted and
// closed at once (counted). Open: bytes flow both ways. refuseNext(n) closes
// it for the next n connections only, as a server started late. cut() drops
// every relayed connection, as a server restart does, and returns once they
// are dropped. delayReplies() holds what the server sends for a while, as a
// slow server does. live() counts the relayed connections that neither end
// has closed yet.
// What it sees is dated as the system took it, which a relay thread that a
// loaded machine holds up does not change: each connection (refused or
// relayed) by its handshake, each read request of a client by its arrival.
// The cut is dated when the relay dropped the connections.
class Relay
{
public:
    explicit Relay(uint16_t target) : m_target(target)
    {
        m_listen = tcpListener();
        m_port = testsupport::portOf(m_listen);
        m_thread = std::thread([this] { run(); });
    }
    ~Relay()
    {
        m_stop = true;
        m_thread.join();
        close(m_listen);
        for (Pair& p : m_pairs) {
            close(p.client);
            close(p.server);
        }
    }
    uint16_t port() const { return m_port; }
    void setOpen(bool open) { m_open = open; }
    void refuseNext(int connections) { m_toRefuse = connections; }
    void cut()
    {
        m_cut = true;
        while (m_cut)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
        int s = testsupport::connectTo(m_target);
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
        // OPC UA TCP messages: a type of three letters, a chunk type and the
        // size (32 bits little-endian, header included). A request ("MSG")
        // goes on with the channel, token, sequence number and request id,
        // then the type of its body: a read request is encoded as the node
        // id i=631 in four bytes.
        static const uint8_t READ_REQUEST[] = {0x01, 0x00, 631 & 0xFF, 631 >> 8};
        while (p.fromClient.size() >= 8) {
            const uint8_t* m = p.fromClient.data();
            const uint32_t size = uint32_t(m[4]) | uint32_t(m[5]) << 8 | uint32_t(m[6]) << 16 | uint32_t(m[7]) << 24;
            if (size < 8) {
                p.fromClient.clear();
                break;
            }
            if (p.fromClient.size() < size)
                break;
            if (std::memcmp(m, "MSG", 3) == 0 && size >= 28 && std::memcmp(m + 24, READ_REQUEST, 4) == 0)
                date(m_readsAt, at);
            p.fromClient.erase(p.fromClient.begin(), p.fromClient.begin() + long(size));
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
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_open{true};
    std::atomic<int> m_toRefuse{0};
    std::atomic<bool> m_cut{false};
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

} // namespace opctest
