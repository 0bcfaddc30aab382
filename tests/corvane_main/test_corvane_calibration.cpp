// The real corvane binary with calibration nodes: the curves document over
// GET /api/v1/curves, a dashboard "table" node feeding a table's dynamic
// input (a websocket client sees "curve-changed" and reads the new curve),
// and a slope edited over POST /api/v1/ucdata reaching the exported
// coefficient on /api/v1/data.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

std::string topology()
{
    std::string points51;
    for (int i = 0; i < 51; ++i)
        points51 += std::to_string(i) + " " + std::to_string(i * 3) + "\\n";
    return R"([
 {"id": "t", "type": "tab", "label": "Calibration", "disabled": false, "info": ""},
 {"id": "fixed", "type": "calibration", "z": "t", "name": "fixed",
  "variables": [{"type": "Curve Fit Linear", "name": "x", "out": "three", "table": "0 0\n1 10\n2 40"},
                {"type": "Curve Fit Linear", "name": "x", "out": "big", "table": ")" +
           points51 + R"("}],
  "wires": [[]]},
 {"id": "tbl", "type": "table", "z": "t", "name": "curve", "revision": "10", "initTable": "0 0\n1 1",
  "wires": [[{"node": "cal", "targetPort": 3}]]},
 {"id": "cal", "type": "calibration", "z": "t", "name": "cal", "dynamic": true, "webapp": true,
  "exportparam": true,
  "variables": [{"type": "Coeff/Offset", "name": "speed", "out": "speed", "coef": 1, "offset": 0},
                {"type": "Curve Fit Linear", "name": "depth", "out": "depth_c", "table": "0 0\n1 1"}],
  "wires": [[], []]}
])";
}

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::Reader().parse(text, v);
    return v;
}

class CorvaneCalibration : public testing::Test
{
protected:
    void SetUp() override
    {
        m_port = testsupport::freePort();
        m_env = testsupport::unitEnvironment(m_dir, m_port, topology());
    }
    std::string exchange(const std::string& method, const std::string& target)
    {
        return testsupport::httpExchange(m_port,
                                         method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    }
    Json::Value getJson(const std::string& target)
    {
        return testsupport::replyJson(exchange("GET", target));
    }
    double dataValue(const std::string& name)
    {
        return testsupport::dataValue(m_port, name);
    }
    int ucId(const std::string& name)
    {
        for (const Json::Value& uc : getJson("/api/v1/ucdata"))
            if (uc.isObject() && uc["name"].asString() == name)
                return int(uc["id"].asUInt());
        return -1;
    }
    // The points of curve `curve` of graph `graph` of node `name`.
    Json::Value points(const std::string& name, unsigned graph, unsigned curve)
    {
        const Json::Value docs = getJson("/api/v1/curves?A_nodeName=" + name);
        return parse(docs[0]["B_graphs"][graph]["E_curves"][curve]["B_points"].asString());
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_env;
    int m_port = 0;
};

} // namespace

TEST_F(CorvaneCalibration, CurvesTablesAndSlopesOverTheWeb)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    // Every registered node's document, and one node's alone.
    Json::Value all;
    ASSERT_TRUE(waitFor([&] { return (all = getJson("/api/v1/curves")).size() == 2; }, 10000)) << p.err();
    EXPECT_EQ(all[0]["A_nodeName"].asString(), "fixed");
    EXPECT_EQ(all[1]["A_nodeName"].asString(), "cal");
    const Json::Value three = points("fixed", 0, 0);
    ASSERT_EQ(three.size(), 9u) << "4 points a segment and the last point";
    EXPECT_EQ(three[5][0].asFloat(), 1.25f);
    EXPECT_EQ(three[5][1].asFloat(), 17.5f);
    EXPECT_EQ(points("fixed", 1, 0).size(), 51u) << "from 51 points on, the points themselves";

    // The dashboard table, edited over REST, reaches the calibration table:
    // the browser is told and reads the new curve.
    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(m_port));
    ASSERT_TRUE(ws.sendText(R"({"subsc-curve-changed":"cal"})"));
    ASSERT_TRUE(ws.sendText(R"({"subscribe":"curve-changed"})"));
    ASSERT_TRUE(ws.sync()); // subscribed before anything is changed
    int table = -1;
    ASSERT_TRUE(waitFor([&] { return (table = ucId("curve")) >= 0; }, 10000)) << p.err();
    const std::string reply = exchange("POST", "/api/v1/ucdata?id=" + std::to_string(table) +
                                                   "&value=%5B%5B0%2C0%5D%2C%5B2%2C40%5D%2C%5B4%2C100%5D%5D");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK ") << reply;
    Json::Value curve;
    ASSERT_TRUE(waitFor([&] {
        std::string m;
        if (!ws.recv(m, 300) || parse(m)["curve-changed"].asString() != "cal")
            return false;
        curve = points("cal", 0, 0);
        return curve.size() == 9u && curve[8][0].asFloat() == 4.0f;
    }, 20000)) << p.err();
    EXPECT_EQ(curve[4][1].asFloat(), 40.0f);
    EXPECT_EQ(curve[6][1].asFloat(), 70.0f);

    // A slope edited on the dashboard is exported at the node's next refresh:
    // every 20 engine cycles, 2 s on an idle machine, longer on a loaded one
    // where every cycle comes late.
    int slope = -1;
    ASSERT_TRUE(waitFor([&] { return (slope = ucId("speed(slope)")) >= 0; }, 10000)) << p.err();
    ASSERT_TRUE(waitFor([&] { return dataValue("speed(slope)") == 1.0; }, 10000)) << p.err();
    const std::string set = exchange("POST", "/api/v1/ucdata?id=" + std::to_string(slope) + "&value=2.5");
    EXPECT_EQ(set.substr(0, set.find("\r\n")), "HTTP/1.1 200 OK ");
    EXPECT_TRUE(waitFor([&] { return dataValue("speed(slope)") == 2.5; }, 10000)) << p.err();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_EQ(p.err().find("ERROR, cal"), std::string::npos) << p.err();
}
