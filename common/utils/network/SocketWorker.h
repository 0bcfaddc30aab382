#pragma once
// What the socket worker threads of the nodes (ThreadUdp, ThreadTcp) share:
// the link to the owner node, the mutex that guards descriptors against
// closing while a sender uses them, the wake-up pipe that cuts the worker's
// wait short, and the start that opens the socket on the caller's thread.
//
// Only the worker closes its descriptors while it runs: settings changes
// are handed to it with requestReopen() and it reopens on its own thread, so
// a descriptor is never closed under its wait nor its number reused behind
// its back.

#include "nodes/Companion.h"
#include "utils/network/SocketUtils.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <string>

class SocketWorker : public Companion, public Thread
{
public:
    // Pause between attempts to open, accept or connect.
    static constexpr uint32_t CONNECT_RETRY_DELAY_MS = 500;

    ~SocketWorker() override;

    // Opens the socket on the calling thread (owner ERROR "Failed to open
    // socket" on failure), then releases the thread whatever the result.
    void start() override;
    void stop() override;
    // Ends the worker's current wait at once. Owners call stop, pushBomb, join.
    void pushBomb();

protected:
    // SCHED_RR at `prio`, default stack.
    SocketWorker(const std::string& name, ThreadedNode* owner, int prio);

    virtual bool openLocalPort() = 0;

    // The application's stop flag or this thread's.
    bool ending() const;
    // Waits the retry delay, or less when `fd` (-1: none) becomes readable
    // (writable) first; true when woken, the pipe then drained.
    bool pauseOrWake(int fd, bool writable);
    // Asks the worker to reopen its socket with the settings now stored.
    void requestReopen();
    // Whether a reopen was asked since the last call.
    bool takeReopen() { return m_reopen.exchange(false); }

    void reportError(const std::string& reason);
    void reportOperational();

    mutable pthread_mutex_t m_mutex;
    SocketUtils::WakePipe m_cancelPipe;

private:
    std::atomic<bool> m_reopen{false};
};
