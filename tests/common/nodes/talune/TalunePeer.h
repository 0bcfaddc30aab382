#pragma once
// The python3 end of the unit link (talune_peer.py) for the deployment
// tests: it binds a loopback port, prints every datagram the unit sends it
// as one JSON line and sends the datagrams the test describes in JSON.

#include "tests/common/support/JsonText.h"
#include "tests/common/utils/network/NetTestSupport.h"

#include <fstream>
#include <json/json.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>
#include "corvane_test_paths.h"

namespace taluneTest {

// A UDP port free on loopback now, below the range the kernel hands out to
// port 0 (which the other tests' free ports come from), and spread by the
// process id: tests running side by side rarely pick the same one between
// the choice and the node's bind.
inline uint16_t quietUdpPort()
{
    static unsigned next = unsigned(getpid()) * 7919u;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const uint16_t port = uint16_t(20000 + (next++ * 61u) % 12000);
        const int fd = testsupport::udpSocket("127.0.0.1", port);
        if (fd >= 0) {
            close(fd);
            return port;
        }
    }
    return testsupport::freePort();
}

class TalunePeer
{
public:
    // Binds `bindPort`, talks to the unit's `unitPort`.
    TalunePeer(uint16_t bindPort, uint16_t unitPort) : m_bindPort(bindPort)
    {
        std::ifstream f(std::string(CORVANE_SOURCE_DIR) + "/tests/common/nodes/talune/talune_peer.py");
        std::stringstream script;
        script << f.rdbuf();
        m_peer.reset(new nettest::PeerProcess(script.str(), {std::to_string(bindPort), std::to_string(unitPort)}));
        const std::string port = m_peer->waitFor("PORT ", 15000);
        if (!port.empty()) {
            m_control = testsupport::loopback(uint16_t(std::stoi(port)));
            m_socket = testsupport::udpSocket();
        }
    }
    ~TalunePeer()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    bool ok() const { return m_socket >= 0; }

    // One datagram as `command` describes it (see talune_peer.py).
    void send(const Json::Value& command)
    {
        const std::string text = Json::writeString(Json::StreamWriterBuilder(), command);
        sendto(m_socket, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&m_control),
               sizeof m_control);
    }
    void sendJson(const std::string& command) { send(testsupport::parseJson(command)); }

    // The next datagram the unit sent, decoded; null after `ms`.
    Json::Value next(int ms = 10000)
    {
        const std::string line = m_peer->readLine(ms);
        return line.empty() ? Json::Value() : testsupport::parseJson(line);
    }
    // The next datagram of `type` ('0' to '5'), the others skipped.
    Json::Value nextOf(char type, int ms = 10000)
    {
        for (int i = 0; i < 10000; ++i) {
            Json::Value d = next(ms);
            if (d.isNull() || d["type"].asString() == std::string(1, type))
                return d;
        }
        return Json::Value();
    }

    // Forgets the datagrams reported so far (the peer blocks once its
    // output pipe is full).
    void discardAvailable() { m_peer->readAvailableLines(); }

    // Every datagram the unit has sent so far: a marker sent to the peer's
    // port after them ends the list (on loopback a datagram is queued when
    // its send returns).
    std::vector<Json::Value> drain(int ms = 10000)
    {
        const sockaddr_in to = testsupport::loopback(m_bindPort);
        const char marker[] = "#9*";
        sendto(m_socket, marker, 3, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::vector<Json::Value> got;
        for (Json::Value d = next(ms); !d.isNull(); d = next(ms)) {
            if (d["hex"].asString() == "23392a")
                break;
            got.push_back(d);
        }
        return got;
    }

private:
    uint16_t m_bindPort;
    std::unique_ptr<nettest::PeerProcess> m_peer;
    sockaddr_in m_control{};
    int m_socket = -1;
};

} // namespace taluneTest
