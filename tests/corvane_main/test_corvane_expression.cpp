// The real corvane binary running "expression" nodes: one accumulating the
// count of a 100 ms tick, one offsetting HDT headings that a python3 peer
// sends over UDP (udp_in, nmea0183_decoder) into a wrapped output, and one
// whose formula does not compile; all read back over the REST API.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"
#include "support/JsonText.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <vector>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"~([
 {"id": "t", "type": "tab", "label": "Formulas", "disabled": false, "info": ""},
 {"id": "tick", "type": "tick", "z": "t", "name": "tick", "periodms": 100,
  "wires": [[{"node": "acc", "targetPort": 0}, {"node": "bad", "targetPort": 0}]]},
 {"id": "acc", "type": "expression", "z": "t", "name": "acc", "expression": "acc += count; total := acc; acc / count",
  "symbols": [{"alias": "count", "nature": "Variable", "varname": "count", "vartype": "Integer", "direction": "Input"},
              {"alias": "acc", "nature": "Internal variable", "internaltype": "Float", "internalvalue": "0"},
              {"alias": "total", "nature": "Variable", "varname": "total", "vartype": "Double", "direction": "Output"}],
  "wires": [[]]},
 {"id": "bad", "type": "expression", "z": "t", "name": "bad", "expression": "count +",
  "symbols": [{"alias": "count", "nature": "Variable", "varname": "count", "vartype": "Integer", "direction": "Input"}],
  "wires": [[]]},
 {"id": "udp", "type": "udp_in", "z": "t", "name": "udp", "localport": "@PORT@",
  "wires": [[{"node": "dec", "targetPort": 0}]]},
 {"id": "dec", "type": "nmea0183_decoder", "z": "t", "name": "compass", "sentences": ["HDT"],
  "wires": [[{"node": "offset", "targetPort": 0}]]},
 {"id": "offset", "type": "expression", "z": "t", "name": "offset", "expression": "hdg := h + 300", "result": false,
  "symbols": [{"alias": "h", "nature": "Variable", "varname": "HDT_Heading", "vartype": "Double", "direction": "Input"},
              {"alias": "hdg", "nature": "Variable", "varname": "HDG_offset", "vartype": "Double", "direction": "Output",
               "unit": 16}],
  "wires": [[]]}
])~";

class CorvaneExpression : public testing::Test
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

    Json::Value getJson(const std::string& target) { return testsupport::httpGetJson(m_port, target); }
    // The value `name` of group `group` on /api/v1/data; NaN when absent.
    double dataValue(const std::string& group, const std::string& name)
    {
        return testsupport::dataValue(m_port, name, group);
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_env;
    int m_udpPort = 0;
    int m_port = 0;
};

} // namespace

TEST_F(CorvaneExpression, FormulasOverTickAndHeadingAndACompileError)
{
    CorvaneProcess unit({"--console"}, m_env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/nmea_udp_peer.py";
    CorvaneProcess peer({script, std::to_string(m_udpPort), "20", "HEHDT,{},T"}, {}, "/usr/bin/python3");

    // The accumulated count and the formula's value rise tick after tick.
    double total = NAN, result = NAN;
    ASSERT_TRUE(waitFor([&] {
        total = dataValue("acc", "total");
        result = dataValue("acc", "result");
        return total > 0 && std::isfinite(result);
    }, 20000)) << unit.err();
    ASSERT_TRUE(waitFor([&] { return dataValue("acc", "total") > total; }, 20000));
    ASSERT_TRUE(waitFor([&] { return dataValue("acc", "result") > result; }, 20000));
    // acc / count with count 1, 2, 3 ...: (n + 1) / 2 whatever count the first
    // message carried, so the average stays below the total.
    EXPECT_LT(dataValue("acc", "result"), dataValue("acc", "total"));

    // Headings 10..309 plus 300 come out wrapped into [0, 360): both sides of
    // north are seen.
    std::vector<double> seen;
    ASSERT_TRUE(waitFor([&] {
        const double h = dataValue("offset", "HDG_offset");
        if (!std::isnan(h) && (seen.empty() || seen.back() != h))
            seen.push_back(h);
        bool below = false, above = false;
        for (double v : seen) {
            below = below || v < 300;
            above = above || v >= 300;
        }
        return below && above;
    }, 30000)) << unit.err();
    for (double v : seen)
        EXPECT_TRUE(v >= 0 && v < 360) << v;

    // The compile error is the node's reason on the nodes route.
    std::string reason;
    for (const Json::Value& n : getJson("/api/v1/nodes"))
        if (n.isObject() && n["id"].asString() == "bad") {
            EXPECT_EQ(n["state"].asString(), "ERROR");
            reason = n["stateReason"].asString();
        }
    EXPECT_EQ(reason.rfind("Failed to compile: (00) Msg: ", 0), 0u) << reason;
    EXPECT_NE(reason.find("Expr: count +"), std::string::npos) << reason;
    peer.signal(SIGKILL);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0);
}
