#pragma once
// The two status LEDs: green on while the program runs; red blinking at 1 Hz
// while any node is in ERROR, otherwise on while recording. The GPIOs and
// their lit level depend on the board revision (HARDWARE_REV 32: 510/511 lit
// by 0; others: 494/495 lit by 1).

#include "utils/system/InterruptibleSleeper.h"
#include "utils/system/Thread.h"
#include "utils/system/ThreadSingleton.h"

class ThreadLeds : public Thread, public ThreadSingleton<ThreadLeds>
{
    friend class ThreadSingleton<ThreadLeds>;

public:
    static constexpr unsigned PERIOD_MS = 500;

    // 0, or -1 when the LED's GPIO cannot be opened or written. A request for
    // the state already set does nothing.
    static int turnOnGreenLed();
    static int turnOffGreenLed();
    static int turnOnRedLed();
    static int turnOffRedLed();
    static int toogleRedLed();
    // Forgets the states set, so that the next request writes its GPIO
    // whatever it holds (the GPIO tree was replaced under the program).
    static void forgetStates();

    ~ThreadLeds() override;
    void stop() override;

protected:
    void exec() override;

private:
    ThreadLeds();

    InterruptibleSleeper m_sleeper;
};
