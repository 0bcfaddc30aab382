/*
 * Runs a callback on its own thread at a fixed period, with an idle mode that waits for wake()
 * instead of the next period. exec() is the loop: it sleeps out the rest of the period, notes the
 * start time and runs the callback; when an idle callback reports no work, it enters
 * idleUntilWoken(). There it blocks on a timerfd that wake() or stop() arms, or on a condition
 * variable when there is no timerfd. The idle flags pass between threads under m_idleMutex.
 */
#include "utils/system/ThreadTimer.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/EngineRunFlag.h"

#include <cerrno>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {
constexpr int TIMER_PRIO = 7;
constexpr size_t TIMER_STACK = 262144;
} // namespace

ThreadTimer::ThreadTimer(const std::string& name, uint32_t periodUs)
    : Thread(name, true, TIMER_PRIO, TIMER_STACK), m_name(name), m_period(periodUs),
      m_disableWarning(periodUs < MIN_WARN_PERIOD_US)
{
    if (!m_disableWarning && m_period > MAX_PERIOD_US)
        m_period = MAX_PERIOD_US;
}

ThreadTimer::~ThreadTimer()
{
    m_timerCallback = nullptr;
    if (m_alarmFd >= 0)
        close(m_alarmFd);
}

void ThreadTimer::setTimerCallback(void (*fn)(void*), void* arg)
{
    if (fn)
        m_timerCallback = [fn, arg] { fn(arg); };
    else
        m_timerCallback = nullptr;
}

void ThreadTimer::setTimerCallback(std::function<void()> fn) { m_timerCallback = std::move(fn); }

void ThreadTimer::setIdleCallback(std::function<bool()> fn)
{
    m_idleCallback = std::move(fn);
    m_timerCallback = nullptr;
    if (m_alarmFd < 0)
        m_alarmFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC); // else the condition wait
}

void ThreadTimer::armLocked(const timespec& at)
{
    // The interval stays zero, so the alarm rings once; the time is absolute, so one already past
    // rings at once, which stop() relies on.
    itimerspec when{};
    when.it_value = at;
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
        when.it_value.tv_nsec = 1; // zero would disarm
    if (timerfd_settime(m_alarmFd, TFD_TIMER_ABSTIME, &when, nullptr) == 0)
        m_armed = true;
}

void ThreadTimer::wake()
{
    std::lock_guard<std::mutex> lock(m_idleMutex);
    m_wakeRequested = true;
    if (!m_idle || m_armed)
        return;
    if (m_alarmFd < 0) {
        m_idleCond.notify_one();
        return;
    }
    // The first whole period after the last call still ahead of now.
    timespec now, at = m_idleLast;
    Utils::now_monotonic(&now);
    // With a 10 ms period, a last call at 100 ms and a wake-up at 137 ms, 37 / 10 + 1 gives 4
    // periods: the alarm rings at 140 ms.
    const uint64_t periods = Utils::usecDiff(&now, &m_idleLast) / m_period + 1;
    Utils::addUsec(&at, periods * m_period);
    armLocked(at);
    if (!m_armed) // no alarm: the thread takes the wake-up itself
        armLocked(now);
}

void ThreadTimer::stop()
{
    // Stopped before the lock is taken: either the thread sees it in idleUntilWoken() and does not
    // wait, or m_idle is already set and the wait is ended below.
    Thread::stop();
    m_sleeper.stopSleep();
    std::lock_guard<std::mutex> lock(m_idleMutex);
    if (m_alarmFd >= 0 && m_idle) {
        timespec now;
        Utils::now_monotonic(&now);
        armLocked(now);
    }
    m_idleCond.notify_one();
}

bool ThreadTimer::idleUntilWoken(timespec& last)
{
    std::unique_lock<std::mutex> lock(m_idleMutex);
    if (m_wakeRequested || isStopped())
        return false;
    m_idle = true;
    if (m_alarmFd < 0) {
        m_idleCond.wait(lock, [this] { return m_wakeRequested || isStopped() || Application::theEnd(); });
        m_idle = false;
        // Back on the period grid: the next call at the first whole period
        // after `last` still ahead of now.
        timespec now;
        Utils::now_monotonic(&now);
        // A last call at 100 ms woken at 137 ms moves `last` to 130 ms with a 10 ms period, so
        // exec() sleeps the remaining 3 ms and logs no warning for the long wait.
        Utils::addUsec(&last, Utils::usecDiff(&now, &last) / m_period * m_period);
        return true;
    }
    m_idleLast = last;
    m_armed = false;
    // Released during the read, or wake() could not take the lock to arm the alarm. An alarm that
    // rings before the read begins is kept by the timerfd, so it is not lost.
    lock.unlock();
    uint64_t expirations = 0;
    while (read(m_alarmFd, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
    lock.lock();
    m_idle = false;
    m_armed = false;
    return true;
}

void ThreadTimer::exec()
{
    timespec last, now;
    Utils::now_monotonic(&last);
    // The alarm of an idle wait rang: the call is due now, without a wait.
    bool due = false;
    while (!Application::theEnd() && !isStopped()) {
        Utils::now_monotonic(&now);
        uint64_t elapsed = Utils::usecDiff(&now, &last);
        if (due) {
            due = false;
        } else if (elapsed < m_period) {
            m_sleeper.sleepUs(m_period - elapsed);
        } else if (!m_disableWarning) {
            Log << m_name << " warning, too long, measured: " << double(elapsed) / 1000.0 << " ms"
                << ", expected max: " << double(m_period) / 1000.0 << " ms" << std::endl;
        }
        Utils::now_monotonic(&last);
        if (Application::theEnd() || isStopped())
            break;
        if (m_idleCallback && EngineRunFlag::isRunning()) {
            {
                std::lock_guard<std::mutex> lock(m_idleMutex);
                // Cleared before the call, so a wake() during it is remembered and keeps the
                // thread from idling.
                m_wakeRequested = false;
            }
            if (m_idleCallback() && idleUntilWoken(last))
                due = m_alarmFd >= 0;
        } else if (m_timerCallback && EngineRunFlag::isRunning()) {
            m_timerCallback();
        } else {
            m_sleeper.sleepUs(1000);
        }
    }
}
