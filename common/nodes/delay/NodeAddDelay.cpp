/*
 * Messages are held in a queue and sent on once they are old enough. onInput copies each data
 * message into m_fifoData and grants the consumer one call; delaySend takes the oldest message,
 * waits in sleepUntilSend and passes it to sendData. The delay can change through an input port, a
 * reset or the dashboard value, and these all end in setDelayUs, which wakes the waiting consumer.
 * The node mutex guards the queue and the delay and is released only while the consumer sleeps.
 */
#include "nodes/delay/NodeAddDelay.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

CORVANE_NODE_KIND(NodeAddDelay, "add_delay");

namespace {

// Accepts a JSON boolean or the exact text "true"; other values read as false.
bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() ? v.asBool() : TopologyFile::member(object, key) == "true";
}

} // namespace

uint32_t NodeAddDelay::secondsToUs(double seconds)
{
    double us = seconds * 1e6;
    // Written as a negation so that NaN, which fails every comparison, also ends here. Both limits
    // are tested before the cast, as converting an out-of-range double to an integer is undefined.
    // 1.5 s gives 1500000, while 5000 s would be 5000000000 and is held at 4294967295.
    if (!(us > 0))
        return 0;
    if (us >= double(UINT32_MAX))
        return UINT32_MAX;
    return uint32_t(us);
}

NodeAddDelay::NodeAddDelay(const Json::Value& object) : Node(object)
{
    if (!NodeRevision::matches(object, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    double delay = 0;
    std::string error;
    if (!NodeSettings::lenientNumber(object, "delay", delay, error)) {
        Log << getName() << ": " << error << std::endl;
        setState(ERROR, error, true);
        return;
    }
    // m_delayUs is the delay in use and may change; m_initialDelayUs stays as configured, for
    // resetDelay.
    m_initialDelayUs = m_delayUs = secondsToUs(delay);

    // The raw text is kept only to quote it in the error message.
    std::string nbio = TopologyFile::member(object, "nbio");
    long long n = 0;
    std::string notWhole;
    // Ports n and n + 1 are 8-bit numbers, and every data output must be
    // wired (present in "wires"): a send to an output that does not exist
    // would reach outside the node's outputs.
    if (!NodeSettings::integer(object, "nbio", n, notWhole) || n < 1 || n > MAX_NBIO || n > getNbOutputs()) {
        setState(ERROR,
                 "Invalid nbio '" + nbio + "': expected 1 to " +
                     std::to_string(std::min<int>(MAX_NBIO, getNbOutputs())) + " (the outputs in wires)",
                 true);
        return;
    }
    // With nbio 2, inputs 0 and 1 carry data, input 2 the delay and input 3 the reset; output 2 is
    // for the published delay.
    m_nbio = int(n);
    m_validNbio = true;

    m_isWebApp = flag(object, "webapp");
    // Dashboard bounds that single precision cannot hold are refused.
    std::string refused;
    m_webAppMin = NodeSettings::lenientNumber(object, "webappmin", refused);
    m_webAppMax = NodeSettings::lenientNumber(object, "webappmax", refused);
    m_webAppStep = NodeSettings::lenientNumber(object, "webappstep", refused);
    // The constructor goes on after this error, so the remaining fields are still filled, but
    // connect finds the ERROR state and creates no consumer.
    if (!refused.empty()) {
        Log << getName() << ": " << refused << std::endl;
        setState(ERROR, refused, true);
    }
    // The range is settled before the step, because the fallback step is a hundredth of it: bounds
    // 0 and 10 with step 0 give 0.1. The negated tests also catch NaN.
    if (!(m_webAppMin < m_webAppMax)) {
        m_webAppMax = m_webAppMin + 1;
        Log << getName() << ": WebApp min >= max." << std::endl;
        Log << getName() << ": max set to " << m_webAppMax << std::endl;
    }
    if (!(m_webAppStep > 0)) {
        m_webAppStep = (m_webAppMax - m_webAppMin) / 100;
        Log << getName() << ": WebApp step is negative or zero." << std::endl;
        Log << getName() << ": step set to " << m_webAppStep << std::endl;
    }
    m_isParamsOutput = flag(object, "isexportparams");
    m_fifoMaxSize = uint32_t(m_nbio) * m_FIFO_MAX_SIZE_PER_INPUT;
    // Starts the tick counter at a value that depends on the node index, so that nodes do not all
    // poll their dashboard value on the same tick. Index 13 starts at 3 and polls first on its
    // 17th tick.
    m_cycleCount = uint8_t(getNodeIndex() % 10);
}

NodeAddDelay::~NodeAddDelay()
{
    // The flag is set before the stop, so a consumer woken from its sleep sees it and leaves
    // delaySend without sending. The thread uses this object and must have ended before the
    // members are destroyed.
    m_stopping = true;
    m_consumer.stop(&m_sleeper);
    delete m_scalarUcDataValue;
}

bool NodeAddDelay::connect()
{
    if (m_validNbio && !disabled() && getState() != ERROR) {
        m_consumer.create("Consumer-" + getName(), [this] { delaySend(); });
        m_consumer.start();
        if (m_isWebApp) {
            // The number of decimals shown follows the step: for 0.05 the logarithm is about
            // -1.30, which rounds up to 2.
            uint8_t decimals = uint8_t(std::ceil(std::fabs(std::log10(m_webAppStep))));
            m_scalarUcDataValue = declareScalarUcDataValue("Delay (s)", true, decimals, float(m_initialDelayUs * 0.000001),
                                                           m_webAppMin, m_webAppMax, m_webAppStep, PredefValues());
        }
    }
    return Node::connect();
}

void NodeAddDelay::onStop()
{
    m_stopping = true;
    m_consumer.stop(&m_sleeper);
    Node::onStop();
}

bool NodeAddDelay::copyIn(const NodeDataValue& value, InputElement& e)
{
    e.m_type = value.type();
    e.m_unit = value.getUnit();
    // Clearing the whole union first also guarantees the final zero of a string, since strncpy
    // copies at most one byte less than the array holds. Longer strings are cut to that length.
    std::memset(&e.m_value, 0, sizeof e.m_value);
    switch (e.m_type) {
    case DataValue::Boolean:
        e.m_value.b = value.asBoolean();
        return true;
    case DataValue::Integer:
        e.m_value.i = value.asInteger();
        return true;
    case DataValue::Float:
        e.m_value.f = value.asFloat();
        return true;
    case DataValue::Double:
        e.m_value.d = value.asDouble();
        return true;
    case DataValue::String: {
        std::string s = value.asString();
        std::strncpy(e.m_value.s, s.c_str(), sizeof e.m_value.s - 1);
        return true;
    }
    case DataValue::CanFrame:
        return value.asCanFrame(e.m_value.cf);
    case DataValue::TimeStamp:
        e.m_value.ts = value.asTimeStamp();
        return true;
    default:
        // Buffers (opaque, arrays, tables) are not kept: the message is
        // consumed unsent.
        return false;
    }
}

void NodeAddDelay::onInput(const NodeData* msg, uint8_t input, uint8_t channel)
{
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    if (input < m_nbio) {
        // Data ports accept channel 0 only. A message from another channel is refused before it
        // reaches the queue.
        if (channel != 0) {
            setState(ERROR, "Configuration error: At least 2 wires are connected on input", true);
            return;
        }
        ArchivedInput a;
        a.inputIdx = input;
        // The wait is later measured from the message's own time stamp, so time already spent on
        // the way here counts towards the delay.
        msg->getTimeStamp(&a.receptionTime);
        a.inputElements.reserve(msg->size());
        for (const auto& kv : *msg) {
            InputElement e;
            e.m_name = kv.first;
            copyIn(*kv.second, e);
            a.inputElements.push_back(std::move(e));
        }
        m_fifoData.push_back(std::move(a));
        // One call is granted per queued message, which keeps the consumer's calls in step with
        // the queue.
        m_consumer.addOneCall();
        // The message being waited for has already left the queue, so the size counts only those
        // behind it. m_sendNow is set before the sleep is interrupted so that the woken loop finds
        // it.
        if (m_fifoData.size() > m_fifoMaxSize) {
            Log << getName() << ": FIFO overflow, data prematurely re-sent" << std::endl;
            setState(WARNING, "Delay is too long and cannot be honored.", false);
            m_sendNow = true;
            m_sleeper.stopSleep();
        } else {
            setState(OPERATIONAL, "", false);
        }
    } else if (input == m_nbio) {
        const NodeDataValue& d = msg->get("Delay");
        if (d.isScalar()) {
            double seconds = d.asDouble();
            setDelayUs(secondsToUs(seconds));
            // The dashboard value must follow, or the next poll in onCycleTick would read the old
            // one and put the former delay back.
            if (m_scalarUcDataValue)
                m_scalarUcDataValue->setVal(float(seconds));
        } else {
            setState(WARNING, "Bad Delay input", false);
        }
    } else if (input == m_nbio + 1) {
        const NodeDataValue& r = msg->get("Reset");
        if (!r.isBoolean())
            setState(WARNING, "Bad Reset input", false);
        else if (r.asBoolean())
            resetDelay();
    }
}

bool NodeAddDelay::isFifoFull() const
{
    return m_fifoData.size() >= m_fifoMaxSize;
}

void NodeAddDelay::delaySend()
{
    MutexLock lock(m_nodeMutex);
    if (m_fifoData.empty() || m_stopping)
        return;
    // The message is moved out before the wait, because onInput may append to the queue while the
    // mutex is released.
    ArchivedInput a = std::move(m_fifoData.front());
    m_fifoData.pop_front();
    sleepUntilSend(a.receptionTime);
    // A message whose wait was ended by the stop is discarded and appears in neither counter.
    if (m_stopping)
        return;
    // m_consumed also counts messages that sendData rejected, so the difference between the
    // counters is the number dropped for their type.
    if (sendData(a.inputElements, a.inputIdx))
        m_sent.fetch_add(1, std::memory_order_acq_rel);
    m_consumed.fetch_add(1, std::memory_order_acq_rel);
}

void NodeAddDelay::sleepUntilSend(const timespec& receptionTime)
{
    // The delay in use applies: a change while waiting (or an overflow, or
    // the stop) wakes the sleep, and the wait is measured again.
    for (;;) {
        if (m_stopping || m_sendNow || isFifoFull())
            break;
        timespec now;
        Utils::now_monotonic(&now);
        const uint64_t nowUs = Utils::timespec2usec(&now), stampUs = Utils::timespec2usec(&receptionTime);
        // A stamp later than the present counts as no time elapsed; the unsigned subtraction would
        // otherwise wrap to a huge age and send at once.
        const uint64_t elapsed = nowUs > stampUs ? nowUs - stampUs : 0;
        if (elapsed >= m_delayUs)
            break;
        // With a delay of 2000000 us and a message 500000 us old, 1500000 us remain.
        uint64_t remaining = m_delayUs - elapsed;
        // Releasing the mutex lets messages be queued and the delay be changed during the sleep.
        // It is taken again before the conditions are tested, and must be held on return because
        // the lock object in delaySend will release it.
        pthread_mutex_unlock(&m_nodeMutex);
        m_sleeper.sleepUs(remaining);
        pthread_mutex_lock(&m_nodeMutex);
    }
    // Cleared after each wait, so one overflow hurries one message.
    m_sendNow = false;
}

bool NodeAddDelay::sendData(const std::vector<InputElement>& elements, uint8_t output)
{
    // The output number is the index of the input the message came from, which onInput has checked
    // to be below m_nbio.
    NodeData& out = m_nodeData[output];
    for (const InputElement& e : elements) {
        switch (e.m_type) {
        case DataValue::Boolean:
            out[e.m_name] = e.m_value.b;
            break;
        case DataValue::Integer:
            out[e.m_name] = e.m_value.i;
            break;
        case DataValue::Float:
            out[e.m_name] = e.m_value.f;
            break;
        case DataValue::Double:
            out[e.m_name].setDouble(e.m_value.d);
            break;
        case DataValue::String:
            out[e.m_name] = std::string(e.m_value.s);
            break;
        case DataValue::CanFrame:
            out[e.m_name] = e.m_value.cf;
            break;
        case DataValue::TimeStamp:
            out[e.m_name] = e.m_value.ts;
            break;
        // Types that copyIn does not keep end up here, and the message is not sent.
        default:
            setState(ERROR, "Cannot handle data type, variable: " + e.m_name, false);
            return false;
        }
        out[e.m_name].setUnit(e.m_unit);
    }
    send(&out, output);
    return true;
}

void NodeAddDelay::sendParams()
{
    // Called from setDelayUs alone, so the delay is published when it changes and not at start.
    if (!m_isParamsOutput || m_nbio >= getNbOutputs())
        return; // output n is not wired
    NodeData& out = m_nodeData[m_nbio];
    out["Delay"] = float(m_delayUs * 0.000001);
    send(&out, uint8_t(m_nbio));
}

void NodeAddDelay::setDelayUs(uint32_t us)
{
    if (us == m_delayUs)
        return;
    // The new delay is stored before the sleeper is woken, so the wait is measured again with it.
    // Going from 5 s to 1 s releases a message that is already 2 s old at once. Queued messages
    // follow the new delay too, as none stores its own.
    m_delayUs = us;
    m_sleeper.stopSleep();
    sendParams();
}

void NodeAddDelay::resetDelay()
{
    // The dashboard value is set back as well, so that the next poll does not undo the reset.
    if (m_scalarUcDataValue)
        m_scalarUcDataValue->setVal(float(m_initialDelayUs * 0.000001));
    setDelayUs(m_initialDelayUs);
}

void NodeAddDelay::updateDelayFromWebApp()
{
    if (m_scalarUcDataValue)
        setDelayUs(secondsToUs(m_scalarUcDataValue->asFloat()));
}

void NodeAddDelay::onCycleTick()
{
    // The dashboard value is read on every 20th tick, and the node mutex is taken only then.
    if (++m_cycleCount < 20)
        return;
    m_cycleCount = 0;
    if (m_isWebApp) {
        MutexLock lock(m_nodeMutex);
        updateDelayFromWebApp();
    }
}

uint32_t NodeAddDelay::getDelayUs()
{
    MutexLock lock(m_nodeMutex);
    return m_delayUs;
}

size_t NodeAddDelay::queued()
{
    MutexLock lock(m_nodeMutex);
    return m_fifoData.size();
}
