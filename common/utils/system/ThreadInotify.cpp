/*
 * Waits in poll() on an inotify descriptor and a cancellation pipe, and passes each batch read
 * from the first to the callback unparsed. A callback can split the batch with forEachEvent().
 * stop() sets the flag and then writes a byte to the pipe, so the loop wakes and finds the flag
 * set.
 */
#include "utils/system/ThreadInotify.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {
constexpr int INOTIFY_PRIO = 3;
constexpr size_t INOTIFY_STACK = 262144;
constexpr int WAIT_MS = 1000;
constexpr int IDLE_WAIT_MS = 30000;
} // namespace

ThreadInotify::ThreadInotify(const std::string& name)
    : Thread(name, true, INOTIFY_PRIO, INOTIFY_STACK), m_name(name)
{
    m_inotifyFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_inotifyFd < 0)
        Log << m_name << ": Error creating inotify instance: " << strerror(errno) << std::endl;
    if (pipe2(m_cancelPipe, O_CLOEXEC) != 0) {
        Log << m_name << ": Error creating cancellation pipe: " << strerror(errno) << std::endl;
        // Both ends become -1, the mark by which the other methods recognise that there is no
        // pipe.
        m_cancelPipe[0] = m_cancelPipe[1] = -1;
    }
}

ThreadInotify::~ThreadInotify()
{
    if (m_inotifyFd >= 0)
        close(m_inotifyFd);
    for (int fd : m_cancelPipe)
        if (fd >= 0)
            close(fd);
}

// exec() reads both fields without a lock, so they are to be set before start().
void ThreadInotify::setEventCallback(EventCallback fn, void* arg)
{
    m_eventCallback = fn;
    m_eventCallbackArg = arg;
}

int ThreadInotify::addWatch(const std::string& path, uint32_t mask)
{
    if (m_inotifyFd < 0) {
        errno = EBADF;
        return -1;
    }
    return inotify_add_watch(m_inotifyFd, path.c_str(), mask);
}

int ThreadInotify::rmWatch(int wd)
{
    if (m_inotifyFd < 0)
        return -1;
    return inotify_rm_watch(m_inotifyFd, wd) == 0 ? 0 : -1;
}

void ThreadInotify::pushBomb()
{
    const char bomb = 'q';
    // Without a pipe errno is set by hand, so that the log line gives a reason for the failure.
    ssize_t n = m_cancelPipe[1] >= 0 ? write(m_cancelPipe[1], &bomb, 1) : (errno = EBADF, -1);
    if (n != 1)
        Log << m_name << ": Error pushing Bomb: " << strerror(errno) << std::endl;
}

void ThreadInotify::stop()
{
    Thread::stop();
    if (m_cancelPipe[1] >= 0)
        pushBomb();
}

void ThreadInotify::forEachEvent(const char* events, size_t len,
                                 const std::function<void(int wd, uint32_t mask, const std::string& name)>& fn)
{
    constexpr size_t HEADER = sizeof(inotify_event);
    size_t at = 0;
    // Each record is a header followed by event.len bytes of name, padding included. With a
    // 16-byte header and len 16 the next record starts 32 bytes on.
    while (len - at >= HEADER) {
        inotify_event event;
        // Copied out because `events` may have any alignment.
        memcpy(&event, events + at, HEADER);
        // Written as a subtraction, which cannot wrap here since at least HEADER bytes remain; a
        // sum with a huge event.len could.
        if (event.len > len - at - HEADER)
            break; // the record runs past what was read
        const char* name = events + at + HEADER;
        std::string text(name, strnlen(name, event.len));
        at += HEADER + event.len;
        fn(event.wd, event.mask, text);
    }
}

void ThreadInotify::exec()
{
    // stop() wakes the wait through the cancellation pipe, so the time-out
    // is only a net; without the pipe it is how a stop is seen.
    const int waitMs = m_cancelPipe[0] >= 0 ? IDLE_WAIT_MS : WAIT_MS;
    char buffer[EVENT_BUF_LEN] __attribute__((aligned(__alignof__(struct inotify_event))));
    while (!Application::theEnd() && !isStopped()) {
        // poll() ignores negative descriptors, so a missing inotify instance or pipe just never
        // reports anything.
        struct pollfd fds[2] = {{m_inotifyFd, POLLIN, 0}, {m_cancelPipe[0], POLLIN, 0}};
        int r = poll(fds, 2, waitMs);
        if (r <= 0)
            continue; // time-out, or a signal: look at the flags again
        if (fds[1].revents & POLLIN)
            continue; // the bomb stays in the pipe: every later wait returns at once too
        if (!(fds[0].revents & POLLIN))
            continue;
        ssize_t len = read(m_inotifyFd, buffer, sizeof buffer);
        if (len < 0) {
            // The descriptor is non-blocking: EAGAIN only means that there is nothing to read now.
            if (errno != EAGAIN)
                Log << m_name << ": read error:" << strerror(errno) << std::endl;
            continue;
        }
        if (m_eventCallback)
            m_eventCallback(m_eventCallbackArg, buffer, size_t(len));
    }
}
