/*
 * Runs a loop that sleeps to an absolute deadline, counts the cycle, calls the tick hook and
 * measures the time it took. The counter, the longest time, the stuck flag and the hooks are
 * static atomics, so other threads use them without holding the instance.
 */
#include "ThreadCycle.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/Utils.h"
#include "utils/system/EngineRunFlag.h"

#include <cerrno>
#include <cstring>

namespace {
constexpr int CYCLE_PRIO = 7;
}

std::atomic<uint64_t> ThreadCycle::m_cycleCpt{0};
std::atomic<uint32_t> ThreadCycle::m_lastMaxConsumed{0};
uint32_t ThreadCycle::m_tooLongCycleThreashold = CYCLE_PERIOD_MS;
std::atomic<bool> ThreadCycle::m_stuckFlag{false};
std::atomic<ThreadCycle::Hook> ThreadCycle::m_tickHook{nullptr};
std::atomic<ThreadCycle::Hook> ThreadCycle::m_tooLongHook{nullptr};
std::atomic<ThreadCycle::Hook> ThreadCycle::m_threadStartHook{nullptr};
std::atomic<ThreadCycle::Hook> ThreadCycle::m_threadEndHook{nullptr};

// A new clock counts its own cycles and is not stuck.
ThreadCycle::ThreadCycle() : Thread("ThreadCycle", true, CYCLE_PRIO)
{
    m_cycleCpt.store(0);
    m_stuckFlag.store(false);
}
ThreadCycle::~ThreadCycle() = default;

void ThreadCycle::setCycleTickHook(Hook tick) { m_tickHook.store(tick); }
void ThreadCycle::setTooLongHook(Hook report) { m_tooLongHook.store(report); }
void ThreadCycle::setThreadHooks(Hook onThreadStart, Hook onThreadEnd)
{
    m_threadStartHook.store(onThreadStart);
    m_threadEndHook.store(onThreadEnd);
}

float ThreadCycle::getAndResetConsumedPercent()
{
    // Reads and resets in one step; a longest tick of 250 ms gives 250, so the result can exceed
    // 100.
    return float(m_lastMaxConsumed.exchange(0)) * 100.0f / float(CYCLE_PERIOD_MS);
}

void ThreadCycle::exec()
{
    timespec deadline;
    Utils::now_monotonic(&deadline);
    Utils::addMsec(&deadline, CYCLE_PERIOD_MS);
    if (Hook h = m_threadStartHook.load())
        h();

    while (!Application::theEnd() && !isStopped()) {
        // The error comes back as the return value, not in errno, hence strerror(err) below.
        int err = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
        if (err == EINTR)
            continue; // a signal: sleep again to the same deadline
        if (err != 0) {
            Log << "ThreadCycle: system time error: " << strerror(err) << std::endl;
            break;
        }
        timespec t0;
        Utils::now_monotonic(&t0);
        // Restarting from the wake-up drops lost cycles: woken at 1000 ms with a tick of 250 ms,
        // the deadline 1100 is past, so the next cycle starts at once at 1250 and the one after at
        // 1350.
        deadline = t0;
        Utils::addMsec(&deadline, CYCLE_PERIOD_MS);
        m_cycleCpt.fetch_add(1);
        // Tested after the count, so the counter moves even while the engine is not running and
        // the clock does not look stuck.
        if (!EngineRunFlag::isRunning())
            continue;
        if (Hook tick = m_tickHook.load())
            tick();
        timespec t1;
        Utils::now_monotonic(&t1);
        uint32_t consumed = uint32_t(Utils::msecDiff(&t1, &t0));
        if (consumed > m_lastMaxConsumed.load())
            m_lastMaxConsumed.store(consumed);
        // Strictly greater: 100 ms is accepted, 101 ms is reported.
        if (consumed > m_tooLongCycleThreashold) {
            Log << "ThreadCycle warning, too long, measured: " << consumed << " ms"
                << ", expected max: " << m_tooLongCycleThreashold << " ms" << std::endl;
            if (Hook report = m_tooLongHook.load())
                report();
        }
    }

    if (Hook h = m_threadEndHook.load())
        h();
}
