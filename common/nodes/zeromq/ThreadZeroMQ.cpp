/*
 * Runs one ZeroMQ socket, replacing it when it fails. The thread connects or binds it, then either
 * receives on it or, for sending patterns, sleeps on a semaphore while send() uses the socket on
 * the caller's thread. m_connected hands the socket over: a failing sender clears it, closes the
 * socket and posts the semaphore, and the thread then opens another. At stop, the flag and
 * semaphore end the sleep, and the context shutdown ends blocking socket calls with ETERM.
 */
#include "nodes/zeromq/ThreadZeroMQ.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/network/MessageBytes.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <zmq.hpp>

namespace {

// The state reason while the socket cannot be bound or connected, before
// the library's text.
constexpr const char* CONNECT_FAILED = "Failed to connect socket: ";

// The receives flag decides which thread uses the socket once it is connected: this object's own
// when true, the caller of send() when false. Request counts as sending although it also reads
// replies.
struct Pattern {
    const char* name;
    int socketType;
    bool receives;
};

const Pattern PATTERNS[] = {
    {"Request", ZMQ_REQ, false},
    {"Publish", ZMQ_PUB, false},
    {"Subscribe", ZMQ_SUB, true},
    {"Push", ZMQ_PUSH, false},
    {"Pull", ZMQ_PULL, true},
};

// Null for an unknown name; the match is exact, including case.
const Pattern* patternOf(const std::string& type)
{
    for (const Pattern& p : PATTERNS)
        if (type == p.name)
            return &p;
    return nullptr;
}

} // namespace

ThreadZeroMQ::ThreadZeroMQ(const std::string& name, ThreadedNode* owner, const ZmqConfigInfo& config)
    : Companion(owner)
    , Thread(name, true, config.directionIn ? 7 : 9)
    , m_config(config)
{
    try {
        m_ctx = new zmq::context_t();
    } catch (const zmq::error_t& e) {
        setState(NodeBase::ERROR, std::string("Failed to create context: ") + e.what(), true);
    }
    // The count starts at 0, so the first wait sleeps until a post or its timeout.
    m_semOk = sem_init(&m_sendErrorSem, 0, 0) == 0;
    if (!m_semOk)
        Application::notifyConstructorError("ThreadZeroMQ:ThreadZeroMQ: failed to initialize m_sendErrorSem\n");
    if (const char* ip = getenv("HARDWARE_IP"))
        m_localIP = ip;
}

ThreadZeroMQ::~ThreadZeroMQ()
{
    // The sockets must be closed first: terminating a context waits until all its sockets are
    // closed.
    closeSocket();
    if (m_semOk)
        sem_destroy(&m_sendErrorSem);
    // Terminates the context (repeated while interrupted); the short linger
    // of every socket keeps it from waiting for absent peers.
    delete m_ctx;
}

bool ThreadZeroMQ::receives() const
{
    const Pattern* p = patternOf(m_config.type);
    return p && p->receives;
}

bool ThreadZeroMQ::ending() const
{
    return Application::theEnd() || isStopped();
}

void ThreadZeroMQ::start()
{
    // The socket is made on the caller's thread before the new thread exists, so the two cannot
    // touch it at once; exec() returns immediately if there is none.
    openSocket();
    Thread::start();
}

void ThreadZeroMQ::stop()
{
    // The stop flag first: the woken thread must see it and leave the socket
    // alone (a Request may still be using it on the input thread).
    Thread::stop();
    m_connected.store(false, std::memory_order_release);
    if (m_semOk)
        sem_post(&m_sendErrorSem);
}

void ThreadZeroMQ::pushBomb()
{
    // Shutdown makes blocking calls on the context's sockets fail with ETERM. This is what ends a
    // receive that waits without a timeout, which the semaphore cannot wake.
    if (m_ctx)
        m_ctx->shutdown();
}

void ThreadZeroMQ::setInputCallback(InputCallback cb, void* arg)
{
    m_inputCallback = cb;
    m_inputCallbackArg = arg;
}

bool ThreadZeroMQ::openSocket()
{
    const Pattern* p = patternOf(m_config.type);
    if (!p) {
        setState(NodeBase::ERROR, "Unknown communication type", true);
        return false;
    }
    if (!m_ctx)
        return false;
    try {
        auto* sock = new zmq::socket_t(*m_ctx, p->socketType);
        try {
            sock->set(zmq::sockopt::linger, LINGER_MS);
            sock->set(zmq::sockopt::maxmsgsize, MAX_MSG_SIZE);
            // A SUB socket receives nothing until it has a subscription. The topic is compared
            // with the first bytes of a message, so "nav" also lets "nav2" through.
            if (p->socketType == ZMQ_SUB)
                sock->set(zmq::sockopt::subscribe, m_config.topic);
        } catch (...) {
            delete sock;
            throw;
        }
        // Stored only once the options are set; from here closeSocket() is responsible for
        // deleting it.
        m_pSock = sock;
        // A bound socket needs no watch: the peers connect again themselves.
        if (m_config.client && (p->receives || p->socketType == ZMQ_REQ))
            openMonitor();
    } catch (const zmq::error_t& e) {
        // A context shut down at stop is the normal end.
        if (e.num() != ETERM)
            setState(NodeBase::ERROR, std::string("Failed to open socket: ") + e.what(), true);
        return false;
    }
    return true;
}

void ThreadZeroMQ::openMonitor()
{
    // The library reports socket events through an in-process PAIR socket. The serial number gives
    // each monitor its own endpoint name, so a reopened socket does not collide with the name of
    // the one before.
    const std::string endpoint = "inproc://monitor-" + std::to_string(++m_monitorSerial);
    if (zmq_socket_monitor(m_pSock->handle(), endpoint.c_str(), ZMQ_EVENT_DISCONNECTED) != 0)
        throw zmq::error_t();
    auto* monitor = new zmq::socket_t(*m_ctx, ZMQ_PAIR);
    try {
        monitor->set(zmq::sockopt::linger, 0);
        monitor->connect(endpoint);
    } catch (...) {
        delete monitor;
        zmq_socket_monitor(m_pSock->handle(), nullptr, 0);
        throw;
    }
    m_pMonitor = monitor;
}

// Takes all waiting events without blocking and tells whether one was a disconnection. Needs an
// open monitor. send() also calls it just to discard old events before a request.
bool ThreadZeroMQ::connectionLost()
{
    bool lost = false;
    for (;;) {
        zmq::message_t event;
        if (!m_pMonitor->recv(event, zmq::recv_flags::dontwait))
            return lost;
        // An event is two frames: its number and value, then the endpoint.
        while (event.more()) {
            zmq::message_t rest;
            (void)m_pMonitor->recv(rest);
            if (!rest.more())
                break;
        }
        // The first two bytes of the frame are the event number in native byte order; memcpy reads
        // them whatever the alignment of the buffer.
        uint16_t id = 0;
        if (event.size() >= sizeof id) {
            memcpy(&id, event.data(), sizeof id);
            lost = lost || id == ZMQ_EVENT_DISCONNECTED;
        }
    }
}

// Stops the event reports before their receiver is deleted, then deletes the socket. Both pointers
// end null, so a second call does nothing, as when the sender has closed the socket before the
// thread gets here.
void ThreadZeroMQ::closeSocket()
{
    if (m_pMonitor) {
        if (m_pSock)
            zmq_socket_monitor(m_pSock->handle(), nullptr, 0);
        delete m_pMonitor;
        m_pMonitor = nullptr;
    }
    delete m_pSock;
    m_pSock = nullptr;
}

// Returns true after a post and after the timeout alike, so callers must check their own condition
// again; false means the semaphore cannot be used.
bool ThreadZeroMQ::waitSem(int ms)
{
    if (!m_semOk)
        return false;
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    // The deadline is absolute on the monotonic clock, so a retry after a signal does not lengthen
    // the wait and clock changes do not affect it. With 500 ms added to 0.7 s, the 1200000000 ns
    // carry into one more second and 200000000 ns.
    until.tv_sec += ms / 1000;
    until.tv_nsec += long(ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        ++until.tv_sec;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_clockwait(&m_sendErrorSem, CLOCK_MONOTONIC, &until) != 0) {
        if (errno == ETIMEDOUT)
            return true;
        if (errno != EINTR)
            return false;
    }
    return true;
}

void ThreadZeroMQ::exec()
{
    if (!m_pSock)
        return;
    bool recv = receives();
    bool failing = false;
    // Each pass makes one connect or bind attempt; after success it stays in the inner loop until
    // the socket fails or the thread ends.
    while (!ending()) {
        m_endpoint = m_config.client ? "tcp://" + m_config.remoteIP + ":" + std::to_string(m_config.remotePort)
                                     : "tcp://" + m_localIP + ":" + std::to_string(m_config.localPort);
        try {
            if (m_config.client)
                m_pSock->connect(m_endpoint);
            else
                m_pSock->bind(m_endpoint);
        } catch (const zmq::error_t& e) {
            if (e.num() == ETERM)
                break;
            // Retried every 500 ms (a port another program holds): logged once.
            if (!failing)
                Log << getName() << ": " << (m_config.client ? "connect" : "bind") << " to " << m_endpoint
                    << " failed: " << e.what() << std::endl;
            failing = true;
            setState(NodeBase::ERROR, std::string(CONNECT_FAILED) + e.what(), false);
            if (!waitSem(int(CONNECT_RETRY_DELAY_MS)))
                break;
            continue;
        }
        if (failing) {
            Log << getName() << ": " << (m_config.client ? "connecting to " : "bound to ") << m_endpoint << std::endl;
            // The failure's state goes with it: the node is as a start that
            // bound at once leaves it, until traffic or a fault of its own.
            if (getState() == NodeBase::ERROR && getStateReason().rfind(CONNECT_FAILED, 0) == 0)
                setState(NodeBase::STARTED, "", false);
            failing = false;
        }
        // A TCP connect returns before any peer has answered, so this flag means that the socket
        // may be used, not that a peer is present.
        m_connected.store(true, std::memory_order_release);
        // Sending patterns only sleep here. The hour is no deadline: after a timeout or a stray
        // post the conditions are tested again and the sleep goes on.
        while (isConnected() && !ending()) {
            if (recv) {
                if (!rcvData())
                    break;
            } else if (!waitSem(3600 * 1000)) {
                return;
            }
        }
        // At the end the socket is left for the destructor to close, since a Request may still be
        // using it on another thread.
        if (ending())
            break;
        // The socket failed: a new one, connected again.
        closeSocket();
        if (!openSocket())
            break;
    }
}

// Receives one message and passes it to the callback. True means the socket is still usable, even
// if the message was dropped; false means it must be replaced or the thread is ending. For a
// Request it runs inside send().
bool ThreadZeroMQ::rcvData()
{
    char buf[RECEIVE_BUFFER_SIZE];
    zmq::recv_buffer_result_t r;
    unsigned frames = 1;
    for (;;) {
        try {
            if (m_pMonitor) {
                // Messages already here are taken before a lost connection.
                zmq::pollitem_t items[2] = {{m_pSock->handle(), 0, ZMQ_POLLIN, 0},
                                            {m_pMonitor->handle(), 0, ZMQ_POLLIN, 0}};
                // Waits without limit for a message or a monitor event. Only a message or a
                // disconnection leads out of the loop; a context shutdown ends it through the
                // exception.
                zmq::poll(items, 2, std::chrono::milliseconds(-1));
                if (!(items[0].revents & ZMQ_POLLIN)) {
                    if ((items[1].revents & ZMQ_POLLIN) && connectionLost()) {
                        reportLostConnection();
                        return false;
                    }
                    continue;
                }
                // If the message announced by the poll is not there after all, this returns empty
                // and the loop polls again instead of blocking where a lost connection would go
                // unseen.
                r = m_pSock->recv(zmq::mutable_buffer(buf, sizeof buf), zmq::recv_flags::dontwait);
                if (!r)
                    continue;
            } else {
                r = m_pSock->recv(zmq::mutable_buffer(buf, sizeof buf));
            }
            if (r && m_pSock->get(zmq::sockopt::rcvmore))
                frames = dropContinuation();
            break;
        } catch (const zmq::error_t& e) {
            if (e.num() == EINTR && !ending())
                continue;
            // Clearing the flag makes exec() leave its inner loop and stops further sends on this
            // socket.
            m_connected.store(false, std::memory_order_release);
            // A context shut down at stop is the normal end.
            if (e.num() != ETERM)
                setState(NodeBase::ERROR, std::string("Failed to recv: ") + e.what(), false);
            return false;
        }
    }
    if (!r) {
        setState(NodeBase::ERROR, "Failed to recv: ressource temporarily unavailable", false);
        return true;
    }
    if (frames > 1) {
        // Messages are single-part: the frames after the first would pass
        // whatever the subscription, as if they were messages of their own.
        setState(NodeBase::WARNING, "Multipart msg dropped", false);
        uint64_t unlogged = 0;
        if (m_multipartLog.event(unlogged))
            Log << getName() << ": message of " << frames << " parts dropped, messages must be single-part"
                << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : std::string()) << std::endl;
        return true;
    }
    // The library cuts a message to the buffer but reports its full length. One that fills the
    // buffer exactly passes; a longer one is dropped rather than delivered in part.
    if (r->untruncated_size > sizeof buf) {
        setState(NodeBase::WARNING, "Truncated msg recv", false);
        return true;
    }
    // The bytes lie in this call's stack buffer, so the callback must copy whatever it keeps.
    if (m_inputCallback)
        m_inputCallback(m_inputCallbackArg, buf, unsigned(r->size));
    setState(NodeBase::OPERATIONAL, "", false);
    return true;
}

unsigned ThreadZeroMQ::dropContinuation()
{
    // The whole message has arrived once its first frame can be read.
    char scrap[RECEIVE_BUFFER_SIZE];
    // Counts the first frame, which the caller has already read: a message of three parts takes
    // two rounds here and returns 3. The caller must have seen that more frames follow, as the
    // loop reads before it asks.
    unsigned frames = 1;
    do {
        (void)m_pSock->recv(zmq::mutable_buffer(scrap, sizeof scrap));
        ++frames;
    } while (m_pSock->get(zmq::sockopt::rcvmore));
    return frames;
}

void ThreadZeroMQ::reportLostConnection()
{
    m_connected.store(false, std::memory_order_release);
    setState(NodeBase::WARNING, "Connection lost, connecting again", false);
    uint64_t unlogged = 0;
    // The limiter decides whether this loss is logged and hands back how many earlier ones were
    // not, for the text.
    if (m_lostLog.event(unlogged))
        Log << getName() << ": connection to " << m_endpoint
            << " lost (peer gone, or a message over " << MAX_MSG_SIZE << " bytes), connecting again"
            << (unlogged ? " (" + std::to_string(unlogged) + " more before)" : std::string()) << std::endl;
}

// Runs on the caller's thread and sends each value as a message of its own. Nothing is queued here
// while the socket is down: the message is dropped.
void ThreadZeroMQ::send(const NodeData* data)
{
    if (!data || receives() || !isConnected())
        return;
    bool request = m_config.type == "Request";
    MessageBytes::forEach(*data, [&](const char* bytes, size_t len) -> int {
        // Tested for each value, because a failure on an earlier one has closed the socket; the
        // remaining values are skipped.
        if (!isConnected())
            return 0;
        zmq::send_result_t sent;
        try {
            // Connections lost while no reply was awaited were taken up
            // again by the library itself.
            if (request && m_pMonitor)
                (void)connectionLost();
            sent = m_pSock->send(zmq::const_buffer(bytes, len), zmq::send_flags::dontwait);
        } catch (const zmq::error_t& e) {
            // The order matters: the flag is cleared first, the socket closed next and the
            // semaphore posted last, because the woken thread checks the flag and then opens a new
            // socket in the same pointer.
            m_connected.store(false, std::memory_order_release);
            if (e.num() == ETERM)
                return 0;
            setState(NodeBase::ERROR, std::string("Failed to send: ") + e.what(), false);
            closeSocket();
            if (m_semOk)
                sem_post(&m_sendErrorSem);
            return 0;
        }
        // An empty result means the message could not be queued at once, for example a Push
        // without a peer. The value is lost but the socket is kept.
        if (!sent) {
            setState(NodeBase::ERROR, "Failed to send: ressource temporarily unavailable", false);
            return 0;
        }
        // A Request blocks here until its reply is read, since a REQ socket must alternate sending
        // and receiving; the next value waits for that. rcvData() sets the state for a Request, so
        // only the other patterns set OPERATIONAL here.
        if (*sent < len)
            setState(NodeBase::WARNING, "Truncated msg sent", false);
        else if (request && !rcvData()) {
            // The thread opens a new socket: a REQ socket that lost its
            // reply cannot send again.
            closeSocket();
            if (m_semOk)
                sem_post(&m_sendErrorSem);
        } else if (!request)
            setState(NodeBase::OPERATIONAL, "", false);
        return 0;
    });
}
