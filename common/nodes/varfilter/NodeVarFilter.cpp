#include "nodes/varfilter/NodeVarFilter.h"

#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/TopologyFile.h"
#include "web/WebHooks.h"

CORVANE_NODE_KIND(NodeVarFilter, "varfilter");

namespace {

bool flag(const Json::Value& object, const char* key)
{
    const Json::Value& v = TopologyFile::at(object, key);
    return v.isBool() ? v.asBool() : TopologyFile::member(object, key) == "true";
}

// The route asks the node by name; installed before main() runs, so before
// the web server starts and without racing its workers.
const bool g_routeHooked = WebHooks::setNodeKind(
    "/api/v1/varfilter", {[](NodeBase* node) { return dynamic_cast<NodeVarFilter*>(node) != nullptr; },
                          [](NodeBase* node) { return static_cast<NodeVarFilter*>(node)->getKnownVariables(); },
                          nullptr});

} // namespace

NodeVarFilter::NodeVarFilter(const Json::Value& object) : Node(object)
{
    (void)g_routeHooked;

    // "revision" is read and ignored.
    m_splitter = flag(object, "splitter");
    const Json::Value& vars = TopologyFile::at(object, "vars");
    if (vars.isArray())
        for (const Json::Value& v : vars) {
            const Json::Value& name = TopologyFile::at(v, "name");
            if (name.isString())
                m_wantedVars.insert(name.asString());
        }
}

NodeVarFilter::~NodeVarFilter() = default;

void NodeVarFilter::onInput(const NodeData* data, uint8_t, uint8_t channel)
{
    if (!m_once) {
        setState(OPERATIONAL, "", false);
        m_once = true;
    }
    for (const auto& entry : *data) {
        const std::string& name = entry.first;
        const NodeDataValue& value = *entry.second;
        // The input port plays no part: only the channel tells the wires apart.
        if (m_origins.note(*this, name, channel))
            m_knownData.add(name, value.getUnit());
        if (m_wantedVars.count(name))
            m_nodeData[0][name] = value;
        else if (m_splitter)
            m_nodeData[1][name] = value;
    }
    send(&m_nodeData[0], 0);
    if (m_splitter)
        send(&m_nodeData[1], 1);
}
