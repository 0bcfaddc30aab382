/*
 * Compares the cycle counter of ThreadCycle between two looks and treats an unchanged value as a
 * stuck clock. exec() sleeps through an interruptible sleeper, which stop() wakes, and the result
 * reaches other code through ThreadCycle's flag and the report hook.
 */
#include "ThreadCycleMonitor.h"

#include "Application.h"
#include "ThreadCycle.h"
#include "application_logger/ApplicationLogger.h"

#include <cstdlib>

namespace {
constexpr int MONITOR_PRIO = 14;
constexpr size_t MONITOR_STACK = 262144;
} // namespace

std::atomic<ThreadCycleMonitor::Hook> ThreadCycleMonitor::m_stuckReportHook{nullptr};
uint32_t ThreadCycleMonitor::m_startDelayMs = ThreadCycleMonitor::START_MS;

ThreadCycleMonitor::ThreadCycleMonitor()
    : Thread("ThreadCycleMonitor", true, MONITOR_PRIO, MONITOR_STACK), m_monitorStartMs(m_startDelayMs)
{
    const char* period = getenv("MONITOR_PERIOD");
    // Text without leading digits gives 0, which the next test turns into 1.
    m_monitorPeriod = period ? uint32_t(strtoul(period, nullptr, 10)) : CHECK_PERIOD;
    // A period of 0 would make a real-time thread spin without sleeping.
    if (m_monitorPeriod == 0)
        m_monitorPeriod = 1;
    m_enable = getenv("MONITOR_DISABLED") == nullptr;
    Log << "Thread monitor - enable : " << int(m_enable) << " - startMs : " << m_monitorStartMs
        << " - periodMs : " << m_monitorPeriod * ThreadCycle::CYCLE_PERIOD_MS << std::endl;
}

ThreadCycleMonitor::~ThreadCycleMonitor() = default;

void ThreadCycleMonitor::setStuckReportHook(Hook report) { m_stuckReportHook.store(report); }

void ThreadCycleMonitor::stop()
{
    Thread::stop();
    // Comes after the stop request, so that exec(), once awake, finds ended() true.
    m_sleeper.stopSleep();
}

bool ThreadCycleMonitor::ended() const { return Application::theEnd() || isStopped(); }

void ThreadCycleMonitor::exec()
{
    m_sleeper.sleepMs(m_monitorStartMs);
    if (ended())
        return;
    uint64_t previous = 0;
    for (;;) {
        uint64_t count = ThreadCycle::getCpt();
        if (count > m_monitorIgnoreCycles) {
            // With the default period of 2 the looks are 200 ms apart, so a live clock goes from
            // 50 to about 52. At the first look previous is 0 and cannot match a count above 10.
            if (count == previous) {
                Log << "ThreadCycleMonitor: detected that ThreadCycle is stuck" << std::endl;
                // Flagged first: whoever the report reaches sees the clock stuck.
                ThreadCycle::setStuckFlag();
                if (Hook report = m_stuckReportHook.load())
                    report();
                m_sleeper.sleepMs(STUCK_WAIT_MS);
            } else if (ThreadCycle::isStuck()) {
                // The flag falls at the first look that finds the counter moved.
                ThreadCycle::resetStuckFlag();
            }
        }
        m_sleeper.sleepMs(m_monitorPeriod * ThreadCycle::CYCLE_PERIOD_MS);
        if (ended())
            return;
        // Also done after a stuck report, so a clock that still stands is reported again about
        // 10.2 s later.
        previous = count;
    }
}
