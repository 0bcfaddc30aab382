#pragma once
// The ZeroMQ side of a "zeromq_in"/"zeromq_out" node: one context and one
// socket of the configured pattern. Receiving patterns (Subscribe, Pull)
// are served by this thread; sending patterns (Request, Publish, Push) are
// used by the node's input thread through send(), this thread only reopening
// and reconnecting the socket after a send failure. The connected flag hands
// the socket from one thread to the other.

#include "nodes/Companion.h"
#include "utils/BurstLog.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <semaphore.h>
#include <string>

namespace zmq {
class context_t;
class socket_t;
} // namespace zmq

class NodeData;

struct ZmqConfigInfo {
    bool directionIn = true;
    bool client = true;
    uint16_t localPort = 0;
    std::string remoteIP;
    uint16_t remotePort = 0;
    std::string type; // "Request", "Publish", "Subscribe", "Push" or "Pull"
    std::string topic;
};

class ThreadZeroMQ : public Companion, public Thread
{
public:
    static constexpr uint32_t CONNECT_RETRY_DELAY_MS = 500;
    static constexpr size_t RECEIVE_BUFFER_SIZE = 2048;
    // Larger messages are dropped by the library before they take memory
    // (the peer's connection is dropped with them); those from 2049 bytes
    // up to it are received and refused as truncated.
    static constexpr int64_t MAX_MSG_SIZE = 65536;
    // How long a closing socket may still try to deliver what it queued.
    static constexpr int LINGER_MS = 100;

    using InputCallback = void (*)(void* arg, const char* bytes, unsigned len);

    ThreadZeroMQ(const std::string& name, ThreadedNode* owner, const ZmqConfigInfo& config);
    ~ThreadZeroMQ() override;

    // Opens the socket on the calling thread, then releases the thread.
    void start() override;
    void stop() override;
    // Shuts the context down: every blocked receive or send returns at once.
    void pushBomb();

    // Each Opaque and String value as one message (sending patterns only;
    // nothing while not connected). A Request then waits for the reply.
    void send(const NodeData* data);
    void setInputCallback(InputCallback cb, void* arg);

    bool isConnected() const { return m_connected.load(std::memory_order_acquire); }
    // Whether this socket is served by this thread (Subscribe, Pull).
    bool receives() const;

protected:
    void exec() override;

private:
    bool ending() const;
    bool openSocket();
    void closeSocket();
    // Watches a connecting socket for lost connections: the library does not
    // connect again after it dropped an oversized message.
    void openMonitor();
    // Reads the monitor's pending events; true when one was a lost connection.
    bool connectionLost();
    // One message, blocking; false when the socket was given up.
    bool rcvData();
    // Drops the frames after the first of a multipart message; their count.
    unsigned dropContinuation();
    // The watched connection went away: the socket is given up, to be
    // opened and connected again.
    void reportLostConnection();
    // Waits up to `ms` for the semaphore; false on a failure other than
    // an interruption or the time-out.
    bool waitSem(int ms);

    ZmqConfigInfo m_config;
    InputCallback m_inputCallback = nullptr;
    void* m_inputCallbackArg = nullptr;
    zmq::context_t* m_ctx = nullptr;
    zmq::socket_t* m_pSock = nullptr;
    zmq::socket_t* m_pMonitor = nullptr; // events of m_pSock, client mode
    unsigned m_monitorSerial = 0;
    std::string m_endpoint;
    BurstLog m_lostLog{10000};
    BurstLog m_multipartLog{10000};
    std::atomic<bool> m_connected{false};
    sem_t m_sendErrorSem;
    bool m_semOk = false;
    std::string m_localIP;
};
