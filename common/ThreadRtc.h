#pragma once
// Copies the system time into the board's hardware clock (DevicePath
// "/dev/rtc") at start and then every ten minutes. A missing or unwritable
// clock is logged each time and nothing more.

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"
#include "utils/system/ThreadSingleton.h"

class ThreadRtc : public Thread, public ThreadSingleton<ThreadRtc>
{
    friend class ThreadSingleton<ThreadRtc>;

public:
    static constexpr uint32_t UPDATE_PERIOD_MS = 600000;

    // One copy of the system time to the hardware clock; false on failure.
    static bool updateRTC();

    ~ThreadRtc() override;
    void stop() override;

protected:
    void exec() override;

private:
    ThreadRtc();

    InterruptibleSleeper m_sleeper{CLOCK_REALTIME};
};
