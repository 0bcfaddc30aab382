/* Test bus hub: stands in for a CAN bus on machines without CAN. Members join
 * over a Unix sequenced-packet socket and send one 16-byte Linux can_frame per
 * datagram; each frame goes to every other member, never back to its sender.
 * The hub can write every frame as a candump line "(t) canX ID#DATA". */
#ifndef TESTBUS_HUB_H
#define TESTBUS_HUB_H

#include <linux/can.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class TestBusHub
{
public:
    TestBusHub(const std::string& socketPath, const std::string& busName = "can0");
    ~TestBusHub();
    TestBusHub(const TestBusHub&) = delete;
    TestBusHub& operator=(const TestBusHub&) = delete;

    // Candump log of every routed frame; call before start(). False if the file cannot be opened.
    bool setLogFile(const std::string& path);
    bool start();
    void stop();

    const std::string& socketPath() const { return m_socketPath; }
    size_t memberCount();
    uint64_t framesRouted() const { return m_framesRouted.load(); }
    uint64_t framesDropped() const { return m_framesDropped.load(); }
    uint64_t datagramsRejected() const { return m_datagramsRejected.load(); }
    // Every routed frame so far, in order (at most the first 200000).
    std::vector<can_frame> frames();
    // True when nothing waits to be routed and every member has read all it was sent.
    bool quiescent();
    bool waitMembers(size_t count, int timeoutMs);
    bool waitFrames(uint64_t count, int timeoutMs);

    // One candump line for a frame at a time in seconds.
    static std::string candumpLine(double seconds, const std::string& bus, const can_frame& frame);

private:
    void run();
    void route(size_t from, const can_frame& frame);

    std::string m_socketPath;
    std::string m_busName;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::vector<int> m_members;
    std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<uint64_t> m_framesRouted{0};
    std::atomic<uint64_t> m_framesDropped{0};
    std::atomic<uint64_t> m_datagramsRejected{0};
    std::vector<can_frame> m_frames;
    FILE* m_log = nullptr;
};

#endif
