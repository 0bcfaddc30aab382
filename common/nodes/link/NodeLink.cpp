/*
 * Passes each message unchanged from input to output 0; a "link out" also joins itself to its
 * configured targets when connecting.
 */
#include "nodes/link/NodeLink.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"

#include <json/value.h>

CORVANE_NODE_KIND(NodeLink, "link in", "link out");

NodeLink::NodeLink(const Json::Value& object) : Node(object) {}

bool NodeLink::connect()
{
    // A "link in" has nothing to join here: the "link out" side makes the connection.
    if (getType() == "link out") {
        const Json::Value& links = TopologyFile::at(m_value, "links");
        if (links.isArray()) {
            for (const Json::Value& entry : links) {
                std::string id = entry.isString() ? entry.asString() : std::string();
                Node* target = dynamic_cast<Node*>(NodeBase::getNodeBaseByID(id));
                if (!target) {
                    // A link to a deleted or disabled flow: the others still work.
                    Log << "Unable to find link '" << id << "' of '" << getName() << std::endl;
                    continue;
                }
                // Unlike a missing target, a refused link makes the whole connect() fail.
                if (!link(0, target, 0))
                    return false;
            }
        }
    }
    return Node::connect();
}

void NodeLink::onInput(const NodeData* data, uint8_t, uint8_t)
{
    // The state is set on the first message only, not again for each one passed.
    if (!m_once) {
        setState(OPERATIONAL, "", false);
        m_once = true;
    }
    send(data, 0);
}
