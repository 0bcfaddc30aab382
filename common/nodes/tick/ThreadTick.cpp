/*
 * Ticks at a fixed period on its own thread, measuring the real time between wake-ups for
 * writeTick() and logging a turn whose work outlasts the period.
 */
#include "nodes/tick/ThreadTick.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "nodes/tick/NodeTick.h"
#include "utils/Utils.h"

namespace {
constexpr uint32_t WAKE_LATENCY_US = 50;
}

// For 20 ms the wait is 20 * 1000 - 50 = 19950 us, leaving room for a late wake-up; periodMs must
// be at least 1, or the subtraction wraps.
ThreadTick::ThreadTick(ThreadedNode* owner, const std::string& name, uint32_t periodMs)
    : Companion(owner), Thread(name, true, PRIORITY), m_name(name), m_period(periodMs * 1000 - WAKE_LATENCY_US)
{
}

void ThreadTick::exec()
{
    NodeData* data = getData();
    ThreadedNode* owner = m_pOwner;
    if (!data || !owner)
        return;
    timespec wake, next, now;
    Utils::now_monotonic(&wake);
    next = wake;
    Utils::addUsec(&next, m_period);
    while (!Application::theEnd() && !isStopped()) {
        Utils::monotonicSleepUntil(&next);
        if (Application::theEnd() || isStopped())
            break;
        Utils::now_monotonic(&now);
        // The next deadline counts from the actual wake-up, so a late turn shifts the schedule and
        // isn't followed by a burst of ticks.
        next = now;
        Utils::addUsec(&next, m_period);
        uint32_t interval = uint32_t(Utils::usecDiff(&now, &wake));
        wake = now;
        NodeTick::writeTick(*data, m_count, interval);
        owner->onCompanionSend(data);

        timespec end;
        Utils::now_monotonic(&end);
        uint64_t elapsed = Utils::usecDiff(&end, &wake);
        if (elapsed > m_period)
            Log << m_name << " warning, too long, measured: " << (elapsed + WAKE_LATENCY_US) / 1000 << " ms"
                << ", expected max: " << (m_period + WAKE_LATENCY_US) / 1000 << " ms" << std::endl;
    }
}
