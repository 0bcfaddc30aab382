#include "nodes/udp/NodeUdp.h"

#include "nodes/udp/ThreadUdp.h"
#include "utils/network/PortSettings.h"

#include <json/json.h>
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeUdp, "udp_in", "udp_out");

NodeUdp::NodeUdp(const Json::Value& value)
    : ThreadedNode(value)
    , m_directionIn(getType() == TYPE_IN)
    , m_broadcast(PortSettings::flag(value, "broadcast", false))
    , m_webApp(PortSettings::flag(value, "webapp", false))
    , m_addTs(PortSettings::flag(value, "addts", false))
{
    readPort(value, "localport", m_localPort);
    if (m_directionIn) {
        if (PortSettings::flag(value, "filter", false))
            m_filterIP = PortSettings::text(value, "filterip");
    } else {
        readPort(value, "serverport", m_remotePort);
        m_remoteIP = PortSettings::text(value, "serverip");
    }
}

NodeUdp::~NodeUdp()
{
    // A thread made but never started (or already joined) ends here too.
    stopThread();
    delete m_pThreadUdp;
}

void NodeUdp::readPort(const Json::Value& value, const char* key, uint16_t& port)
{
    std::string reason;
    if (!PortSettings::port(value, key, port, reason))
        setState(ERROR, reason, true);
}

void NodeUdp::stopThread()
{
    if (m_pThreadUdp) {
        m_pThreadUdp->stop();
        m_pThreadUdp->pushBomb();
        m_pThreadUdp->join();
    }
}

bool NodeUdp::connect()
{
    if (!disabled() && getState() != ERROR && !m_pThreadUdp) {
        std::string name = "Udp-" + getName() + (m_directionIn ? "_IN" : "_OUT");
        if (m_directionIn)
            m_pThreadUdp = new ThreadUdp(name, this, m_localPort, m_addTs, m_filterIP);
        else
            m_pThreadUdp = new ThreadUdp(name, this, m_localPort, m_remotePort, m_remoteIP, false, m_broadcast);
    }
    return ThreadedNode::connect();
}

void NodeUdp::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadUdp)
        m_pThreadUdp->start();
}

void NodeUdp::onStop()
{
    ThreadedNode::onStop();
    stopThread();
}

void NodeUdp::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!m_directionIn && m_pThreadUdp)
        m_pThreadUdp->send(message);
}
