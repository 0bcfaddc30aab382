/*
 * Watches one input pin on its own thread and turns its edges into messages or into a frequency.
 * exec opens the pin and sets the edge, then waitEdge loops over short polls until the thread is
 * stopped or a pin call fails. Levels go to the owner node through sendLevel, while frequency mode
 * sends nothing and leaves the new-edge flag and the last measure in atomics for the node to read.
 */
#include "nodes/gpio/ThreadGpio.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/Utils.h"

#include <cerrno>
#include <cmath>

const char* const ThreadGpio::pEdge_to_string[4] = {"none", "rising", "falling", "both"};

ThreadGpio::ThreadGpio(ThreadedNode* owner, const std::string& name, const gpioconfig& config)
    : Companion(owner), Thread(name, true, PRIORITY), m_gpioinconfig(config), m_edgeFrequency(NAN)
{
}

// Closes the pin for each way out of exec, whose early returns leave the handle as it is.
ThreadGpio::~ThreadGpio() { Gpio::gpio_close(&gpio); }

bool ThreadGpio::running() const { return !Application::theEnd() && !isStopped(); }

void ThreadGpio::logPinError(const char* what)
{
    Log << what << m_gpioinconfig.port << " : " << m_gpioinconfig.smarcport << " Err: " << gpio.error.errmsg
        << std::endl;
}

void ThreadGpio::exec()
{
    if (Gpio::gpio_open(&gpio, m_gpioinconfig.smarcport, Gpio::GPIO_DIR_IN) < 0) {
        logPinError("ERROR opening GPIOin ");
        return;
    }
    if (Gpio::gpio_set_edge(&gpio, m_gpioinconfig.edge) < 0) {
        logPinError("ERROR setting GPIOin ");
        return;
    }
    setState(NodeBase::OPERATIONAL, "", false);
    waitEdge();
}

bool ThreadGpio::readLevel(bool& level)
{
    bool raw = false;
    if (Gpio::gpio_read(&gpio, &raw) < 0)
        return false;
    level = m_gpioinconfig.invert ? raw : !raw;
    return true;
}

void ThreadGpio::sendLevel(bool level)
{
    NodeData* data = getData();
    if (!data || !m_pOwner)
        return;
    (*data)[m_gpioinconfig.name] = level;
    m_pOwner->onCompanionSend(data);
}

// Returns 0 when told to stop and -1 when there is no data or the pin cannot be read or polled;
// both end the thread.
int ThreadGpio::waitEdge()
{
    const gpioconfig& c = m_gpioinconfig;
    NodeData* data = getData();
    if (!data)
        return -1;
    bool level = false;
    if (!readLevel(level)) {
        logPinError("ERROR reading GPIOin ");
        return -1;
    }
    timespec t0{0, 0};
    // In frequency mode the first edge is measured from this instant.
    if (c.m_addTs || c.m_isInFrequencyMode)
        Utils::now_monotonic(&t0);
    // The time is stored before the level is sent so that both leave in the same message.
    if (c.m_addTs)
        (*data)["KLV_TS"] = t0;
    if (!c.m_isInFrequencyMode)
        sendLevel(level);

    // Counts quiet polls in a row: a periodicity of 1 s is 1000 / 200 = 5 of them, and an edge
    // starts the count again.
    const unsigned repeatAfter = c.inPeriod / POLL_PERIOD_MS;
    unsigned timeouts = 0;
    while (running()) {
        const int r = Gpio::gpio_poll(&gpio, POLL_PERIOD_MS);
        // Checked again because a stop may have come during the poll, and nothing should be sent
        // after it.
        if (!running())
            break;
        if (r == 0) {
            ++timeouts;
            if (!c.m_isInFrequencyMode && c.inPeriod != 0 && timeouts >= repeatAfter) {
                // Repeats the last known level without reading the pin again.
                sendLevel(level);
                timeouts = 0;
            }
            continue;
        }
        if (r < 0) {
            Log << "ERROR polling GPIOin " << c.smarcport << " Err: " << gpio.error.errmsg << std::endl;
            return -1;
        }
        if (c.delay > 0) {
            timespec until;
            Utils::now_monotonic(&until);
            Utils::addUsec(&until, uint64_t(c.delay) * 1000);
            // In slices, so that a long delay does not hold up the stop.
            for (;;) {
                timespec now, slice;
                Utils::now_monotonic(&now);
                if (!running() || Utils::timespec2usec(&now) >= Utils::timespec2usec(&until))
                    break;
                slice = now;
                Utils::addUsec(&slice, uint64_t(POLL_PERIOD_MS) * 1000);
                // The last slice is cut at the deadline: a delay of 500 ms sleeps 200, 200 and 100
                // ms.
                Utils::monotonicSleepUntil(Utils::timespec2usec(&slice) < Utils::timespec2usec(&until) ? &slice
                                                                                                       : &until);
            }
            if (!running())
                break;
        }
        // Read after the delay, so the level sent is the settled one and not a bounce.
        if (!readLevel(level)) {
            logPinError("ERROR reading GPIOin ");
            return -1;
        }
        // Set even when the interval is too short to measure, so such an edge still holds off the
        // node's timeout.
        setNewEdge(true);
        timespec now;
        Utils::now_monotonic(&now);
        if (c.m_addTs)
            (*data)["KLV_TS"] = now;
        if (c.m_isInFrequencyMode) {
            // Two edges within one microsecond give no interval to divide by.
            const uint64_t us = Utils::usecDiff(&now, &t0);
            if (us > 0) {
                // An interval of 20000 us gives 50 Hz. t0 moves only with a measure, so an edge
                // skipped as too close does not shorten the next interval.
                m_edgeFrequency.store(float(1.0 / (double(us) / 1000000.0)), std::memory_order_release);
                t0 = now;
            }
        } else {
            sendLevel(level);
            // The way back is not watched with a single edge, so the opposite level follows at
            // once to complete the pulse.
            if (c.edge != Gpio::GPIO_EDGE_BOTH)
                sendLevel(!level);
        }
        timeouts = 0;
    }
    return 0;
}
