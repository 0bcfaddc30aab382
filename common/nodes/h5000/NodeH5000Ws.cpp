#include "nodes/h5000/NodeH5000Ws.h"

#include "nodes/InstrumentInputSupport.h"
#include "nodes/NodeFactory.h"
#include "protocols/BandG/H5000Client.h"
#include "web/WebHooks.h"

CORVANE_NODE_KIND(NodeH5000Ws, "h5000-ws");

namespace {

// The route asks the node by name; installed before main() runs, so before
// the web server starts.
const bool g_routeHooked = WebHooks::setNodeKind(
    "/api/v1/h5000", {[](NodeBase* node) { return dynamic_cast<NodeH5000Ws*>(node) != nullptr; },
                      [](NodeBase* node) { return static_cast<NodeH5000Ws*>(node)->getKnownVariables(); },
                      nullptr});

} // namespace

NodeH5000Ws::NodeH5000Ws(const Json::Value& object) : ThreadedNode(object)
{
    (void)g_routeHooked;
    // "revision" is read and ignored.
    m_url = "ws://" + TopologyFile::member(object, "ip") + ":" + TopologyFile::member(object, "port");
    // Made here, on the deploying (main) thread, whose event loop drives it.
    m_pClient = new H5000Client(m_url, this, false, nullptr);
    for (uint32_t id : InstrumentInput::varIds(object))
        m_pClient->listenVarId(id);
}

NodeH5000Ws::~NodeH5000Ws()
{
    delete m_pClient;
}

void NodeH5000Ws::onStart()
{
    Node::onStart();
    H5000Client* client = m_pClient;
    InstrumentInput::onObjectThread(client, [client] { client->start(); });
}

void NodeH5000Ws::onStop()
{
    H5000Client* client = m_pClient;
    InstrumentInput::onObjectThread(client, [client] { client->stop(); });
    Node::onStop();
}

Json::Value NodeH5000Ws::getKnownVariables() const
{
    Json::Value list(Json::arrayValue);
    if (!m_pClient)
        return list;
    for (const auto& entry : m_pClient->getKnownVariables()) {
        Json::Value v;
        v["id"] = Json::UInt(entry.second.id);
        v["name"] = entry.second.name;
        v["unit"] = PhysicalUnit::_unitSym(entry.second.unit);
        list.append(v);
    }
    return list;
}
