/*
 * Runs one TCP connection on a worker thread, either by accepting one client at a time or by
 * connecting to a server. exec() enters the loop for its role, which opens the socket, gets a
 * connection, then repeats rcvData() until that returns false and starts over. Senders call
 * sendbuf() from other threads; m_mutex guards the descriptors and addresses they share with the
 * worker, and m_connected tells them whether a connection is usable. A change of address or port
 * stores the new value and asks for a reopen, which the worker carries out.
 */
#include "nodes/tcp/ThreadTcp.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using SocketUtils::errorText;
using SocketUtils::WaitResult;

ThreadTcp::ThreadTcp(const std::string& name, ThreadedNode* owner, bool directionIn, uint16_t localPort)
    : SocketWorker(name, owner, directionIn ? RECEIVE_PRIO : SEND_PRIO, localPort)
    , m_client(false)
{
}

ThreadTcp::ThreadTcp(const std::string& name, ThreadedNode* owner, bool directionIn, uint16_t localPort,
                     std::string serverIP, uint16_t serverPort)
    : SocketWorker(name, owner, directionIn ? RECEIVE_PRIO : SEND_PRIO, localPort)
    , m_client(true)
{
    setServer(serverIP, serverPort, ": Server : port=");
}

ThreadTcp::~ThreadTcp()
{
    closeAll();
}

void ThreadTcp::setConnectionChangeCallback(ConnectionChangeCallback cb, void* arg)
{
    MutexLock lock(m_mutex);
    m_connectionCb = cb;
    m_connectionCbArg = arg;
}

// m_mute keeps a failure that repeats at every retry from filling the log: the first one is
// written, then openLocalPort() sets the flag and clears it once a socket is ready.
bool ThreadTcp::setOption(int fd, int level, int option, int value, const char* what)
{
    if (setsockopt(fd, level, option, &value, sizeof value) == 0)
        return true;
    if (!m_mute)
        Log << getName() << what << errorText(errno) << std::endl;
    return false;
}

bool ThreadTcp::setOptions(int fd)
{
    timeval sndTimeout{0, 200};
    bool ok = setOption(fd, SOL_SOCKET, SO_REUSEADDR, 1, "Unable to set socket REUSEADDR option: ");
    if (ok && setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sndTimeout, sizeof sndTimeout) != 0) {
        if (!m_mute)
            Log << getName() << "Unable to set socket SND timeout: " << errorText(errno) << std::endl;
        ok = false;
    }
    // Keepalive finds a peer that vanished without closing. On a quiet connection the numbers give
    // about 30 + 10 * 30 = 330 s before the kernel fails the socket and rcvData() ends the
    // connection.
    ok = ok && setOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "Unable to set socket KEEP_ALIVE option: ");
    ok = ok && setOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KEEPALIVE_COUNT, "Unable to set socket TCP_KEEPCNT option: ");
    ok = ok &&
         setOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KEEPALIVE_IDLE_S, "Unable to set socket TCP_KEEPIDLE option: ");
    return ok && setOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KEEPALIVE_INTERVAL_S,
                           "Unable to set socket TCP_KEEPINTVL option: ");
}

bool ThreadTcp::openLocalPort()
{
    int fd = newSocket(SOCK_STREAM, "tcp", m_mute);
    if (fd < 0) {
        m_mute = true;
        return false;
    }
    // SO_REUSEADDR has to be set before the bind; without it a reopen of the same port could fail
    // while old connections linger in TIME_WAIT.
    if (!setOptions(fd)) {
        m_mute = true;
        close(fd);
        return false;
    }
    if (!bindLocal(fd, m_mute)) {
        m_mute = true;
        return false;
    }
    if (!m_client && listen(fd, TCP_MAX_BACKLOG) != 0) {
        if (!m_mute)
            Log << "openLocalPort" << ": unable to listen: " << errorText(errno) << std::endl;
        m_mute = true;
        close(fd);
        return false;
    }
    keepSocket(fd);
    m_mute = false;
    return true;
}

void ThreadTcp::closeAll()
{
    {
        MutexLock lock(m_mutex);
        if (m_clientSockFd >= 0)
            close(m_clientSockFd);
        // Clearing the field keeps a second call from closing the same number again: exec() closes
        // at its end and the destructor calls this once more, when the number may belong to
        // another descriptor.
        m_clientSockFd = -1;
    }
    closeSocket();
}

void ThreadTcp::exec()
{
    char buf[RECEIVE_BUFFER_SIZE];
    if (m_client)
        runClient(buf);
    else
        runServer(buf);
    closeAll();
}

void ThreadTcp::runServer(char* buf)
{
    while (!ending()) {
        int listenFd;
        {
            MutexLock lock(m_mutex);
            listenFd = m_sockFd;
        }
        if (listenFd < 0) {
            if (!openSocket() && pauseOrWake(-1, false))
                closeAll();
            continue;
        }
        sockaddr_in addr{};
        socklen_t addrLen = sizeof addr;
        // Linux passes the keepalive options of the listening socket on to the accepted one, but
        // not a non-blocking mode, so the flags ask for that here; otherwise read() could block
        // the worker.
        int conn = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &addrLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0) {
            int err = errno;
            if (!m_mute)
                Log << getName() << ": accept failed: " << errorText(err) << std::endl;
            m_mute = true;
            m_connected.store(false, std::memory_order_release);
            // Waiting on the listening socket takes a client as soon as it
            // comes; other failures only pause.
            bool waitClient = err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
            if (pauseOrWake(waitClient ? listenFd : -1, false) && takeReopen())
                closeAll();
            continue;
        }
        {
            MutexLock lock(m_mutex);
            m_clientSockFd = conn;
            m_clientAddr = addr;
        }
        m_mute = false;
        // Set after the descriptor is stored and before the callback, so a sender that reads true
        // finds the connection and the callback can already send.
        m_connected.store(true, std::memory_order_release);
        Log << getName() << ": Client connected !" << std::endl;
        connectionChanged(true);
        reportOperational();

        while (!ending() && rcvData(buf)) {
        }
        // m_woken separates a wake-up from a peer that closed. An incomplete send wakes the worker
        // without asking for a reopen, so then just the accepted connection is closed and the port
        // keeps listening.
        bool reopen = m_woken && takeReopen();
        m_connected.store(false, std::memory_order_release);
        Log << getName() << ": Client disconnected" << std::endl;
        connectionChanged(false);
        if (!ending())
            reportError("Disconnected");
        {
            MutexLock lock(m_mutex);
            close(m_clientSockFd);
            m_clientSockFd = -1;
            m_clientAddr = sockaddr_in{};
        }
        // The listening socket stays, so a client waiting in its queue is
        // taken next; a new port makes a fresh one.
        if (reopen)
            closeAll();
    }
}

void ThreadTcp::runClient(char* buf)
{
    while (!ending()) {
        int fd;
        {
            MutexLock lock(m_mutex);
            fd = m_sockFd;
        }
        if (fd < 0) {
            if (!openSocket() && pauseOrWake(-1, false))
                closeAll();
            continue;
        }
        if (!m_mute)
            Log << getName() << ": attempt connection to server..." << std::endl;
        sockaddr_in srv;
        {
            MutexLock lock(m_mutex);
            srv = m_srvAddr;
        }
        // One attempt can take several turns: a first connect() may give EINPROGRESS, and after
        // the wait another call returns 0 or EISCONN when the connection stands, or the error that
        // ended the attempt.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&srv), sizeof srv) != 0 && errno != EISCONN) {
            int err = errno;
            if (!m_mute)
                Log << getName() << ": connect failed: " << errorText(err) << std::endl;
            m_mute = true;
            m_connected.store(false, std::memory_order_release);
            // An attempt in progress is awaited on the socket, and the next
            // connect() tells its outcome; a refusal only pauses.
            bool inProgress = err == EINPROGRESS || err == EALREADY;
            if (pauseOrWake(inProgress ? fd : -1, true))
                closeAll();
            continue;
        }
        m_mute = false;
        m_connected.store(true, std::memory_order_release);
        Log << getName() << ": Connected to server !" << std::endl;
        connectionChanged(true);
        reportOperational();

        while (!ending() && rcvData(buf)) {
        }
        m_connected.store(false, std::memory_order_release);
        Log << getName() << ": Disconnected from server" << std::endl;
        connectionChanged(false);
        if (!ending())
            reportError("Disconnected");
        closeAll();
    }
}

// One read turn: true keeps the connection, false makes the calling loop end it. The wait is
// bounded by RECEIVE_WAIT_MS so that the loop checks ending() even when the peer is silent.
bool ThreadTcp::rcvData(char* buf)
{
    m_woken = false;
    // Only this thread closes the connection while it runs.
    int fd;
    sockaddr_in peer;
    {
        MutexLock lock(m_mutex);
        fd = m_client ? m_sockFd : m_clientSockFd;
        peer = m_client ? m_srvAddr : m_clientAddr;
    }
    if (fd < 0)
        return false;
    switch (SocketUtils::waitReadable(fd, m_cancelPipe.readFd(), RECEIVE_WAIT_MS)) {
    case WaitResult::Timeout:
        return true;
    case WaitResult::Failed:
        return false;
    case WaitResult::Woken:
        // Bytes left in the pipe would wake the next wait at once and end a new connection.
        m_cancelPipe.drain();
        m_woken = true;
        return false;
    case WaitResult::Ready:
        break;
    }
    ssize_t n = read(fd, buf, RECEIVE_BUFFER_SIZE);
    if (n > 0) {
        deliverInput(buf, size_t(n), peer);
        reportOperational();
        return true;
    }
    // errno is saved before the string work below can change it. Data announced but gone by the
    // time of the read is no error, and the connection goes on.
    int err = errno;
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))
        return true;
    std::string why = n == 0 ? std::string("Connection closed by peer") : errorText(err);
    reportError(getName() + ": socket read error: " + why + "\n");
    return false;
}

void ThreadTcp::connectionChanged(bool connected)
{
    // The pair is copied under the lock so that cb never meets the arg of another registration,
    // and called without it so that the callback can use sendbuf(), which takes the same mutex.
    ConnectionChangeCallback cb;
    void* arg;
    {
        MutexLock lock(m_mutex);
        cb = m_connectionCb;
        arg = m_connectionCbArg;
    }
    if (cb)
        cb(arg, connected);
}

int ThreadTcp::sendbuf(const char* bytes, size_t length)
{
    // While this is held the worker can't close fd, but rcvData() also needs the mutex at each
    // turn, so reading pauses until a slow send ends.
    MutexLock lock(m_mutex);
    int fd = m_client ? m_sockFd : m_clientSockFd;
    if (!isConnected() || fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    size_t done = 0;
    uint64_t deadline = 0;
    // Example with 1000 bytes: the socket takes 600, then reports EAGAIN, which starts a 200 ms
    // window. If 300 more go out, the window is cleared and the last 100 get a fresh one. With
    // nothing taken in the window, err becomes ETIMEDOUT and the connection is dropped.
    while (done < length) {
        ssize_t n = ::send(fd, bytes + done, length - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            // A peer that takes bytes is reading: only a peer that stops
            // taking any for the whole time-out fails the send.
            deadline = 0;
            continue;
        }
        int err = n < 0 ? errno : EIO;
        if (err == EINTR)
            continue;
        if (done == 0)
            return -1; // nothing of this buffer is on the wire: the stream is intact
        if (err == EAGAIN || err == EWOULDBLOCK) {
            timespec now;
            Utils::now_monotonic(&now);
            uint64_t nowMs = Utils::timespec2msec(&now);
            if (deadline == 0)
                deadline = nowMs + SEND_COMPLETION_TIMEOUT_MS;
            if (nowMs < deadline) {
                SocketUtils::waitWritable(fd, -1, int(deadline - nowMs));
                continue;
            }
            err = ETIMEDOUT;
        }
        // Part of the buffer went out: the peer would read a cut record
        // followed by the next one. Drop the connection so it starts clean.
        Log << getName() << ": incomplete send (" << done << " of " << length
            << " bytes), dropping the connection" << std::endl;
        m_cancelPipe.push();
        // Set after the log output, which may change errno.
        errno = err;
        return -1;
    }
    return int(length);
}

bool ThreadTcp::send(const NodeData* data)
{
    if (!data || !isConnected())
        return false;
    // A message without values changes no state.
    return data->begin() == data->end() || sendValues(*data);
}

void ThreadTcp::updateClient(std::string serverIP, uint16_t serverPort)
{
    // Cleared before the address changes: m_srvAddr then names the new server while the socket may
    // still lead to the old one, and sendbuf() and getPeerAddress() refuse while the flag is
    // false.
    m_connected.store(false, std::memory_order_release);
    setServer(serverIP, serverPort, ": Update server : port=");
    requestReopen();
}

void ThreadTcp::updateServer(uint16_t localPort)
{
    {
        MutexLock lock(m_mutex);
        m_localPort = localPort;
    }
    requestReopen();
}

bool ThreadTcp::getPeerAddress(sockaddr_in& out) const
{
    MutexLock lock(m_mutex);
    if (!isConnected())
        return false;
    out = m_client ? m_srvAddr : m_clientAddr;
    return true;
}
