/*
 * Formats each incoming message as text and sends it over UDP. The constructor reads the variable
 * mapping, the address and the port; onStart opens a non-blocking socket and fills the destination
 * once, and onInput reuses both for each message. While the state is a permanent ERROR, onStart
 * opens nothing. Send failures are temporary and clear with the next datagram that goes out.
 */
#include "nodes/idatanet/NodeIDataNet.h"

#include "application_logger/ApplicationLogger.h"
#include "utils/network/PortSettings.h"
#include "utils/network/SocketUtils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <json/json.h>
#include <sys/socket.h>
#include <unistd.h>
#include "nodes/NodeFactory.h"

CORVANE_NODE_KIND(NodeIDataNet, "idatanet");

NodeIDataNet::NodeIDataNet(const Json::Value& value)
    : Node(value)
{
    std::string duplicate;
    m_format.configure(value, duplicate);
    if (!m_format.refused().empty())
        setState(ERROR, m_format.refused(), true);
    if (!duplicate.empty())
        setState(WARNING, "Configuration error: Variable '" + duplicate + "' is already mapped.", true);
    m_IP = PortSettings::text(value, "ip");
    std::string reason;
    if (!PortSettings::port(value, "port", m_port, reason))
        setState(ERROR, reason, true);
}

NodeIDataNet::~NodeIDataNet()
{
    closeSocket();
}

void NodeIDataNet::closeSocket()
{
    if (m_sock >= 0)
        close(m_sock);
    // Minus one marks that no socket is open, so the destructor can call this again after onStop
    // without closing the descriptor twice.
    m_sock = -1;
}

void NodeIDataNet::onStart()
{
    Node::onStart();
    // A port out of range leaves the node in its configuration error, silent.
    if (getState() == ERROR && isStatePermanent())
        return;
    Log << "Opening iDataNet stream to " << m_IP << ":" << m_port << std::endl;
    // A second start without a stop in between would otherwise leak the earlier descriptor.
    closeSocket();
    m_sock = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_sock < 0) {
        setState(ERROR, "Unable to open udp sock for iDataNet", true);
        return;
    }
    // A unicast stream works without broadcast permission: the refusal is
    // shown until a datagram goes out.
    int on = 1;
    bool broadcastOk = setsockopt(m_sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
    if (!broadcastOk)
        setState(ERROR, "Unable to grant broadcast permissions", false);
    m_addr = sockaddr_in{};
    m_addr.sin_family = AF_INET;
    m_addr.sin_port = htons(m_port);
    // As inet_addr: a text that is no address gives all ones, the limited
    // broadcast address.
    m_addr.sin_addr.s_addr = inet_addr(m_IP.c_str());
    // Skipped when broadcast was refused, since STARTED would hide the error just set.
    if (broadcastOk)
        setState(STARTED, "", false);
}

void NodeIDataNet::onStop()
{
    Node::onStop();
    closeSocket();
}

void NodeIDataNet::onInput(const NodeData* message, uint8_t, uint8_t)
{
    std::string datagram = m_format.build(*message);
    // With MSG_DONTWAIT a full send buffer fails at once instead of holding up the input thread.
    ssize_t n = sendto(m_sock, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr);
    if (n < 0)
        setState(ERROR, "Write to iDataNet socket failed:" + SocketUtils::errorText(errno), false);
    else
        setState(OPERATIONAL, "", false);
}
