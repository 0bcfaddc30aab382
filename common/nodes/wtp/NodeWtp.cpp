#include "nodes/wtp/NodeWtp.h"

#include "nodes/InstrumentInputSupport.h"
#include "nodes/NodeFactory.h"
#include "protocols/BandG/WtpUdpMulticast.h"
#include "utils/network/PortSettings.h"
#include "web/WebHooks.h"

#include <string>

CORVANE_NODE_KIND(NodeWtp, "wtp");

namespace {

// The route asks the node by name; installed before main() runs, so before
// the web server starts.
const bool g_routeHooked = WebHooks::setNodeKind(
    "/api/v1/wtp", {[](NodeBase* node) { return dynamic_cast<NodeWtp*>(node) != nullptr; },
                    [](NodeBase* node) { return static_cast<NodeWtp*>(node)->getKnownVariables(); }, nullptr});

} // namespace

NodeWtp::NodeWtp(const Json::Value& object) : ThreadedNode(object)
{
    (void)g_routeHooked;
    // "revision" is read and ignored.
    // The position exists from the start, even for a node that cannot listen.
    for (const char* name : {"GPS1_lat", "GPS1_long"})
        m_nodeData[0][name].setUnit(PhysicalUnit::ANGULAR_DEGREES);
    uint16_t port = 0;
    std::string reason;
    if (!PortSettings::requiredPort(object, "port", port, reason)) {
        setState(ERROR, reason, true);
        return;
    }
    // Made here, on the deploying (main) thread, whose event loop drives it.
    m_pWtpUdpMulticast = new WtpUdpMulticast(PortSettings::text(object, "ip"), port, this);
    for (uint32_t id : InstrumentInput::varIds(object))
        m_pWtpUdpMulticast->listenVarId(id);
}

NodeWtp::~NodeWtp()
{
    delete m_pWtpUdpMulticast;
}

void NodeWtp::onStart()
{
    Node::onStart();
    WtpUdpMulticast* listener = m_pWtpUdpMulticast;
    InstrumentInput::onObjectThread(listener, [listener] { listener->start(); });
}

void NodeWtp::onStop()
{
    WtpUdpMulticast* listener = m_pWtpUdpMulticast;
    InstrumentInput::onObjectThread(listener, [listener] { listener->stop(); });
    Node::onStop();
}

Json::Value NodeWtp::getKnownVariables() const
{
    Json::Value list(Json::arrayValue);
    if (!m_pWtpUdpMulticast)
        return list;
    for (const auto& entry : m_pWtpUdpMulticast->getKnownVariables()) {
        Json::Value v;
        v["id"] = Json::Int(entry.second.number);
        v["name"] = entry.second.name;
        v["unit"] = PhysicalUnit::_unitSym(bgVarTypeToPhysicalUnit(entry.second.type));
        list.append(v);
    }
    return list;
}
