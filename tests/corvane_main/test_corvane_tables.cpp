// The polar and upwash nodes in the real corvane binary: NMEA 0183 from a
// python peer over UDP, values at /api/v1/data against the table oracle,
// table files changed on disk by python while the unit runs, dashboard edits
// saved to the files, live curves over REST and the websocket, and the
// selection kept over a restart.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "support/NmeaSentence.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <set>
#include <thread>

#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const POLAR = "\\tv1\\ta1\\tv2\\ta2\\tv3\\ta3\\n"
                          "6.0\\t4.50\\t45\\t5.20\\t90\\t5.00\\t150\\n"
                          "10.0\\t6.00\\t40\\t6.80\\t90\\t6.40\\t150\\n";
const char* const ALT_POLAR = "h\n8.0\t3.00\t50\t4.00\t120\n";
const char* const ANGLES = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n"
                           "30, 4.0, 3.5, 3.0, 2.5, 2.0, 1.5, 1.0\n"
                           "90, 1.0, 1.0, 0.5, 0.5, 0.0, 0.0, 0.0\n";
const char* const SPEEDS = "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\n"
                           "40, -0.5, -0.4, -0.3, -0.2, -0.1, 0.0, 0.1\n"
                           "120, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9\n";

std::string unescape(std::string s)
{
    for (size_t p; (p = s.find("\\n")) != std::string::npos;)
        s.replace(p, 2, "\n");
    for (size_t p; (p = s.find("\\t")) != std::string::npos;)
        s.replace(p, 2, "\t");
    return s;
}

Json::Value parse(const std::string& text)
{
    Json::Value root;
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &root, &errs))
        return Json::Value();
    return root;
}

std::string bodyOf(const std::string& reply)
{
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

std::string urlEncode(const std::string& s)
{
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (isalnum(c) || c == '.' || c == '-' || c == '_') {
            out += char(c);
        } else {
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

std::string run(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return "";
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p))
        text.append(buf, n);
    return pclose(p) == 0 ? text : std::string();
}

class CorvaneTables : public testing::Test
{
protected:
    void SetUp() override
    {
        m_polarUdp = testsupport::freePort();
        m_windUdp = testsupport::freePort();
        m_port = testsupport::freePort();
        m_dir.write("conf/userfiles/boat.d", unescape(POLAR));
        m_dir.write("conf/userfiles/alt.d", ALT_POLAR);
        m_dir.write("conf/userfiles/up_twa.csv", ANGLES);
        m_dir.write("conf/userfiles/up_tws.csv", SPEEDS);
        m_env = testsupport::unitEnvironment(m_dir, m_port, topology(), R"({"DefaultDecimals":{"display":4}})");
    }
    std::string topology() const
    {
        return R"([
        {"id":"udpP","type":"udp_in","name":"udpP","localport":")" + std::to_string(m_polarUdp) + R"(",
         "wires":[[{"node":"decP","targetPort":0}]]},
        {"id":"decP","type":"nmea0183_decoder","name":"decP","sentences":["MWV","VHW"],
         "wires":[[{"node":"polar","targetPort":0}],[{"node":"polar","targetPort":1}]]},
        {"id":"polar","type":"polar","name":"polar","revision":22,"TWA":"MWV_TWA","TWS":"MWV_TWS",
         "BoatSpeed":"VHW_Speed_kn","interpol":"Linear","saveOnChange":true,
         "tables":[{"name":"Main","file":"boat.d"},{"name":"Alt","file":"alt.d"}],"wires":[]},
        {"id":"udpW","type":"udp_in","name":"udpW","localport":")" + std::to_string(m_windUdp) + R"(",
         "wires":[[{"node":"decW","targetPort":0}]]},
        {"id":"decW","type":"nmea0183_decoder","name":"decW","sentences":["MWV","VHW","XDR"],
         "wires":[[{"node":"tw","targetPort":0}],[{"node":"tw","targetPort":2}],[{"node":"tw","targetPort":1}]]},
        {"id":"tw","type":"wind_true","name":"tw","revision":11,"CMW_angle":"MWV_AWA","CMW_speed":"MWV_AWS",
         "Leeway":"XDR_LEEWAY","Course":"XDR_COURSE","BoatSpeed":"VHW_Speed_kn",
         "wires":[[{"node":"up","targetPort":0}]]},
        {"id":"up","type":"wind_upwash","name":"up","revision":21,"TWA_orig":"TWA_orig","TWS_orig":"TWS_orig",
         "TWD_orig":"TWD_orig","format":"1","interpol":"Linear","saveOnChange":true,
         "tables":[{"name":"H5","filetwa":"up_twa.csv","filetws":"up_tws.csv"}],"wires":[]}])";
    }
    std::string user(const std::string& name) const { return m_dir.path() + "/conf/userfiles/" + name; }
    std::string http(const std::string& method, const std::string& target, const std::string& body = "") const
    {
        return testsupport::httpExchange(m_port, method + " " + target +
                                                     " HTTP/1.1\r\nHost: x\r\nContent-Type: "
                                                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Python changes a table file.
    bool pyWrite(const std::string& mode, const std::string& file, const std::string& escapedText) const
    {
        return system(("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/table_peer.py write " + mode +
                       " '" + user(file) + "' '" + escapedText + "'")
                          .c_str()) == 0;
    }
    // One round of sentences; true when /api/v1/data shows what the peer expects.
    bool valuesMatchPeer(std::string& mismatch) const
    {
        const std::string expectedText =
            run("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/table_peer.py send " +
                std::to_string(m_polarUdp) + " " + std::to_string(m_windUdp) + " '" + user("") + "' " +
                m_polarFile + " up_twa.csv up_tws.csv");
        Json::Value expected = parse(expectedText);
        if (!expected.isObject()) {
            mismatch = "peer: " + expectedText;
            return false;
        }
        std::string raw;
        auto values = testsupport::dataValues(m_port, raw);
        static const std::set<std::string> angles = {"TWA_orig", "TWD_orig", "TWA_upwash", "TWD_upwash"};
        // Four decimals shown; ratios in percent carry the error of both terms.
        mismatch = testsupport::dataMismatches(values, expected, angles, [](const std::string& name) {
            return name.find("Ratio") != std::string::npos ? 0.05 : 0.002;
        });
        return mismatch.empty();
    }
    // A dashboard value of a node: its JSON, null when absent.
    Json::Value ucValue(const std::string& nodeId, const std::string& name) const
    {
        for (const Json::Value& v : parse(bodyOf(http("GET", "/api/v1/ucdata"))))
            if (v["nodeId"] == nodeId && v["name"] == name)
                return v;
        return Json::Value();
    }
    // The curves of a node from /api/v1/curves, null when absent.
    Json::Value curves(const std::string& node) const
    {
        for (const Json::Value& c : parse(bodyOf(http("GET", "/api/v1/curves"))))
            if (c["A_nodeName"] == node)
                return c;
        return Json::Value();
    }
    std::string nodeState(const std::string& id) const
    {
        for (const Json::Value& n : parse(bodyOf(http("GET", "/api/v1/nodes"))))
            if (n["id"] == id)
                return n["state"].asString() + " " + n["stateReason"].asString();
        return "";
    }
    // Waits until the polar's dashboard table and its first curve show a
    // speed line of `tws`; the time it took.
    bool polarFollows(const std::string& table, const std::string& curveName, long long& ms) const
    {
        auto start = std::chrono::steady_clock::now();
        bool ok = waitFor([&] {
            Json::Value c = curves("polar");
            return ucValue("polar", "PolarTable")["value"] == table &&
                   c["B_graphs"][0]["E_curves"][0]["A_curveName"] == curveName;
        }, 20000);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        return ok;
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_env;
    int m_polarUdp = 0, m_windUdp = 0, m_port = 0;
    std::string m_polarFile = "boat.d";
};

} // namespace

// Values from NMEA 0183 match the oracle; files rewritten by python in the
// three ways programs save are followed by the dashboard table and the
// curves, a typo keeps the table in use with an ERROR; the upwash tables
// likewise, and the corrected wind follows them; so do both nodes when the
// user folder is swapped for an edited copy.
TEST_F(CorvaneTables, ValuesAndFilesFollowTheDiskAndTheOracle)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    std::string mismatch;
    ASSERT_TRUE(waitFor([&] { return valuesMatchPeer(mismatch); }, 30000)) << mismatch << p.err();

    struct Change {
        const char* mode;
        const char* text;
        const char* table;
        const char* curve;
    };
    const Change changes[] = {
        {"inplace", "h\\n7.0\\t4.50\\t45\\t5.50\\t90\\n11.0\\t6.00\\t40\\t7.00\\t90\\n",
         "[[7,4.5,45,5.5,90],[11,6,40,7,90]]", "7 kn"},
        {"replace", "h\\n8.0\\t4.50\\t45\\t5.50\\t90\\n12.0\\t6.00\\t40\\t7.00\\t90\\n",
         "[[8,4.5,45,5.5,90],[12,6,40,7,90]]", "8 kn"},
        {"copy", "h\\n9.0\\t4.50\\t45\\t5.50\\t90\\n13.0\\t6.20\\t40\\t7.00\\t90\\n",
         "[[9,4.5,45,5.5,90],[13,6.2,40,7,90]]", "9 kn"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.mode);
        ASSERT_TRUE(pyWrite(c.mode, "boat.d", c.text));
        long long ms = 0;
        ASSERT_TRUE(polarFollows(c.table, c.curve, ms)) << ucValue("polar", "PolarTable") << p.err();
        std::cout << "[ info ] " << c.mode << ": dashboard table and curves followed in " << ms << " ms\n";
        EXPECT_TRUE(waitFor([&] { return valuesMatchPeer(mismatch); }, 20000)) << mismatch;
    }
    // A typo: the table in use stays, the node shows the ERROR.
    ASSERT_TRUE(pyWrite("inplace", "boat.d", "h\\n9.0\\t4.50\\tx45\\t5.50\\t90\\n"));
    EXPECT_TRUE(waitFor([&] { return nodeState("polar").find("ERROR Parsing error: Line 1") == 0; }, 20000))
        << nodeState("polar");
    EXPECT_EQ(ucValue("polar", "PolarTable")["value"], "[[9,4.5,45,5.5,90],[13,6.2,40,7,90]]");
    EXPECT_EQ(curves("polar")["B_graphs"][0]["E_curves"].size(), 2u);
    // Only its header (a file caught half written): the table in use stays,
    // with a WARNING naming the file.
    ASSERT_TRUE(pyWrite("inplace", "boat.d", "\\tv1\\ta1\\n"));
    EXPECT_TRUE(waitFor([&] {
        return nodeState("polar") == "WARNING Polar file boat.d holds no table, the table in use is kept";
    }, 20000)) << nodeState("polar");
    EXPECT_EQ(ucValue("polar", "PolarTable")["value"], "[[9,4.5,45,5.5,90],[13,6.2,40,7,90]]");
    EXPECT_EQ(curves("polar")["B_graphs"][0]["E_curves"].size(), 2u);

    // The upwash tables: replaced by python, followed by the node.
    ASSERT_TRUE(pyWrite("replace", "up_twa.csv",
                        "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\\n30, 6.0, 5.5, 5.0, 4.5, 4.0, 3.5, 3.0\\n"));
    EXPECT_TRUE(waitFor([&] { return ucValue("up", "TableTWA")["value"] == "[[30,6,5.5,5,4.5,4,3.5,3]]"; }, 20000))
        << ucValue("up", "TableTWA");
    EXPECT_TRUE(waitFor([&] {
        return curves("up")["B_graphs"][0]["E_curves"][0]["B_points"].asString().find("[30,6]") != std::string::npos;
    }, 20000));
    // The user folder swapped for an edited copy (moved away, the copy moved
    // into its place): the nodes follow the files of the folder now there.
    const std::string conf = m_dir.path() + "/conf";
    ASSERT_EQ(system(("cp -r '" + conf + "/userfiles' '" + conf + "/userfiles.new'").c_str()), 0);
    ASSERT_TRUE(pyWrite("inplace", "../userfiles.new/up_twa.csv",
                        "TWA, 0kn, 5kn, 10kn, 15kn, 20kn, 25kn, 30kn\\n30, 7.0, 6.5, 6.0, 5.5, 5.0, 4.5, 4.0\\n"));
    ASSERT_EQ(rename((conf + "/userfiles").c_str(), (conf + "/userfiles.old").c_str()), 0);
    ASSERT_EQ(rename((conf + "/userfiles.new").c_str(), (conf + "/userfiles").c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return ucValue("up", "TableTWA")["value"] == "[[30,7,6.5,6,5.5,5,4.5,4]]"; }, 20000))
        << ucValue("up", "TableTWA") << p.err();
    // The polar file mended: everything matches the oracle again.
    ASSERT_TRUE(pyWrite("inplace", "boat.d", "h\\n9.0\\t4.50\\t45\\t5.50\\t90\\n13.0\\t6.20\\t40\\t7.00\\t90\\n"));
    EXPECT_TRUE(waitFor([&] { return valuesMatchPeer(mismatch); }, 20000)) << mismatch;

    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// A dashboard edit with "saveOnChange": browsers get "curve-changed", the
// file is rewritten (and read by python) but not read back; a later outside
// change is loaded. Curves fetched meanwhile are always whole.
TEST_F(CorvaneTables, DashboardEditsAreSavedAndCurvesStayWhole)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    Json::Value table;
    ASSERT_TRUE(waitFor([&] { return !(table = ucValue("polar", "PolarTable")).isNull(); })) << p.err();
    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(m_port));
    ASSERT_TRUE(ws.sendText(R"({"subscribe":"curve-changed"})"));
    ASSERT_TRUE(ws.sync()); // subscribed before anything is changed

    // 5.123 is kept on the dashboard; the file holds it rounded to 5.12, so
    // a reload of the node's own write would show.
    const std::string edited = "[[6,4.5,45,5.123,90,5,150],[10,6,40,6.8,90,6.4,150]]";
    const std::string id = std::to_string(table["id"].asUInt());
    std::string message;
    ASSERT_TRUE(waitFor([&] {
        std::string reply = http("POST", "/api/v1/ucdata", "id=" + id + "&value=" + urlEncode(edited));
        return reply.find("200 OK") != std::string::npos;
    })) << p.err();
    EXPECT_TRUE(waitFor([&] {
        std::string m;
        while (ws.recv(m, 200))
            if (m.find("curve-changed") != std::string::npos && m.find("polar") != std::string::npos)
                return true;
        return false;
    }, 20000));
    std::string rows;
    EXPECT_TRUE(waitFor([&] {
        rows = run("/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/table_peer.py rows wtp '" +
                   user("boat.d") + "'");
        return rows == "6.0 4.5 45.0 5.12 90.0 5.0 150.0\n10.0 6.0 40.0 6.8 90.0 6.4 150.0\n";
    }, 20000)) << rows;
    // Not read back: the dashboard keeps the unrounded edit.
    usleep(300000);
    EXPECT_EQ(ucValue("polar", "PolarTable")["value"], edited);

    // Curves fetched in a loop while python keeps changing the file.
    std::atomic<bool> stop{false};
    std::atomic<int> fetched{0}, broken{0};
    std::string brokenText;
    std::thread reader([&] {
        while (!stop) {
            std::string body = bodyOf(http("GET", "/api/v1/curves"));
            Json::Value all = parse(body);
            bool ok = all.isArray() && all.size() == 2u;
            for (const Json::Value& node : all)
                for (const Json::Value& graph : node["B_graphs"])
                    for (const Json::Value& curve : graph["E_curves"])
                        ok = ok && parse(curve["B_points"].asString()).size() == 181u;
            if (!ok && brokenText.empty())
                brokenText = body;
            ++(ok ? fetched : broken);
        }
    });
    for (int k = 0; k < 12; ++k) {
        const std::string tws = std::to_string(5 + k % 4);
        ASSERT_TRUE(pyWrite(k % 2 ? "replace" : "inplace", "boat.d",
                            "h\\n" + tws + ".0\\t4.50\\t45\\t5.50\\t90\\n12.0\\t6.00\\t40\\t7.00\\t90\\n"));
    }
    // The last change is loaded.
    long long ms = 0;
    EXPECT_TRUE(polarFollows("[[8,4.5,45,5.5,90],[12,6,40,7,90]]", "8 kn", ms)) << ucValue("polar", "PolarTable");
    EXPECT_TRUE(waitFor([&] { return fetched > 10; }, 20000));
    stop = true;
    reader.join();
    EXPECT_EQ(broken, 0) << brokenText;
    ws.close();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// The set chosen on the dashboard is used, and is still the one used after
// the unit restarts.
TEST_F(CorvaneTables, SelectionIsKeptOverARestart)
{
    {
        CorvaneProcess p({"--console"}, m_env);
        ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
        Json::Value sel;
        ASSERT_TRUE(waitFor([&] { return !(sel = ucValue("polar", "TableSelector")).isNull(); })) << p.err();
        EXPECT_EQ(sel["value"], 0);
        EXPECT_EQ(sel["predefined_values"][1]["label"], "Alt");
        const std::string id = std::to_string(sel["id"].asUInt());
        ASSERT_NE(http("POST", "/api/v1/ucdata", "id=" + id + "&value=1").find("200 OK"), std::string::npos);
        long long ms = 0;
        ASSERT_TRUE(polarFollows("[[8,3,50,4,120]]", "8 kn", ms)) << p.err();
        // Saved with the configuration.
        ASSERT_TRUE(waitFor([&] { return m_dir.read("conf/corvane.conf").find("TableSelector") != std::string::npos; },
                            20000))
            << m_dir.read("conf/corvane.conf");
        p.signal(SIGINT);
        ASSERT_EQ(p.wait(), 0);
    }
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    long long ms = 0;
    EXPECT_TRUE(polarFollows("[[8,3,50,4,120]]", "8 kn", ms)) << p.err();
    EXPECT_EQ(ucValue("polar", "TableSelector")["value"], 1);
    // A word is no set number: refused, the selection stays.
    const std::string selector = std::to_string(ucValue("polar", "TableSelector")["id"].asUInt());
    for (const char* junk : {"abc", "", "1x"})
        EXPECT_EQ(http("POST", "/api/v1/ucdata", "id=" + selector + "&value=" + junk).compare(0, 13, "HTTP/1.1 400 "),
                  0)
            << "'" << junk << "'";
    EXPECT_EQ(ucValue("polar", "TableSelector")["value"], 1);
    m_polarFile = "alt.d";
    std::string mismatch;
    EXPECT_TRUE(waitFor([&] { return valuesMatchPeer(mismatch); }, 30000)) << mismatch;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}

// Sets the settings leave out (a file that is not there, a name outside the
// user folder, a seventeenth set) keep the node's WARNING once the unit has
// started, and once the polar computes from NMEA 0183 over UDP.
TEST_F(CorvaneTables, SkippedSetsStayInViewOnceComputing)
{
    struct Case {
        const char* id;
        std::string tables;
        const char* reason;
    };
    std::string seventeen;
    for (int k = 0; k < 17; ++k)
        seventeen += std::string(k ? "," : "") + R"({"name":"s)" + std::to_string(k) + R"(","file":"boat.d"})";
    const Case cases[] = {
        {"gone", R"({"file":"gone.d"},{"file":"boat.d"})", "Cannot find polar file gone.d"},
        {"outside", R"({"file":"../x"},{"file":"boat.d"})", "Refused polar file name ../x"},
        {"many", seventeen, "Maximum number of tables is reached (max 16)"},
    };
    std::string wind, speed, polars;
    for (const Case& c : cases) {
        wind += std::string(wind.empty() ? "" : ",") + R"({"node":")" + c.id + R"(","targetPort":0})";
        speed += std::string(speed.empty() ? "" : ",") + R"({"node":")" + c.id + R"(","targetPort":1})";
        polars += std::string(R"(,{"id":")") + c.id + R"(","type":"polar","name":")" + c.id +
                  R"(","revision":22,"TWA":"MWV_TWA","TWS":"MWV_TWS","BoatSpeed":"VHW_Speed_kn",)" +
                  R"("interpol":"Linear","tables":[)" + c.tables + R"(],"wires":[]})";
    }
    const std::string topology = R"([
        {"id":"udpP","type":"udp_in","name":"udpP","localport":")" + std::to_string(m_polarUdp) + R"(",
         "wires":[[{"node":"decP","targetPort":0}]]},
        {"id":"decP","type":"nmea0183_decoder","name":"decP","sentences":["MWV","VHW"],
         "wires":[[)" + wind + "],[" + speed + "]]}" + polars + "]";
    CorvaneProcess p({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topology));
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    for (const Case& c : cases)
        EXPECT_TRUE(waitFor([&] { return nodeState(c.id) == std::string("WARNING ") + c.reason; }, 20000))
            << c.id << ": " << nodeState(c.id);

    const int peer = testsupport::udpSocket();
    ASSERT_GE(peer, 0);
    const sockaddr_in to = testsupport::loopback(uint16_t(m_polarUdp));
    std::string raw;
    const bool computed = waitFor([&] {
        for (const char* body : {"WIMWV,52.0,T,9.0,N,A", "VWVHW,,T,,M,5.60,N,,K"}) {
            const std::string text = nmeaSentence(body);
            sendto(peer, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
        const auto values = testsupport::dataValues(m_port, raw);
        for (const Case& c : cases) {
            const auto node = values.find(c.id);
            if (node == values.end() || !node->second.count("BSP_Polar") || !(node->second.at("BSP_Polar") > 0))
                return false;
        }
        return true;
    }, 20000);
    close(peer);
    ASSERT_TRUE(computed) << raw << p.err();
    for (const Case& c : cases)
        EXPECT_EQ(nodeState(c.id), std::string("WARNING ") + c.reason) << c.id;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
}
