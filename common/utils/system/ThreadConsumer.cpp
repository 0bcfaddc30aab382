/*
 * Counts requests in a semaphore and runs the callback once for each on its own real-time thread.
 * addOneCall() posts, exec() takes one post per round, and stop() sets the flag before adding a
 * post so that a waiting thread wakes and sees it.
 */
#include "utils/system/ThreadConsumer.h"

#include "Application.h"

#include <cerrno>

namespace {
constexpr int CONSUMER_PRIO = 11;
}

ThreadConsumer::ThreadConsumer(const std::string& name) : Thread(name, true, CONSUMER_PRIO), m_name(name)
{
    if (sem_init(&m_semaphore, 0, 0) != 0)
        Application::notifyConstructorError("ThreadConsumer:ThreadConsumer: failed to init m_semaphore\n");
    else
        m_semOk = true;
}

ThreadConsumer::~ThreadConsumer()
{
    m_callback = nullptr;
    if (m_semOk)
        sem_destroy(&m_semaphore);
}

void ThreadConsumer::setCallback(void (*fn)())
{
    if (fn)
        m_callback = fn;
    else
        m_callback = nullptr;
}

void ThreadConsumer::setCallback(std::function<void()> fn) { m_callback = std::move(fn); }

void ThreadConsumer::addOneCall()
{
    if (m_semOk)
        sem_post(&m_semaphore);
}

void ThreadConsumer::stop()
{
    Thread::stop();
    addOneCall();
}

void ThreadConsumer::exec()
{
    if (!m_semOk)
        return;
    while (!isStopped()) {
        if (sem_wait(&m_semaphore) != 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A request taken while no callback is set is used up without effect.
        if (m_callback) {
            // The post may have come from stop(); requests still pending then are dropped.
            if (isStopped())
                return;
            m_callback();
        }
    }
}
