// The real corvane binary decoding a UDP fibre-optic interrogator: the
// sensor and equation files in the unit's user files, "202" datagrams from a
// python3 peer that also works out, from the same files, what the unit must
// show on /api/v1/data; the variable list and toggle of /api/v1/sentea; a
// dashboard button wired to the node's input.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"
#include "support/JsonText.h"
#include "nodes/sentea/SenteaTestSupport.h"
#include "physical_unit_c.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <map>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"~([
 {"id": "btn", "type": "button", "name": "SenteaOn", "initval": "True", "save": false,
  "wires": [[{"node": "sen", "targetPort": 0}]]},
 {"id": "sen", "type": "sentea", "name": "sen", "localport": "@PORT@", "outpeaks": true,
  "csvFile": "sensors.csv", "iniFile": "equations.ini", "unwanted_vars": [{"name": "Spare"}],
  "wires": [[], []]}
])~";

// Windows of fibre 1 and of fibre 3 overlap; the last line has seven fields.
const char* const SENSORS = "Name;Type;Serial;Fibre;Position;Reference;Min;Max\n"
                            "F1A;FBG;001;1;Bow;1530.0;1528.0;1534.0\n"
                            "F1B;FBG;002;1;Bow;1533.0;1531.0;1536.0\n"
                            "F2A;FBG;003;2;Mast;1550.0;1548.0;1552.0\n"
                            "F3A;FBG;004;3;Keel;1540.0;1538.0;1545.0\n"
                            "F3B;FBG;005;3;Keel;1542.0;1538.0;1545.0\n"
                            "BAD;FBG;;3;Keel;1542.0;1538.0;1545.0\n";

std::string cluster(const std::vector<std::pair<std::string, std::string>>& tags)
{
    std::string text = "<Cluster>\r\n<Name>sensor</Name>\r\n";
    for (const auto& t : tags)
        text += "<String>\r\n<Name>" + t.first + "</Name>\r\n<Val>" + t.second + "</Val>\r\n</String>\r\n";
    return text + "</Cluster>\r\n";
}

// "Mix" names "Temp2", which comes later in the file.
const std::string EQUATIONS =
    "<?xml version='1.0' standalone='yes' ?>\r\n<LVData>\r\n" +
    cluster({{"sensorname", "Strain1"},
             {"equation input", "({F1A} - {F1A_0}) / {F1A_0} * 1000000 * {k}"},
             {"unit", "Strain"}}) +
    cluster({{"sensorname", "Mix"}, {"equation input", "{F3A} - {F3B} + Temp2 / 10"}, {"unit", "Displacement"}}) +
    cluster({{"constant name", "{k}"}, {"value", "0.78"}}) +
    cluster({{"sensorname", "Temp2"},
             {"equation input", "({F2A} - {F2A_0}) * scale + Strain1 / 1000"},
             {"unit", "Temperature"}}) +
    cluster({{"sensorname", "Spare"}, {"equation input", "{F1B} * 2"}, {"unit", "Pressure"}}) +
    cluster({{"constant name", "scale"}, {"value", "85.2"}}) +
    cluster({{"sensorname", "Bend"}, {"equation input", "{F1B} - {F1B_0} + offset"}, {"unit", "Angle"}}) +
    cluster({{"constant name", "{offset}"}, {"value", "-0.125"}}) + "</LVData>\r\n";

class CorvaneSentea : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_udpPort = testsupport::freePort();
        m_port = testsupport::freePort();
        std::string topology = TOPOLOGY;
        topology.replace(topology.find("@PORT@"), 6, std::to_string(m_udpPort));
        m_dir.write("conf/userfiles/sensors.csv", SENSORS);
        m_dir.write("conf/userfiles/equations.ini", EQUATIONS);
        m_env = testsupport::unitEnvironment(m_dir, m_port, topology, R"({"DefaultDecimals":{"display":4}})");
    }

    // One run of the peer's scenario: what the unit must show.
    Json::Value peerRound(int scenario)
    {
        const std::string user = m_dir.path() + "/conf/userfiles/";
        const std::string cmd = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/sentea_peer.py " +
                                std::to_string(m_udpPort) + " " + user + "sensors.csv " + user + "equations.ini " +
                                std::to_string(scenario);
        return testsupport::commandJson(cmd);
    }

    // The values of "sen" that differ from `want` (NaN for null), one line each.
    std::string mismatches(const Json::Value& want, std::string& raw)
    {
        std::map<std::string, double> got;
        for (const Json::Value& v : testsupport::dataEntries(m_port, raw))
            if (v.isObject() && v["nodeId"] == "sen" && v["value"].isString())
                got[v["name"].asString()] = strtod(v["value"].asString().c_str(), nullptr);
        std::string out;
        for (const std::string& name : want.getMemberNames()) {
            if (name == "Spare")
                continue; // unwanted: never sent
            const double w = want[name].isNull() ? NAN : want[name].asDouble();
            // Strain shows no decimals, the rest 4; floats hold about 7 digits.
            const double tolerance = name == "Strain1" ? 0.51 : 2e-3;
            const auto it = got.find(name);
            const bool same = it != got.end() && (std::isnan(w) ? std::isnan(it->second)
                                                                : std::fabs(it->second - w) <= tolerance);
            if (!same)
                out += name + " want " + std::to_string(w) + " got " +
                       (it == got.end() ? std::string("nothing") : std::to_string(it->second)) + "\n";
        }
        return out;
    }

    // Runs `scenario` until the unit shows what the peer expects.
    bool showsScenario(int scenario, std::string& report)
    {
        std::string raw;
        return waitFor([&] {
            const Json::Value want = peerRound(scenario);
            report = want.isObject() ? mismatches(want, raw) : "peer failed\n";
            return report.empty();
        }, 20000);
    }

    // State and reason of "sen" on /api/v1/nodes.
    std::string state()
    {
        for (const Json::Value& n : testsupport::httpGetJson(m_port, "/api/v1/nodes"))
            if (n.isObject() && n["id"] == "sen")
                return n["state"].asString() + " " + n["stateReason"].asString();
        return "absent";
    }

    std::string post(const std::string& target)
    {
        const std::string reply =
            testsupport::httpExchange(m_port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        return reply.substr(0, reply.find("\r\n"));
    }

    // The identifier of the dashboard value `name` of node `node`, -1 when absent.
    int ucId(const std::string& node, const std::string& name)
    {
        for (const Json::Value& uc : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (uc.isObject() && uc["node"] == node && uc["name"] == name)
                return int(uc["id"].asUInt());
        return -1;
    }

    // With decoding off, a scenario's datagrams are read and change nothing.
    void expectIgnored(int scenario, const Json::Value& shown)
    {
        peerRound(scenario);
        ASSERT_TRUE(waitFor([&] { return sentea::udpReceiveQueue(uint16_t(m_udpPort)) == 0; }));
        std::string raw;
        EXPECT_EQ(mismatches(shown, raw), "") << "scenario " << scenario;
    }

    TempDir m_dir;
    int m_udpPort = 0, m_port = 0;
    std::map<std::string, std::string> m_env;
};

} // namespace

TEST_F(CorvaneSentea, DecodedValuesMatchThePeerAndDecodingIsSwitchedByApiAndInput)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    EXPECT_NE(p.err().find("sensors.csv line 7: 7 fields, a sensor needs 8: line skipped"), std::string::npos)
        << p.err();

    std::string report;
    for (int scenario = 0; scenario < 3; ++scenario)
        ASSERT_TRUE(showsScenario(scenario, report)) << "scenario " << scenario << "\n" << report << p.err();
    EXPECT_EQ(state(), "OPERATIONAL ");

    // The variables, newest first, the unwanted one included.
    const Json::Value known = testsupport::httpGetJson(m_port, "/api/v1/sentea?name=sen");
    std::string names;
    for (const Json::Value& v : known)
        names += v["name"].asString() + "(" + v["unit"].asString() + ") ";
    EXPECT_EQ(names, "Bend(" + std::string(_unitSym(PhysicalUnit::ANGULAR_DEGREES_180)) + ") Spare(" +
                         _unitSym(PhysicalUnit::PASCAL) + ") Temp2(" + _unitSym(PhysicalUnit::CELSIUS) + ") Mix(" +
                         _unitSym(PhysicalUnit::MILLIMETERS) + ") Strain1(" + _unitSym(PhysicalUnit::MICROSTRAIN) +
                         ") ")
        << known;
    const std::string unknown =
        testsupport::httpExchange(m_port, "GET /api/v1/sentea?name=nope HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(unknown.substr(0, 12), "HTTP/1.1 409") << unknown;

    // The web API's toggle stops decoding, and starts it again.
    const Json::Value shown = peerRound(2);
    ASSERT_TRUE(showsScenario(2, report)) << report;
    EXPECT_EQ(post("/api/v1/sentea?name=sen&cmd=toggle").substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "WARNING Disabled"; })) << state();
    expectIgnored(0, shown);
    EXPECT_EQ(post("/api/v1/sentea?name=sen&cmd=toggle").substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "OPERATIONAL "; })) << state();
    ASSERT_TRUE(showsScenario(0, report)) << report;

    // So do the button's false and true on the node's input, and "Enable"
    // follows.
    const int button = ucId("SenteaOn", "SenteaOn"), enable = ucId("sen", "Enable");
    ASSERT_GE(button, 0);
    ASSERT_GE(enable, 0);
    const Json::Value shown0 = peerRound(0);
    ASSERT_TRUE(showsScenario(0, report)) << report;
    EXPECT_EQ(post("/api/v1/ucdata?id=" + std::to_string(button) + "&value=false").substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "WARNING Disabled"; })) << state();
    expectIgnored(1, shown0);
    EXPECT_EQ(post("/api/v1/ucdata?id=" + std::to_string(button) + "&value=true").substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "OPERATIONAL "; })) << state();
    ASSERT_TRUE(showsScenario(1, report)) << report;

    // A foreign datagram is refused with a warning.
    {
        const std::string bad = sentea::datagram({{1, {1530}}}, 1, 1, "201");
        const int fd = testsupport::udpSocket();
        const sockaddr_in to = testsupport::loopback(uint16_t(m_udpPort));
        sendto(fd, bad.data(), bad.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        close(fd);
        EXPECT_TRUE(waitFor([&] { return state() == "WARNING Bad msg format received: 201(should be 202)"; }))
            << state();
    }

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Eight fibres of 40 peaks each make datagrams of 2720 bytes, more than a
// plain UDP receiver's 2048: every peak and value of both is decoded.
TEST_F(CorvaneSentea, DatagramsOfEightFibresOfFortyPeaksAreDecodedWhole)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    std::string report;
    ASSERT_TRUE(showsScenario(3, report)) << report << state() << "\n" << p.err();
    EXPECT_EQ(state(), "OPERATIONAL ");
    EXPECT_EQ(p.err().find("cut to"), std::string::npos) << p.err();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
