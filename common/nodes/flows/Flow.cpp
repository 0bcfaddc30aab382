/*
 * Ties the page and template classes to their element types and reads their names and the page's
 * disabled flag from the topology JSON. installHooks() hands the node model two functions, one of
 * which passes a clone's state change to its instance.
 */
#include "nodes/flows/Flow.h"
#include "nodes/flows/SubFlow.h"

#include "nodes/NodeFactory.h"
#include "nodes/flows/SubFlowInstance.h"
#include "nodes/TopologyFile.h"

#include <json/value.h>

CORVANE_NODE_KIND(Flow, "tab");
CORVANE_NODE_KIND(SubFlow, "subflow");

std::string Flow::getName() const
{
    return TopologyFile::member(m_value, "label");
}

bool Flow::disabled() const
{
    const Json::Value& d = TopologyFile::at(m_value, "disabled");
    return d.isBool() && d.asBool();
}

namespace {

bool flowDisabled(const NodeBase* element)
{
    // The cast gives null for a null element or one that is not a page, so both count as not
    // disabled.
    const Flow* flow = dynamic_cast<const Flow*>(element);
    return flow && flow->disabled();
}

void cloneStateChanged(SubFlowInstance* instance, Node* clone, NodeBase::NodeState state)
{
    instance->notifyStateChange(clone, state);
}

} // namespace

void Flow::installHooks()
{
    Node::setFlowHooks(&flowDisabled, &cloneStateChanged);
}

std::string SubFlow::getName() const
{
    return TopologyFile::member(m_value, "name");
}

