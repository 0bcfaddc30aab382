#pragma once
// The edge thread of a "gpio_in" node: opens the input pin, sends its level
// once, then waits for edges in 200 ms slices. On each edge it sends the
// level (a pulse of the level and its opposite for a single-edge setting),
// or in frequency mode only measures the edge frequency, which the node's
// timer or cycle publishes.

#include "nodes/Companion.h"
#include "utils/gpio/Gpio.h"
#include "utils/system/Thread.h"

#include <atomic>
#include <string>

struct gpioconfig {
    int port = 0;
    unsigned smarcport = 0;
    Gpio::gpio_edge edge = Gpio::GPIO_EDGE_BOTH;
    std::string name;
    bool invert = false;
    int delay = 0;
    int timeout = 0;
    bool directionIn = false;
    unsigned inPeriod = 0;
    bool m_addTs = false;
    bool m_isInFrequencyMode = false;
    unsigned m_inFmPeriod = 0;
    unsigned m_inFmTimeoutMs = 0;
};

class ThreadGpio : public Companion, public Thread
{
public:
    static constexpr int PRIORITY = 7;
    static constexpr int POLL_PERIOD_MS = 200;
    static const char* const pEdge_to_string[4];

    ThreadGpio(ThreadedNode* owner, const std::string& name, const gpioconfig& config);
    ~ThreadGpio() override;

    // Set at each edge; the frequency publisher reads and clears it.
    bool getNewEdge() const { return m_newEdge.load(std::memory_order_acquire); }
    void setNewEdge(bool v) { m_newEdge.store(v, std::memory_order_release); }
    // Reads and clears the flag in one step.
    bool takeNewEdge() { return m_newEdge.exchange(false, std::memory_order_acq_rel); }
    // Hz of the last edge interval; NaN before the second edge.
    float edgeFrequency() const { return m_edgeFrequency.load(std::memory_order_acquire); }

protected:
    void exec() override;

private:
    int waitEdge();
    bool running() const;
    // The pin level as sent: inverted unless "invert" is set.
    bool readLevel(bool& level);
    void sendLevel(bool level);
    void logPinError(const char* what);

    const gpioconfig m_gpioinconfig;
    Gpio::gpio_handle gpio;
    std::atomic<bool> m_newEdge{false};
    std::atomic<float> m_edgeFrequency;
};
