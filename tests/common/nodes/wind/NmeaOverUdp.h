#pragma once
// NMEA 0183 into deployed wind stages the way a unit receives it: a
// "udp_in" node and an "nmea0183_decoder" in front of them, fed datagrams
// from a loopback socket of the test.

#include "tests/common/support/LoopbackSocket.h"
#include "tests/common/support/NmeaSentence.h"

#include "nmea0183_parser/nmea.h"

#include "corvane_test_paths.h"

#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace windtest {

class NmeaOverUdp
{
public:
    NmeaOverUdp() : m_port(testsupport::freePort()), m_peer(testsupport::udpSocket())
    {
        nmea_set_plugin_dir(NMEA_TEST_PLUGIN_DIR);
    }
    ~NmeaOverUdp()
    {
        if (m_peer >= 0)
            close(m_peer);
    }
    NmeaOverUdp(const NmeaOverUdp&) = delete;
    NmeaOverUdp& operator=(const NmeaOverUdp&) = delete;

    // The two nodes, "udp" and the decoder "nmea" of `sentences` (a JSON
    // array) with its `wires`, as topology elements followed by a comma.
    std::string nodes(const std::string& sentences, const std::string& wires) const
    {
        return R"({"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(m_port) +
               R"(","wires":[[{"node":"nmea","targetPort":0}]]},
                  {"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":)" +
               sentences + R"(,"wires":)" + wires + "},";
    }
    // One sentence, its checksum added, in a datagram of its own.
    bool send(const std::string& body) const
    {
        const std::string text = nmeaSentence(body);
        const sockaddr_in to = testsupport::loopback(m_port);
        return m_peer >= 0 && sendto(m_peer, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                                     sizeof to) == ssize_t(text.size());
    }

private:
    uint16_t m_port;
    int m_peer;
};

} // namespace windtest
