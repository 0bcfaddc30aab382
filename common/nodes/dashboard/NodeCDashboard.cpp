/*
 * Drives a dashboard value: the settings are read at construction, the derived kind declares its
 * value at connect(), then ticks and inputs decide when to send. Sends go through sendValue(), so
 * storeOutput() has refreshed output 0 and the last sent value before send() runs.
 */
#include "nodes/dashboard/NodeCDashboard.h"

#include "nodes/NodeData.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"

#include <cstdint>

namespace {
constexpr uint32_t TICK_MS = 100;
}

std::string NodeCDashboard::setting(const Json::Value& object, const char* key)
{
    return TopologyFile::member(object, key);
}

NodeCDashboard::NodeCDashboard(const Json::Value& object) : Node(object)
{
    const Json::Value& save = TopologyFile::at(object, "save");
    m_save = save.isBool() ? save.asBool() : setting(object, "save") == "true";
    m_outdataname = setting(object, "dataname");
    if (m_outdataname.empty())
        m_outdataname = setting(object, "name");
    m_ucdataname = m_outdataname;
    // Whole seconds; 0, a negative or a larger period than 3999999 s sends on
    // change. One that is no whole number ("2.5", "1e20") is refused rather
    // than cut.
    long long seconds = 0;
    std::string error;
    if (!NodeSettings::integer(object, "periodicity", seconds, error))
        setState(ERROR, error, true);
    // The limit keeps the product within 32 bits: 3999999 s gives 3999999000 ms, below 4294967295.
    m_periodMs = seconds > 0 && seconds < 4000000 ? uint32_t(seconds) * 1000u : 0;
    const Json::Value& ext = TopologyFile::at(object, "addinput");
    m_extCtrl = ext.isBool() && ext.asBool();
}

bool NodeCDashboard::connect()
{
    if (!disabled() && getState() != ERROR)
        m_declared = declareValue();
    return Node::connect();
}

void NodeCDashboard::sendValue()
{
    storeOutput();
    send(&m_nodeData[0], 0);
}

void NodeCDashboard::onCycleTick()
{
    MutexLock lock(m_nodeMutex);
    if (!m_declared)
        return;
    // Sends even an unchanged initial value, which differsFromLastSent() would hold back. The
    // return keeps this tick out of the count: with a period of 2 s the next periodic send comes
    // 20 ticks later.
    if (!m_once) {
        m_once = true;
        setState(OPERATIONAL, "", false);
        sendValue();
        return;
    }
    if (m_periodMs > 0) {
        m_count += TICK_MS;
        if (m_count >= m_periodMs) {
            m_count = 0;
            sendValue();
        }
    } else if (differsFromLastSent()) {
        sendValue();
    }
}

// Takes no lock itself: handleInput() and sendValue() expect the caller to hold the node mutex.
void NodeCDashboard::onInput(const NodeData* message, uint8_t input, uint8_t)
{
    if (!m_declared || !message)
        return;
    handleInput(message, input);
    if (differsFromLastSent())
        sendValue();
}

const NodeDataValue& NodeCDashboard::firstValue(const NodeData* message)
{
    if (message->begin() == message->end())
        return NodeDataValue::NullNodeDataValue();
    return *message->begin()->second;
}

// previous is updated at each call, so a level held true gives one edge and must drop to false
// before the next.
bool NodeCDashboard::risingEdge(bool level, bool& previous)
{
    bool rising = level && !previous;
    previous = level;
    return rising;
}

bool NodeCDashboard::resetEdge(const NodeData* message)
{
    const NodeDataValue& v = firstValue(message);
    // A refused message leaves m_prevResetVal as it was.
    if (!v.isBoolean()) {
        setState(ERROR, "Only boolean are allowed at Reset input", false);
        return false;
    }
    return risingEdge(v.asBoolean(), m_prevResetVal);
}
