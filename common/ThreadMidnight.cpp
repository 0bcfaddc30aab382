/*
 * Runs a thread that sleeps until the next UTC midnight, calls the handlers registered by then and
 * starts over. create() and destroy() manage the single instance under g_instanceMutex, and
 * addHandler() holds the same mutex so that the instance cannot be deleted while it appends. The
 * handler list has its own mutex, taken second where both are held. destroy() relies on stop() to
 * break the sleep before it joins.
 */
#include "ThreadMidnight.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cerrno>
#include <cstring>

namespace {
constexpr int MIDNIGHT_PRIO = 14;
constexpr size_t MIDNIGHT_STACK = 262144;
pthread_mutex_t g_instanceMutex = PTHREAD_MUTEX_INITIALIZER;
} // namespace

ThreadMidnight* ThreadMidnight::m_pInstance = nullptr;
ThreadMidnight::NowFn ThreadMidnight::m_now = nullptr;
ThreadMidnight::SleepUntilFn ThreadMidnight::m_sleepUntil = nullptr;

ThreadMidnight::ThreadMidnight() : Thread("ThreadMidnight", true, MIDNIGHT_PRIO, MIDNIGHT_STACK)
{
    if (MutexAttr::pthread_mutex_robust_init(&m_handlersMutex) != 0)
        Application::notifyConstructorError("ThreadMidnight:ThreadMidnight: failed to initialize m_handlersMutex\n");
}

ThreadMidnight::~ThreadMidnight() { pthread_mutex_destroy(&m_handlersMutex); }

ThreadMidnight* ThreadMidnight::create()
{
    MutexLock lock(g_instanceMutex);
    if (!m_pInstance) {
        m_pInstance = new ThreadMidnight();
        m_pInstance->start();
    }
    return m_pInstance;
}

void ThreadMidnight::destroy()
{
    ThreadMidnight* t;
    {
        // The pointer is cleared first and the join is done without the mutex, so a running
        // handler that calls addHandler() gets false instead of blocking the join.
        MutexLock lock(g_instanceMutex);
        t = m_pInstance;
        m_pInstance = nullptr;
    }
    if (!t)
        return;
    // Woken rather than cancelled: a cancel could cut a handler (a recording
    // file swap) in the middle.
    t->stop();
    t->join();
    delete t;
}

bool ThreadMidnight::addHandler(Handler fn)
{
    MutexLock lock(g_instanceMutex);
    if (!m_pInstance || !fn)
        return false;
    MutexLock handlersLock(m_pInstance->m_handlersMutex);
    m_pInstance->m_midnightHandlers.push_back(fn);
    return true;
}

void ThreadMidnight::setClock(NowFn now, SleepUntilFn sleepUntil)
{
    m_now = now;
    m_sleepUntil = sleepUntil;
}

timespec ThreadMidnight::nextMidnight(const timespec& now)
{
    timespec target;
    // Whole days since the epoch, plus one: 100000 / 86400 = 1, so the target is 2 * 86400 =
    // 172800. A time exactly on a midnight, 86400, also gives 172800, never itself.
    target.tv_sec = (now.tv_sec / SECONDS_PER_DAY + 1) * SECONDS_PER_DAY;
    target.tv_nsec = now.tv_nsec;
    return target;
}

void ThreadMidnight::stop()
{
    // Flag first, then the wake-up, so that exec() finds isStopped() true when its sleep ends.
    Thread::stop();
    m_sleeper.stopSleep();
}

int ThreadMidnight::sleepUntil(const timespec& target)
{
    if (m_sleepUntil)
        return m_sleepUntil(&target);
    m_sleeper.sleepUntil(target);
    timespec now;
    Utils::now_realtime(&now);
    // Woken early (stop, or a spurious wake-up): the caller looks at its flags
    // and sleeps again.
    return Utils::isOlder(&target, &now) ? EINTR : 0;
}

void ThreadMidnight::exec()
{
    while (!Application::theEnd() && !isStopped()) {
        timespec now;
        if (m_now)
            m_now(&now);
        else
            Utils::now_realtime(&now);
        timespec target = nextMidnight(now);

        int err;
        do {
            err = sleepUntil(target);
        } while (err == EINTR && !Application::theEnd() && !isStopped());
        if (Application::theEnd() || isStopped())
            break;
        if (err != 0)
            Log << strerror(err) << std::endl;

        Log << "MIDNIGHT !" << std::endl;
        // Copied so that handlers run without the mutex and may call addHandler() themselves; what
        // they add is first called a midnight later.
        std::vector<Handler> handlers;
        {
            MutexLock lock(m_handlersMutex);
            handlers = m_midnightHandlers;
        }
        for (Handler h : handlers)
            h();
    }
}
