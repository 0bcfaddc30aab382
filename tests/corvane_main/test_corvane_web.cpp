// The real corvane binary answering its web API: what used to end the
// working process from one request, an alarm raised by a value of the
// running graph and acknowledged by a browser, and the restart route.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "support/JsonText.h"
#include "support/NmeaSentence.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// NMEA 0183 over UDP into a decoder of MWV; the apparent wind speed has a
// high alarm of 20 knots in the configuration.
const char* const TOPOLOGY = R"([
 {"id": "t", "type": "tab", "label": "Wind", "disabled": false, "info": ""},
 {"id": "udp", "type": "udp_in", "z": "t", "name": "udp", "localport": "@PORT@", "addts": true,
  "wires": [[{"node": "dec", "targetPort": 0}]]},
 {"id": "dec", "type": "nmea0183_decoder", "z": "t", "name": "wind", "sentences": ["MWV"], "wires": [[]]}
])";
const char* const CONF = R"({"wind": {"Alarms": {"MWV_AWS": {"severity": 3, "aHigh": 20}}}})";

class CorvaneWeb : public testing::Test
{
protected:
    void SetUp() override
    {
        m_udpPort = testsupport::freePort();
        m_port = testsupport::freePort();
        std::string topology = TOPOLOGY;
        topology.replace(topology.find("@PORT@"), 6, std::to_string(m_udpPort));
        m_dir.write("conf/corvane.json", topology);
        m_dir.write("conf/corvane.conf", CONF);
        m_dir.write("dev/ttyprintk", "");
        m_dir.write("root/web/public/index.html", "");
        mkdir(path("var").c_str(), 0755);
        mkdir(path("var/log").c_str(), 0755);
        m_env = {
            {"CORVANE_CONF", path("conf")},
            {"CORVANE_ROOT", path("root")},
            {"CORVANE_DEVICE_ROOT", m_dir.path()},
            {"CORVANE_NMEA_PLUGIN_DIR", std::string(CORVANE_BINARY_DIR) + "/plugins"},
            {"CORVANEAPP_PORT", std::to_string(m_port)},
            {"HARDWARE_JSON", ""},
            {"HARDWARE_DATALOGGER", ""},
            {"HALT_IF_LOW_BATT", ""},
        };
    }
    std::string path(const std::string& rel) const { return m_dir.path() + "/" + rel; }

    std::string http(const std::string& method, const std::string& target, const std::string& body = "")
    {
        return testsupport::httpExchange(m_port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    static std::string status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

    void sendWind(int udp, double knots)
    {
        char body[64];
        snprintf(body, sizeof body, "IIMWV,270.0,R,%.1f,N,A", knots);
        const std::string s = nmeaSentence(body);
        sockaddr_in to = testsupport::loopback(uint16_t(m_udpPort));
        sendto(udp, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_env;
    int m_udpPort = 0;
    int m_port = 0;
};

// The apparent wind speed in a "data-changed" message: its JSON, or null.
Json::Value windIn(const std::string& message)
{
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(message.data(), message.data() + message.size(), &v, &errors) || !v.isObject())
        return Json::Value();
    for (const Json::Value& value : v["data-changed"])
        if (value["name"].asString() == "MWV_AWS")
            return value;
    return Json::Value();
}

} // namespace

// One websocket text with a member of the wrong type, or deep nesting on the
// websocket or in a REST body, used to end the working process (abort or
// stack overflow on the server's worker thread).
TEST_F(CorvaneWeb, CrashInputsAreRefusedAndTheWorkerGoesOn)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    // Each on a connection of its own: a connection's first fault is logged.
    wstest::WsTestClient ws, other;
    ASSERT_TRUE(ws.connect(m_port));
    ASSERT_TRUE(other.connect(m_port));
    ASSERT_TRUE(ws.sendText(R"({"unsubsc-node-state":"x"})"));
    ASSERT_TRUE(other.sendText(std::string(300, '[')));
    ASSERT_TRUE(p.waitErr("unsubsc-node-state: an object is expected")) << p.err();
    ASSERT_TRUE(p.waitErr("nesting deeper than 64 levels")) << p.err();
    EXPECT_EQ(status(http("PUT", "/api/v1/decimals", std::string(220, '['))),
              "HTTP/1.1 400 DecimalsHandler: Failed to parse Json data: nesting deeper than 64 levels ");

    // The same connection and the same working process still serve; the
    // subscription is in effect once the ping sent after it is answered.
    ASSERT_TRUE(ws.sendText(R"({"subscribe":"decimals-changed"})"));
    ASSERT_TRUE(ws.sync()) << p.err();
    std::string m;
    EXPECT_TRUE(waitFor([&] {
        http("PUT", "/api/v1/decimals", R"({"display": 3})");
        return ws.recv(m, 500) && m.find("decimals-changed") != std::string::npos;
    })) << p.err();
    EXPECT_EQ(status(http("GET", "/api/v1/version")), "HTTP/1.1 200 OK ");
    EXPECT_EQ(p.workerPids().size(), 1u) << p.err();
    ws.close();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// The REST routes answer while the graph is deployed; the websocket route,
// whose server comes once the graph is, answers 503 until then, never "404
// Not Found" as if it did not exist. However quick the deployment, every
// handshake from the first REST answer on gets 503 or opens.
TEST_F(CorvaneWeb, TheWebsocketRouteAnswers503UntilItsServerRuns)
{
    // A graph of some size, that takes a while to deploy.
    std::string topology = TOPOLOGY;
    topology.replace(topology.find("@PORT@"), 6, std::to_string(m_udpPort));
    topology.pop_back();
    for (int i = 0; i < 400; ++i)
        topology += ",\n {\"id\": \"tube" + std::to_string(i) + "\", \"type\": \"tube\", \"z\": \"t\", \"name\": \"tube" +
                    std::to_string(i) + "\", \"wires\": [[]]}";
    topology += "]";
    m_dir.write("conf/corvane.json", topology);
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(waitFor([&] { return status(http("GET", "/api/v1/version")) == "HTTP/1.1 200 OK "; }, 60000))
        << p.err();
    std::vector<std::string> seen;
    ASSERT_TRUE(waitFor(
        [&] {
            wstest::WsTestClient ws;
            ws.connect(m_port);
            seen.push_back(ws.status());
            return seen.back() == "HTTP/1.1 101 Switching Protocols";
        },
        60000))
        << p.err();
    size_t notReady = 0;
    for (const std::string& s : seen) {
        EXPECT_TRUE(s == "HTTP/1.1 101 Switching Protocols" || s == "HTTP/1.1 503 Websocket server not ready ") << s;
        notReady += s != seen.back();
    }
    RecordProperty("answeredNotReady", std::to_string(notReady));
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// A value of the running graph crossing its configured threshold: the alarm
// log line, the websocket event, then the acknowledgement by the REST API.
TEST_F(CorvaneWeb, AValueBeyondItsThresholdRaisesAnAlarmThatIsAcknowledged)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(m_port));
    ASSERT_TRUE(ws.sendText(R"({"subscribe":"data-value-changed"})"));
    // The value's description ("data-changed") goes out once, when the first
    // sentence defines it: the subscription must be in effect by then.
    ASSERT_TRUE(ws.sync()) << p.err();
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);

    // In range first: no alarm.
    // A starved machine may take seconds for the first; what came instead
    // is shown on a failure.
    Json::Value wind;
    int tries = 0;
    std::vector<std::string> others;
    ASSERT_TRUE(waitFor(
        [&] {
            sendWind(udp, ++tries % 2 ? 12.0 : 12.5);
            std::string m;
            if (!ws.recv(m, 300))
                return false;
            if ((wind = windIn(m)).isNull())
                others.push_back(m.substr(0, 200));
            return !wind.isNull();
        },
        20000))
        << tries << " tries, " << others.size() << " other messages, the last: "
        << (others.empty() ? "" : others.back()) << "\n"
        << p.err();
    EXPECT_FALSE(wind["onAlarm"].asBool());
    const std::string varId = std::to_string(wind["id"].asUInt() & 0xFFFF);

    ASSERT_TRUE(waitFor([&] {
        sendWind(udp, 30.0);
        std::string m;
        return ws.recv(m, 300) && windIn(m)["onAlarm"].asBool();
    })) << p.err();
    EXPECT_TRUE(p.waitErr("ALARM: wind.MWV_AWS = 30")) << p.err();
    // The alarm log is written after standard error.
    EXPECT_TRUE(waitFor([&] {
        return m_dir.read("var/log/Alarms.log").find("ALARM: wind.MWV_AWS = 30") != std::string::npos;
    })) << m_dir.read("var/log/Alarms.log");
    // Refused while the value is still beyond the threshold.
    EXPECT_EQ(status(http("POST", "/api/v1/alarmack?id=" + varId)), "HTTP/1.1 409 nothing acknowleged ");

    // Back in range: the acknowledgement clears it and browsers see it.
    std::string ack;
    ASSERT_TRUE(waitFor([&] {
        sendWind(udp, 10.0);
        ack = http("POST", "/api/v1/alarmack?id=" + varId);
        return status(ack) == "HTTP/1.1 200 OK ";
    })) << ack << p.err();
    EXPECT_TRUE(p.waitErr("ACK alarm on wind.MWV_AWS")) << p.err();
    EXPECT_TRUE(waitFor([&] {
        std::string m;
        const Json::Value v = ws.recv(m, 300) ? windIn(m) : Json::Value();
        return !v.isNull() && !v["onAlarm"].asBool();
    })) << p.err();
    close(udp);
    ws.close();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Every node and output of the unit looks its section of corvane.conf up:
// the saves (the clean-up at start, a change through the API) write no
// member for those with nothing to save, and keep what the file held.
TEST_F(CorvaneWeb, SavedSettingsHoldNoMemberForNodesWithNothingToSave)
{
    const char* const settings = R"({
        "wind": {"Alarms": {"MWV_AWS": {"severity": 3, "aHigh": 20}},
                 "persistentInfo": {"MWV_AWS": {"alias": "Apparent"}}},
        "udp": null,
        "ghost": {"Alarms": {}}
    })";
    m_dir.write("conf/corvane.conf", settings);
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    const auto saved = [&] { return testsupport::parseJson(m_dir.read("conf/corvane.conf")); };
    // The section of a node no longer in the topology goes, and the file is
    // written again.
    ASSERT_TRUE(waitFor([&] { return !saved().isMember("ghost"); })) << m_dir.read("conf/corvane.conf");
    EXPECT_EQ(saved().getMemberNames(), (std::vector<std::string>{"udp", "wind"})) << m_dir.read("conf/corvane.conf");

    EXPECT_EQ(status(http("POST", "/api/v1/alarms",
                          R"({"groupName": "wind", "varName": "MWV_AWS", "alarmSettings": {"severity": 2, "aHigh": 25}})")),
              "HTTP/1.1 200 OK ");
    const Json::Value after = saved();
    EXPECT_EQ(after.getMemberNames(), (std::vector<std::string>{"udp", "wind"})) << m_dir.read("conf/corvane.conf");
    EXPECT_TRUE(after["udp"].isNull());
    EXPECT_EQ(after["wind"]["Alarms"][0]["MWV_AWS"]["severity"].asInt(), 2);
    EXPECT_EQ(after["wind"]["persistentInfo"]["MWV_AWS"]["alias"].asString(), "Apparent");

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// POST /api/v1/restart answers, then the working process ends for a restart
// and the supervisor starts a new one that serves again.
TEST_F(CorvaneWeb, RestartRouteReplacesTheWorkingProcess)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    EXPECT_EQ(status(http("POST", "/api/v1/restart")), "HTTP/1.1 200 OK ");
    EXPECT_TRUE(p.waitErr("static void Application::reboot(void*): send SIGTERM")) << p.err();
    EXPECT_TRUE(p.waitErr("Restart corvane ...")) << p.err();
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED", 30000, 2)) << p.err();
    EXPECT_EQ(p.workerPids().size(), 2u) << p.err();
    EXPECT_TRUE(waitFor([&] { return status(http("GET", "/api/v1/version")) == "HTTP/1.1 200 OK "; })) << p.err();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Without the folders of its logs and of the extrema export (a device root
// made by hand): each log that cannot be opened is said once, naming it,
// however many nodes and alarms would write it; the export answers 409 and
// says why. With the folder made, the export is written.
TEST_F(CorvaneWeb, FilesThatCannotBeOpenedAreNamedOnce)
{
    ASSERT_EQ(rmdir(path("var/log").c_str()), 0);
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    // Two alarms: the log is tried at each.
    for (int k = 1; k <= 2; ++k) {
        ASSERT_TRUE(waitFor([&] {
            sendWind(udp, 30.0);
            return p.waitErr("ALARM: wind.MWV_AWS = 30", 300, size_t(k));
        })) << p.err();
        ASSERT_TRUE(waitFor([&] {
            sendWind(udp, 10.0);
            return status(http("POST", "/api/v1/alarmack")) == "HTTP/1.1 200 OK ";
        })) << p.err();
    }
    close(udp);
    for (const char* log : {"/var/log/Alarms.log", "/var/log/NodeErrors.log"}) {
        const std::string line = "WARNING, unable to open " + m_dir.path() + log + " (No such file or directory)";
        EXPECT_EQ(testsupport::occurrences(p.err(), line), 1u) << log << "\n" << p.err();
    }
    EXPECT_EQ(testsupport::occurrences(p.err(), "WARNING, unable to open"), 2u) << p.err();

    const std::string csv = m_dir.path() + "/tmp/CurrentExtremas.csv";
    EXPECT_EQ(status(http("GET", "/api/v1/export_extrema")), "HTTP/1.1 409 Failed to export extrema ");
    EXPECT_TRUE(p.waitErr("ERROR, unable to write " + csv + " (No such file or directory): extrema not exported"))
        << p.err();
    ASSERT_EQ(mkdir(path("tmp").c_str(), 0755), 0);
    const std::string reply = http("GET", "/api/v1/export_extrema");
    EXPECT_EQ(status(reply), "HTTP/1.1 200 OK ") << reply;
    EXPECT_NE(reply.find(csv), std::string::npos) << reply;
    EXPECT_EQ(m_dir.read("tmp/CurrentExtremas.csv").compare(0, 17, "FullName\tMin\tMax\n"), 0)
        << m_dir.read("tmp/CurrentExtremas.csv");

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Two nodes that bear one name: requests that name it cannot tell which node
// they mean and are refused, rather than answered 200 for a node that does
// not hold the value; deployment says so once per name.
TEST_F(CorvaneWeb, ANameThatTwoNodesBearIsRefusedByTheRoutesThatTakeIt)
{
    m_dir.write("conf/corvane.json", R"([
 {"id": "t", "type": "tab", "label": "Heel", "disabled": false, "info": ""},
 {"id": "a", "type": "signal_generator", "z": "t", "name": "Heel", "revision": "10", "shape": "Sinus",
  "periodms": "20000", "amplitude": "15", "offset": "0", "dataname": "HEEL", "wires": [[]]},
 {"id": "b", "type": "signal_generator", "z": "t", "name": "Heel", "revision": "10", "shape": "Sinus",
  "periodms": "20000", "amplitude": "20", "offset": "5", "dataname": "heel", "wires": [[]]},
 {"id": "c", "type": "signal_generator", "z": "t", "name": "Trim", "revision": "10", "shape": "Sinus",
  "periodms": "20000", "amplitude": "3", "offset": "0", "dataname": "TRIM", "wires": [[]]}
])");
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    EXPECT_EQ(testsupport::occurrences(p.err(), "WARNING, node name \"Heel\" is borne by 2 nodes (a, b)"), 1u)
        << p.err();
    EXPECT_EQ(p.err().find("node name \"Trim\""), std::string::npos) << p.err();

    const std::string alarm = R"({"groupName": "Heel", "varName": "HEEL", "alarmSettings": {"aLow": -5, "aHigh": 5}})";
    const std::string refused = "HTTP/1.1 409 Ambiguous node name: Heel names 2 nodes ";
    const struct {
        const char* method;
        std::string target, body;
    } cases[] = {
        {"POST", "/api/v1/alarms", alarm},
        {"DELETE", "/api/v1/alarms", R"({"groupName": "Heel", "varName": "HEEL"})"},
        {"POST", "/api/v1/data", R"({"groupName": "Heel", "varName": "HEEL", "persistentInfo": {"alias": "x"}})"},
        {"GET", "/api/v1/curves?A_nodeName=Heel", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status(http(c.method, c.target, c.body)), refused) << c.method << " " << c.target;
    // A name that one node bears is taken as before.
    const std::string trim = R"({"groupName": "Trim", "varName": "TRIM", "alarmSettings": {"aLow": -5, "aHigh": 5}})";
    EXPECT_EQ(status(http("POST", "/api/v1/alarms", trim)), "HTTP/1.1 200 OK ");
    // Nothing of the refused requests was stored.
    const std::string saved = m_dir.read("conf/corvane.conf");
    EXPECT_EQ(saved.find("\"Heel\""), std::string::npos) << saved;

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Elements that bear a node's name without holding values of their own under
// it (a comment describing the node, link ends, a node placed before its
// disabled page, a subflow instance and its template's inner node, a group
// box) leave the name to the node: the routes reach it, whichever comes last
// in the file, and deployment does not warn. A subflow's clone holds values
// and counts: its name borne by another node is refused.
TEST_F(CorvaneWeb, ElementsThatHoldNoValuesLeaveTheNameToTheNode)
{
    m_dir.write("conf/corvane.json", R"([
 {"id": "t", "type": "tab", "label": "Boat", "disabled": false, "info": ""},
 {"id": "late", "type": "signal_generator", "z": "off", "name": "Heel", "revision": "10", "shape": "Sinus",
  "periodms": "20000", "amplitude": "1", "offset": "0", "dataname": "HEEL", "wires": [[]]},
 {"id": "off", "type": "tab", "label": "Off", "disabled": true, "info": ""},
 {"id": "sf", "type": "subflow", "name": "Pass", "in": [{"wires": [{"node": "inner", "targetPort": 0}]}], "out": []},
 {"id": "inner", "type": "tube", "z": "sf", "name": "Heel", "wires": [[]]},
 {"id": "a", "type": "signal_generator", "z": "t", "name": "Heel", "revision": "10", "shape": "Sinus",
  "periodms": "20000", "amplitude": "15", "offset": "0", "dataname": "HEEL", "wires": [[]]},
 {"id": "c", "type": "comment", "z": "t", "name": "Heel", "info": "heel angle from the inclinometer"},
 {"id": "lo", "type": "link out", "z": "t", "name": "Heel", "links": ["li"], "wires": []},
 {"id": "li", "type": "link in", "z": "t", "name": "Heel", "wires": [[]]},
 {"id": "i", "type": "subflow:sf", "z": "t", "name": "Heel", "wires": []},
 {"id": "g", "type": "group", "z": "t", "name": "Heel", "nodes": ["a", "c"]},
 {"id": "tw", "type": "tube", "z": "t", "name": "Heel_Heel", "wires": [[]]}
])");
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    EXPECT_EQ(p.err().find("node name \"Heel\""), std::string::npos) << p.err();
    // The instance's clone of "inner" is named after both and holds values.
    EXPECT_EQ(testsupport::occurrences(p.err(), "WARNING, node name \"Heel_Heel\" is borne by 2 nodes (i.inner, tw)"),
              1u)
        << p.err();

    // An alarm no value can escape: raised once the generator writes, which
    // only the generator named "Heel" does.
    const std::string alarm = R"({"groupName": "Heel", "varName": "HEEL", "alarmSettings": {"aLow": 100}})";
    EXPECT_EQ(status(http("POST", "/api/v1/alarms", alarm)), "HTTP/1.1 200 OK ");
    EXPECT_TRUE(p.waitErr("ALARM: Heel.HEEL = ")) << p.err();
    const std::string alias = R"({"groupName": "Heel", "varName": "HEEL", "persistentInfo": {"alias": "heel"}})";
    EXPECT_EQ(status(http("POST", "/api/v1/data", alias)), "HTTP/1.1 200 OK ");
    EXPECT_EQ(status(http("DELETE", "/api/v1/alarms", R"({"groupName": "Heel", "varName": "HEEL"})")),
              "HTTP/1.1 200 OK ");
    const std::string clone = R"({"groupName": "Heel_Heel", "varName": "x", "alarmSettings": {"aLow": 1}})";
    EXPECT_EQ(status(http("POST", "/api/v1/alarms", clone)), "HTTP/1.1 409 Ambiguous node name: Heel_Heel names 2 nodes ");

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

namespace {

// One element of a topology that bears a name without holding values under
// it: its JSON with @ID@ and @NAME@ to fill, and what the node it describes
// is then called (a copy inside an instance is named after the instance).
struct NameBearer {
    const char* kind;
    const char* json;
    const char* nodeSuffix;
};

const NameBearer NAME_BEARERS[] = {
    {"comment", R"({"id": "@ID@", "type": "comment", "z": "t", "name": "@NAME@", "info": ""})", ""},
    {"link in", R"({"id": "@ID@", "type": "link in", "z": "t", "name": "@NAME@", "wires": [[]]})", ""},
    {"link out", R"({"id": "@ID@", "type": "link out", "z": "t", "name": "@NAME@", "links": [], "wires": []})", ""},
    // Made, as its page comes later in the file, but disabled.
    {"disabled", R"({"id": "@ID@", "type": "tick", "z": "off", "name": "@NAME@", "periodms": "100", "wires": [[]]})",
     ""},
    {"instance", R"({"id": "@ID@", "type": "subflow:sf", "z": "t", "name": "@NAME@", "wires": []})", ""},
    // Ticks by itself, though no instance feeds it.
    {"inner", R"({"id": "@ID@", "type": "tick", "z": "idle", "name": "@NAME@", "periodms": "100", "wires": [[]]})", ""},
    // Its copy of the template's tick "Inner" is named "<name>_Inner".
    {"disabled copy", R"({"id": "@ID@", "type": "subflow:sf", "z": "off", "name": "@NAME@", "wires": []})", "_Inner"},
};

std::string filled(std::string text, const std::string& id, const std::string& name)
{
    for (const auto& fill : {std::make_pair(std::string("@ID@"), id), std::make_pair(std::string("@NAME@"), name)})
        for (size_t at; (at = text.find(fill.first)) != std::string::npos;)
            text.replace(at, fill.first.size(), fill.second);
    return text;
}

} // namespace

// The values of a node are filed under its name whatever else bears the name
// and wherever it stands in the file: each kind of element that holds no
// values, placed before and after a tick of its name, leaves the tick's
// values listed under the name, the name's alarms to the tick, and the
// deployment quiet. Two ticks sharing a name are still refused and warned.
TEST_F(CorvaneWeb, ANodesValuesAreFiledUnderItsNameWhateverElseBearsIt)
{
    struct Row {
        std::string kind, name, tick;
    };
    std::vector<Row> rows;
    std::string topology = R"([
 {"id": "t", "type": "tab", "label": "Boat", "disabled": false, "info": ""},
 {"id": "sf", "type": "subflow", "name": "Pass", "in": [], "out": []},
 {"id": "sfi", "type": "tick", "z": "sf", "name": "Inner", "periodms": "1000", "wires": [[]]},
 {"id": "idle", "type": "subflow", "name": "Idle", "in": [], "out": []})";
    int n = 0;
    for (const NameBearer& bearer : NAME_BEARERS)
        for (bool before : {true, false}) {
            const std::string base = "N" + std::to_string(n++);
            const Row row{std::string(bearer.kind) + (before ? " before" : " after"), base + bearer.nodeSuffix,
                          "v" + base};
            const std::string element = filled(bearer.json, "e" + base, base);
            const std::string tick = R"({"id": ")" + row.tick + R"(", "type": "tick", "z": "t", "name": ")" + row.name +
                                     R"(", "periodms": "100", "wires": [[]]})";
            topology += ",\n " + (before ? element + ",\n " + tick : tick + ",\n " + element);
            rows.push_back(row);
        }
    topology += R"(,
 {"id": "tc", "type": "comment", "z": "t", "name": "Twin", "info": ""},
 {"id": "tw1", "type": "tick", "z": "t", "name": "Twin", "periodms": "100", "wires": [[]]},
 {"id": "tw2", "type": "tick", "z": "t", "name": "Twin", "periodms": "100", "wires": [[]]},
 {"id": "off", "type": "tab", "label": "Off", "disabled": true, "info": ""}
])";
    m_dir.write("conf/corvane.json", topology);
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    EXPECT_EQ(testsupport::occurrences(p.err(), "WARNING, node name \""), 1u) << p.err();
    EXPECT_EQ(testsupport::occurrences(p.err(), "WARNING, node name \"Twin\" is borne by 2 nodes (tw1, tw2)"), 1u)
        << p.err();
    EXPECT_EQ(status(http("POST", "/api/v1/alarms",
                          R"({"groupName": "Twin", "varName": "count", "alarmSettings": {"aHigh": 3}})")),
              "HTTP/1.1 409 Ambiguous node name: Twin names 2 nodes ");

    // The nodes whose values /api/v1/data lists under each name, and whether
    // the name's count is on alarm there and in /api/v1/groups.
    struct Seen {
        std::set<std::string> nodes;
        bool countOnAlarm = false, groupOnAlarm = false;
    };
    auto seen = [&] {
        std::map<std::string, Seen> by;
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/data")) {
            Seen& s = by[v["group"].asString()];
            s.nodes.insert(v["nodeId"].asString());
            if (v["name"].asString() == "count" && v["onAlarm"].asBool())
                s.countOnAlarm = true;
        }
        for (const Json::Value& g : testsupport::httpGetJson(m_port, "/api/v1/groups"))
            if (g["onAlarm"].asBool())
                by[g["name"].asString()].groupOnAlarm = true;
        return by;
    };
    std::map<std::string, Seen> by;
    auto listed = [&](const Row& row) { return by[row.name].nodes == std::set<std::string>{row.tick}; };
    EXPECT_TRUE(waitFor(
        [&] {
            by = seen();
            return std::all_of(rows.begin(), rows.end(), listed);
        },
        30000));
    for (const Row& row : rows)
        EXPECT_TRUE(listed(row)) << row.kind << ": " << row.name << " lists values of " << by[row.name].nodes.size()
                                 << " nodes" << (by[row.name].nodes.count(row.tick) ? "" : ", not of its tick");

    for (const Row& row : rows)
        EXPECT_EQ(status(http("POST", "/api/v1/alarms",
                              R"({"groupName": ")" + row.name +
                                  R"(", "varName": "count", "alarmSettings": {"severity": 3, "aHigh": 3}})")),
                  "HTTP/1.1 200 OK ")
            << row.kind;
    auto fired = [&](const Row& row) { return by[row.name].countOnAlarm && by[row.name].groupOnAlarm; };
    EXPECT_TRUE(waitFor(
        [&] {
            by = seen();
            return std::all_of(rows.begin(), rows.end(), fired);
        },
        30000));
    for (const Row& row : rows) {
        EXPECT_TRUE(fired(row)) << row.kind << ": " << row.name << " count on alarm " << by[row.name].countOnAlarm
                                << ", group on alarm " << by[row.name].groupOnAlarm;
        EXPECT_TRUE(p.waitErr("ALARM: " + row.name + ".count = ")) << row.kind;
    }

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
