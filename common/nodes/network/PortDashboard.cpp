/*
 * Keeps a port node's settings in step with values edited on a dashboard. The offer methods
 * declare the values on the first call and at once read them back into the caller's variables.
 * After that the caller paces its checks with tick(), and the changed methods compare each value
 * with the setting in use, writing to the caller's variable only when the new one is accepted.
 */
#include "nodes/network/PortDashboard.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/Node.h"
#include "nodes/UcDataValue.h"
#include "utils/network/SocketUtils.h"

namespace {

const char* const LOCAL_PORT = "LocalPort";
const char* const REMOTE_IP = "RemoteIp";
const char* const REMOTE_PORT = "RemotePort";

ScalarUcDataValue* declarePort(Node& node, const char* name, uint16_t initial)
{
    return node.declareScalarUcDataValue(name, true, int32_t(initial), 0, 65535, 1, PredefValues());
}

} // namespace

PortDashboard::PortDashboard(Node& node)
    : m_node(node)
    , m_cycleCount(uint8_t(node.getNodeIndex() % 10))
{
}

PortDashboard::~PortDashboard()
{
    delete m_ucLocalPort;
    delete m_ucRemoteIp;
    delete m_ucRemotePort;
}

void PortDashboard::offerLocalPort(uint16_t& port)
{
    if (!m_ucLocalPort)
        m_ucLocalPort = declarePort(m_node, LOCAL_PORT, port);
    localPortChanged(port);
}

void PortDashboard::offerRemote(std::string& ip, uint16_t& port)
{
    if (!m_ucRemoteIp)
        m_ucRemoteIp = m_node.declareStringUcDataValue(REMOTE_IP, ip, true);
    if (!m_ucRemotePort)
        m_ucRemotePort = declarePort(m_node, REMOTE_PORT, port);
    remoteChanged(ip, port);
}

bool PortDashboard::tick()
{
    // With a node index of 27 the count starts at 7, so the first true comes on the 13th call and
    // the next ones 20 calls apart.
    if (++m_cycleCount < CHECK_PERIOD_TICKS)
        return false;
    m_cycleCount = 0;
    return true;
}

bool PortDashboard::localPortChanged(uint16_t& port)
{
    return takePort(m_ucLocalPort, port) == Take::Taken;
}

bool PortDashboard::remoteChanged(std::string& ip, uint16_t& port)
{
    // Both halves are tried on copies, so an accepted address is not applied when the port beside
    // it is refused.
    std::string newIp = ip;
    uint16_t newPort = port;
    Take ipTake = takeIp(newIp);
    Take portTake = takePort(m_ucRemotePort, newPort);
    // A refused half of the address refuses the other half too: the node
    // never aims at a half-changed peer.
    if (ipTake == Take::Refused || portTake == Take::Refused) {
        if (m_ucRemoteIp)
            m_ucRemoteIp->setVal(ip);
        if (m_ucRemotePort)
            m_ucRemotePort->setVal(int(port));
        return false;
    }
    if (ipTake == Take::Same && portTake == Take::Same)
        return false;
    ip = newIp;
    port = newPort;
    return true;
}

PortDashboard::Take PortDashboard::takePort(ScalarUcDataValue* value, uint16_t& port)
{
    // A value that was not offered counts as unchanged, so the caller's port stays as it is.
    if (!value)
        return Take::Same;
    int wanted = value->asInteger();
    if (wanted == int(port))
        return Take::Same;
    // The value's own bounds keep it in range; this guards the socket all
    // the same.
    if (wanted < 0 || wanted > 65535) {
        refuse(value->getName() + " " + std::to_string(wanted) + " is not a port number");
        value->setVal(int(port));
        return Take::Refused;
    }
    port = uint16_t(wanted);
    return Take::Taken;
}

// Unlike takePort(), this leaves a refused text on the dashboard; remoteChanged() puts the old
// address back, together with the port.
PortDashboard::Take PortDashboard::takeIp(std::string& ip)
{
    if (!m_ucRemoteIp)
        return Take::Same;
    std::string wanted = m_ucRemoteIp->asString();
    if (wanted == ip)
        return Take::Same;
    in_addr addr;
    if (!SocketUtils::parseIPv4(wanted, addr)) {
        refuse(std::string(REMOTE_IP) + " \"" + wanted + "\" is not an IPv4 address");
        return Take::Refused;
    }
    ip = wanted;
    return Take::Taken;
}

void PortDashboard::refuse(const std::string& what)
{
    std::string reason = "Refused " + what + ", kept the setting in use";
    Log << "ERROR, " << m_node.getName() << ": " << reason << std::endl;
    m_node.setState(Node::WARNING, reason, false);
}
