/*
 * Owns the socket of a raw CAN node and moves frames between it and the node graph. exec() opens
 * the socket and publishes it in an atomic; for reception it then stays in execIN(), which waits,
 * drains the queue, filters and hands each frame to the owner. For transmission the thread ends
 * after opening, and send() uses the published socket from the caller's thread. The socket
 * therefore outlives the thread and is closed in the destructor. Both directions report success
 * and failure through the node's state.
 */
#include "nodes/can/ThreadSocketCAN.h"

#include "Application.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "nodes/can/CanInterface.h"
#include "utils/Utils.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string errorText(int err)
{
    // Zero stands for a read that returned no bytes and so set no errno.
    return err ? strerror(err) : "connection closed";
}

} // namespace

bool ThreadSocketCAN::Filter::passes(canid_t id) const
{
    if (!filterHeader)
        return true;
    // Drops the flag bits that share the word with the identifier: an extended frame arrives as
    // 0x98FEF100 and is compared as 0x18FEF100. Standard and extended frames with the same number
    // therefore both match.
    id &= CAN_EFF_MASK;
    if (!useList)
        return id == canId;
    for (uint8_t i = 0; i < nbCanIds; ++i)
        if (canIds[i] == id)
            return true;
    return false;
}

ThreadSocketCAN::ThreadSocketCAN(ThreadedNode* owner, const std::string& name, const std::string& itfName,
                                 bool directionIn, bool addTs, const Filter& filter)
    : Companion(owner)
    , Thread(name, true, directionIn ? PRIORITY_IN : PRIORITY_OUT)
    , m_addTs(addTs)
    , m_filter(filter)
    , m_directionIn(directionIn)
    , m_itfName(itfName)
{
}

ThreadSocketCAN::~ThreadSocketCAN()
{
    // Swapping in -1 takes the descriptor out of the member, so it is closed once.
    int fd = m_sockFd.exchange(-1);
    if (fd >= 0)
        close(fd);
}

int ThreadSocketCAN::openCanPort()
{
    int fd = -1, err = 0;
    switch (CanInterface::openSocket(m_itfName, fd, err)) {
    case CanInterface::OpenResult::OK: return fd;
    case CanInterface::OpenResult::NO_SOCKET: setState(NodeBase::ERROR, "failed to open CAN socket", false); break;
    case CanInterface::OpenResult::NO_INTERFACE:
        setState(NodeBase::ERROR, "Unable to find CAN interface index", false);
        break;
    case CanInterface::OpenResult::NO_BIND: setState(NodeBase::ERROR, "bind to CAN interface failed", false); break;
    }
    return -1;
}

void ThreadSocketCAN::exec()
{
    int fd = openCanPort();
    if (fd < 0)
        return;
    // Until this store, send() finds -1 and reports a bad file descriptor.
    m_sockFd.store(fd);
    if (m_directionIn)
        execIN(fd);
}

void ThreadSocketCAN::execIN(int fd)
{
    NodeData* data = getData();
    if (!data || !m_pOwner)
        return;
    while (!Application::theEnd() && !isStopped()) {
        timespec waitStart;
        // Taken before the wait, because the pause after a failure is measured from here.
        Utils::now_monotonic(&waitStart);
        pollfd pfd = {fd, POLLIN, 0};
        int ready = poll(&pfd, 1, POLL_MS);
        // A timeout or an interrupting signal is no error; going round again rereads the stop flag
        // at least about every 10 ms on a quiet bus.
        if (ready == 0 || (ready < 0 && errno == EINTR))
            continue; // quiet bus
        bool failed = ready < 0;
        int err = ready < 0 ? errno : 0;
        // Everything queued, then back to waiting (and to the stop flag).
        while (!failed && !isStopped()) {
            can_frame cf;
            ssize_t n = recv(fd, &cf, sizeof cf, MSG_DONTWAIT);
            // The queue is empty, or a signal came in between: back to poll().
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                break;
            if (n <= 0) {
                failed = true;
                err = n < 0 ? errno : 0;
                break;
            }
            timespec now;
            // Taken straight after the read, so that the state change and the filter do not delay
            // the timestamp.
            Utils::now_monotonic(&now);
            // Comes before the filter, so a live bus shows as operational even when no frame
            // passes, and a node recovers from ERROR with the next data read.
            if (getState() != NodeBase::OPERATIONAL)
                setState(NodeBase::OPERATIONAL, "", false);
            if (n != ssize_t(sizeof cf) || !m_filter.passes(cf.can_id))
                continue; // a short read is no frame
            (*data)["can"] = cf;
            if (m_addTs)
                (*data)["KLV_TS"] = now;
            m_pOwner->onCompanionSend(data);
        }
        if (failed) {
            setState(NodeBase::ERROR, "socketcan read error:" + errorText(err), false);
            // A socket that fails at once (interface down, hub gone) must
            // not turn this real-time loop into a spin.
            timespec until = waitStart;
            // The deadline is 10 ms after the wait began: a failure 2 ms into it leaves 8 ms to
            // sleep.
            Utils::addUsec(&until, POLL_MS * 1000);
            Utils::monotonicSleepUntil(&until);
        }
    }
}

bool ThreadSocketCAN::send(const NodeData* data)
{
    const NodeDataValue* frame = nullptr;
    // Only the first CanFrame value is sent; further ones in the same message are ignored.
    for (const auto& v : *data) {
        if (v.second->type() == DataValue::CanFrame) {
            frame = v.second;
            break;
        }
    }
    if (!frame) {
        setState(NodeBase::ERROR, "No CanFrame variable on input", false);
        return false;
    }
    can_frame cf;
    frame->asCanFrame(cf);
    int fd = m_sockFd.load();
    ssize_t n = -1;
    // Stays in force when there is no socket, so that case is reported like a failed write.
    int err = EBADF;
    if (fd >= 0) {
        n = ::send(fd, &cf, sizeof cf, MSG_DONTWAIT | MSG_NOSIGNAL);
        err = errno;
    }
    // A partial write sets no errno, so it is reported as EIO.
    if (n != ssize_t(sizeof cf)) {
        setState(NodeBase::ERROR, "socketcan write error:" + std::string(strerror(n < 0 ? err : EIO)), false);
        return false;
    }
    // A successful write also clears an ERROR left by an earlier one.
    setState(NodeBase::OPERATIONAL, "", false);
    return true;
}
