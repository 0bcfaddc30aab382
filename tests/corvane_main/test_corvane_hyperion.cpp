// The real corvane binary reading an optical interrogator: the simulator
// (tools/hyperion_sim.py) on its own loopback address streams scripted peak
// sets; the unit's values must equal an independent python3 reading of the
// same configuration file and scans. Switching by a dashboard button and by
// the web API's toggle, the variable list, spectra over the websocket and
// connections dropped again and again with a watcher subscribed.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "nodes/hyperion/HyperionSim.h"
#include "physical_unit_c.h"
#include "support/HttpClient.h"
#include "support/JsonText.h"
#include "support/PythonOracle.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include "corvane_test_paths.h"

using hyperionsim::Simulator;
using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"~([
 {"id": "btn", "type": "button", "name": "HypOn", "initval": "True", "save": false,
  "wires": [[{"node": "hyp", "targetPort": 0}]]},
 {"id": "hyp", "type": "hyperion", "name": "hyp", "fileName": "moi.xml", "divider": "20000", "wires": [[]]}
])~";

// Peak sets by optical port; an SI155 gives channels 1 and 2 the same ports.
const char* const SET_A = R"({"1":[1530.5,1533.4,1541,1542.5,1560.1],"2":[1550.2,1555.5],"4":[1535]})";
const char* const SET_B = R"({"1":[1529,1532,1533,1539],"2":[1554,1549.5],"4":[1536.5]})";

class CorvaneHyperion : public ::testing::Test
{
protected:
    // The unit's files, its configuration pointing at `address` (one per
    // test, so that tests run side by side).
    void prepare(const std::string& address)
    {
        m_port = testsupport::freePort();
        m_dir.write("conf/userfiles/moi.xml", hyperionsim::moiFor(address));
        m_env = testsupport::unitEnvironment(m_dir, m_port, TOPOLOGY, R"({"DefaultDecimals":{"display":4}})");
    }

    static Json::Value scenario(const char* set, const std::string& extra = "{}")
    {
        Json::Value sc = testsupport::parseJson(extra);
        sc["hardware"] = "HYP#SI155#A";
        sc["rate"] = 100;
        sc["peaks"].append(testsupport::parseJson(set));
        return sc;
    }

    // The transducer values (file order) that the oracle reads from the
    // configuration after each of `sets`, one scan each.
    std::vector<std::vector<double>> oracleRows(const std::vector<const char*>& sets)
    {
        std::string scans;
        for (const char* set : sets) {
            const Json::Value peaks = testsupport::parseJson(set);
            for (const std::string& port : peaks.getMemberNames()) {
                std::string list;
                for (const Json::Value& p : peaks[port])
                    list += (list.empty() ? "" : ",") + p.asString();
                for (const char* channel : {"1.", "2."})
                    scans += std::string(channel) + port + "=" + list + " ";
            }
            scans += "\n";
        }
        auto rows = testsupport::pythonOracleRows(
            "tests/common/nodes/hyperion/moi_oracle.py " + m_dir.path() + "/conf/userfiles/moi.xml", scans);
        if (rows.size() != sets.size())
            rows.clear();
        return rows;
    }
    // The same for `set` given scan after scan.
    std::vector<double> oracle(const char* set)
    {
        const auto rows = oracleRows({set, set});
        return rows.empty() ? std::vector<double>() : rows[1];
    }

    // The values of "hyp" that differ from `want` (T1, T2, T3, T4), one a line.
    std::string mismatches(const std::vector<double>& want)
    {
        if (want.size() != 4)
            return "oracle failed\n";
        std::string raw;
        std::map<std::string, std::string> got;
        for (const Json::Value& v : testsupport::dataEntries(m_port, raw))
            if (v.isObject() && v["nodeId"] == "hyp" && v["value"].isString())
                got[v["name"].asString()] = v["value"].asString();
        std::string out;
        const char* names[] = {"T1", "T2", "T3", "T4"};
        for (size_t i = 0; i < 4; ++i) {
            const auto it = got.find(names[i]);
            char* end = nullptr;
            const double g = it == got.end() ? NAN : strtod(it->second.c_str(), &end);
            const bool number = it != got.end() && end && *end == '\0' && !std::isnan(g);
            // Strain shows no decimals, the rest 4; floats hold about 7 digits.
            const double tolerance = i == 0 ? 0.51 : 2e-3;
            const bool same = std::isnan(want[i]) ? !number : number && std::fabs(g - want[i]) <= tolerance;
            if (!same)
                out += std::string(names[i]) + " want " + std::to_string(want[i]) + " got " +
                       (it == got.end() ? std::string("nothing") : it->second) + "\n";
        }
        return out;
    }
    bool shows(const std::vector<double>& want, std::string& report, int ms = 20000)
    {
        return waitFor([&] { return (report = mismatches(want)).empty(); }, ms);
    }
    bool shows(const char* set, std::string& report) { return shows(oracle(set), report); }

    std::string state()
    {
        for (const Json::Value& n : testsupport::httpGetJson(m_port, "/api/v1/nodes"))
            if (n.isObject() && n["id"] == "hyp")
                return n["state"].asString() + " " + n["stateReason"].asString();
        return "absent";
    }
    std::string post(const std::string& target)
    {
        const std::string reply =
            testsupport::httpExchange(m_port, "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
        return reply.substr(0, 12);
    }
    // The dashboard value `name` of node `node` (null when absent).
    Json::Value uc(const std::string& node, const std::string& name)
    {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (v.isObject() && v["node"] == node && v["name"] == name)
                return v;
        return Json::Value();
    }
    // The next "spectrum-info-msg" payload within `ms`; null when none came.
    static Json::Value nextSpectra(wstest::WsTestClient& ws, int ms = 5000)
    {
        Json::Value found;
        waitFor([&] {
            std::string m;
            if (!ws.recv(m, 300))
                return false;
            Json::Value v;
            Json::CharReaderBuilder b;
            std::istringstream s(m);
            std::string errors;
            if (Json::parseFromStream(b, s, &v, &errors) && v.isObject() && v.isMember("spectrum-info-msg"))
                found = v["spectrum-info-msg"];
            return !found.isNull();
        }, ms);
        return found;
    }

    TempDir m_dir;
    int m_port = 0;
    std::map<std::string, std::string> m_env;
};

} // namespace

TEST_F(CorvaneHyperion, ValuesMatchTheOracleAndAcquisitionIsSwitchedByButtonAndApi)
{
    prepare("127.0.0.61");
    Simulator sim("127.0.0.61", scenario(SET_A));
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    std::string report;
    ASSERT_TRUE(shows(SET_A, report)) << report << p.err();
    EXPECT_EQ(state(), "OPERATIONAL ");
    sim.set(scenario(SET_B));
    ASSERT_TRUE(shows(SET_B, report)) << report << p.err();
    // The divider setting reached the instrument held to its range.
    bool sawStream = false;
    for (const Json::Value& e : sim.events())
        if (e["event"] == "stream")
            sawStream = e["divider"] == 10000;
    EXPECT_TRUE(sawStream) << sim.recordText();

    // Every transducer read, newest first, with its unit symbol.
    const Json::Value known = testsupport::httpGetJson(m_port, "/api/v1/hyperion?name=hyp");
    std::string names;
    for (const Json::Value& v : known)
        names += v["name"].asString() + "(" + v["unit"].asString() + ") ";
    EXPECT_EQ(names, "T4() T3(" + std::string(_unitSym(PhysicalUnit::MILLIMETERS)) + ") T2(" +
                         _unitSym(PhysicalUnit::CELSIUS) + ") T1(" + _unitSym(PhysicalUnit::MICROSTRAIN) + ") ")
        << known;

    // The button's false on the input: acquisition stops, the stream ends.
    const Json::Value button = uc("HypOn", "HypOn");
    ASSERT_TRUE(button.isObject()) << p.err();
    EXPECT_EQ(post("/api/v1/ucdata?id=" + button["id"].asString() + "&value=false"), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "WARNING Disabled"; })) << state();
    EXPECT_TRUE(sim.waitCount("stop", 1)) << sim.recordText();
    EXPECT_EQ(uc("hyp", "Enable")["value"], false);
    EXPECT_EQ(post("/api/v1/ucdata?id=" + button["id"].asString() + "&value=true"), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "OPERATIONAL "; })) << state();
    EXPECT_EQ(uc("hyp", "Enable")["value"], true);

    // Two toggles: off, then on again as before.
    EXPECT_EQ(post("/api/v1/hyperion?name=hyp&cmd=toggle"), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "WARNING Disabled"; })) << state();
    EXPECT_EQ(uc("hyp", "Enable")["value"], false);
    EXPECT_TRUE(sim.waitCount("stop", 2)) << sim.recordText();
    EXPECT_EQ(post("/api/v1/hyperion?name=hyp&cmd=toggle"), "HTTP/1.1 200");
    EXPECT_TRUE(waitFor([&] { return state() == "OPERATIONAL "; })) << state();
    EXPECT_EQ(uc("hyp", "Enable")["value"], true);
    sim.set(scenario(SET_A));
    ASSERT_TRUE(shows(SET_A, report)) << report;

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

TEST_F(CorvaneHyperion, SpectraReachTheSubscribedBrowserThroughDroppedConnections)
{
    prepare("127.0.0.62");
    Simulator sim("127.0.0.62", scenario(SET_A, R"({"spectrumLength":20000,"spectrumIncr":0.004})"));
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    ASSERT_TRUE(waitFor([&] { return state() == "OPERATIONAL "; }, 20000)) << state() << p.err();

    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(m_port));
    ASSERT_TRUE(ws.sendText(R"({"subsc-hyperion-spectrum":{"kalvo_id":"hyp"}})"));
    Json::Value spectra = nextSpectra(ws, 10000);
    ASSERT_EQ(spectra.size(), 5u) << spectra << p.err();
    const Json::Value& info = spectra[0]["spectrumInfo"];
    EXPECT_EQ(info["data"].size(), 400u);
    EXPECT_DOUBLE_EQ(info["incr"].asDouble(), 50 * 0.004);
    EXPECT_EQ(spectra[0]["fbgs"][0]["name"], "S1");

    sim.change("spectrumLength", 399);
    EXPECT_TRUE(waitFor([&] { return nextSpectra(ws)[0]["spectrumInfo"].isNull(); }, 10000));

    // Twenty connections dropped mid-stream while the browser watches: each
    // one is lost, sent as NaN and made again.
    sim.change("spectrumLength", 2000);
    sim.change("dropAfter", 3);
    ASSERT_TRUE(sim.waitCount("drop", 20, 150000)) << sim.recordText() << p.err();
    EXPECT_NE(p.err().find("Node ERROR: hyp = Connection lost"), std::string::npos) << p.err();
    sim.change("dropAfter", 0);
    ASSERT_TRUE(waitFor([&] { return state() == "OPERATIONAL "; }, 10000)) << state();
    spectra = nextSpectra(ws, 10000);
    ASSERT_EQ(spectra.size(), 5u) << spectra;
    EXPECT_EQ(spectra[0]["spectrumInfo"]["data"].size(), 400u);

    // Unsubscribed: no more spectra, and the instrument is no longer asked.
    // What came while this test read the state is read first: only what
    // comes after the unsubscription counts.
    std::string m;
    while (ws.recv(m, 100)) {
    }
    ASSERT_TRUE(ws.sendText(R"({"unsubsc-hyperion-spectrum":{"kalvo_id":"hyp"}})"));
    ASSERT_TRUE(waitFor([&] { return p.err().find("Unsubscribe spectrum") != std::string::npos; })) << p.err();
    const size_t reads = sim.count("spectrum");
    size_t late = 0;
    while (ws.recv(m, 1500))
        late += m.find("spectrum-info-msg") != std::string::npos;
    EXPECT_LE(late, 1u) << "one round may have been under way";
    EXPECT_LE(sim.count("spectrum"), reads + 5);

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// One peak set every 12.5 s, the divider 10000 at a scan speed of 1000 Hz
// allowing one every 10 s: the connection waits for the stream, and the
// first set, which comes while the handshake's last requests wait for their
// replies, is taken too.
TEST_F(CorvaneHyperion, AStreamSlowerThanTheTimeOutKeepsItsConnectionAndItsFirstSet)
{
    prepare("127.0.0.64");
    Json::Value sc = scenario(SET_A);
    sc["rate"] = 0.08;
    sc["peaks"].append(testsupport::parseJson(SET_B));
    Simulator sim("127.0.0.64", sc);
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    const std::vector<std::vector<double>> want = oracleRows({SET_A, SET_B});
    ASSERT_EQ(want.size(), 2u);
    std::string report;
    ASSERT_TRUE(shows(want[0], report)) << report << sim.recordText() << p.err();
    ASSERT_TRUE(shows(want[1], report, 30000)) << report << sim.recordText() << p.err();
    EXPECT_EQ(state(), "OPERATIONAL ");
    EXPECT_EQ(sim.count("connect"), 1u) << sim.recordText();
    EXPECT_EQ(p.err().find("Connection lost"), std::string::npos) << p.err();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Peaks the instrument marks "nan", "inf" or "-inf" are left out of their
// set; the rest of it is taken and the connection stays.
TEST_F(CorvaneHyperion, PeaksThatAreNoNumberAreLeftOutNotTheConnection)
{
    prepare("127.0.0.65");
    Json::Value sc = scenario(SET_A);
    Json::Value& set = sc["peaks"][0];
    Json::Value port1(Json::arrayValue), port2(Json::arrayValue);
    for (const Json::Value& v : set["1"]) {
        port1.append(v);
        if (port1.size() == 1)
            port1.append(std::nan(""));
        if (port1.size() == 4)
            port1.append(std::numeric_limits<double>::infinity());
    }
    port1.append(-std::numeric_limits<double>::infinity());
    port2.append(std::nan(""));
    for (const Json::Value& v : set["2"])
        port2.append(v);
    set["1"] = port1;
    set["2"] = port2;
    Simulator sim("127.0.0.65", sc);
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    std::string report;
    ASSERT_TRUE(shows(SET_A, report)) << report << sim.recordText() << p.err();
    EXPECT_EQ(state(), "OPERATIONAL ");
    EXPECT_EQ(sim.count("connect"), 1u) << sim.recordText();
    EXPECT_EQ(p.err().find("Connection lost"), std::string::npos) << p.err();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}

// Thirty channels of 799 points make about 130 KB of spectra, twice what one
// web queue message holds: the browser still gets whole, valid JSON arrays
// that together carry every channel, never a text cut in the middle.
TEST_F(CorvaneHyperion, ManyChannelsOfSpectraArriveAsValidJsonInSeveralMessages)
{
    prepare("127.0.0.63");
    std::string moi = hyperionsim::moiFor("127.0.0.63");
    std::string extra;
    for (int c = 3; c <= 8; ++c) {
        extra += "<ChannelConfiguration><Enabled>true</Enabled><ChannelNumber>" + std::to_string(c) +
                 "</ChannelNumber><Ports>";
        for (int port = 1; port <= 4; ++port)
            extra += "<PortConfiguration><PortNumber>" + std::to_string(port) +
                     "</PortNumber><Enabled>true</Enabled><Sensors><SensorConfiguration><Name>C" +
                     std::to_string(c) + "P" + std::to_string(port) +
                     "</Name><Reference>1545.0</Reference><WavelengthMinimum>1544</WavelengthMinimum>"
                     "<WavelengthMaximum>1546</WavelengthMaximum></SensorConfiguration></Sensors>"
                     "</PortConfiguration>";
        extra += "</Ports></ChannelConfiguration>";
    }
    moi.insert(moi.find("</Channels>"), extra);
    m_dir.write("conf/userfiles/moi.xml", moi);
    const unsigned channels = 5 + 6 * 4;

    Simulator sim("127.0.0.63", scenario(SET_A, R"({"spectrumLength":799})"));
    ASSERT_TRUE(sim.ready()) << sim.recordText();
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    ASSERT_TRUE(waitFor([&] { return state() == "OPERATIONAL "; }, 20000)) << state() << p.err();

    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(m_port));
    ASSERT_TRUE(ws.sendText(R"({"subsc-hyperion-spectrum":{"kalvo_id":"hyp"}})"));
    std::vector<unsigned> sizes;
    ASSERT_TRUE(waitFor([&] {
        std::string m;
        if (!ws.recv(m, 300) || m.find("spectrum-info-msg") == std::string::npos)
            return false;
        Json::Value v;
        Json::CharReaderBuilder b;
        std::istringstream s(m);
        std::string errors;
        if (!Json::parseFromStream(b, s, &v, &errors) || !v["spectrum-info-msg"].isArray()) {
            ADD_FAILURE() << "not a JSON array of spectra (" << m.size() << " bytes): " << errors;
            sizes.push_back(0);
            return true;
        }
        for (const Json::Value& element : v["spectrum-info-msg"])
            EXPECT_EQ(element["spectrumInfo"]["data"].size(), 799u);
        EXPECT_LT(m.size(), 65535u);
        sizes.push_back(v["spectrum-info-msg"].size());
        return sizes.size() == 4;
    }, 20000)) << p.err();
    // Rounds follow each other whole: any two consecutive messages of a
    // two-message round carry every channel once.
    for (size_t i = 0; i + 1 < sizes.size(); ++i) {
        EXPECT_GT(sizes[i], 0u);
        EXPECT_EQ(sizes[i] + sizes[i + 1], channels) << i;
    }
    EXPECT_EQ(p.err().find("bytes dropped"), std::string::npos) << p.err();

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
