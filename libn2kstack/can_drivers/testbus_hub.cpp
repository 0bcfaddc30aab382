/*
 * Relays CAN frames among the programs connected to a Unix socket. start() opens the listening
 * socket and launches one thread, which accepts members, receives their datagrams and passes each
 * valid frame to route() for logging, keeping and forwarding. m_mutex guards the member list, the
 * kept frames and the log, which other threads may query or change meanwhile; the counters are
 * atomic and read without it. stop() wakes and joins the thread before it closes the descriptors.
 * Kept frames and counters survive a stop, so results can still be read afterwards.
 */
#include "libn2kstack/can_drivers/testbus_hub.h"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace {
// Bounds memory only: frames past this limit are still logged, forwarded and counted.
constexpr size_t kMaxKeptFrames = 200000;
}

TestBusHub::TestBusHub(const std::string& socketPath, const std::string& busName)
    : m_socketPath(socketPath), m_busName(busName)
{
}

TestBusHub::~TestBusHub()
{
    stop();
}

bool TestBusHub::setLogFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_log)
        fclose(m_log);
    // A failed open leaves m_log null, which turns logging off but does not affect routing.
    m_log = fopen(path.c_str(), "w");
    return m_log != nullptr;
}

bool TestBusHub::start()
{
    if (m_running)
        return true;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, since one zero byte must remain as the
    // terminator.
    if (m_socketPath.empty() || m_socketPath.size() >= sizeof(addr.sun_path)) {
        fprintf(stderr, "ERROR, test bus hub: bad socket path \"%s\"\n", m_socketPath.c_str());
        return false;
    }
    memcpy(addr.sun_path, m_socketPath.c_str(), m_socketPath.size());
    // A socket file left by an earlier run would make bind fail.
    unlink(m_socketPath.c_str());
    m_listenFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0 || bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(m_listenFd, 64) != 0) {
        fprintf(stderr, "ERROR, test bus hub: cannot listen on %s: %s\n", m_socketPath.c_str(), strerror(errno));
        if (m_listenFd >= 0)
            close(m_listenFd);
        m_listenFd = -1;
        return false;
    }
    m_wakeFd = eventfd(0, EFD_CLOEXEC);
    // Must be set before the thread starts, because run() ends as soon as it sees false.
    m_running = true;
    m_thread = std::thread(&TestBusHub::run, this);
    return true;
}

void TestBusHub::stop()
{
    // exchange lets a single caller wake and join the thread, so a repeated stop(), such as the
    // destructor's, skips this block.
    if (m_running.exchange(false)) {
        uint64_t one = 1;
        if (write(m_wakeFd, &one, sizeof(one)) < 0) {
        }
        m_thread.join();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_members)
        close(fd);
    m_members.clear();
    if (m_listenFd >= 0) {
        close(m_listenFd);
        unlink(m_socketPath.c_str());
        m_listenFd = -1;
    }
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    m_wakeFd = -1;
    if (m_log)
        fclose(m_log);
    m_log = nullptr;
}

size_t TestBusHub::memberCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_members.size();
}

std::vector<can_frame> TestBusHub::frames()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

bool TestBusHub::quiescent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_members) {
        int in = 0, out = 0;
        // in counts bytes a member sent that the hub has not received, out those the hub sent that
        // the member has not read. run() receives and routes under the same mutex, so no frame is
        // between the two queues during this check. A socket that cannot be queried is skipped.
        if (ioctl(fd, FIONREAD, &in) != 0 || ioctl(fd, SIOCOUTQ, &out) != 0)
            continue;
        if (in > 0 || out > 0)
            return false;
    }
    return true;
}

bool TestBusHub::waitMembers(size_t count, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (memberCount() < count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        usleep(1000);
    }
    return true;
}

bool TestBusHub::waitFrames(uint64_t count, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Compares the counter, not the size of m_frames, which stops growing at its limit.
    while (m_framesRouted.load() < count) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        usleep(1000);
    }
    return true;
}

std::string TestBusHub::candumpLine(double seconds, const std::string& bus, const can_frame& frame)
{
    char text[96];
    int n = snprintf(text, sizeof(text), "(%.6f) %s %08X#", seconds, bus.c_str(), frame.can_id & CAN_EFF_MASK);
    unsigned dlc = frame.can_dlc > 8 ? 8 : frame.can_dlc;
    // Each step needs room for two digits and the terminator. Identifier 0x89F80102 with data 01
    // FF at 1.5 seconds on can0 gives "(1.500000) can0 09F80102#01FF".
    for (unsigned i = 0; i < dlc && n > 0 && static_cast<size_t>(n) + 3 < sizeof(text); ++i)
        n += snprintf(text + n, sizeof(text) - n, "%02X", frame.data[i]);
    return text;
}

// The caller must hold m_mutex. from is the sender's index in m_members, valid only while the lock
// is held.
void TestBusHub::route(size_t from, const can_frame& frame)
{
    if (m_log) {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        std::string line = candumpLine(ts.tv_sec + ts.tv_nsec / 1e9, m_busName, frame);
        fprintf(m_log, "%s\n", line.c_str());
        fflush(m_log);
    }
    if (m_frames.size() < kMaxKeptFrames)
        m_frames.push_back(frame);
    for (size_t i = 0; i < m_members.size(); ++i) {
        if (i == from)
            continue;
        // A member that stops reading for a whole second loses the frame rather than stalling the bus.
        if (send(m_members[i], &frame, sizeof(frame), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(frame)))
            ++m_framesDropped;
    }
    // Counted last, so once waitFrames() sees a frame it has already been offered to the other
    // members.
    ++m_framesRouted;
}

void TestBusHub::run()
{
    // A bus drains its members' frames at its own pace whatever the processor
    // does, and a member's socket holds only a few frames: where it is
    // allowed, the hub runs at the lowest real-time priority, so that a busy
    // machine does not hold it back until a member's burst overflows and is
    // dropped. It only waits in poll() and copies frames.
    sched_param param{};
    param.sched_priority = 1;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
    std::vector<pollfd> fds;
    while (m_running) {
        fds.clear();
        // Slots 0 and 1 are fixed and members start at slot 2. The list is rebuilt each round
        // because members come and go.
        fds.push_back({m_wakeFd, POLLIN, 0});
        fds.push_back({m_listenFd, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (int fd : m_members)
                fds.push_back({fd, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        // stop() has written to the eventfd, which ends the wait at once instead of after the 100
        // ms timeout.
        if (fds[0].revents)
            break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                int size = 1 << 20;
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
                // This timeout limits how long a send in route() can block on a full member.
                struct timeval tv = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                std::lock_guard<std::mutex> lock(m_mutex);
                m_members.push_back(fd);
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t k = 2; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            // Slots and member indexes drift apart when a member is erased, so the descriptor is
            // looked up again. With members 7, 8 and 9, losing 7 moves 8 to index 0 while its slot
            // is still 3.
            size_t index = 0;
            while (index < m_members.size() && m_members[index] != fds[k].fd)
                ++index;
            if (index == m_members.size())
                continue;
            // The extra byte exposes oversized datagrams: they return 17 bytes, where a 16-byte
            // buffer would cut them to a valid-looking size.
            unsigned char buf[sizeof(can_frame) + 1];
            ssize_t n = recv(fds[k].fd, buf, sizeof(buf), MSG_DONTWAIT);
            // A result of 0 means the member has closed its end. EAGAIN and EINTR are passing
            // conditions, so that member stays and is tried again next round.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(fds[k].fd);
                m_members.erase(m_members.begin() + static_cast<long>(index));
                continue;
            }
            if (n != static_cast<ssize_t>(sizeof(can_frame))) {
                if (n > 0)
                    ++m_datagramsRejected;
                continue;
            }
            can_frame frame;
            memcpy(&frame, buf, sizeof(frame));
            route(index, frame);
        }
    }
}
