#pragma once
// Watches the engine clock: from START_MS on, every MONITOR_PERIOD cycles'
// worth of time, it reports a clock whose counter (past the first 10 cycles)
// has not moved, raises ThreadCycle's stuck flag for the nodes that read it,
// and waits 10 s before looking again. It restarts nothing.
//
// The node engine adds its dump of the nodes in their tick and input handling
// through setStuckReportHook.

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"
#include "utils/system/ThreadSingleton.h"

#include <atomic>
#include <cstdint>

class ThreadCycleMonitor : public Thread, public ThreadSingleton<ThreadCycleMonitor>
{
    friend class ThreadSingleton<ThreadCycleMonitor>;

public:
    using Hook = void (*)();
    static constexpr uint32_t NB_IGNORE_START_CYCLES = 10;
    static constexpr uint32_t CHECK_PERIOD = 2;
    static constexpr uint32_t START_MS = 5000;
    static constexpr uint32_t STUCK_WAIT_MS = 10000;

    static void setStuckReportHook(Hook report);
    // Delay before the first look (START_MS unless changed before create()).
    static void setStartDelayMs(uint32_t ms) { m_startDelayMs = ms; }

    ~ThreadCycleMonitor() override;
    void stop() override;

protected:
    void exec() override;

private:
    ThreadCycleMonitor();
    bool ended() const;

    uint32_t m_monitorStartMs;
    uint32_t m_monitorIgnoreCycles = NB_IGNORE_START_CYCLES;
    uint32_t m_monitorPeriod;
    bool m_enable;
    InterruptibleSleeper m_sleeper;

    static std::atomic<Hook> m_stuckReportHook;
    static uint32_t m_startDelayMs;
};
