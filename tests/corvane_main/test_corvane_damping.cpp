// The real corvane binary damping a heading: HDT sentences from a python3
// UDP peer through udp_in and nmea0183_decoder into a first-order damping
// node, read back over the REST API; a cut-off edited over the REST API
// reaches the node and its exported parameters.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"~([
 {"id": "t", "type": "tab", "label": "Heading", "disabled": false, "info": ""},
 {"id": "udp", "type": "udp_in", "z": "t", "name": "udp", "localport": "@PORT@", "addts": true,
  "wires": [[{"node": "dec", "targetPort": 0}]]},
 {"id": "dec", "type": "nmea0183_decoder", "z": "t", "name": "compass", "sentences": ["HDT"],
  "wires": [[{"node": "damp", "targetPort": 0}]]},
 {"id": "damp", "type": "damping", "z": "t", "name": "damp", "revision": "21", "webapp": true,
  "exportparam": true, "through": false,
  "damps": [{"type": "Low Pass Filter", "vartype": "Scalar", "cutofftype": "Time Constant (s)",
             "cutoff": "0.2", "variable": "HDT_Heading", "varout": "HDG_f"}],
  "wires": [[], []]}
])~";

// Sends, per line read, that many HDT sentences alternating 359 and 1 degrees.
const char* const PEER = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
n = 0
for line in sys.stdin:
    for _ in range(int(line)):
        body = "HEHDT,%.1f,T" % (359.0 if n % 2 == 0 else 1.0)
        cs = 0
        for c in body:
            cs ^= ord(c)
        s.sendto(("$%s*%02X\r\n" % (body, cs)).encode(), ("127.0.0.1", int(sys.argv[1])))
        n += 1
)";

class CorvaneDamping : public testing::Test
{
protected:
    void SetUp() override
    {
        m_udpPort = testsupport::freePort();
        m_port = testsupport::freePort();
        std::string topology = TOPOLOGY;
        topology.replace(topology.find("@PORT@"), 6, std::to_string(m_udpPort));
        m_env = testsupport::unitEnvironment(m_dir, m_port, topology);
    }
    std::string path(const std::string& rel) const { return m_dir.path() + "/" + rel; }

    Json::Value getJson(const std::string& target) { return testsupport::httpGetJson(m_port, target); }
    // The value of that name on /api/v1/data as a number; NaN when absent.
    double dataValue(const std::string& name)
    {
        return testsupport::dataValue(m_port, name);
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_env;
    int m_udpPort = 0;
    int m_port = 0;
};

} // namespace

TEST_F(CorvaneDamping, HeadingAcrossNorthAndACutoffEditedOverRest)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    const std::string script = m_dir.write("peer.py", PEER);
    FILE* peer = popen(("/usr/bin/python3 " + script + " " + std::to_string(m_udpPort)).c_str(), "w");
    ASSERT_NE(peer, nullptr);
    auto burst = [peer](int n) {
        fprintf(peer, "%d\n", n);
        fflush(peer);
    };

    double heading = NAN;
    ASSERT_TRUE(waitFor([&] {
        burst(10);
        heading = dataValue("HDG_f");
        return !std::isnan(heading);
    })) << p.err();
    for (int i = 0; i < 5; ++i) {
        burst(11);
        ASSERT_TRUE(waitFor([&] { return !std::isnan(heading = dataValue("HDG_f")); }));
        EXPECT_TRUE(heading < 5 || heading > 355) << heading;
        EXPECT_TRUE(heading >= 0 && heading < 360) << heading;
    }

    // The dashboard cut-off, edited over REST, is exported on output 1.
    int id = -1;
    for (const Json::Value& uc : getJson("/api/v1/ucdata"))
        if (uc.isObject() && uc["name"].asString() == "HDG_f(s)")
            id = int(uc["id"].asUInt());
    ASSERT_GE(id, 0) << p.err();
    ASSERT_TRUE(waitFor([&] { return dataValue("HDG_f(s)") == 0.2; })) << p.err();
    const std::string reply = testsupport::httpExchange(
        m_port, "POST /api/v1/ucdata?id=" + std::to_string(id) + "&value=2.5 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK ");
    // Taken at the node's dashboard refresh, every 20 engine cycles: 2 s on
    // an idle machine, longer on a loaded one where every cycle comes late.
    EXPECT_TRUE(waitFor([&] { return dataValue("HDG_f(s)") == 2.5; }, 10000)) << p.err();

    pclose(peer);
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
