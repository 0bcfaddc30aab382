#include "nodes/wind/WindStage.h"

#include "nodes/wind/WindSettings.h"

#include <cmath>

void WindNode::sendResults()
{
    send(&m_nodeData[0], 0);
    m_sends.fetch_add(1, std::memory_order_acq_rel);
}

void WindNode::declareOutput(const char* name, PhysicalUnit::UNIT unit)
{
    NodeDataValue& v = m_nodeData[0][name];
    v = NAN;
    v.setUnit(unit);
}

bool WindNode::readOrFail(const NodeData* msg, const std::string& name, float& dst, const char* reason)
{
    dst = scalar(msg, name);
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
