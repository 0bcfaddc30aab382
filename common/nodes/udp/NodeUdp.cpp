/*
 * Turns the settings of a UDP node into one ThreadUdp and hands messages and address changes on to
 * it. The constructor reads the ports, connect builds the worker, onStart runs it and onStop halts
 * it. A bad port or a disabled node leaves m_pThreadUdp null, so the later steps test the pointer
 * first.
 */
#include "nodes/udp/NodeUdp.h"

#include "nodes/network/PortDashboard.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/system/MutexAttr.h"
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
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
    // Only after halt: the running thread delivers through this node.
    delete m_pThreadUdp;
    delete m_pDashboard;
}

void NodeUdp::readPort(const Json::Value& value, const char* key, uint16_t& port)
{
    std::string reason;
    // The error is permanent, so connect later finds ERROR and builds no worker.
    if (!PortSettings::port(value, key, port, reason))
        setState(ERROR, reason, true);
}

bool NodeUdp::connect()
{
    // The pointer test lets connect run again without a second worker on the same port.
    if (!disabled() && getState() != ERROR && !m_pThreadUdp) {
        std::string name = "Udp-" + getName() + (m_directionIn ? "_IN" : "_OUT");
        if (m_webApp) {
            m_pDashboard = new PortDashboard(*this);
            if (m_directionIn)
                m_pDashboard->offerLocalPort(m_localPort);
            else
                m_pDashboard->offerRemote(m_remoteIP, m_remotePort);
        }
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
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
}

void NodeUdp::onInput(const NodeData* message, uint8_t, uint8_t)
{
    // A "udp_in" node ignores its input. The send runs on the caller's thread, not the worker's.
    if (!m_directionIn && m_pThreadUdp)
        m_pThreadUdp->send(message);
}

void NodeUdp::onCycleTick()
{
    // tick() comes last, so it is called only when both objects exist.
    if (!m_pDashboard || !m_pThreadUdp || !m_pDashboard->tick())
        return;
    // Under the node mutex, as onInput sends: a message never goes to a
    // half-changed address.
    if (m_directionIn) {
        if (m_pDashboard->localPortChanged(m_localPort)) {
            MutexLock lock(m_nodeMutex);
            // Only requests the reopen: a receiving worker swaps its socket on its own thread, so
            // the node mutex is not held for the bind.
            m_pThreadUdp->updateServer(m_localPort);
        }
    } else if (m_pDashboard->remoteChanged(m_remoteIP, m_remotePort)) {
        MutexLock lock(m_nodeMutex);
        m_pThreadUdp->updateClient(m_remoteIP, m_remotePort);
    }
}
