/*
 * Turns the JSON settings of a digital pin into a running input or output. The constructor checks
 * the settings and, for an output, also opens the pin and writes its first level; m_configured
 * stays true only if that worked, and it gates what follows. For an input, connect makes a
 * ThreadGpio and, for short frequency periods, a timer; onStart starts them and onStop ends them.
 * In frequency mode the edge thread measures, and either the timer or onCycleTick calls
 * publishFrequency. For an output, onInput compares new values with the previous ones and hands
 * changes to setGpio, upgradeDutyCycle or upgradeFrequency.
 */
#include "nodes/gpio/NodeGpio.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/BoardCheck.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <algorithm>
#include <climits>
#include <cmath>

CORVANE_NODE_KIND(NodeGpio, "gpio_in", "gpio_out");

namespace {

bool boolSetting(const Json::Value& object, const char* key)
{
    // Only a JSON true counts: the string "true" and the number 1 both give false.
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() && v.asBool();
}

// The value of `msg` that `pick` accepts and that was created first (the
// lowest variable id); null when none.
template <typename Pick>
const NodeDataValue* firstValue(const NodeData* msg, Pick pick)
{
    const NodeDataValue* found = nullptr;
    for (const auto& kv : *msg)
        if (pick(*kv.second) && (!found || kv.second->getVarId() < found->getVarId()))
            found = kv.second;
    return found;
}

bool isNumber(const NodeDataValue& v) { return v.isInteger() || v.isFloat() || v.isDouble(); }

} // namespace

NodeGpio::NodeGpio(const Json::Value& object) : ThreadedNode(object)
{
    // Returning here, before any setting is read, leaves m_configured false: connect then makes no
    // thread and onInput drops its messages.
    const std::string refusal = BoardCheck::refusal(object);
    if (!refusal.empty()) {
        setState(ERROR, refusal, true);
        return;
    }
    m_gpioconfig.directionIn = TopologyFile::member(object, "type") == "gpio_in";
    m_gpioconfig.name = TopologyFile::member(object, "name");
    // Whole numbers are checked as written, before they are narrowed: pin
    // 4294967297 must not drive pin 1. The first refusal is the node's state.
    std::string refused;
    m_gpioconfig.port = int(NodeSettings::integer(object, "port", INT32_MIN, INT32_MAX, 0, refused));
    // 0 is accepted, and for an output it selects the PWM channel in setUpOutput.
    m_gpioconfig.smarcport = unsigned(NodeSettings::integer(object, "smarcport", 0, UINT32_MAX, 0, refused));
    m_gpioconfig.invert = boolSetting(object, "invert");
    if (m_gpioconfig.directionIn)
        readInput(object, refused);
    if (!refused.empty()) {
        Log << getName() << ": " << refused << std::endl;
        setState(ERROR, refused, true);
        // Outside frequency mode readInput sets m_configured without looking at `refused`, so it
        // is taken back here; otherwise only the ERROR state would keep connect from making the
        // thread.
        m_configured = false;
        return;
    }
    // An output is opened last, once the shared settings have passed, so a refused setting leaves
    // the pin untouched.
    if (!m_gpioconfig.directionIn)
        setUpOutput(object);
}

NodeGpio::~NodeGpio()
{
    // The timer goes first because its callback publishes through this node and reads
    // m_pThreadGpio.
    m_pThreadTimer.stop();
    if (m_pThreadGpio) {
        m_pThreadGpio->stop();
        // The edge thread looks for a stop between polls of 200 ms, so the join can take about
        // that long.
        m_pThreadGpio->join();
    }
    // This handle is opened only by setUpOutput; an input pin is opened and closed by ThreadGpio
    // on a handle of its own.
    Gpio::gpio_close(&gpio);
}

void NodeGpio::readInput(const Json::Value& object, std::string& refused)
{
    gpioconfig& c = m_gpioconfig;
    // Starting the count at 0 to 9 by node index spreads nodes of the same period over different
    // cycles. With 1000 ms, index 0 first publishes on the tenth tick and index 3 on the seventh.
    m_cycleCount = uint8_t(m_nodeIndex % 10);
    c.edge = Gpio::gpio_edge(NodeSettings::integer(object, "edge", Gpio::GPIO_EDGE_NONE, Gpio::GPIO_EDGE_BOTH,
                                                   Gpio::GPIO_EDGE_NONE, refused));
    c.delay = int(NodeSettings::integer(object, "delay", 0, INT32_MAX, 0, refused));
    // Seconds whose milliseconds an unsigned holds.
    c.inPeriod = unsigned(NodeSettings::integer(object, "periodicity", 0, UINT_MAX / 1000, 0, refused) * 1000);
    c.m_addTs = boolSetting(object, "addts");
    c.m_isInFrequencyMode = NodeSettings::integer(object, "mode", INT32_MIN, INT32_MAX, 0, refused) != 0;
    if (c.m_isInFrequencyMode) {
        // These settings override the ones read above. One edge per signal period gives the
        // frequency; counting both edges of a square wave would read double, and a delay would
        // shift the time taken for each edge.
        c.edge = Gpio::GPIO_EDGE_RISING;
        c.delay = 0;
        c.invert = false;
        c.m_addTs = false;
        const long long period = NodeSettings::integer(object, "fmperiod", INT32_MIN, INT32_MAX, 0, refused);
        const long long timeout = NodeSettings::integer(object, "fmtimeoutms", 0, INT32_MAX, 0, refused);
        // Left before the period test so that the constructor reports the setting that was refused
        // first.
        if (!refused.empty())
            return;
        // A period of 0 would make a timer spin at real-time priority.
        if (period <= 0) {
            Log << getName() << ": Configuration error: \"fmperiod\" must be above 0 ms" << std::endl;
            // The state is set here because `refused` is empty, so the constructor has nothing to
            // report; m_configured stays false.
            setState(ERROR, "Configuration error: \"fmperiod\" must be above 0 ms", true);
            return;
        }
        c.m_inFmPeriod = unsigned(period);
        c.m_inFmTimeoutMs = unsigned(timeout);
        // Output 0 holds NaN, not 0, until the first publish, because 0 is what is sent once edges
        // have stopped.
        NodeDataValue& f = m_nodeData[0]["EdgeFrequency"];
        f = NAN;
        f.setUnit(PhysicalUnit::HERTZ);
    }
    m_configured = true;
}

void NodeGpio::logPinError(const char* what, bool withState)
{
    // m_port and m_smarcport are filled by setUpOutput only, so this serves outputs; ThreadGpio
    // logs its own pin errors.
    Log << what << " " << m_port << " : " << m_smarcport;
    if (withState)
        Log << " at " << (m_outState ? "1" : "0");
    Log << " Err: " << gpio.error.errmsg << std::endl;
}

void NodeGpio::outputFailure(const char* reason, bool withState)
{
    logPinError(reason, withState);
    setState(ERROR, reason, true);
}

// Picks one of three kinds of output: a GPIO when smarcport is not 0, else the PWM channel used
// on/off or as a square wave. Each failure returns before m_configured is set, after which onInput
// ignores messages.
void NodeGpio::setUpOutput(const Json::Value& object)
{
    m_name = m_gpioconfig.name;
    m_port = m_gpioconfig.port;
    m_smarcport = m_gpioconfig.smarcport;
    m_invert = m_gpioconfig.invert;
    const Json::Value& def = TopologyFile::at(object, "defstate");
    // A null "defstate" means on; otherwise only "true" does. The inversion comes after, so the
    // default with "invert" set writes a low level.
    m_outState = def.isNull() || TopologyFile::member(object, "defstate") == "true";
    if (m_invert)
        m_outState = !m_outState;
    // Records the level about to be written, so that onInput writes again only when the state
    // changes.
    m_prevOutState = m_outState;

    if (m_smarcport != 0) {
        if (Gpio::gpio_open(&gpio, m_smarcport, Gpio::GPIO_DIR_OUT) < 0)
            return outputFailure("ERROR opening GPIOout", false);
        if (Gpio::gpio_write(&gpio, m_outState) < 0)
            return outputFailure("ERROR writing GPIOout", true);
        m_configured = true;
        return;
    }
    if (TopologyFile::member(object, "pwm") == "1") {
        m_pwm = true;
        // Checked before anything is written: the inputs are held to the
        // same ranges.
        std::string refused;
        long long duty = 0;
        if (!NodeSettings::integer(object, "dutycycle", duty, refused) ||
            !NodeSettings::lenientNumber(object, "period", m_frequency, refused)) {
            Log << getName() << ": " << refused << std::endl;
            setState(ERROR, refused, true);
            return;
        }
        // Written as a negated range so that NaN, which fails both comparisons, is refused too.
        if (!(m_frequency >= PWM_FREQ_MIN && m_frequency <= PWM_FREQ_MAX)) {
            const char* text = "Configuration error: \"period\" must be a frequency between 0.2 and 1000 Hz";
            Log << getName() << ": " << text << std::endl;
            setState(ERROR, text, true);
            return;
        }
        // Compared as a long long, before narrowing: -1 is refused here, while as an unsigned it
        // would have become 4294967295.
        if (duty < DUTYCYCLE_MIN || duty > DUTYCYCLE_MAX) {
            const char* text = "Configuration error: \"dutycycle\" must be between 0 and 100 %";
            Log << getName() << ": " << text << std::endl;
            setState(ERROR, text, true);
            return;
        }
        m_dutyCycle = unsigned(duty);
        m_prevFrequency = m_frequency;
        m_prevDutyCycle = m_dutyCycle;
        // The wave starts running whatever "defstate" and "invert" gave above. A first true on
        // input 0 therefore changes nothing, and a first false stops it.
        m_outState = m_prevOutState = true;
    }
    if (Gpio::pwm_open(&gpio, m_smarcport) < 0)
        return outputFailure("ERROR opening PWM", false);
    if (Gpio::pwm_set_pwm(&gpio, false, false) < 0)
        return outputFailure("ERROR writing PWM", false);
    if (!m_pwm) {
        if (Gpio::pwm_set_pwm(&gpio, m_outState, true) < 0)
            return outputFailure("ERROR writing GPIOout", false);
    } else if (Gpio::pwm_set_pwm(&gpio, m_frequency, float(m_dutyCycle), true) < 0) {
        return outputFailure("ERROR setting PWM", false);
    }
    m_configured = true;
}

bool NodeGpio::connect()
{
    const gpioconfig& c = m_gpioconfig;
    if (c.directionIn && m_configured && !disabled() && getState() != ERROR) {
        // The thread takes its own const copy of the settings and does not run before onStart.
        m_pThreadGpio.reset(new ThreadGpio(this, "Gpio-" + getName(), c));
        if (c.m_isInFrequencyMode && c.m_inFmPeriod <= TIMER_MAX_PERIOD_MS)
            m_pThreadTimer.create("GpioFreq-" + getName(), c.m_inFmPeriod * 1000, &NodeGpio::timerCallback, this);
    }
    return Node::connect();
}

void NodeGpio::onStart()
{
    Node::onStart();
    if (m_pThreadGpio)
        m_pThreadGpio->start();
    m_pThreadTimer.start();
}

void NodeGpio::onStop()
{
    Node::onStop();
    if (m_pThreadGpio) {
        m_pThreadGpio->stop();
        // The thread object is kept after the join, so a timer callback that comes before the
        // timer is stopped still finds its atomics.
        m_pThreadGpio->join();
    }
    m_pThreadTimer.stop();
}

void NodeGpio::timerCallback(void* node)
{
    auto* self = static_cast<NodeGpio*>(node);
    const NodeState state = self->getState();
    // A passing ERROR does not silence the frequency; a permanent one does, as do the states not
    // listed here.
    if ((state != STARTED && state != OPERATIONAL && state != WARNING && state != ERROR) ||
        (state == ERROR && self->isStatePermanent()))
        return;
    self->publishFrequency();
}

void NodeGpio::onCycleTick()
{
    const gpioconfig& c = m_gpioconfig;
    // With a timer in place the cycle does nothing, so the frequency has a single publisher.
    if (!c.m_isInFrequencyMode || !m_pThreadGpio || m_pThreadTimer.exists())
        return;
    if (++m_cycleCount >= c.m_inFmPeriod / CYCLE_MS) {
        m_cycleCount = 0;
        publishFrequency();
    }
}

// Only the timer or the cycle writes "EdgeFrequency" and sends it; the edge
// thread hands over its flag and measure through atomics.
void NodeGpio::publishFrequency()
{
    if (!m_pThreadGpio)
        return;
    // Reading and clearing in one step means an edge that arrives meanwhile is kept for the next
    // publish. m_timerCount is the number of publishes in a row without an edge, and it stops at
    // INT_MAX rather than overflow.
    if (m_pThreadGpio->takeNewEdge())
        m_timerCount = 0;
    else if (m_timerCount < INT_MAX)
        ++m_timerCount;
    float frequency = m_pThreadGpio->edgeFrequency();
    // With a timeout of 1000 ms and a period of 200 ms, the fifth publish without an edge (1000)
    // still sends the last measure and the sixth (1200) sends 0. A timeout of 0 sends 0 on the
    // first one. The product is taken in double because it can exceed an int.
    if (double(m_gpioconfig.m_inFmTimeoutMs) < double(m_timerCount) * m_gpioconfig.m_inFmPeriod)
        frequency = 0;
    NodeData& out = m_nodeData[0];
    out["EdgeFrequency"] = frequency;
    send(&out, 0);
}

void NodeGpio::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (m_gpioconfig.directionIn || !m_configured)
        return;
    bool held = false;
    switch (input) {
    case 0: {
        const NodeDataValue* v = firstValue(msg, [](const NodeDataValue& x) { return x.isBoolean(); });
        if (!v) {
            setState(WARNING, "No boolean found on State input", false);
            return;
        }
        held = true;
        m_outState = v->asBoolean();
        // In PWM mode the state says whether the wave runs, so it is not inverted; setGpio applies
        // m_invert to the resting level instead.
        if (m_invert && !m_pwm)
            m_outState = !m_outState;
        if (m_outState != m_prevOutState) {
            setGpio(m_outState);
            m_prevOutState = m_outState;
        }
        break;
    }
    case 1:
    case 2: {
        // Duty cycle (percent, whole) or PWM frequency (Hz), clamped to
        // what the channel takes; NaN leaves the setting as it is.
        const NodeDataValue* v = firstValue(msg, isNumber);
        if (!v) {
            setState(WARNING, input == 1 ? "No scalar found on Duty cyle input" : "No scalar found on Frequency input",
                     false);
            return;
        }
        held = true;
        const double d = v->asDouble();
        if (std::isnan(d))
            break;
        if (input == 1) {
            // Clamping before rounding keeps infinities and huge values out of lround: 49.6 gives
            // 50 and 130 gives 100.
            m_dutyCycle = unsigned(std::lround(std::clamp(d, double(DUTYCYCLE_MIN), double(DUTYCYCLE_MAX))));
            if (m_dutyCycle != m_prevDutyCycle) {
                upgradeDutyCycle();
                m_prevDutyCycle = m_dutyCycle;
            }
        } else {
            // The limits are the float constants widened to double, so a clamped 0.1 narrows back
            // to exactly PWM_FREQ_MIN and passes frequencyInRange.
            m_frequency = float(std::clamp(d, double(PWM_FREQ_MIN), double(PWM_FREQ_MAX)));
            if (m_frequency != m_prevFrequency) {
                upgradeFrequency();
                m_prevFrequency = m_frequency;
            }
        }
        break;
    }
    default:
        break;
    }
    // The first message with a usable value makes the node OPERATIONAL; a NaN number counts as
    // one, though it changes no setting.
    if (held && !m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
}

bool NodeGpio::dutyCycleInRange()
{
    // Only the upper end needs a test, as the value is unsigned and the minimum is 0. The ERROR
    // set below is not permanent.
    if (m_dutyCycle <= DUTYCYCLE_MAX)
        return true;
    setState(ERROR, "Duty cycle must be a value between 0% and 100%", false);
    return false;
}

bool NodeGpio::frequencyInRange()
{
    if (m_frequency >= PWM_FREQ_MIN && m_frequency <= PWM_FREQ_MAX)
        return true;
    setState(ERROR, "Frequency must be a value between 0.2Hz and 1000.00Hz", false);
    return false;
}

bool NodeGpio::setGpio(bool state)
{
    if (m_smarcport != 0) {
        if (Gpio::gpio_write(&gpio, state) < 0) {
            logPinError("ERROR writing GPIOout", true);
            return false;
        }
        return true;
    }
    if (!m_pwm) {
        if (Gpio::pwm_set_pwm(&gpio, state, true) < 0) {
            logPinError("ERROR writing PWM");
            return false;
        }
        return true;
    }
    // Duty cycle and frequency may have changed while the wave was off, so both are checked and
    // written afresh when it starts.
    if (state) {
        if (!dutyCycleInRange() || !frequencyInRange())
            return false;
        if (Gpio::pwm_set_pwm(&gpio, false, false) < 0) {
            logPinError("ERROR writing PWM");
            return false;
        }
        if (Gpio::pwm_set_pwm(&gpio, m_frequency, float(m_dutyCycle), true) < 0) {
            logPinError("ERROR setting PWM");
            return false;
        }
        return true;
    }
    // Off: the channel rests at the level an inverted output reads as off.
    if (Gpio::pwm_set_pwm(&gpio, false, false) < 0 || Gpio::pwm_set_pwm(&gpio, m_invert, true) < 0) {
        logPinError("ERROR writing PWM");
        return false;
    }
    return true;
}

bool NodeGpio::upgradeDutyCycle()
{
    // True also means there was nothing to write. While the wave is off the new duty cycle only
    // stays in m_dutyCycle, and setGpio(true) applies it later.
    if (!m_pwm || m_smarcport != 0 || !m_outState)
        return true;
    if (!dutyCycleInRange())
        return false;
    if (Gpio::pwm_set_pwm(&gpio, m_frequency, float(m_dutyCycle), true) < 0) {
        Log << "ERROR setting PWM " << m_smarcport << " Err: " << gpio.error.errmsg << std::endl;
        return false;
    }
    return true;
}

bool NodeGpio::upgradeFrequency()
{
    // As for the duty cycle, a frequency received while the wave is off waits in m_frequency for
    // the next setGpio(true).
    if (!m_pwm || m_smarcport != 0 || !m_outState)
        return true;
    if (!frequencyInRange())
        return false;
    if (Gpio::pwm_set_pwm(&gpio, false, false) < 0) {
        logPinError("ERROR writing PWM");
        return false;
    }
    if (Gpio::pwm_set_pwm(&gpio, m_frequency, float(m_dutyCycle), true) < 0) {
        logPinError("ERROR setting PWM");
        return false;
    }
    return true;
}
