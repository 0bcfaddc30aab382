// Test harness: stack instances joined on an in-process test bus hub, with the
// manual timer and clock so protocol timers move only when a test steps them.
#ifndef N2K_TEST_BUS_H
#define N2K_TEST_BUS_H

#include <linux/can.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libn2kstack/can_drivers/testbus_hub.h"
#include "libn2kstack/klvN2kStack.h"
#include "libn2kstack/nmea2000.h"
#include "libn2kstack/timer_drivers/timer_manual.h"

namespace n2ktest {

// Environment of one test process: where the NVM file goes and which timer and
// clock the library binds at its first initialisation.
inline std::string setUpEnvironment(bool manualTime)
{
    // N2K_TEST_ROOT lets a test start several processes on one installation root.
    const char* given = getenv("N2K_TEST_ROOT");
    char tmpl[] = "/tmp/n2kstack-test-XXXXXX";
    std::string dir = given && *given ? given : mkdtemp(tmpl);
    if (!given || !*given) {
        // Removed when the test process ends normally.
        static std::vector<std::string>* s_dirs = new std::vector<std::string>;
        if (s_dirs->empty())
            std::atexit([] {
                for (const std::string& d : *s_dirs) {
                    std::error_code ec;
                    std::filesystem::remove_all(d, ec);
                }
            });
        s_dirs->push_back(dir);
    }
    std::filesystem::create_directories(dir + "/conf");
    setenv("CORVANE_ROOT", dir.c_str(), 1);
    if (manualTime) {
        setenv("CORVANE_N2K_TIMER", "timer_manual", 1);
        setenv("CORVANE_N2K_CLOCK", "manualclock", 1);
    }
    return dir;
}

inline N2KProfile profile(uint32_t idNumber, uint8_t preferred, uint8_t function = 130, uint8_t devClass = 25)
{
    N2KProfile p{};
    p.idNumber = idNumber;
    p.manCode = 1857;
    p.ecuInst = 0;
    p.funcInst = 0;
    p.function = function;
    p.devClass = devClass;
    p.dcInst = 0;
    p.indGroup = 4;
    p.sca = true;
    p.preferredAddress = preferred;
    return p;
}

inline std::vector<uint8_t> nameBytes(const N2KProfile& p)
{
    uint64_t v = (uint64_t(p.idNumber) & 0x1FFFFF) | (uint64_t(p.manCode & 0x7FF) << 21) |
                 (uint64_t(p.ecuInst & 7) << 32) | (uint64_t(p.funcInst & 0x1F) << 35) |
                 (uint64_t(p.function) << 40) | (uint64_t(p.devClass & 0x7F) << 49) | (uint64_t(p.dcInst & 15) << 56) |
                 (uint64_t(p.indGroup & 7) << 60) | (uint64_t(p.sca ? 1 : 0) << 63);
    std::vector<uint8_t> b(8);
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (8 * i));
    return b;
}

inline uint32_t frameId(uint32_t pgn, uint8_t priority, uint8_t source, uint8_t dest = 255)
{
    if (((pgn >> 8) & 0xFF) < 240)
        pgn = (pgn & ~0xFFu) | dest;
    return (uint32_t(priority) << 26) | (pgn << 8) | source;
}

inline can_frame makeFrame(uint32_t id, std::vector<uint8_t> data)
{
    can_frame f;
    memset(&f, 0, sizeof(f));
    f.can_id = id | CAN_EFF_FLAG;
    f.can_dlc = uint8_t(data.size() > 8 ? 8 : data.size());
    memcpy(f.data, data.data(), f.can_dlc);
    return f;
}

// The fast-packet frames of a payload, as a sender puts them on the bus.
inline std::vector<can_frame> fastPacketFrames(uint32_t id, uint8_t sequence, const std::vector<uint8_t>& payload)
{
    std::vector<can_frame> frames;
    std::vector<uint8_t> d(8, 0xFF);
    uint8_t counter = uint8_t(sequence << 5);
    d[0] = counter;
    d[1] = uint8_t(payload.size());
    size_t off = 0;
    for (int i = 2; i < 8 && off < payload.size(); ++i)
        d[i] = payload[off++];
    frames.push_back(makeFrame(id, d));
    while (off < payload.size()) {
        std::fill(d.begin(), d.end(), 0xFF);
        d[0] = ++counter;
        for (int i = 1; i < 8 && off < payload.size(); ++i)
            d[i] = payload[off++];
        frames.push_back(makeFrame(id, d));
    }
    return frames;
}

inline uint32_t pgnOf(const can_frame& f)
{
    uint32_t pgn = ((f.can_id & CAN_EFF_MASK) >> 8) & 0x1FFFF;
    if (((pgn >> 8) & 0xFF) < 240)
        pgn &= ~0xFFu;
    return pgn;
}

// A raw member of the hub: sends frames by hand and keeps what it receives.
class RawMember
{
public:
    explicit RawMember(const std::string& path)
    {
        m_fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawMember()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    bool send(const can_frame& f) { return ::send(m_fd, &f, sizeof(f), MSG_NOSIGNAL) == sizeof(f); }
    bool sendRaw(const void* data, size_t n) { return ::send(m_fd, data, n, MSG_NOSIGNAL) == ssize_t(n); }
    // Reads everything waiting; returns how many frames came.
    size_t drain()
    {
        size_t n = 0;
        can_frame f;
        while (::recv(m_fd, &f, sizeof(f), MSG_DONTWAIT) == sizeof(f)) {
            inbox.push_back(f);
            ++n;
        }
        return n;
    }
    std::vector<can_frame> inbox;

private:
    int m_fd = -1;
};

// Received messages of one stack, kept by a receive callback.
struct Received {
    uint8_t source;
    uint32_t pgn;
    std::vector<uint8_t> data;
};

inline void collect(void* arg, uint8_t source, uint32_t pgn, const uint8_t* data, size_t len, struct timespec)
{
    static_cast<std::vector<Received>*>(arg)->push_back({source, pgn, std::vector<uint8_t>(data, data + len)});
}

class TestBus
{
public:
    explicit TestBus(bool manualTime = true) : m_dir(setUpEnvironment(manualTime))
    {
        m_hub = std::make_unique<TestBusHub>(m_dir + "/bus.sock", "can0");
        m_hub->setLogFile(logPath());
        m_hub->start();
    }
    ~TestBus()
    {
        m_raw.clear();
        m_hub->stop();
        const char* given = getenv("N2K_TEST_ROOT");
        if (!given || m_dir != given) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
        }
    }

    std::string port() const { return "testbus:" + m_hub->socketPath(); }
    std::string logPath() const { return m_dir + "/candump.log"; }
    const std::string& dir() const { return m_dir; }
    TestBusHub& hub() { return *m_hub; }

    // Opens a stack on the bus; -1 on failure.
    int open(const N2KProfile& p, n2kMessageDef* table)
    {
        nmea2000_handle h = 0;
        if (nmea2000_init(&h, port().c_str(), &p) != 0)
            return -1;
        nmea2000_set_usedMessagesDef(h, table);
        m_stacks.push_back(h);
        m_hub->waitMembers(m_stacks.size() + m_raw.size(), 5000);
        return h;
    }

    RawMember& raw()
    {
        m_raw.push_back(std::make_unique<RawMember>(m_hub->socketPath()));
        m_hub->waitMembers(m_stacks.size() + m_raw.size(), 5000);
        return *m_raw.back();
    }

    // Polls every stack and drains every raw member until nothing moves on the
    // bus and no stack has fast packets left to send. Fast packets leave from a
    // thread of each stack's own: a calm spell on the bus says nothing of a
    // thread a loaded machine holds back.
    void settle()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int calm = 0;
        while (calm < 2 && std::chrono::steady_clock::now() < end) {
            uint64_t before = m_hub->framesRouted();
            for (nmea2000_handle h : m_stacks)
                nmea2000_pool(h);
            for (auto& r : m_raw)
                r->drain();
            const bool queued = fastPacketsQueued();
            bool quiet = !queued && m_hub->quiescent() && m_hub->framesRouted() == before;
            calm = quiet ? calm + 1 : 0;
            if (queued)
                sched_yield();
        }
    }

    // True while a stack's fast-packet thread still has messages to write; the
    // thread takes a message off its queue only once its frames are written.
    bool fastPacketsQueued() const
    {
        for (nmea2000_handle h : m_stacks) {
            nmea2KStack* s = n2kOpenStack(h);
            if (!s)
                continue;
            pthread_mutex_lock(&s->fpTxQueueMutex);
            const bool queued = s->startFPTxQueue != nullptr;
            pthread_mutex_unlock(&s->fpTxQueueMutex);
            if (queued)
                return true;
        }
        return false;
    }

    // Steps the 10 ms tick n times, settling the bus after each.
    void ticks(int n)
    {
        for (int i = 0; i < n; ++i) {
            timer_manual_step(1);
            settle();
        }
    }

    // Ticks until the predicate holds or the tick budget runs out.
    bool ticksUntil(const std::function<bool()>& done, int maxTicks)
    {
        settle();
        for (int i = 0; i < maxTicks && !done(); ++i)
            ticks(1);
        return done();
    }

    // Waits for fast-packet traffic (sent by a thread of its own) to reach the hub.
    bool waitFrames(uint64_t count, int timeoutMs = 5000) { return m_hub->waitFrames(count, timeoutMs); }

    // Claims the preferred addresses of every opened stack.
    bool claimAll()
    {
        return ticksUntil(
            [this] {
                for (nmea2000_handle h : m_stacks)
                    if (nmea2000_getSA(h) >= 254)
                        return false;
                return true;
            },
            200);
    }

private:
    std::string m_dir;
    std::unique_ptr<TestBusHub> m_hub;
    std::vector<nmea2000_handle> m_stacks;
    std::vector<std::unique_ptr<RawMember>> m_raw;
};

// Runs a body in a child process (each case then gets a fresh process-wide
// stack table); true when it returned true.
inline bool inChild(const std::function<bool()>& body)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0)
        _exit(body() ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline n2kMessageDef* g_keptTables[64];
inline int g_keptCount = 0;

// A definition table with the protocol PGNs and a few application PGNs.
struct Table {
    std::vector<n2kMessageDef> defs;
    Table& add(uint32_t pgn, uint8_t length, uint16_t cycle = 0, uint8_t priority = 6)
    {
        n2kMessageDef d{};
        d.pgn = pgn;
        d.msgLength = length;
        d.cycleTime = cycle;
        d.priority = priority;
        defs.push_back(d);
        return *this;
    }
    // Standard table: protocol machinery plus 130306 (single frame) and 129029 (fast packet).
    static Table standard()
    {
        Table t;
        t.add(59392, 8).add(59904, 3).add(60160, 8).add(60416, 8).add(60928, 8);
        t.add(126208, 223).add(126464, 223).add(126996, 134).add(126998, 213);
        t.add(65408, 8, 0xFFFF).add(65409, 8, 0xFFFF).add(65410, 8).add(65411, 8);
        t.add(130306, 6, 100).add(129029, 43, 1000).add(65240, 9, 0xFFFF).add(127250, 8, 0xFFFF);
        return t;
    }
    // The stack keeps the table for the life of the process (or until
    // freeKeptTables after a reset): it stays reachable from here.
    n2kMessageDef* finish()
    {
        auto* owned = new n2kMessageDef[defs.size() + 1]();
        std::copy(defs.begin(), defs.end(), owned);
        if (g_keptCount < 64)
            g_keptTables[g_keptCount++] = owned;
        return owned;
    }
};

// Frees the tables handed out by Table::finish; only once no instance uses them.
inline void freeKeptTables()
{
    for (int i = 0; i < g_keptCount; ++i)
        delete[] g_keptTables[i];
    g_keptCount = 0;
}

} // namespace n2ktest

#endif
