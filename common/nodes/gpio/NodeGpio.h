#pragma once
// "gpio_in" and "gpio_out": the board's digital pins over sysfs.
//
// "gpio_in" runs a "Gpio-" thread (ThreadGpio) that sends the pin level on
// its edges, or, in frequency mode, measures the edge frequency that a
// "GpioFreq-" timer (periods up to 200 ms) or the engine cycle sends as
// "EdgeFrequency", 0 once edges stop for "fmtimeoutms".
//
// "gpio_out" drives a pin from the Boolean of input 0, or the PWM channel
// (sysfs GPIO number 0): on/off, or in PWM mode a square wave whose duty
// cycle (input 1, %) and frequency (input 2, Hz) follow the inputs.
//
// Off the real board, on another board revision than "model_version", with
// a setting that cannot work or when the pin cannot be set up, the node is in
// a permanent ERROR and never touches a pin.

#include "nodes/OwnedTimer.h"
#include "nodes/ThreadedNode.h"
#include "nodes/gpio/ThreadGpio.h"
#include "utils/gpio/Gpio.h"

#include <cstdint>
#include <json/value.h>
#include <memory>
#include <string>

class NodeGpio : public ThreadedNode
{
public:
    static constexpr float PWM_FREQ_MIN = 0.2f;
    static constexpr float PWM_FREQ_MAX = 1000.0f;
    static constexpr unsigned DUTYCYCLE_MIN = 0;
    static constexpr unsigned DUTYCYCLE_MAX = 100;
    // Frequency periods up to this many ms get their own timer; longer ones
    // are counted in engine cycles.
    static constexpr unsigned TIMER_MAX_PERIOD_MS = 200;
    static constexpr unsigned CYCLE_MS = 100;

    explicit NodeGpio(const Json::Value& object);
    ~NodeGpio() override;

    bool connect() override;
    void onStart() override;
    void onStop() override;
    void onCycleTick() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

    static void timerCallback(void* node);

    bool hasFrequencyTimer() const { return m_pThreadTimer.exists(); }

private:
    void readInput(const Json::Value& object, std::string& refused);
    void setUpOutput(const Json::Value& object);
    // Logs "<what> <port> : <smarcport>[ at <state>] Err: <text>" and sets
    // the permanent ERROR `reason`.
    void outputFailure(const char* reason, bool withState);
    void logPinError(const char* what, bool withState = false);
    void publishFrequency();

    bool setGpio(bool state);
    bool upgradeDutyCycle();
    bool upgradeFrequency();
    bool dutyCycleInRange();
    bool frequencyInRange();

    gpioconfig m_gpioconfig;
    std::unique_ptr<ThreadGpio> m_pThreadGpio;
    OwnedTimer m_pThreadTimer;
    bool m_once = false;
    bool m_invert = false;
    bool m_pwm = false;
    bool m_configured = false;
    bool m_outState = false;
    bool m_prevOutState = true;
    unsigned m_dutyCycle = 0;
    unsigned m_prevDutyCycle = 50;
    float m_frequency = 0;
    float m_prevFrequency = 1;
    int m_port = 0;
    unsigned m_smarcport = 0;
    std::string m_name;
    Gpio::gpio_handle gpio;
    uint8_t m_cycleCount = 0;
    int m_timerCount = 0;
};
