#pragma once
// Power supervision. The unit runs from a supply backed by a hold-up
// capacitor; the lines are named by the hardware description (HARDWARE_JSON):
// "lowbatt" {"gpio": low-battery line (0 = supply failed, 1 = capacitor
// charged), "statc": power-up status (1 = powered), "latch": capacitor latch
// output} and "pwr_gpios": the powered devices with the level that switches
// each off.
//
// init() (once, before anything else in the working process) sets the lines
// up and switches the devices on; the waits hold start-up until the unit is
// powered and the capacitor charged. The thread then watches for a power cut:
// it saves the recording, and either switches the devices off and ends the
// working process with LOWBATT (HALT_IF_LOW_BATT "true") or waits for the
// capacitor and resumes.

#include "utils/gpio/Gpio.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <string>
#include <vector>

class ThreadLowBatt : public Thread
{
public:
    struct GPIO_PWR_DEVICE {
        std::string name;
        uint32_t port;
        bool offVal;
        Gpio::gpio_t gpio;
    };

    // Reads the description and sets up the lines; false when not initialised.
    static bool init();
    // Reads HALT_IF_LOW_BATT and starts the thread.
    static ThreadLowBatt* create();
    // Nothing while a power cut is handled (unless the thread has ended);
    // otherwise ends the thread's wait, joins and deletes it, which closes the
    // lines (devices keep their level).
    static void destroy();
    // destroy(), then closes the lines and forgets the set-up so that the
    // next init() reads the description again. Nothing while a power cut is
    // handled. The working process initialises once; tests start each case
    // from a board that was never set up.
    static void reset();

    static bool waitPowerUp();
    static bool waitCapacitorCharged();
    static bool waitPowerCut();
    static void turnOnDevices();
    static void turnOffDevices();
    static bool getHwGpios();

    static bool isInitialized() { return m_initialized; }
    static bool isLowBatt() { return m_lowBatt.load(); }
    static const std::vector<GPIO_PWR_DEVICE>& devices() { return m_gpioPwrDevices; }

    ~ThreadLowBatt() override;

protected:
    void exec() override;

private:
    ThreadLowBatt();
    static bool waitEdge(Gpio::gpio_t* line, bool expected);
    static void closeLines();

    static std::vector<GPIO_PWR_DEVICE> m_gpioPwrDevices;
    static ThreadLowBatt* m_pInstance;
    static Gpio::gpio_t m_lowBattGpio;
    static Gpio::gpio_t m_statcGpio;
    static uint32_t m_latchGpioN;
    static uint32_t m_lowBattGpioN;
    static uint32_t m_statcGpioN;
    static std::atomic<bool> m_lowBatt;
    static std::atomic<bool> m_stopWaits; // set by destroy() to end the edge waits
    static bool m_initialized;
    static bool m_haltIfLowBatt;
};
