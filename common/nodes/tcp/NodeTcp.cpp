/*
 * Ties a TCP connection to the node graph: "tcp_in" sends received bytes out as a message on
 * output 0, "tcp_out" hands its input messages to the connection. The constructor reads the
 * settings, connect makes the thread and, with "webapp", a dashboard whose changes onCycleTick
 * passes on. A disabled or misconfigured node gets no thread, so later methods test the pointer
 * first.
 */
#include "nodes/tcp/NodeTcp.h"

#include "nodes/network/PortDashboard.h"
#include "nodes/tcp/ThreadTcp.h"
#include "utils/system/MutexAttr.h"
#include "utils/Utils.h"
#include "utils/network/MessageBytes.h"
#include "utils/network/PortSettings.h"

#include <json/json.h>
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeTcp, "tcp_in", "tcp_out");

// m_directionIn feeds the defaults of m_client and m_addTs, so it must be declared before them.
// Without a "client" setting, an input is the client and an output the server.
NodeTcp::NodeTcp(const Json::Value& value)
    : ThreadedNode(value)
    , m_directionIn(getType() == TYPE_IN)
    , m_client(PortSettings::flag(value, "client", m_directionIn))
    , m_webApp(PortSettings::flag(value, "webapp", false))
    , m_addTs(m_directionIn && PortSettings::flag(value, "addts", false))
{
    readPort(value, "localport", m_localPort);
    if (m_client) {
        m_remoteIP = PortSettings::text(value, "serverip");
        readPort(value, "serverport", m_remotePort);
    }
}

NodeTcp::~NodeTcp()
{
    // A thread made but never started (or already joined) ends here too.
    if (m_pThreadTcp)
        m_pThreadTcp->halt();
    // The thread is halted before it is deleted; either pointer may still be null, which delete
    // accepts.
    delete m_pThreadTcp;
    delete m_pDashboard;
}

void NodeTcp::readPort(const Json::Value& value, const char* key, uint16_t& port)
{
    std::string reason;
    if (!PortSettings::port(value, key, port, reason))
        setState(ERROR, reason, true);
}

bool NodeTcp::connect()
{
    // The pointer test lets a second call keep the existing thread and dashboard.
    if (!disabled() && getState() != ERROR && !m_pThreadTcp) {
        std::string name = "Tcp-" + getName();
        if (m_webApp) {
            m_pDashboard = new PortDashboard(*this);
            if (m_client)
                m_pDashboard->offerRemote(m_remoteIP, m_remotePort);
            else
                m_pDashboard->offerLocalPort(m_localPort);
        }
        if (m_client)
            m_pThreadTcp = new ThreadTcp(name, this, m_directionIn, m_localPort, m_remoteIP, m_remotePort);
        else
            m_pThreadTcp = new ThreadTcp(name, this, m_directionIn, m_localPort);
        // A "tcp_out" node reads and drops what its peer writes.
        if (m_directionIn)
            m_pThreadTcp->setInputCallback(&NodeTcp::onTcpInput, this);
    }
    return ThreadedNode::connect();
}

void NodeTcp::onTcpInput(void* self, const char* bytes, size_t len)
{
    // self is the node that connect gave to setInputCallback.
    auto* node = static_cast<NodeTcp*>(self);
    NodeData& out = node->m_nodeData[0];
    MessageBytes::store(out, bytes, len, node->m_addTs);
    node->send(&out, 0);
}

void NodeTcp::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadTcp)
        m_pThreadTcp->start();
}

void NodeTcp::onStop()
{
    ThreadedNode::onStop();
    if (m_pThreadTcp)
        m_pThreadTcp->halt();
}

void NodeTcp::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (m_pThreadTcp)
        m_pThreadTcp->send(message);
}

void NodeTcp::onCycleTick()
{
    // tick stands last so that it is called only when both objects exist.
    if (!m_pDashboard || !m_pThreadTcp || !m_pDashboard->tick())
        return;
    if (m_client) {
        if (m_pDashboard->remoteChanged(m_remoteIP, m_remotePort)) {
            // The lock covers only the handover to the thread, not the check before it.
            MutexLock lock(m_nodeMutex);
            m_pThreadTcp->updateClient(m_remoteIP, m_remotePort);
        }
    } else if (m_pDashboard->localPortChanged(m_localPort)) {
        MutexLock lock(m_nodeMutex);
        m_pThreadTcp->updateServer(m_localPort);
    }
}
