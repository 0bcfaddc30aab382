#pragma once
// The real corvane binary fed by foil_udp_peer.py: a python3 peer that sends
// the text of a states file to the unit's "udp_in" as one datagram at a fixed
// rate; the test rewrites the file to change what the instruments say, and
// reads the unit's values and node states over its web API.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include "corvane_test_paths.h"

namespace foilunit {

// A "python_function" body: for each value name, the number of messages
// that carried it so far, as "seen_" + name.
inline const char* const SEEN = "global seen\n"
                                "try:\n"
                                "    seen\n"
                                "except NameError:\n"
                                "    seen = {}\n"
                                "r = {}\n"
                                "for k in msg:\n"
                                "    seen[k] = seen.get(k, 0) + 1\n"
                                "    r['seen_' + k] = seen[k]\n"
                                "rep = r\n";

// A wire to `node`'s input `port`.
inline Json::Value link(const std::string& node, int port)
{
    Json::Value l;
    l["node"] = node;
    l["targetPort"] = port;
    return l;
}

// A topology element named by its id, with one empty output.
inline Json::Value node(const std::string& id, const std::string& type)
{
    Json::Value n;
    n["id"] = id;
    n["type"] = type;
    n["name"] = id;
    n["wires"][0] = Json::Value(Json::arrayValue);
    return n;
}

class FoilPeerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_port = testsupport::freePort();
        m_udpPort = testsupport::freePort();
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
        m_peer.reset(new testsupport::CorvaneProcess({script, std::to_string(m_udpPort), rateHz, m_states}, {},
                                                     "/usr/bin/python3"));
    }
    // What the peer sends from now on (written whole, then renamed).
    void writeStates(const std::string& text)
    {
        m_dir.write("states.new", text);
        ASSERT_EQ(rename((m_dir.path() + "/states.new").c_str(), m_states.c_str()), 0);
    }
    // The texts of /api/v1/data by value name.
    std::map<std::string, std::string> data()
    {
        std::string raw;
        std::map<std::string, std::string> values;
        for (const Json::Value& v : testsupport::dataEntries(m_port, raw))
            if (v.isObject() && v["name"].isString() && v["value"].isString())
                values[v["name"].asString()] = v["value"].asString();
        return values;
    }
    // "<state> <reason>" of node `id` on /api/v1/nodes.
    std::string state(const std::string& id)
    {
        std::string raw = testsupport::httpExchange(m_port, "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\n\r\n");
        for (const Json::Value& n : testsupport::replyJson(raw))
            if (n.isObject() && n["id"].asString() == id)
                return n["state"].asString() + " " + n["stateReason"].asString();
        return "<absent>";
    }

    testsupport::TempDir m_dir;
    int m_port = 0;
    int m_udpPort = 0;
    std::string m_states;
    std::unique_ptr<testsupport::CorvaneProcess> m_peer;
};

} // namespace foilunit
