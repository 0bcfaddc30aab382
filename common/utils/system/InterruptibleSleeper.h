#pragma once
// A timed wait on the monotonic clock that another thread can cut short.
// The caller re-checks its own state after any return. A stopSleep() that
// comes while nobody sleeps is kept and cuts the next sleep, so a stop
// request racing with the start of a sleep is not lost.

#include <cstdint>
#include <ctime>
#include <pthread.h>

class InterruptibleSleeper
{
public:
    InterruptibleSleeper();
    virtual ~InterruptibleSleeper();
    InterruptibleSleeper(const InterruptibleSleeper&) = delete;
    InterruptibleSleeper& operator=(const InterruptibleSleeper&) = delete;

    // Until `until` (CLOCK_MONOTONIC, absolute) or stopSleep().
    void sleepUntil(const timespec& until);
    void sleepUs(uint64_t us);
    void sleepMs(uint32_t ms);
    // Wakes the sleeping thread at once; may be called from any thread.
    void stopSleep();

private:
    pthread_condattr_t m_stopSignalAtt;
    pthread_cond_t m_stopSignal;
    pthread_mutex_t m_stopSignalMutex;
    bool m_wakePending = false;
};
