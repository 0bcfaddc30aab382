#pragma once
// The engine clock: every 100 ms (measured from the previous wake-up, on the
// monotonic clock) it counts a cycle and, while the engine runs, calls the
// cycle tick of every node. A tick that lasts over 100 ms is reported; late
// cycles are not caught up.
//
// The node engine plugs in through setCycleTickHook (every node's timeouts
// and onCycleTick) and setTooLongHook (its consumed-time report); the
// embedded interpreter through setThreadHooks, which run on this thread
// before the first cycle and after the last. Hooks are set before create().

#include "utils/system/Thread.h"
#include "utils/system/ThreadSingleton.h"

#include <atomic>
#include <cstdint>

class ThreadCycle : public Thread, public ThreadSingleton<ThreadCycle>
{
    friend class ThreadSingleton<ThreadCycle>;

public:
    using Hook = void (*)();
    static constexpr uint32_t CYCLE_PERIOD_MS = 100;


    static void setCycleTickHook(Hook tick);
    static void setTooLongHook(Hook report);
    static void setThreadHooks(Hook onThreadStart, Hook onThreadEnd);

    static uint64_t getCpt() { return m_cycleCpt.load(); }
    // The longest tick since the last call, in per cent of the cycle; resets it.
    static float getAndResetConsumedPercent();
    static void setStuckFlag() { m_stuckFlag.store(true); }
    static void resetStuckFlag() { m_stuckFlag.store(false); }
    static bool isStuck() { return m_stuckFlag.load(); }

    ~ThreadCycle() override;

protected:
    void exec() override;

private:
    ThreadCycle();

    static std::atomic<uint64_t> m_cycleCpt;
    static std::atomic<uint32_t> m_lastMaxConsumed;
    static uint32_t m_tooLongCycleThreashold;
    static std::atomic<bool> m_stuckFlag;
    static std::atomic<Hook> m_tickHook;
    static std::atomic<Hook> m_tooLongHook;
    static std::atomic<Hook> m_threadStartHook;
    static std::atomic<Hook> m_threadEndHook;
};
