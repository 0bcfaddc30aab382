#include "nodes/udp/ThreadUdp.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using SocketUtils::errorText;

ThreadUdp::ThreadUdp(const std::string& name, ThreadedNode* owner, uint16_t localPort, bool addTs,
                     std::string filterIP)
    : SocketWorker(name, owner, RECEIVE_PRIO, localPort)
    , m_addTs(addTs)
    , m_directionIn(true)
    , m_filterIP(std::move(filterIP))
    , m_broadcast(false)
{
}

ThreadUdp::ThreadUdp(const std::string& name, ThreadedNode* owner, uint16_t localPort, uint16_t serverPort,
                     std::string serverIP, bool alsoReceive, bool broadcast)
    : SocketWorker(name, owner, SEND_PRIO, localPort)
    , m_addTs(false)
    , m_directionIn(alsoReceive)
    , m_broadcast(broadcast)
{
    setServer(serverIP, serverPort, ": Server : port=");
}

ThreadUdp::~ThreadUdp() = default;

void ThreadUdp::setReceiveSize(size_t bytes)
{
    m_receiveSize = std::min(std::max<size_t>(bytes, 1), MAX_DATAGRAM);
}

bool ThreadUdp::openLocalPort()
{
    // A port held by another program is tried every 500 ms: the failure is
    // logged once, and openSocket logs the bind that ends it.
    const bool quiet = openFailing();
    int fd = newSocket(SOCK_DGRAM, "udp", quiet);
    if (fd < 0)
        return false;
    if (m_broadcast) {
        int on = 1;
        if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            if (!quiet)
                Log << getName() << "Unable to set socket BROADCAST option: " << errorText(errno) << std::endl;
            close(fd);
            return false;
        }
    }
    if (!bindLocal(fd, quiet))
        return false;
    keepSocket(fd);
    return true;
}

void ThreadUdp::exec()
{
    if (!m_directionIn) {
        keepSendingSocket();
        return;
    }
    std::vector<char> buf(m_receiveSize);
    while (!ending()) {
        if (!isOpen() && !openSocket()) {
            // The wait ends early on a wake-up (stop or new port).
            pauseOrWake(-1, false);
            continue;
        }
        if (!recvData(buf.data(), buf.size()) && !ending()) {
            // Read failure or a reopen request: a fresh socket at once.
            closeSocket();
            openSocket();
        }
    }
    closeSocket();
}

void ThreadUdp::keepSendingSocket()
{
    // A sending-only socket is used on the senders' threads. This thread
    // opens it again while it cannot be bound (a port another program holds),
    // every 500 ms, so that the datagrams leave from the configured port once
    // it frees rather than never.
    const int waitMs = m_cancelPipe.ok() ? IDLE_RECEIVE_WAIT_MS : RECEIVE_WAIT_MS;
    while (!ending()) {
        if ((takeReopen() || openFailing()) && !openSocket())
            closeSocket();
        if (openFailing())
            pauseOrWake(-1, false);
        else if (SocketUtils::waitReadable(-1, m_cancelPipe.readFd(), waitMs) == SocketUtils::WaitResult::Woken)
            m_cancelPipe.drain();
    }
}

bool ThreadUdp::recvData(char* buf, size_t size)
{
    // Only this thread closes the socket while the loop runs.
    int fd;
    {
        MutexLock lock(m_mutex);
        fd = m_sockFd;
    }
    if (fd < 0)
        return false;
    // A stop or a new port wakes the wait (pushBomb), so an idle socket
    // costs a wake-up only every half minute; without the pipe the stop is
    // seen within a second.
    const int waitMs = m_cancelPipe.ok() ? IDLE_RECEIVE_WAIT_MS : RECEIVE_WAIT_MS;
    switch (SocketUtils::waitReadable(fd, m_cancelPipe.readFd(), waitMs)) {
    case SocketUtils::WaitResult::Timeout:
    case SocketUtils::WaitResult::Failed:
        return true;
    case SocketUtils::WaitResult::Woken:
        // Stopping, or a new port: otherwise the socket and the datagrams
        // waiting in it are kept.
        m_cancelPipe.drain();
        return !takeReopen() && !ending();
    case SocketUtils::WaitResult::Ready:
        break;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC: the datagram's whole length, also when the buffer cut it.
    ssize_t n = recvfrom(fd, buf, size, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
            return true;
        reportError(getName() + ": socket read error: " + errorText(err) + "\n");
        return false;
    }
    if (!m_filterIP.empty() && SocketUtils::ipToString(from.sin_addr) != m_filterIP)
        return true;
    // An empty datagram carries nothing to deliver; it is no socket failure.
    if (n == 0)
        return true;
    if (size_t(n) > size) {
        // Logged again only when the length changes: a stream of them would
        // flood the log.
        if (size_t(n) != m_lastCut)
            Log << getName() << ": WARNING, datagram of " << n << " bytes cut to the " << size
                << " bytes this receiver takes" << std::endl;
        m_lastCut = size_t(n);
        n = ssize_t(size);
    }
    deliver(buf, size_t(n), from);
    return true;
}

void ThreadUdp::deliver(const char* bytes, size_t len, const sockaddr_in& from)
{
    if (deliverInput(bytes, len, from))
        return;
    NodeData* data = getData();
    if (!data)
        return;
    if (m_addTs) {
        timespec now;
        Utils::now_monotonic(&now);
        (*data)["KLV_TS"] = now;
    }
    (*data)["data"].setOpaque(bytes, uint16_t(len));
    m_pOwner->onCompanionSend(data);
    reportOperational();
}

int ThreadUdp::sendbuf(const char* bytes, size_t length)
{
    MutexLock lock(m_mutex);
    if (m_sockFd < 0) {
        errno = EBADF;
        return -1;
    }
    ssize_t n = sendto(m_sockFd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&m_srvAddr), sizeof m_srvAddr);
    return int(n);
}

bool ThreadUdp::send(const NodeData* data)
{
    if (!data)
        return false;
    // A socket whose port cannot be bound yet sends nothing: the state stays
    // that failure, which its bind ends, rather than a send error.
    if (!isOpen()) {
        reportError(OPEN_FAILED);
        return false;
    }
    return sendValues(*data);
}

void ThreadUdp::updateClient(std::string serverIP, uint16_t serverPort)
{
    setServer(serverIP, serverPort, ": Update server : port=");
}

void ThreadUdp::updateServer(uint16_t localPort)
{
    bool reopenHere;
    {
        MutexLock lock(m_mutex);
        m_localPort = localPort;
        reopenHere = !m_directionIn && m_sockFd >= 0;
        if (!reopenHere)
            requestReopenLocked();
    }
    if (reopenHere) {
        // A sending-only socket that works is swapped here, so that the
        // next datagram leaves from the new port; one that cannot be bound
        // is left to the worker's retries.
        closeSocket();
        if (!openLocalPort())
            requestReopen();
    } else {
        pushBomb();
    }
}
