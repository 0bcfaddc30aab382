#pragma once
// What the OPC UA node tests share: the node-opcua server that the test
// fixture started on loopback (its port), a node that records the values of
// every message, and a loopback TCP relay in front of the server that a test
// can close, open and cut to stand for a server that is down or restarts.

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
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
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

// A loopback relay to the server. Closed: connections are accepted and
// closed at once (counted, and dated when the system took them, which
// a late relay thread does not change). Open: bytes flow both ways. cut() drops every
// relayed connection, as a server restart does, and returns once they are
// dropped. live() counts the relayed connections that neither end has
// closed yet.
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
        for (auto& p : m_pairs) {
            close(p.first);
            close(p.second);
        }
    }
    uint16_t port() const { return m_port; }
    void setOpen(bool open) { m_open = open; }
    void cut()
    {
        m_cut = true;
        while (m_cut)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int refused() const { return m_refused; }
    // When (steady clock, seconds) each refused connection came.
    std::vector<double> refusedAt() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_refusedAt;
    }
    int relayed() const { return m_relayed; }
    int live() const { return m_live; }

private:
    void run()
    {
        while (!m_stop) {
            if (m_cut) {
                for (auto& p : m_pairs) {
                    close(p.first);
                    close(p.second);
                }
                m_pairs.clear();
                m_live = 0;
                m_cut = false;
            }
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (auto& p : m_pairs) {
                fds.push_back({p.first, POLLIN, 0});
                fds.push_back({p.second, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            size_t polled = m_pairs.size();
            if (fds[0].revents & POLLIN)
                accept1();
            std::vector<size_t> dead;
            for (size_t k = 0; k < polled; ++k) {
                if (!pump(fds[1 + 2 * k], m_pairs[k].second) || !pump(fds[2 + 2 * k], m_pairs[k].first))
                    dead.push_back(k);
            }
            for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
                close(m_pairs[*it].first);
                close(m_pairs[*it].second);
                m_pairs.erase(m_pairs.begin() + long(*it));
            }
            m_live = int(m_pairs.size());
        }
    }
    void accept1()
    {
        int c = accept(m_listen, nullptr, nullptr);
        if (c < 0)
            return;
        if (!m_open) {
            // The system's time of the connection's last packet (its
            // handshake, or the client's first bytes right after it).
            tcp_info info{};
            socklen_t len = sizeof info;
            const auto now = std::chrono::steady_clock::now();
            if (getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
                std::lock_guard<std::mutex> l(m_mutex);
                m_refusedAt.push_back(
                    std::chrono::duration<double>(now.time_since_epoch()).count() - info.tcpi_last_ack_recv / 1000.0);
            }
            ++m_refused;
            close(c);
            return;
        }
        int s = testsupport::connectTo(m_target);
        if (s < 0) {
            close(c);
            return;
        }
        ++m_relayed;
        m_pairs.emplace_back(c, s);
    }
    static bool pump(const pollfd& from, int to)
    {
        if (!(from.revents & (POLLIN | POLLHUP | POLLERR)))
            return true;
        char buf[65536];
        ssize_t n = recv(from.fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        return send(to, buf, size_t(n), MSG_NOSIGNAL) == n;
    }

    uint16_t m_target;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_open{true};
    std::atomic<bool> m_cut{false};
    std::atomic<int> m_refused{0};
    std::atomic<int> m_relayed{0};
    std::atomic<int> m_live{0};
    mutable std::mutex m_mutex;
    std::vector<double> m_refusedAt;
    std::vector<std::pair<int, int>> m_pairs;
    std::thread m_thread;
};

} // namespace opctest
