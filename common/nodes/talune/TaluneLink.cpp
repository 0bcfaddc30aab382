/*
 * Gives both ends of the link one UDP port: settings come in through read, open builds the thread
 * and the optional dashboard values, and tick carries later dashboard changes over to the thread.
 * Before open, the calls start, halt, tick and send do nothing. The partner's address is kept as
 * text for the thread and as an atomic number for the sender test, so whatever changes the text
 * must also store the number.
 */
#include "nodes/talune/TaluneLink.h"

#include "nodes/NodeSettings.h"
#include "nodes/ThreadedNode.h"
#include "nodes/network/PortDashboard.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/network/PortSettings.h"
#include "utils/network/SocketUtils.h"

#include <cmath>

namespace TaluneLink {

bool readFrequency(const Json::Value& object, uint16_t& frequency, std::string& reason)
{
    // Read as written: "2.5", ".0" or "1e2" is no whole number; absent reads
    // 0, which is out of range too.
    long long f = 0;
    // The default 0 lets an absent key through the reader, so the second test catches it; the
    // reason is then rewritten to give one message for both cases.
    if (!NodeSettings::integer(object, "frequency", 1, 1000, 0, f, reason) || f == 0) {
        reason = "Configuration error: \"frequency\" must be an integer from 1 to 1000";
        return false;
    }
    frequency = uint16_t(f);
    return true;
}

uint32_t address(const std::string& ip)
{
    in_addr a;
    return SocketUtils::parseIPv4(ip, a) ? a.s_addr : INADDR_NONE;
}

std::string hexText(const uint8_t* bytes, size_t len)
{
    static const char digits[] = "0123456789ABCDEF";
    // For 64 bytes the text takes 128 digits, 63 spaces and 3 dots, 194 characters, within the 195
    // reserved.
    const size_t shown = len < 64 ? len : 64;
    std::string text;
    text.reserve(shown * 3 + 3);
    for (size_t i = 0; i < shown; ++i) {
        if (i)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    if (len > shown)
        text += "...";
    return text;
}

Port::~Port()
{
    // The thread must be joined before it is deleted, as it may still be delivering a datagram to
    // the callback.
    halt();
    delete m_pThreadUdp;
    delete m_pDashboard;
}

bool Port::read(const Json::Value& object, std::string& reason)
{
    m_webApp = PortSettings::flag(object, "webapp", false);
    if (!PortSettings::requiredPort(object, "localport", m_localPort, reason) ||
        !PortSettings::requiredPort(object, "remoteport", m_remotePort, reason))
        return false;
    m_remoteIp = PortSettings::text(object, "remoteip");
    if (address(m_remoteIp) == INADDR_NONE) {
        reason = "Configuration error: \"remoteip\" is required, an IPv4 address";
        return false;
    }
    m_partnerAddr.store(address(m_remoteIp));
    return true;
}

void Port::open(ThreadedNode& node, SocketWorker::InputFromCallback cb, void* arg)
{
    if (m_pThreadUdp)
        return;
    if (m_webApp) {
        m_pDashboard = new PortDashboard(node);
        m_pDashboard->offerLocalPort(m_localPort);
        m_pDashboard->offerRemote(m_remoteIp, m_remotePort);
        // The dashboard may have replaced the address that read() stored, so the number is taken
        // again before the thread exists.
        m_partnerAddr.store(address(m_remoteIp));
    }
    m_pThreadUdp = new ThreadUdp("Udp-" + node.getName(), &node, m_localPort, m_remotePort, m_remoteIp, true, false);
    m_pThreadUdp->setInputFromCallback(cb, arg);
}

void Port::start()
{
    if (m_pThreadUdp)
        m_pThreadUdp->start();
}

void Port::halt()
{
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
}

void Port::tick()
{
    if (!m_pThreadUdp || !m_pDashboard || !m_pDashboard->tick())
        return;
    if (m_pDashboard->localPortChanged(m_localPort))
        m_pThreadUdp->updateServer(m_localPort);
    if (m_pDashboard->remoteChanged(m_remoteIp, m_remotePort)) {
        m_pThreadUdp->updateClient(m_remoteIp, m_remotePort);
        // Until this store, fromPartner() still goes by the previous address.
        m_partnerAddr.store(address(m_remoteIp));
    }
}

void Port::send(const std::string& datagram)
{
    // A lost datagram is replaced by the next hello, request or keep-alive.
    if (m_pThreadUdp)
        m_pThreadUdp->sendbuf(datagram.data(), datagram.size());
}

} // namespace TaluneLink
