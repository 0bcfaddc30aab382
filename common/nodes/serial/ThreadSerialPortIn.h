#pragma once
// Receive thread of a serial port: waits for bytes, reads chunks of at most
// 2048 bytes, dates each to its first byte (the read returns after the last
// one: count x character time earlier) and hands it to the registered
// receivers, in registration order, on this thread.
//
// A device that keeps failing (unplugged adapter, vanished pseudo-terminal)
// is reported lost and reopened once it is back, with the settings in use
// then (the owner's reopen function; a rate changed since construction
// included); the descriptor number stays the same, so the transmit thread
// goes on with it.

#include "nodes/serial/SerialPortSettings.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <ctime>
#include <functional>
#include <list>
#include <pthread.h>
#include <string>

class ThreadedNode;

// Receiver: (argument, bytes, count, monotonic time of the first byte). The
// bytes are valid during the call only.
typedef void (*serialRcvCb)(void* arg, char* bytes, size_t len, timespec& ts);

class ThreadSerialPortIn : public Thread
{
public:
    static constexpr size_t READ_SIZE = 2048;
    static constexpr int RT_PRIO = 7;
    // Consecutive failed reads (100 ms apart) before the device counts as lost.
    static constexpr unsigned LOST_AFTER_FAILURES = 10;
    static constexpr unsigned REOPEN_PERIOD_MS = 1000;

    ThreadSerialPortIn(const std::string& name, int fd, ThreadedNode* owner, const SerialPortInfo& info);
    ~ThreadSerialPortIn() override;

    // A non-null cb is appended; a null cb removes every entry of arg.
    void setRcvCallBack(serialRcvCb cb, void* arg);

    // Called on this thread when the device is lost (true) or back (false).
    typedef std::function<void(bool lost)> LinkFn;
    void setLinkHook(LinkFn fn) { m_linkFn = std::move(fn); }
    // Opens the device again under the given descriptor number with the
    // settings in use; true once it is back. Set before start; without it
    // the device is reopened with the settings given at construction.
    typedef std::function<bool(int fd)> ReopenFn;
    void setReopenFn(ReopenFn fn) { m_reopenFn = std::move(fn); }

    // Receive load since the last call: bytes x 1000 / (baudrate x seconds).
    float publishLoad(uint32_t baudrate);
    float charDurationUs() const { return m_charDurationUs; }

protected:
    void exec() override;

private:
    struct serialRcvCbNode {
        serialRcvCb cb;
        void* pArg;
    };
    bool tryReopen();
    void setLost(bool lost);

    int m_fd;
    [[maybe_unused]] ThreadedNode* m_pOwner;
    SerialPortInfo m_info;
    std::list<serialRcvCbNode> m_rcvCallBacks;
    float m_charDurationUs;
    std::atomic<uint32_t> m_readBytes{0};
    timespec m_lastReadTs;
    pthread_mutex_t m_threadMutex;
    LinkFn m_linkFn;
    ReopenFn m_reopenFn;
    bool m_lost = false;
};
