#pragma once
// A worker thread that calls its callback once per period while the engine
// runs. A call that lasts longer than the period is reported (unless the
// period is under 1 ms) and the next one follows at once, without catching up
// missed periods. The first call comes one period after start().

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <cstdint>
#include <functional>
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

    // Also wakes the thread out of its period wait.
    void stop() override;

    uint32_t getPeriodUs() const { return m_period; }
    bool warningDisabled() const { return m_disableWarning; }

protected:
    void exec() override;

private:
    std::string m_name;
    uint32_t m_period;
    std::function<void()> m_timerCallback;
    bool m_disableWarning;
    InterruptibleSleeper m_sleeper;
};
