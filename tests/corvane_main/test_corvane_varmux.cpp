// The real corvane binary with a "slowest" varmux gathering three NMEA 0183
// streams sent by python3 peers at 1, 2 and 5 Hz over UDP, and a varfilter
// on the same streams asked for its known variables over HTTP; then a
// "fail_safe" switching between two headings sent by python3 peers, its
// ramps compared with a python3 model.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "support/JsonText.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <set>
#include <sys/stat.h>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::monotonicSeconds;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

struct Peer {
    const char* name;
    const char* rate;
    const char* body;
    const char* sentence;
};
// Wind at 1 Hz, magnetic heading at 2 Hz, true heading at 5 Hz.
const Peer PEERS[] = {
    {"wind", "1", "IIMWV,270.0,R,{},N,A", "MWV"},
    {"compass", "2", "HCHDG,{},,,,", "HDG"},
    {"gyro", "5", "HEHDT,{},T", "HDT"},
};

std::string topology(const std::vector<int>& ports)
{
    std::string t = R"([{"id":"t","type":"tab","label":"Mux","disabled":false,"info":""})";
    for (size_t i = 0; i < 3; ++i) {
        const std::string n = PEERS[i].name;
        t += R"(,{"id":"u_)" + n + R"(","type":"udp_in","z":"t","name":"u_)" + n + R"(","localport":")" +
             std::to_string(ports[i]) + R"(","wires":[[{"node":"d_)" + n + R"(","targetPort":0}]]})";
        t += R"(,{"id":"d_)" + n + R"(","type":"nmea0183_decoder","z":"t","name":"d_)" + n +
             R"(","sentences":[")" + PEERS[i].sentence +
             R"("],"wires":[[{"node":"mux","targetPort":0},{"node":"filter","targetPort":0}]]})";
    }
    t += R"(,{"id":"mux","type":"varmux","z":"t","name":"mux","revision":11,"period":"slowest","through":false,
           "variables":[{"name":"MWV_AWS","out":"aws"},{"name":"HDG_Heading","out":"hdg"},
                        {"name":"HDT_Heading","out":"hdt"}],"wires":[[]]})";
    t += R"(,{"id":"filter","type":"varfilter","z":"t","name":"filter","vars":[{"name":"MWV_AWS"}],"wires":[[]]}])";
    return t;
}

// The mapped names whose new values one websocket text carries
// ("data-value-changed" gives identifiers and values only).
std::set<std::string> mappedIn(const std::string& message, const std::map<uint32_t, std::string>& names)
{
    std::set<std::string> found;
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (!reader->parse(message.data(), message.data() + message.size(), &v, &errors) || !v.isObject())
        return found;
    for (const Json::Value& value : v["data-value-changed"]) {
        auto it = value.isObject() && value["id"].isUInt() ? names.find(value["id"].asUInt()) : names.end();
        if (it != names.end())
            found.insert(it->second);
    }
    return found;
}

} // namespace

TEST(CorvaneVarMux, MappedNamesReachTheBrowserOncePerCompleteSet)
{
    TempDir dir;
    const int port = testsupport::freePort();
    std::vector<int> ports;
    for (int i = 0; i < 3; ++i)
        ports.push_back(testsupport::freePort());
    std::map<std::string, std::string> env = testsupport::unitEnvironment(dir, port, topology(ports));
    CorvaneProcess unit({"--console"}, env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/nmea_udp_peer.py";
    std::vector<std::unique_ptr<CorvaneProcess>> peers;
    for (size_t i = 0; i < 3; ++i)
        peers.emplace_back(new CorvaneProcess({script, std::to_string(ports[i]), PEERS[i].rate, PEERS[i].body}, {},
                                              "/usr/bin/python3"));

    // The browser watches the multiplexer's values once they exist (after
    // its first complete set).
    Json::Value ids(Json::arrayValue);
    std::map<uint32_t, std::string> names;
    ASSERT_TRUE(waitFor([&] {
        const std::string raw = testsupport::httpExchange(port, "GET /api/v1/data HTTP/1.1\r\nHost: x\r\n\r\n");
        ids = Json::Value(Json::arrayValue);
        names.clear();
        for (const Json::Value& v : testsupport::parseJson(raw.substr(raw.find("\r\n\r\n") + 4)))
            if (v["group"].asString() == "mux") {
                ids.append(v["id"].asUInt() & 0xFFFF);
                names[v["id"].asUInt()] = v["name"].asString();
            }
        return ids.size() == 3;
    })) << unit.err();
    EXPECT_EQ(names.size(), 3u);
    for (const char* n : {"aws", "hdg", "hdt"})
        EXPECT_EQ(std::count_if(names.begin(), names.end(), [n](const auto& e) { return e.second == n; }), 1) << n;
    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(port));
    ASSERT_TRUE(ws.sendText(R"({"subscribe":"data-value-changed"})"));
    Json::Value subscription;
    subscription["subsc-data-value-changed"] = ids;
    ASSERT_TRUE(ws.sendText(subscription.toStyledString()));
    ASSERT_TRUE(ws.sync()); // subscribed before anything is changed
    const size_t windBefore = testsupport::occurrences(peers[0]->out(), "MWV");

    // Texts that carry a mapped name: each must carry all three (one
    // complete set each), and they come at the pace of the slowest peer.
    std::vector<std::set<std::string>> sets;
    auto receive = [&] {
        std::string m;
        if (!ws.recv(m, 200))
            return;
        std::set<std::string> mapped = mappedIn(m, names);
        if (!mapped.empty())
            sets.push_back(mapped);
    };
    const uint64_t start = testsupport::nowMs();
    while (testsupport::nowMs() - start < 4000)
        receive();
    const size_t inWindow = sets.size();
    const size_t windSent = testsupport::occurrences(peers[0]->out(), "MWV");
    // The wind stops: no set can be completed from now on. The sets of the
    // wind sentences sent, some still on their way through a loaded unit at
    // the window's end, are waited for while the headings complete them.
    peers[0]->signal(SIGKILL);
    peers[0]->wait();
    const size_t windAll = testsupport::occurrences(peers[0]->out(), "MWV");
    const uint64_t drained = testsupport::nowMs();
    while (sets.size() + 2 < windAll - windBefore && testsupport::nowMs() - drained < 20000)
        receive();
    for (size_t i = 1; i < peers.size(); ++i)
        peers[i]->signal(SIGKILL);

    ASSERT_GE(sets.size(), 3u) << unit.err();
    // The first text may cover a set that began before the subscription.
    for (size_t i = 1; i < sets.size(); ++i)
        EXPECT_EQ(sets[i].size(), 3u) << "text " << i;
    // At most one text per wind sentence of the window (one more for a set
    // from before it), and all but two of the sentences sent give one (a
    // publishing turn sends sets that come together as one text).
    EXPECT_LE(inWindow, windSent - windBefore + 1);
    EXPECT_GE(sets.size() + 2, windAll - windBefore);

    // The filter saw every name of the three streams, newest first.
    const std::string raw = testsupport::httpExchange(port, "GET /api/v1/varfilter?name=filter HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "HTTP/1.1 200 OK ");
    const Json::Value known = testsupport::parseJson(raw.substr(raw.find("\r\n\r\n") + 4));
    std::set<std::string> seen;
    for (const Json::Value& k : known)
        seen.insert(k["name"].asString());
    for (const char* n : {"MWV_AWS", "MWV_AWA", "HDG_Heading", "HDT_Heading"})
        EXPECT_TRUE(seen.count(n)) << n << " in " << raw;

    ws.close();
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}

namespace {

// "fail_safe" between two headings: VHW sentences from two python3 peers on
// "udp_in" + "nmea0183_decoder" chains ("main" on port 0, "spare" on port
// 1, each timing out after a second without news). The true heading is
// checked for freezing and ramps at 10 degrees a second after a hand-over;
// the magnetic heading carries the input's own value and the speed tells
// the inputs apart (main 6 kn, spare 7 kn; above 30 kn is out of range). A
// "python_function" writes every message of outputs 0 and 1 to a file with
// its time.
std::string failSafeTopology(int mainPort, int sparePort, const std::string& records)
{
    Json::Value all(Json::arrayValue);
    int input = 0;
    for (const auto& [name, port] : {std::pair<std::string, int>{"main", mainPort}, {"spare", sparePort}}) {
        Json::Value u = testsupport::parseJson(R"({"type":"udp_in","wires":[[{"targetPort":0}]]})");
        u["id"] = u["name"] = "u_" + name;
        u["localport"] = std::to_string(port);
        u["wires"][0][0]["node"] = "d_" + name;
        all.append(u);
        Json::Value d = testsupport::parseJson(R"({"type":"nmea0183_decoder","sentences":["VHW"],
            "wires":[[{"node":"fs"}]]})");
        d["id"] = d["name"] = "d_" + name;
        d["wires"][0][0]["targetPort"] = input++;
        all.append(d);
    }
    all.append(testsupport::parseJson(R"({"id":"fs","type":"fail_safe","name":"fs","inputs":"2",
        "inputLabels":["main","spare"],"inputTimeouts":[1000,1000],
        "freezetime":"1500","failurelimit":"10","failurecoef":"10",
        "checks":[{"varout":"VHW_Heading_True","checknan":true,"checkfreeze":true,"smoothswitch":true,"slope":"10"},
                  {"varout":"VHW_Speed_kn","checkoor":true,"min":"0","max":"30"}],
        "wires":[[{"node":"rec","targetPort":0}],[{"node":"rec","targetPort":1}]]})"));
    Json::Value rec = testsupport::parseJson(R"({"id":"rec","type":"python_function","name":"rec","outputs":1,
        "wires":[[]]})");
    rec["func"] = "import json, time\n"
                  "values = {}\n"
                  "for k, v in msg.items():\n"
                  "    if isinstance(v, (bytes, bytearray)):\n"
                  "        v = bytes(v).decode('latin-1')\n"
                  "    elif isinstance(v, float) and v != v:\n"
                  "        v = None\n"
                  "    values[k] = v\n"
                  "with open('" + records + "', 'a') as f:\n"
                  "    f.write(json.dumps([time.monotonic(), port, values]) + '\\n')\n"
                  "rep = None\n";
    all.append(rec);
    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

struct Record {
    double t;
    int output;
    Json::Value values;
    double number(const char* name) const { return values[name].isNumeric() ? values[name].asDouble() : NAN; }
};

std::vector<Record> readRecords(const std::string& path)
{
    std::vector<Record> out;
    for (const Json::Value& v : testsupport::jsonLines(path))
        if (v.isArray() && v.size() == 3)
            out.push_back({v[0].asDouble(), v[1].asInt(), v[2]});
    return out;
}

std::string vhw(double heading, double speed)
{
    char body[64];
    snprintf(body, sizeof body, "IIVHW,%.1f,T,%.1f,M,%.1f,N,%.1f,K", heading, heading, speed, speed * 1.852);
    unsigned char sum = 0;
    for (const char* c = body; *c; ++c)
        sum ^= static_cast<unsigned char>(*c);
    char out[96];
    snprintf(out, sizeof out, "$%s*%02X\r\n", body, sum);
    return out;
}

class CorvaneFailSafe : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_port = testsupport::freePort();
        m_mainPort = testsupport::freePort();
        m_sparePort = testsupport::freePort();
        m_records = m_dir.path() + "/records.jsonl";
    }
    // A VHW peer at 10 Hz on `port` taking `headings` in turn.
    std::unique_ptr<CorvaneProcess> peer(int port, const std::string& headings, double speed)
    {
        char body[64];
        snprintf(body, sizeof body, "IIVHW,{0},T,{0},M,%.1f,N,%.1f,K", speed, speed * 1.852);
        return std::make_unique<CorvaneProcess>(
            std::vector<std::string>{CORVANE_SOURCE_DIR "/tests/corvane_main/nmea_udp_peer.py",
                                     std::to_string(port), "10", body, headings},
            std::map<std::string, std::string>{}, "/usr/bin/python3");
    }
    static void stop(std::unique_ptr<CorvaneProcess>& p)
    {
        p->signal(SIGKILL);
        p->wait();
        p.reset();
    }
    std::vector<Record> records(int output, double from = 0) const
    {
        std::vector<Record> out;
        for (const Record& r : readRecords(m_records))
            if (r.output == output && r.t >= from)
                out.push_back(r);
        return out;
    }
    // The first status record from `from` on that `match` accepts.
    bool status(double from, const std::function<bool(const Record&)>& match, Record& found, int ms = 20000) const
    {
        return waitFor([&] {
            for (const Record& r : records(1, from))
                if (match(r)) {
                    found = r;
                    return true;
                }
            return false;
        }, ms);
    }
    // The first forwarded message from `from` on with this speed.
    bool forwarded(double from, double speed, Record& found) const
    {
        return waitFor([&] {
            for (const Record& r : records(0, from))
                if (r.number("VHW_Speed_kn") == speed) {
                    found = r;
                    return true;
                }
            return false;
        }, 20000);
    }
    std::string nodeState() const
    {
        for (const Json::Value& n : testsupport::httpGetJson(m_port, "/api/v1/nodes"))
            if (n.isObject() && n["id"].asString() == "fs")
                return n["state"].asString() + " " + n["stateReason"].asString();
        return "<absent>";
    }
    bool setEnable(const std::string& input, bool on) const
    {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (v.isObject() && v["node"].asString() == "fs" && v["name"].asString() == "Enable_" + input) {
                const std::string reply = testsupport::httpExchange(
                    m_port, "POST /api/v1/ucdata?id=" + std::to_string(v["id"].asUInt()) + "&value=" +
                                (on ? "true" : "false") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
                return reply.compare(0, 15, "HTTP/1.1 200 OK") == 0;
            }
        return false;
    }

    TempDir m_dir;
    int m_port = 0, m_mainPort = 0, m_sparePort = 0;
    std::string m_records;
};

constexpr double MAIN = 6.0, SPARE = 7.0;

std::string list(const Record& r) { return r.values["enabledInputListStatus"].asString(); }

} // namespace

TEST_F(CorvaneFailSafe, HandOversRampAndDisabling)
{
    CorvaneProcess unit({"--console"},
                        testsupport::unitEnvironment(m_dir, m_port, failSafeTopology(m_mainPort, m_sparePort, m_records)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    auto mainPeer = peer(m_mainPort, "350.0,350.5", MAIN);
    auto sparePeer = peer(m_sparePort, "20.0,20.5", SPARE);
    Record r, first;
    ASSERT_TRUE(status(0, [](const Record& s) { return s.number("select") == 1 && s.number("status") == 1; }, r))
        << unit.err();
    ASSERT_TRUE(forwarded(0, MAIN, first)) << unit.err();
    // An out-of-range speed from the active input: flagged, never forwarded,
    // and one in ten is within the failure limit.
    const double bad = monotonicSeconds();
    testsupport::sendUdp(m_mainPort, vhw(351.0, 99.0));
    ASSERT_TRUE(forwarded(bad + 0.5, MAIN, first));

    // The main source stops: on error at its time-out, the spare takes over.
    stop(mainPeer);
    const double stopped = monotonicSeconds();
    ASSERT_TRUE(status(stopped, [](const Record& s) { return s.number("select") == 2; }, r)) << unit.err();
    EXPECT_EQ(r.number("status"), 3);
    EXPECT_EQ(r.number("warning"), 1);
    EXPECT_EQ(r.number("alarm"), 0);
    EXPECT_EQ(r.values["selectStr"].asString(), "spare");
    EXPECT_EQ(list(r), R"(JSON: [{"value":1,"status":7},{"value":2,"status":1}])");
    EXPECT_EQ(nodeState(), "WARNING At least one input on error");
    double lastMain = 0;
    for (const Record& d : records(0))
        if (d.number("VHW_Speed_kn") == MAIN)
            lastMain = d.t;
    // The script's stamps come late on a loaded machine, and the time-out's
    // timer later still.
    EXPECT_GE(r.t - lastMain, 0.9);
    EXPECT_LE(r.t - lastMain, 1.0 + 0.1 + 0.9) << "the time-out plus a cycle";
    // The ramp across north (350 to 20) is over in 3 s.
    ASSERT_TRUE(waitFor([&] {
        const std::vector<Record> d = records(0, r.t);
        return !d.empty() && d.back().t > r.t + 3.5 &&
               d.back().number("VHW_Heading_True") == d.back().number("VHW_Heading_Mag");
    }, 20000));

    // Valid again: active at once, and the ramp back.
    const double back = monotonicSeconds();
    mainPeer = peer(m_mainPort, "350.0,350.5", MAIN);
    ASSERT_TRUE(forwarded(back, MAIN, first)) << unit.err();
    // Main selected because it is valid again: a spare peer stalled past its
    // time-out on a loaded machine selects main too while it is still on
    // error (no valid input at all).
    ASSERT_TRUE(status(back, [](const Record& s) {
        return s.number("select") == 1 && s.number("Input_1_status") == 1;
    }, r));
    EXPECT_EQ(r.number("status"), 1);
    EXPECT_LT(std::fabs(r.t - first.t), 0.3) << "the first clean message of the main input";
    for (const Record& d : records(0, r.t + 0.05))
        EXPECT_NE(d.number("VHW_Speed_kn"), SPARE) << "a spare message after the main input came back";
    ASSERT_TRUE(waitFor([&] { return !records(0, first.t + 3.5).empty(); }, 20000));

    // The main source repeats one value: on error after "freezetime".
    stop(mainPeer);
    const double frozen = monotonicSeconds();
    mainPeer = peer(m_mainPort, "15.0", MAIN);
    Record firstFrozen;
    ASSERT_TRUE(waitFor([&] {
        for (const Record& d : records(0, frozen))
            if (d.number("VHW_Heading_Mag") == 15.0) {
                firstFrozen = d;
                return true;
            }
        return false;
    }, 20000)) << unit.err();
    // A peer slow to start on a loaded machine lets the main input time out
    // first (a hand-over of its own, before the frozen value came): the
    // freeze's hand-over is looked for once the frozen value is forwarded.
    ASSERT_TRUE(status(firstFrozen.t + 0.5, [](const Record& s) { return s.number("select") == 2; }, r))
        << unit.err();
    // Both times are the script's: a little off the unit's own stamps, and
    // late by as much as a loaded machine delays the script.
    EXPECT_GE(r.t - firstFrozen.t, 1.5 - 0.1);
    EXPECT_LE(r.t - firstFrozen.t, 1.5 + 0.1 + 0.9);
    EXPECT_EQ(list(r), R"(JSON: [{"value":1,"status":7},{"value":2,"status":1}])");
    ASSERT_TRUE(waitFor([&] { return !records(0, r.t + 1.0).empty(); }, 20000));
    for (const Record& d : records(0, r.t + 0.05))
        EXPECT_EQ(d.number("VHW_Speed_kn"), SPARE) << "a frozen value forwarded";
    stop(mainPeer);
    mainPeer = peer(m_mainPort, "350.0,350.5", MAIN);
    const double again = monotonicSeconds();
    ASSERT_TRUE(forwarded(again, MAIN, first)) << unit.err();

    // The forwarded headings against the model, every hand-over included;
    // no flagged value among them. Each change of the selection starts a
    // ramp, even one that forwarded nothing in between (main timing out and
    // coming back while its peer starts on a loaded machine): the model's
    // source is the input named anew at every change the status records
    // show, in the order the records were written.
    std::vector<Record> data;
    std::string input;
    double selected = NAN;
    int handOvers = 0;
    for (const Record& d : readRecords(m_records)) {
        if (d.output == 1) {
            if (!(d.number("select") == selected))
                ++handOvers;
            selected = d.number("select");
            continue;
        }
        if (d.output != 0)
            continue;
        data.push_back(d);
        EXPECT_NE(d.number("VHW_Speed_kn"), 99.0) << "a flagged message forwarded";
        char line[128];
        snprintf(line, sizeof line, "%.4f %.4f %.4f %s%d\n", d.t, d.number("VHW_Heading_True"),
                 d.number("VHW_Heading_Mag"), d.number("VHW_Speed_kn") == MAIN ? "main" : "spare", handOvers);
        input += line;
    }
    m_dir.write("forwarded.txt", input);
    int rc = -1;
    const std::string model = testsupport::commandOutput(
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/fail_safe_ramp_model.py 10 < " + m_dir.path() +
            "/forwarded.txt",
        &rc);
    ASSERT_EQ(rc, 0) << model;
    std::istringstream wants(model);
    size_t ramped = 0;
    for (const Record& d : data) {
        double want = NAN;
        wants >> want;
        const double got = d.number("VHW_Heading_True");
        // 10 degrees a second: up to 0.5 s between the unit's stamps and
        // the script's clock on a loaded machine.
        EXPECT_LE(std::fabs(std::remainder(got - want, 360.0)), 5.0)
            << "at " << d.t << ": " << got << ", model " << want << ", input " << d.number("VHW_Heading_Mag");
        ramped += std::fabs(std::remainder(got - d.number("VHW_Heading_Mag"), 360.0)) > 1.0;
    }
    EXPECT_GE(ramped, 40u) << "the ramps of the three hand-overs";

    // Inputs disabled from the dashboard act at the node's next reading of
    // them, every 20 cycles (2 s, later when every cycle comes late), timed
    // from the reply to the change: main first, then both (no selection at
    // all, nothing forwarded). The records are looked for from before the
    // request, as the reading may come before the reply.
    double before = monotonicSeconds();
    ASSERT_TRUE(setEnable("main", false));
    double asked = monotonicSeconds();
    ASSERT_TRUE(status(before, [](const Record& s) {
        return s.number("select") == 2 && s.number("Input_1_status") == 0;
    }, r)) << unit.err();
    EXPECT_LE(r.t - asked, 2.0 + 1.5);
    EXPECT_EQ(list(r), R"(JSON: [{"value":2,"status":1}])");
    EXPECT_EQ(r.number("Input_1_status"), 0);
    EXPECT_EQ(r.number("status"), 1);
    before = monotonicSeconds();
    ASSERT_TRUE(setEnable("spare", false));
    asked = monotonicSeconds();
    ASSERT_TRUE(status(before, [](const Record& s) { return s.number("select") == 0; }, r)) << unit.err();
    EXPECT_LE(r.t - asked, 2.0 + 1.5);
    EXPECT_EQ(r.number("status"), 0);
    EXPECT_EQ(r.values["selectStr"].asString(), "");
    EXPECT_EQ(list(r), "JSON: []");
    EXPECT_EQ(nodeState(), "OPERATIONAL No enabled input found");
    const size_t sparesSent = testsupport::occurrences(sparePeer->out(), "VHW");
    ASSERT_TRUE(waitFor([&] { return testsupport::occurrences(sparePeer->out(), "VHW") >= sparesSent + 5; }));
    EXPECT_TRUE(records(0, r.t + 0.05).empty()) << "forwarded with every input disabled";

    stop(mainPeer);
    stop(sparePeer);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
