/*
 * Runs a node's socket around a worker thread. start() opens the socket on the caller's thread
 * before the worker is released; stop() and settings changes write to a wake-up pipe that ends the
 * worker's wait. The descriptor, settings, callbacks and two reopen counters are shared under
 * m_mutex, so new settings and the request to apply them appear together, and a successful bind
 * marks the requests it serves. Received bytes leave through deliverInput(), message values
 * through sendValues().
 */
#include "nodes/network/SocketWorker.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "utils/network/MessageBytes.h"
#include "utils/system/MutexAttr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

using SocketUtils::errorText;

SocketWorker::SocketWorker(const std::string& name, ThreadedNode* owner, int prio, uint16_t localPort)
    : Companion(owner)
    , Thread(name, true, prio)
    , m_localPort(localPort)
{
    m_srvAddr.sin_family = AF_INET;
    if (MutexAttr::pthread_mutex_robust_init(&m_mutex) != 0)
        Application::notifyConstructorError(getName() + ":" + getName() + ": failed to initialize m_mutex\n");
    if (!m_cancelPipe.ok())
        Log << getName() << ": Error creating cancellation pipe:" << errorText(m_cancelPipe.error()) << std::endl;
}

SocketWorker::~SocketWorker()
{
    closeSocket();
    pthread_mutex_destroy(&m_mutex);
}

void SocketWorker::start()
{
    openSocket();
    Thread::start();
}

bool SocketWorker::openSocket()
{
    bool ok = openLocalPort();
    // m_openFailed still holds the previous attempt's result here, so only the first failure in a
    // row is reported; it is updated last for that reason.
    if (!ok && !m_openFailed)
        reportError(OPEN_FAILED);
    if (ok && m_openFailed) {
        Log << getName() << ": bound to port " << getBoundPort() << std::endl;
        // The failure's state goes with it: the node is as a start that
        // bound at once leaves it, until traffic or a fault of its own.
        if (getState() == NodeBase::ERROR && getStateReason() == OPEN_FAILED)
            setState(NodeBase::STARTED, "", false);
    }
    m_openFailed = !ok;
    return ok;
}

void SocketWorker::stop()
{
    Thread::stop();
    // A receive waits for data or this wake-up; its time-out is only a net.
    if (m_cancelPipe.ok())
        pushBomb();
}

void SocketWorker::pushBomb()
{
    if (!m_cancelPipe.push())
        Log << "Error pushing Socket Bomb:" << errorText(errno) << std::endl;
}

void SocketWorker::halt()
{
    stop();
    pushBomb();
    join();
}

bool SocketWorker::ending() const
{
    return Application::theEnd() || isStopped();
}

bool SocketWorker::pauseOrWake(int fd, bool writable)
{
    int wake = m_cancelPipe.readFd();
    int delay = int(CONNECT_RETRY_DELAY_MS);
    SocketUtils::WaitResult r =
        writable ? SocketUtils::waitWritable(fd, wake, delay) : SocketUtils::waitReadable(fd, wake, delay);
    if (r != SocketUtils::WaitResult::Woken)
        return false;
    // A wake-up left in the pipe would end the next wait at once as well.
    m_cancelPipe.drain();
    return true;
}

void SocketWorker::requestReopen()
{
    {
        MutexLock lock(m_mutex);
        requestReopenLocked();
    }
    // Pushed after the mutex is released, because the woken worker needs that mutex to look at the
    // request.
    pushBomb();
}

bool SocketWorker::takeReopen()
{
    MutexLock lock(m_mutex);
    // Requests are counted, not queued: with 3 asked and 1 served this gives true once, sets
    // served to 3, and one reopen covers both.
    bool asked = m_reopenAsked != m_reopenServed;
    m_reopenServed = m_reopenAsked;
    return asked;
}

bool SocketWorker::reopenPending() const
{
    MutexLock lock(m_mutex);
    return m_reopenAsked != m_reopenServed;
}

void SocketWorker::reportError(const std::string& reason)
{
    setState(NodeBase::ERROR, reason, false);
}

void SocketWorker::reportOperational()
{
    setState(NodeBase::OPERATIONAL, "", false);
}

void SocketWorker::setServer(const std::string& serverIP, uint16_t serverPort, const char* what, bool reopen)
{
    sockaddr_in addr = SocketUtils::serverAddress(getName(), serverIP, serverPort, what);
    {
        // Address and request change in one critical section, so the worker cannot see the request
        // while still reading the old address.
        MutexLock lock(m_mutex);
        m_serverIP = serverIP;
        m_serverPort = serverPort;
        m_srvAddr = addr;
        if (reopen)
            requestReopenLocked();
    }
    if (reopen)
        pushBomb();
}

void SocketWorker::setInputCallback(InputCallback cb, void* arg)
{
    MutexLock lock(m_mutex);
    m_inputCallback = cb;
    // Both kinds share m_inputCallbackArg, so the other pointer must be cleared or it would be
    // called with an argument meant for this one.
    m_inputFromCallback = nullptr;
    m_inputCallbackArg = arg;
}

void SocketWorker::setInputFromCallback(InputFromCallback cb, void* arg)
{
    MutexLock lock(m_mutex);
    m_inputFromCallback = cb;
    m_inputCallback = nullptr;
    m_inputCallbackArg = arg;
}

bool SocketWorker::deliverInput(const char* bytes, size_t len, const sockaddr_in& from)
{
    InputCallback cb;
    InputFromCallback cbFrom;
    void* arg;
    {
        // The callback is copied under the mutex and called without it, so it may itself use
        // methods that lock m_mutex. A copy already taken can still run just after a replacement,
        // so its argument must stay valid until then.
        MutexLock lock(m_mutex);
        cb = m_inputCallback;
        cbFrom = m_inputFromCallback;
        arg = m_inputCallbackArg;
    }
    if (cbFrom)
        cbFrom(arg, bytes, len, from);
    else if (cb)
        cb(arg, bytes, len);
    return cbFrom || cb;
}

int SocketWorker::newSocket(int type, const char* proto, bool quiet)
{
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0 && !quiet)
        Log << "openLocalPort" << ": failed to open " << proto << " socket: " << errorText(errno) << std::endl;
    return fd;
}

bool SocketWorker::bindLocal(int fd, bool quiet)
{
    MutexLock lock(m_mutex);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(m_localPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0) {
        // Marked in the same critical section that read m_localPort: a request made later stays
        // pending and leads to another opening. A failed bind serves nothing.
        settingsTakenLocked();
        return true;
    }
    if (!quiet)
        Log << "openLocalPort" << ": bind to port" << m_localPort << " failed: " << errorText(errno) << std::endl;
    // Closed only after the log line, since close() may change errno. The caller must not use or
    // close the descriptor after false.
    close(fd);
    return false;
}

void SocketWorker::keepSocket(int fd)
{
    MutexLock lock(m_mutex);
    // Closing under the mutex keeps a sender that holds it from writing to a descriptor number
    // already reused.
    if (m_sockFd >= 0)
        close(m_sockFd);
    m_sockFd = fd;
}

void SocketWorker::closeSocket()
{
    keepSocket(-1);
}

bool SocketWorker::sendValues(const NodeData& data)
{
    if (!MessageBytes::forEach(data, [this](const char* bytes, size_t len) { return sendbuf(bytes, len); })) {
        reportError(getName() + ": socket send error: " + errorText(errno) + "\n");
        return false;
    }
    reportOperational();
    return true;
}

uint16_t SocketWorker::getBoundPort() const
{
    MutexLock lock(m_mutex);
    // Asks the socket instead of returning m_localPort, which differ when the configured port is 0
    // and the system picks one.
    return SocketUtils::boundPort(m_sockFd);
}

bool SocketWorker::isOpen() const
{
    MutexLock lock(m_mutex);
    return m_sockFd >= 0;
}

sockaddr_in SocketWorker::getServerAddress() const
{
    MutexLock lock(m_mutex);
    return m_srvAddr;
}
