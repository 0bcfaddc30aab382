#pragma once
// A worker thread that calls its callback once per period while the engine
// runs. A call that lasts longer than the period is reported (unless the
// period is under 1 ms) and the next one follows at once, without catching up
// missed periods. The first call comes one period after start().
//
// A callback that can run out of work (setIdleCallback) says so after a call:
// the thread then sleeps without waking the processor until wake(), and the
// next call comes at the first whole period after the last call that is
// still ahead of the wake-up, as if the calls in between had done nothing.
// While it waits so, only wake() or stop() end the wait (the application's
// end flag is seen at the next call). wake() arms the thread's alarm for that
// next call instead of waking it, so that a timer woken by each new piece of
// work wakes once per call, not twice.

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class ThreadTimer : public Thread
{
public:
    static constexpr uint32_t MIN_WARN_PERIOD_US = 1000;
    static constexpr uint32_t MAX_PERIOD_US = 30000000;

    // Periods under 1 ms are kept and never warned about; longer ones are
    // capped at 30 s.
    ThreadTimer(const std::string& name, uint32_t periodUs);
    ~ThreadTimer() override;

    // Set before start(); runs fn(arg) on the timer thread.
    void setTimerCallback(void (*fn)(void*), void* arg);
    void setTimerCallback(std::function<void()> fn);
    // The callback returns true when it has nothing to do until wake().
    void setIdleCallback(std::function<bool()> fn);
    // Work arrived for an idle callback; from any thread, at any time (a
    // wake-up that comes while the thread still works keeps it from idling
    // after the current call).
    void wake();

    // Also wakes the thread out of its period wait.
    void stop() override;

    uint32_t getPeriodUs() const { return m_period; }
    bool warningDisabled() const { return m_disableWarning; }

protected:
    void exec() override;

private:
    // After a call that found nothing to do (the period measured from
    // `last`): waits for wake() or the stop; true when it waited, `last` then
    // set to the grid point the alarm rang at.
    bool idleUntilWoken(timespec& last);
    // Under m_idleMutex: the alarm at `at` (monotonic).
    void armLocked(const timespec& at);

    std::string m_name;
    uint32_t m_period;
    std::function<void()> m_timerCallback;
    std::function<bool()> m_idleCallback;
    bool m_disableWarning;
    InterruptibleSleeper m_sleeper;
    std::mutex m_idleMutex;
    std::condition_variable m_idleCond;
    bool m_idle = false;          // waiting for wake()
    bool m_wakeRequested = false; // wake() since the current call began
    bool m_armed = false;         // the alarm of an idle wait is set
    timespec m_idleLast{0, 0};    // the last call before the idle wait
    int m_alarmFd = -1;           // timerfd of idle waits; -1: condition wait
};
