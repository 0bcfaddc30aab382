#pragma once
// The python3 stand-ins of a WTP processor for the listener's tests: a
// multicast sender of the datagrams a test writes, and the processor's
// table files for the FTP server.

#include "tests/common/support/TestSupport.h"
#include "tests/common/utils/network/NetTestSupport.h"

#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace wtppeers {

// The processor's files: configuration, built-in table, user table (which
// sits beside the user directory's name).
inline void writeTables(const testsupport::TempDir& dir)
{
    dir.write("wtp_config.d", "# WTP configuration\r\nVersion 2\r\ndir User 1\r\n");
    dir.write("User1/bg_vars.d", "[general]\nx=1\n[variables]\n"
                                 "12 Boatspeed BSP 2 0 0 boat speed\n"
                                 "20 Heading HDG 1 0 2 heading\n"
                                 "30 Volts BAT 2 0 5 battery\n");
    dir.write("User1user_vars.d", "[variables]\n40 MyVar MV 3 0 1 user\n");
}

// Multicasts every datagram it receives on its loopback control port to
// the group, out of the interface of the given address (looped back), from
// the source address when one is given.
const char* const SENDER_SCRIPT = R"(
import socket, sys
group, port, iface, source = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.bind(('127.0.0.1', 0))
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if source:
    out.bind((source, 0))
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
print('PORT', ctl.getsockname()[1], flush=True)
while True:
    out.sendto(ctl.recv(65536), (group, port))
)";

class Sender
{
public:
    // False when the sender could not start.
    bool start(const std::string& group, uint16_t port, const std::string& iface, const std::string& source = "")
    {
        m_peer.reset(new nettest::PeerProcess(SENDER_SCRIPT, {group, std::to_string(port), iface, source}));
        const std::string control = m_peer->waitFor("PORT ", 15000);
        if (control.empty())
            return false;
        m_control = testsupport::loopback(uint16_t(std::stoi(control)));
        m_socket = testsupport::udpSocket();
        return m_socket >= 0;
    }
    ~Sender()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    // Multicasts `d`.
    void send(const std::string& d) const
    {
        sendto(m_socket, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_control), sizeof m_control);
    }

private:
    std::unique_ptr<nettest::PeerProcess> m_peer;
    sockaddr_in m_control{};
    int m_socket = -1;
};

} // namespace wtppeers
