/*
 * Produces the pulse train by counting timer ticks. Messages only switch m_execSignal, change
 * settings or clear counters; tick() turns those into the signal, apart from the immediate false
 * sent when a trigger is withdrawn. Period, duty cycle and repetitions are read from the dashboard
 * values at each active tick, so a change takes effect inside a running period. The constructor
 * checks the settings, connect() declares the dashboard values and creates the timer, and
 * onStart() sets it running.
 */
#include "nodes/cycle/NodeCycle.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TimerGate.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "utils/system/MutexAttr.h"

#include <cstdint>

CORVANE_NODE_KIND(NodeCycle, "cycle");

namespace {

// Takes a JSON boolean or the exact text "true"; texts such as "True" or "1" count as false.
bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() ? v.asBool() : TopologyFile::member(object, key) == "true";
}

// The first value of a message, null when it has none.
const NodeDataValue* firstValue(const NodeData* msg)
{
    auto it = msg->begin();
    return it == msg->end() ? nullptr : it->second;
}

} // namespace

NodeCycle::NodeCycle(const Json::Value& object) : Node(object)
{
    if (!NodeRevision::matches(object, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    // Checked as written, before they are narrowed: a period of 65537 s is
    // not 1 s, nor 2.5 repetitions 2.
    std::string refused;
    m_initialPeriodSec = uint16_t(NodeSettings::integer(object, "period", 0, UINT16_MAX, 0, refused));
    m_initialDutyCycle = uint8_t(NodeSettings::integer(object, "dutycycle", 0, UINT8_MAX, 0, refused));
    m_highResolution = flag(object, "highres");
    m_initialMaxRepetition = uint8_t(NodeSettings::integer(object, "repetition", 0, UINT8_MAX, 0, refused));
    // Construction goes on so that the outputs are still filled, but connect() sees the ERROR
    // state and creates neither dashboard values nor timer.
    if (!refused.empty())
        setState(ERROR, refused, true);
    m_complete = flag(object, "complete");
    m_outdataname = TopologyFile::member(object, "dataname");
    if (m_outdataname.empty())
        m_outdataname = TopologyFile::member(object, "name");

    m_nodeData[CYCLE_SIGNAL_OUTPUT][m_outdataname] = "";
    NodeData& params = m_nodeData[CYCLE_PARAMETERS_OUTPUT];
    params["Period"] = int32_t(m_initialPeriodSec);
    params["DutyCycle"] = int32_t(m_initialDutyCycle);
    params["MaxRepetition"] = int32_t(m_initialMaxRepetition);
    params["Complete"] = m_complete;
}

NodeCycle::~NodeCycle()
{
    m_timer.stop(); // its ticks read the dashboard values
    delete m_ucPeriodSec;
    delete m_ucDutyCycle;
    delete m_ucMaxRepetition;
}

bool NodeCycle::connect()
{
    if (!disabled() && getState() != ERROR) {
        m_ucPeriodSec = declareScalarUcDataValue("Period", true, int32_t(m_initialPeriodSec), 1, 15, 1, PredefValues());
        // The last number follows the timer: a 1 s period holds 10 ticks of 100 ms, 10 % each, or
        // 100 ticks of 10 ms, 1 % each.
        m_ucDutyCycle = declareScalarUcDataValue("DutyCycle", true, int32_t(m_initialDutyCycle), 0, 100,
                                                 m_highResolution ? 1 : 10, PredefValues());
        m_ucMaxRepetition =
            declareScalarUcDataValue("MaxRepetition", true, int32_t(m_initialMaxRepetition), 0, 10, 1, PredefValues());
        // Created after the three dashboard values because its ticks read them. The factor turns
        // ms into µs: 100 becomes 100000.
        m_timer.create("Timer-" + getName(), timerPeriodMs() * 1000, &NodeCycle::timerCallback, this);
    }
    return Node::connect();
}

void NodeCycle::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeCycle::onStop()
{
    Node::onStop();
    m_timer.stop();
}

int NodeCycle::ucInt(const ScalarUcDataValue* uc, int fallback)
{
    return uc ? uc->asInteger() : fallback;
}

uint64_t NodeCycle::ticks()
{
    MutexLock lock(m_nodeMutex);
    return m_ticks;
}

std::vector<NodeCycle::Sent> NodeCycle::sends()
{
    MutexLock lock(m_nodeMutex);
    return m_sends;
}

void NodeCycle::sendSignal(bool on)
{
    // The record stops at 1000 entries so that a node running for months does not grow; sending
    // goes on.
    if (m_sends.size() < 1000)
        m_sends.push_back({m_ticks, on});
    m_nodeData[CYCLE_SIGNAL_OUTPUT][m_outdataname] = on;
    // tick() compares with this to send changes only, so the signal must not be sent by another
    // path.
    m_prevOutputVal = on;
    send(&m_nodeData[CYCLE_SIGNAL_OUTPUT], CYCLE_SIGNAL_OUTPUT);
}

void NodeCycle::timerCallback(void* node)
{
    NodeCycle* n = static_cast<NodeCycle*>(node);
    // The gate is asked before the mutex is taken: a refused tick neither waits nor counts in
    // m_ticks.
    if (!n || !timerMayRun(*n))
        return;
    MutexLock lock(n->m_nodeMutex);
    n->tick();
}

void NodeCycle::tick()
{
    ++m_ticks;
    const uint32_t t = timerPeriodMs();
    if (!m_execSignal) {
        // 10000 ms is 100 ticks at 100 ms and 1000 ticks in high resolution.
        if (++m_idleCllbckCnt >= IDLE_REPEAT_MS / t) {
            m_idleCllbckCnt = 0;
            sendSignal(false);
        }
        return;
    }
    const uint16_t periodMs = uint16_t(ucInt(m_ucPeriodSec, m_initialPeriodSec) * 1000);
    const uint16_t onMs = uint16_t(uint32_t(periodMs) * uint32_t(ucInt(m_ucDutyCycle, m_initialDutyCycle)) / 100);
    // With 2 s, 50 % and 100 ms ticks, onMs / t is 10 and periodMs / t is 20: counts 0 to 9 are
    // true, 10 to 19 false. Both divisions round down, so 25 % of 1 s gives 2 ticks.
    bool on = m_activeCllbckCnt < onMs / t;
    const uint16_t next = uint16_t(m_activeCllbckCnt + 1);
    if (next < periodMs / t) {
        m_activeCllbckCnt = next;
        if (on == m_prevOutputVal)
            return;
    } else {
        // The last tick of a period: always sent.
        m_activeCllbckCnt = 0;
        ++m_nbRepetition;
        const uint8_t maxRep = uint8_t(ucInt(m_ucMaxRepetition, m_initialMaxRepetition));
        // Compared with >= so that lowering the limit below the periods already done still ends
        // the train: after 5 periods, a new limit of 3 stops it at the end of the sixth.
        if (maxRep != 0 && m_nbRepetition >= maxRep) {
            m_nbRepetition = 0;
            // Forced low, so the train ends with false even at a duty cycle of 100 %.
            on = false;
            m_execSignal = false;
        }
    }
    sendSignal(on);
}

void NodeCycle::sendParameters()
{
    NodeData& params = m_nodeData[CYCLE_PARAMETERS_OUTPUT];
    params["Period"] = int32_t(ucInt(m_ucPeriodSec, m_initialPeriodSec));
    params["DutyCycle"] = int32_t(ucInt(m_ucDutyCycle, m_initialDutyCycle));
    params["MaxRepetition"] = int32_t(ucInt(m_ucMaxRepetition, m_initialMaxRepetition));
    params["Complete"] = m_complete;
    // The values are refreshed above even when the node has a single output, but then there is
    // nowhere to send them.
    if (CYCLE_PARAMETERS_OUTPUT < getNbOutputs())
        send(&params, CYCLE_PARAMETERS_OUTPUT);
}

void NodeCycle::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (input == CYCLE_TRIGGER_INPUT) {
        const NodeDataValue* v = firstValue(msg);
        if (!v || !v->isBoolean()) {
            setState(ERROR, "Only boolean are allowed as Trigger input", false);
            return;
        }
        bool trigger = v->asBoolean();
        if (!m_complete) {
            // Without "complete" the train follows the trigger level: false cuts it at once and
            // clears the counters, so the next one starts on a full period. A repeated true also
            // restarts a train that has used up its repetitions.
            if (trigger) {
                m_execSignal = true;
            } else {
                m_execSignal = false;
                m_activeCllbckCnt = 0;
                m_nbRepetition = 0;
                if (m_prevTriggerVal)
                    sendSignal(false);
            }
        } else if (trigger && !m_prevTriggerVal) {
            // With "complete" only a rising edge counts and a falling one is ignored: the train
            // stops in tick(), once its repetitions are done.
            m_execSignal = true;
        }
        m_prevTriggerVal = trigger;
        if (!m_once) {
            m_once = true;
            setState(OPERATIONAL, "", false);
        }
    } else if (input == CYCLE_EXT_CONTROL_INPUT) {
        struct Control {
            const char* name;
            ScalarUcDataValue* uc;
        };
        // Each name is handled alone: one that is not scalar or has no dashboard value is skipped,
        // and a refused one gives a warning without holding back the others.
        for (const Control& c : {Control{"Period", m_ucPeriodSec}, Control{"DutyCycle", m_ucDutyCycle},
                                 Control{"MaxRepetition", m_ucMaxRepetition}}) {
            const NodeDataValue& v = msg->get(c.name);
            if (!v.isScalar() || !c.uc)
                continue;
            if (!c.uc->setVal(int(v.asInteger())))
                setState(WARNING, std::string(c.name) + " input probably out of range", false);
        }
    } else if (input == CYCLE_RESET_INPUT) {
        const NodeDataValue* v = firstValue(msg);
        if (!v || !v->isBoolean()) {
            setState(ERROR, "Only boolean are allowed at Reset input", false);
            return;
        }
        bool reset = v->asBoolean();
        // Only the rising edge restores the settings, so a reset held true does not undo later
        // changes. A running train and its counters are left as they are.
        if (reset && !m_prevResetVal) {
            if (m_ucPeriodSec)
                m_ucPeriodSec->setVal(int(m_initialPeriodSec));
            if (m_ucDutyCycle)
                m_ucDutyCycle->setVal(int(m_initialDutyCycle));
            if (m_ucMaxRepetition)
                m_ucMaxRepetition->setVal(int(m_initialMaxRepetition));
        }
        m_prevResetVal = reset;
    } else {
        return;
    }
    sendParameters();
}
