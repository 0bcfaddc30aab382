/*
 * Runs the common life of a socket thread: the port is opened before the thread starts, and from
 * then on other threads steer it through flags. A flag alone does not end a wait, so each request
 * is paired with a byte in the wake-up pipe. Failures and recoveries become states of the owner
 * node.
 */
#include "utils/network/SocketWorker.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>

SocketWorker::SocketWorker(const std::string& name, ThreadedNode* owner, int prio)
    : Companion(owner)
    , Thread(name, true, prio)
{
    if (MutexAttr::pthread_mutex_robust_init(&m_mutex) != 0)
        Application::notifyConstructorError(getName() + ":" + getName() + ": failed to initialize m_mutex\n");
    if (!m_cancelPipe.ok())
        Log << getName() << ": Error creating cancellation pipe:" << SocketUtils::errorText(m_cancelPipe.error())
            << std::endl;
}

SocketWorker::~SocketWorker()
{
    // The thread must have ended by now: destroying a mutex that is still locked is undefined.
    pthread_mutex_destroy(&m_mutex);
}

void SocketWorker::start()
{
    if (!openLocalPort())
        reportError("Failed to open socket");
    Thread::start();
}

void SocketWorker::stop()
{
    Thread::stop();
}

void SocketWorker::pushBomb()
{
    if (!m_cancelPipe.push())
        Log << "Error pushing Socket Bomb:" << SocketUtils::errorText(errno) << std::endl;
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
    // False covers a ready descriptor, a timeout and a failed wait alike, so the caller has to
    // look at the socket itself.
    if (r != SocketUtils::WaitResult::Woken)
        return false;
    m_cancelPipe.drain();
    return true;
}

void SocketWorker::requestReopen()
{
    // The flag goes up before the wake-up: in the other order the worker could wake, find no
    // request and wait again.
    m_reopen.store(true);
    pushBomb();
}

void SocketWorker::reportError(const std::string& reason)
{
    setState(NodeBase::ERROR, reason, false);
}

void SocketWorker::reportOperational()
{
    setState(NodeBase::OPERATIONAL, "", false);
}
