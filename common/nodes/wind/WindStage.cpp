#include "nodes/wind/WindStage.h"

#include "nodes/wind/WindSettings.h"

#include <cmath>

void WindNode::sendResults(uint8_t output)
{
    send(&m_nodeData[output], output);
    m_sends.fetch_add(1, std::memory_order_acq_rel);
}

void WindNode::declareOutput(const char* name, PhysicalUnit::UNIT unit, float initial, uint8_t output)
{
    NodeDataValue& v = m_nodeData[output][name];
    v = initial;
    v.setUnit(unit);
}

float WindNode::readFloat(const NodeData* msg, const std::string& name) const
{
    // asFloat logs the full name of a value that is not a number.
    return msg->get(name, m_absent).asFloat();
}

bool WindNode::readOrFail(const NodeData* msg, const std::string& name, float& dst, const char* reason)
{
    dst = readFloat(msg, name);
    if (std::isfinite(dst))
        return true;
    setState(ERROR, reason, false);
    return false;
}

WindStage::WindStage(const Json::Value& object, unsigned revisionTens) : WindNode(object)
{
    if (!WindSettings::revisionMatches(object, revisionTens))
        refuse(WindSettings::REVISION_MISMATCH);
}

void WindStage::refuse(const std::string& reason)
{
    m_configured = false;
    setState(ERROR, reason, true);
}

void WindStage::onTimeoutTriggerCb(bool input, uint16_t port)
{
    // The cycle thread, without the node mutex: only a flag, folded into the
    // status by the next message.
    m_status.onTimeout(input, port);
}

void WindStage::conclude()
{
    m_status.apply(*this);
    handled();
}

void WindStage::sendWithStatus(uint8_t output)
{
    m_status.apply(*this);
    sendResults(output);
}
