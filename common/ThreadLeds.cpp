/*
 * Drives two LEDs through GPIOs, remembering the last state written to each so that repeated
 * requests cost no GPIO access. The static functions can be called from other threads; the
 * thread's own loop sets green once, then chooses the red state at each period from the board
 * hooks.
 */
#include "ThreadLeds.h"

#include "Application.h"
#include "BoardHooks.h"
#include "utils/Utils.h"
#include "utils/gpio/Gpio.h"

#include <atomic>

namespace {

constexpr int LEDS_PRIO = 1;
constexpr size_t LEDS_STACK = 262144;
// UNSET equals neither request, so the first one after start or forgetStates() reaches the GPIO.
enum LedState { UNSET = 0, ON = 1, OFF = 2 };

struct LedGpios {
    int hardwareRev;
    unsigned green;
    unsigned red;
    bool litLevel;
};
// The first board (revision 32), then every later one.
const LedGpios LED_GPIOS[] = {
    {32, 510, 511, false},
    {-1, 494, 495, true},
};

const LedGpios& ledGpios() { return Utils::isHardwareV0() ? LED_GPIOS[0] : LED_GPIOS[1]; }

// Last state set; written by the LED and power threads without a lock, the
// last writer wins.
std::atomic<int> valGreen{UNSET};
std::atomic<int> valRed{UNSET};

int setLed(std::atomic<int>& cache, unsigned pin, LedState state)
{
    if (cache.load() == state)
        return 0;
    Gpio::gpio_t gpio;
    if (Gpio::gpio_open(&gpio, pin, Gpio::GPIO_DIR_OUT) < 0)
        return -1;
    // Where lit is 0, ON gives (false == true), so 0 is written, and OFF gives 1; where lit is 1
    // the results are reversed.
    bool level = ledGpios().litLevel == (state == ON);
    int r = Gpio::gpio_write(&gpio, level) < 0 ? -1 : 0;
    Gpio::gpio_close(&gpio);
    // A failed write leaves the cache as it was, so the same request is tried again next time.
    if (r == 0)
        cache.store(state);
    return r;
}

} // namespace

int ThreadLeds::turnOnGreenLed() { return setLed(valGreen, ledGpios().green, ON); }
int ThreadLeds::turnOffGreenLed() { return setLed(valGreen, ledGpios().green, OFF); }
int ThreadLeds::turnOnRedLed() { return setLed(valRed, ledGpios().red, ON); }
int ThreadLeds::turnOffRedLed() { return setLed(valRed, ledGpios().red, OFF); }
void ThreadLeds::forgetStates()
{
    valGreen = UNSET;
    valRed = UNSET;
}

// Only a known OFF turns the LED on; UNSET goes to OFF first.
int ThreadLeds::toogleRedLed() { return valRed.load() == OFF ? turnOnRedLed() : turnOffRedLed(); }

ThreadLeds::ThreadLeds() : Thread("ThreadLeds", true, LEDS_PRIO, LEDS_STACK) {}
ThreadLeds::~ThreadLeds() = default;

void ThreadLeds::stop()
{
    Thread::stop();
    m_sleeper.stopSleep();
}

void ThreadLeds::exec()
{
    turnOnGreenLed();
    turnOffRedLed();
    while (!Application::theEnd() && !isStopped()) {
        m_sleeper.sleepMs(PERIOD_MS);
        // Tested again because the stop may have come during the sleep.
        if (Application::theEnd() || isStopped())
            break;
        if (BoardHooks::nodesInError() > 0)
            toogleRedLed();
        else if (BoardHooks::isRecording())
            turnOnRedLed();
        else
            turnOffRedLed();
    }
}
