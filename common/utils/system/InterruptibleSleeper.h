#pragma once
// A timed wait on the monotonic clock (or the real-time clock, for waits to a
// time of day that must follow clock changes) that another thread can cut
// short. Signals to the process do not end it.
// The caller re-checks its own state after any return. A stopSleep() that
// comes while nobody sleeps is kept and cuts the next sleep, so a stop
// request racing with the start of a sleep is not lost.

#include <cstdint>
#include <ctime>
#include <pthread.h>

class InterruptibleSleeper
{
public:
    explicit InterruptibleSleeper(clockid_t clock = CLOCK_MONOTONIC);
    virtual ~InterruptibleSleeper();
    InterruptibleSleeper(const InterruptibleSleeper&) = delete;
    InterruptibleSleeper& operator=(const InterruptibleSleeper&) = delete;

    // Until `until` (absolute, on the sleeper's clock) or stopSleep().
    void sleepUntil(const timespec& until);
    void sleepUs(uint64_t us);
    void sleepMs(uint32_t ms);
    // Wakes the sleeping thread at once; may be called from any thread.
    void stopSleep();

private:
    pthread_condattr_t m_stopSignalAtt;
    pthread_cond_t m_stopSignal;
    pthread_mutex_t m_stopSignalMutex;
    clockid_t m_clock;
    bool m_wakePending = false;
};
