#pragma once
// What the socket worker threads of the nodes (ThreadUdp, ThreadTcp) share:
// the link to the owner node, the mutex that guards descriptors against
// closing while a sender uses them, the wake-up pipe that cuts the worker's
// wait short, the start that opens the socket on the caller's thread, the
// local port and server address, the input callback, and the sending of a
// message's byte and text values.
//
// Only the worker closes its descriptors while it runs: settings changes
// are handed to it with requestReopen() and it reopens on its own thread, so
// a descriptor is never closed under its wait nor its number reused behind
// its back.

#include "nodes/Companion.h"
#include "utils/network/SocketUtils.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <pthread.h>
#include <string>

class NodeData;

class SocketWorker : public Companion, public Thread
{
public:
    // Pause between attempts to open, accept or connect.
    static constexpr uint32_t CONNECT_RETRY_DELAY_MS = 500;
    static constexpr int RECEIVE_WAIT_MS = 1000;
    // The longest wait of a receiver its stop wakes itself: only a net.
    static constexpr int IDLE_RECEIVE_WAIT_MS = 30000;
    static constexpr size_t RECEIVE_BUFFER_SIZE = 2048;
    static constexpr int RECEIVE_PRIO = 7;
    static constexpr int SEND_PRIO = 9;
    // The owner's state reason while its socket cannot be opened.
    static constexpr const char* OPEN_FAILED = "Failed to open socket";

    // Bytes valid only during the call.
    using InputCallback = void (*)(void* arg, const char* bytes, size_t len);
    // The same with the bytes' source address.
    using InputFromCallback = void (*)(void* arg, const char* bytes, size_t len, const sockaddr_in& from);

    ~SocketWorker() override;

    // Opens the socket on the calling thread (owner ERROR "Failed to open
    // socket" on failure), then releases the thread whatever the result.
    void start() override;
    // Sets the stop flag and ends the worker's current wait.
    void stop() override;
    // Ends the worker's current wait at once. Owners call stop, pushBomb, join.
    void pushBomb();
    // stop, pushBomb and join: what an owner does to end the worker.
    void halt();

    // One callback at a time: setting either kind replaces the other; null
    // clears.
    void setInputCallback(InputCallback cb, void* arg);

    // Writes one buffer to the peer: the byte count, or -1 (errno set).
    virtual int sendbuf(const char* bytes, size_t length) = 0;

    // The port the socket is bound to now (0 without socket).
    uint16_t getBoundPort() const;
    bool isOpen() const;
    sockaddr_in getServerAddress() const;

protected:
    // SCHED_RR at `prio`, default stack.
    SocketWorker(const std::string& name, ThreadedNode* owner, int prio, uint16_t localPort);

    virtual bool openLocalPort() = 0;
    // openLocalPort, and the owner's ERROR "Failed to open socket" when it
    // fails after an open that worked (the first one included), so that a
    // socket lost to a settings change shows until it opens again; repeated
    // failures report once, and the open that ends them logs the port bound
    // and takes that ERROR back to STARTED.
    bool openSocket();
    // The last open failed: openLocalPort does not log its repeats.
    bool openFailing() const { return m_openFailed; }

    // The application's stop flag or this thread's.
    bool ending() const;
    // Waits the retry delay, or less when `fd` (-1: none) becomes readable
    // (writable) first; true when woken, the pipe then drained.
    bool pauseOrWake(int fd, bool writable);
    // Asks the worker to reopen its socket with the settings now stored.
    void requestReopen();
    // The same for settings just stored under m_mutex, which the caller
    // still holds; the caller then wakes the worker (pushBomb) once it has
    // let go of the mutex. Counting the request in the same critical section
    // as the settings lets a worker that has already read them know that
    // the wake-up following them asks nothing more.
    void requestReopenLocked() { ++m_reopenAsked; }
    // Under m_mutex, where the worker reads the settings it opens with: every
    // request made so far is served by that opening.
    void settingsTakenLocked() { m_reopenServed = m_reopenAsked; }
    // Whether a reopen was asked for settings the worker has not taken yet;
    // the request then counts as served.
    bool takeReopen();
    // The same without serving it.
    bool reopenPending() const;

    void reportError(const std::string& reason);
    void reportOperational();

    // Stores the server address, logged as the name + what + port + ", IP="
    // + address, or the name + ": Bad server IP address". With `reopen`,
    // also asks the worker to reopen with it.
    void setServer(const std::string& serverIP, uint16_t serverPort, const char* what, bool reopen = false);
    void setInputFromCallback(InputFromCallback cb, void* arg);
    // Hands the bytes to the input callback; false when there is none.
    bool deliverInput(const char* bytes, size_t len, const sockaddr_in& from);

    // A non-blocking IPv4 socket of `type`; -1 on failure, logged as
    // "openLocalPort: failed to open <proto> socket: " unless `quiet`.
    static int newSocket(int type, const char* proto, bool quiet);
    // Binds `fd` to any local address on the local port; on failure logs
    // (unless `quiet`), closes `fd` and gives false.
    bool bindLocal(int fd, bool quiet);
    // `fd` becomes the socket, replacing (closing) any previous one.
    void keepSocket(int fd);
    void closeSocket();

    // Each Opaque and String value of the message through sendbuf; the
    // first failure is the owner's ERROR "<name>: socket send error: ...",
    // otherwise the owner becomes OPERATIONAL.
    bool sendValues(const NodeData& data);

    mutable pthread_mutex_t m_mutex;
    SocketUtils::WakePipe m_cancelPipe;
    // Under m_mutex: the descriptor, the ports and the server address.
    int m_sockFd = -1;
    uint16_t m_localPort;
    std::string m_serverIP;
    uint16_t m_serverPort = 0;
    sockaddr_in m_srvAddr{};

private:
    // Under m_mutex: reopen requests made, and served by an opening.
    uint64_t m_reopenAsked = 0;
    uint64_t m_reopenServed = 0;
    // The last open failed (the starting thread, then the worker's; read
    // also by a sending-only socket's swap on the caller's thread).
    std::atomic<bool> m_openFailed{false};
    // Under m_mutex.
    InputCallback m_inputCallback = nullptr;
    InputFromCallback m_inputFromCallback = nullptr;
    void* m_inputCallbackArg = nullptr;
};
