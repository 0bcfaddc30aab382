#include "utils/system/ThreadTimer.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/EngineRunFlag.h"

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

ThreadTimer::~ThreadTimer() { m_timerCallback = nullptr; }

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
}

void ThreadTimer::wake()
{
    std::lock_guard<std::mutex> lock(m_idleMutex);
    m_wakeRequested = true;
    if (m_idle)
        m_idleCond.notify_one();
}

void ThreadTimer::stop()
{
    Thread::stop();
    m_sleeper.stopSleep();
    std::lock_guard<std::mutex> lock(m_idleMutex);
    m_idleCond.notify_one();
}

bool ThreadTimer::idleUntilWoken()
{
    std::unique_lock<std::mutex> lock(m_idleMutex);
    if (m_wakeRequested)
        return false;
    m_idle = true;
    m_idleCond.wait(lock, [this] { return m_wakeRequested || isStopped() || Application::theEnd(); });
    m_idle = false;
    return true;
}

void ThreadTimer::exec()
{
    timespec last, now;
    Utils::now_monotonic(&last);
    while (!Application::theEnd() && !isStopped()) {
        Utils::now_monotonic(&now);
        uint64_t elapsed = Utils::usecDiff(&now, &last);
        if (elapsed < m_period) {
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
                m_wakeRequested = false;
            }
            if (m_idleCallback() && idleUntilWoken()) {
                // Back on the period grid: the next call at the first whole
                // period after `last` still ahead of now.
                Utils::now_monotonic(&now);
                const uint64_t periods = Utils::usecDiff(&now, &last) / m_period;
                Utils::addUsec(&last, periods * m_period);
            }
        } else if (m_timerCallback && EngineRunFlag::isRunning()) {
            m_timerCallback();
        } else {
            m_sleeper.sleepUs(1000);
        }
    }
}
