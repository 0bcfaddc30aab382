/*
 * Turns NodeData's program-wide alarm and warning counts into two outputs, driven by the engine's
 * cycle ticks, and passes acknowledgements back from the input. The constructor decides once
 * whether the node is configured, and both the tick and the input handler return early when it is
 * not. Ticks count up to a publication, while the input handler compares each boolean with the one
 * before it.
 */
#include "nodes/alarm/NodeAlarm.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "utils/system/MutexAttr.h"

#include <cmath>

CORVANE_NODE_KIND(NodeAlarm, "alarm");

namespace {

constexpr uint8_t OUT_ALARM = 0;
constexpr uint8_t OUT_WARNING = 1;

} // namespace

NodeAlarm::NodeAlarm(const Json::Value& object) : Node(object), m_cycleCount(uint8_t(m_nodeIndex % 10))
{
    // Written as text by the editor ("3"), as a number by hand (3).
    long long severity = 0;
    std::string error;
    if (!NodeSettings::integer(object, "severity", 0, AlarmInfo::MAX_SEVERITY, 0, severity, error)) {
        Log << getName() << ": " << BAD_SEVERITY << std::endl;
        setState(ERROR, BAD_SEVERITY, true);
    } else {
        m_severity = AlarmInfo::SEVERITY(unsigned(severity));
        m_configured = true;
    }
    // Filled in even after a bad severity, so both outputs have their names and types before any
    // publication.
    NodeData& alarm = m_nodeData[OUT_ALARM];
    alarm["alarm"] = false;
    alarm["alarmNb"] = int32_t(0);
    NodeData& warning = m_nodeData[OUT_WARNING];
    warning["warning"] = false;
    warning["warningNb"] = int32_t(0);
}

NodeAlarm::~NodeAlarm() = default;

void NodeAlarm::onCycleTick()
{
    if (!m_configured)
        return;
    // A count of 0 only becomes 1 here and the next tick publishes; a starting count of 1 to 9
    // publishes on the first tick.
    const uint8_t n = uint8_t(m_cycleCount + 1);
    if (n <= 1) {
        m_cycleCount = n;
        return;
    }
    m_cycleCount = 0;
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
    }
    publish();
}

void NodeAlarm::publish()
{
    MutexLock lock(m_nodeMutex);
    const uint16_t alarms = NodeData::nodesOnAlarm(m_severity);
    const uint16_t warnings = NodeData::nodesOnWarning(m_severity);
    NodeData& alarm = m_nodeData[OUT_ALARM];
    alarm["alarm"] = alarms != 0;
    alarm["alarmNb"] = int32_t(alarms);
    NodeData& warning = m_nodeData[OUT_WARNING];
    warning["warning"] = warnings != 0;
    warning["warningNb"] = int32_t(warnings);
    send(&alarm, OUT_ALARM);
    send(&warning, OUT_WARNING);
}

void NodeAlarm::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!m_configured || !message || message->size() == 0)
        return;
    const NodeDataValue& first = *message->begin()->second;
    if (!first.isBoolean()) {
        setState(ERROR, NOT_BOOLEAN, false);
        return;
    }
    // The stored value starts false, so a first true acknowledges; the inputs true, true, false,
    // true acknowledge twice. A non-boolean input has returned above and leaves it unchanged.
    const bool previous = m_prevAckVal;
    m_prevAckVal = first.asBoolean();
    if (!previous && m_prevAckVal)
        NodeData::ackAlarmAndWarning(0xffff, nullptr, m_severity);
}
