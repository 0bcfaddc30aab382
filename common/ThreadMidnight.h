#pragma once
// Calls the registered handlers (the recorder's file swap...) at each UTC
// midnight, in the order they were registered. The wait follows changes of
// the system time; a signal to the thread does not end it.
//
// Tests replace the clock with setClock (before create()): `now` gives the
// real-time clock, `sleepUntil` waits to an absolute real time and returns
// 0, EINTR (the wait is resumed) or another error number.

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"

#include <ctime>
#include <pthread.h>
#include <vector>

class ThreadMidnight : public Thread
{
public:
    using Handler = void (*)();
    using NowFn = void (*)(timespec* now);
    using SleepUntilFn = int (*)(const timespec* until);
    static constexpr time_t SECONDS_PER_DAY = 86400;

    static ThreadMidnight* create();
    // Ends the wait at once (a handler that runs is finished first), joins, deletes.
    static void destroy();
    // Appends a handler; only while the thread exists. False otherwise.
    static bool addHandler(Handler fn);
    // Null for either restores the system clock.
    static void setClock(NowFn now, SleepUntilFn sleepUntil);

    // The next UTC midnight after `now`, with now's nanoseconds.
    static timespec nextMidnight(const timespec& now);

    ~ThreadMidnight() override;
    void stop() override;

protected:
    void exec() override;

private:
    ThreadMidnight();
    int sleepUntil(const timespec& target);

    std::vector<Handler> m_midnightHandlers;
    pthread_mutex_t m_handlersMutex;
    InterruptibleSleeper m_sleeper{CLOCK_REALTIME};

    static ThreadMidnight* m_pInstance;
    static NowFn m_now;
    static SleepUntilFn m_sleepUntil;
};
