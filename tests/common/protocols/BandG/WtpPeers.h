#pragma once
// The stand-ins of a WTP processor for the listener's tests: a multicast
// sender of the datagrams a test writes, a stream that sends them on its own
// thread, and the processor's table files for the FTP server.

#include "tests/common/support/TestSupport.h"
#include "tests/common/utils/network/NetTestSupport.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wtppeers {

// The processor's files: configuration, built-in table, user table (which
// sits beside the user directory's name).
inline void writeTables(const testsupport::TempDir& dir)
{
    dir.write("wtp_config.d", "# WTP configuration\r\nVersion 2\r\ndir User 1\r\n");
    dir.write("User1/bg_vars.d", "[general]\nx=1\n[variables]\n"
                                 "12 Boatspeed BSP 2 0 0 boat speed\n"
                                 "20 Heading HDG 1 0 2 heading\n"
                                 "30 Volts BAT 2 0 5 battery\n");
    dir.write("User1user_vars.d", "[variables]\n40 MyVar MV 3 0 1 user\n");
}

// A WTP processor's stream: multicasts each datagram a test gives it to the
// group, out of the interface of the given address (looped back), from the
// source address when one is given. It sends from the test's own thread,
// so that a datagram has reached the listener's socket when send() returns,
// however a loaded machine schedules a relay.
class Sender
{
public:
    // False when the sender could not start.
    bool start(const std::string& group, uint16_t port, const std::string& iface, const std::string& source = "")
    {
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0)
            return false;
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
                bind(m_socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
                return false;
        }
        in_addr out{};
        const unsigned char loop = 1, ttl = 1;
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(port);
        return inet_pton(AF_INET, iface.c_str(), &out) == 1 && inet_pton(AF_INET, group.c_str(), &m_to.sin_addr) == 1 &&
               setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0 &&
               setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0 &&
               setsockopt(m_socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    }
    ~Sender()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    // Multicasts `d`.
    void send(const std::string& d) const
    {
        sendto(m_socket, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
    }

private:
    sockaddr_in m_to{};
    int m_socket = -1;
};

// The processor's stream: a thread of its own multicasts, every 100 ms, the
// datagrams that `next` gives (one, or a few back to back), whatever the
// listener's thread is doing, as the processor does. It runs at the lowest
// real-time priority where allowed, so that a loaded machine does not hold
// the stream back for as long as the listener's time-out.
class Stream
{
public:
    typedef std::function<std::vector<std::string>()> Next;

    explicit Stream(const Sender& sender) : m_sender(sender) {}
    ~Stream() { stop(); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Sends what `next` gives from now on: at once when stopped, else from
    // the next period. `next` runs on the stream's thread.
    void play(Next next)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = std::move(next);
        if (m_thread.joinable())
            return;
        m_stop = false;
        m_thread = std::thread([this] { run(); });
    }
    // No datagram goes out once this returns.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        sched_param param{};
        param.sched_priority = 1;
        (void)pthread_setschedparam(pthread_self(), SCHED_RR, &param);
        std::unique_lock<std::mutex> lock(m_mutex);
        for (auto due = std::chrono::steady_clock::now(); !m_stop;) {
            for (const std::string& d : m_next())
                m_sender.send(d);
            // After a pause of this thread, one datagram at once, then the
            // period again.
            due = std::max(due + m_period, std::chrono::steady_clock::now());
            m_wake.wait_until(lock, due, [this] { return m_stop; });
        }
    }

    const Sender& m_sender;
    const std::chrono::milliseconds m_period{100};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Next m_next;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace wtppeers
