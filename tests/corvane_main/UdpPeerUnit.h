#pragma once
// A fixture for the real unit fed by foil_udp_peer.py: a python3 peer that
// sends the text of a states file as one datagram to the unit's "udp_in" at a
// fixed rate, the test replacing the file to change what it sends; and the
// node states of /api/v1/nodes.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include "corvane_test_paths.h"

namespace testsupport {

class UdpPeerUnitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_port = freePort();
        m_udpPort = freePort();
        m_states = m_dir.path() + "/states";
    }
    void TearDown() override
    {
        if (m_peer)
            m_peer->signal(SIGKILL);
    }
    void startPeer(const char* rateHz)
    {
        const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/foil_udp_peer.py";
        m_peer.reset(new CorvaneProcess({script, std::to_string(m_udpPort), rateHz, m_states}, {}, "/usr/bin/python3"));
    }
    // The text the peer sends from now on (written whole, then renamed).
    void writeStates(const std::string& text)
    {
        m_dir.write("states.new", text);
        ASSERT_EQ(rename((m_dir.path() + "/states.new").c_str(), m_states.c_str()), 0);
    }
    // "<state> <reason>" of node `id`, or "<absent>".
    std::string state(const std::string& id)
    {
        std::string raw = httpExchange(m_port, "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\n\r\n");
        for (const Json::Value& n : replyJson(raw))
            if (n.isObject() && n["id"].asString() == id)
                return n["state"].asString() + " " + n["stateReason"].asString();
        return "<absent>";
    }

    TempDir m_dir;
    int m_port = 0;
    int m_udpPort = 0;
    std::string m_states;
    std::unique_ptr<CorvaneProcess> m_peer;
};

} // namespace testsupport
