#include "nodes/tube/NodeTube.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeTube, "tube");

NodeTube::NodeTube(const Json::Value& object) : Node(object)
{
    // Permanent, so the node shows it for its whole life.
    setState(WARNING, "DEPRECATED", true);
}

void NodeTube::onInput(const NodeData* data, uint8_t, uint8_t)
{
    setState(OPERATIONAL, "", false);
    m_nodeData[0].clearAndCopyData(*data);
    send(&m_nodeData[0], 0);
}
