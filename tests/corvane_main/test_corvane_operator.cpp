// The real corvane binary running the operator node kinds: two dashboard
// scalars whose alarms of severity 2 and 5 are set in corvane.conf, an
// "alarm" node for severity 2 acknowledged by a dashboard button, one for
// all severities, a "venzo_status" node, and a scalar's value through
// "json_enc" and "json_dec". Everything is read back on /api/v1/data.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"([
 {"id": "s2", "type": "scalar", "name": "s2", "initval": "0", "minval": "0", "maxval": "100", "stepval": "1",
  "save": false, "wires": [[{"node": "enc", "targetPort": 0}]]},
 {"id": "s5", "type": "scalar", "name": "s5", "initval": "0", "minval": "0", "maxval": "100", "stepval": "1",
  "save": false, "wires": [[]]},
 {"id": "ack", "type": "button", "name": "ack", "initval": "False", "save": false,
  "wires": [[{"node": "al2", "targetPort": 0}]]},
 {"id": "al2", "type": "alarm", "name": "al2", "severity": "2", "wires": [[], []]},
 {"id": "al0", "type": "alarm", "name": "al0", "severity": 0, "wires": [[], []]},
 {"id": "bad", "type": "alarm", "name": "bad", "severity": "13", "wires": [[], []]},
 {"id": "vs", "type": "venzo_status", "name": "vs", "errnames": true, "wires": [[], []]},
 {"id": "enc", "type": "json_enc", "name": "enc", "wires": [[{"node": "dec", "targetPort": 0}]]},
 {"id": "dec", "type": "json_dec", "name": "dec", "wires": [[]]}
])";
const char* const CONF = R"({"s2": {"Alarms": {"s2": {"severity": 2, "aHigh": 10}}},
 "s5": {"Alarms": {"s5": {"severity": 5, "aHigh": 10}}}})";

class CorvaneOperator : public testing::Test
{
protected:
    void SetUp() override { m_port = testsupport::freePort(); }

    // The entry `name` of group `group` on /api/v1/data; null when absent.
    Json::Value entry(const std::string& group, const std::string& name)
    {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/data"))
            if (v.isObject() && v["group"].asString() == group && v["name"].asString() == name)
                return v;
        return Json::Value();
    }
    std::string shown(const std::string& group, const std::string& name)
    {
        const Json::Value e = entry(group, name);
        return e.isObject() ? e["value"].asString() : "<absent>";
    }
    bool onAlarm(const std::string& scalar) { return entry(scalar, scalar)["onAlarm"].asBool(); }
    // Sets the dashboard value of node `node`.
    bool set(const std::string& node, const std::string& value)
    {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (v.isObject() && v["node"].asString() == node) {
                const std::string reply = testsupport::httpExchange(
                    m_port, "POST /api/v1/ucdata?id=" + std::to_string(v["id"].asUInt()) + "&value=" + value +
                                " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                return reply.compare(0, 15, "HTTP/1.1 200 OK") == 0;
            }
        return false;
    }
    bool counts(const std::string& alarmNode, const std::string& alarms, const std::string& warnings)
    {
        return waitFor([&] {
            return shown(alarmNode + "#0", "alarmNb") == alarms && shown(alarmNode + "#1", "warningNb") == warnings;
        });
    }

    TempDir m_dir;
    int m_port = 0;
};

} // namespace

TEST_F(CorvaneOperator, AlarmCountsAcknowledgeStatusAndJson)
{
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, TOPOLOGY, CONF));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    EXPECT_TRUE(counts("al2", "0", "0")) << unit.err();
    EXPECT_EQ(shown("al2#0", "alarm"), "false");

    ASSERT_TRUE(set("s2", "20"));
    ASSERT_TRUE(set("s5", "20"));
    EXPECT_TRUE(counts("al2", "1", "0")) << unit.err();
    EXPECT_TRUE(counts("al0", "2", "0")) << unit.err();
    EXPECT_EQ(shown("al0#0", "alarm"), "true");
    EXPECT_TRUE(onAlarm("s2") && onAlarm("s5"));

    // Back in range, latched until the button's rising edge acknowledges
    // severity 2 only.
    ASSERT_TRUE(set("s2", "3"));
    ASSERT_TRUE(set("s5", "3"));
    // The scalars take a dashboard value on their own thread: the press
    // must come once both values are back, or it acknowledges nothing.
    ASSERT_TRUE(waitFor([&] { return shown("s2", "s2") == "3" && shown("s5", "s5") == "3"; })) << unit.err();
    EXPECT_TRUE(onAlarm("s2") && onAlarm("s5")) << "not latched";
    ASSERT_TRUE(set("ack", "true"));
    EXPECT_TRUE(waitFor([&] { return !onAlarm("s2"); })) << unit.err();
    EXPECT_TRUE(onAlarm("s5"));
    EXPECT_TRUE(counts("al2", "0", "0")) << unit.err();
    EXPECT_TRUE(counts("al0", "1", "0")) << unit.err();
    EXPECT_TRUE(unit.waitErr("ACK alarm on s2.s2")) << unit.err();

    // The alarm node with a severity beyond 12 is in ERROR, publishes
    // nothing, and the status node names it.
    EXPECT_TRUE(waitFor([&] { return shown("vs#0", "error_0") == "bad" && shown("vs#0", "error_nb") == "1"; }))
        << unit.err();
    EXPECT_EQ(shown("bad#0", "alarmNb"), "0");
    EXPECT_TRUE(unit.waitErr(std::string("bad: Configuration error: severity must be 0 to 12"))) << unit.err();

    // The scalar through the encoder and the decoder.
    EXPECT_TRUE(waitFor([&] { return shown("dec", "s2") == "3"; })) << unit.err();
    EXPECT_EQ(entry("dec", "s2")["type"].asUInt(), 2u);

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
