// The real corvane binary with a "slowest" varmux gathering three NMEA 0183
// streams sent by python3 peers at 1, 2 and 5 Hz over UDP, and a varfilter
// on the same streams asked for its known variables over HTTP.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "support/JsonText.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <map>
#include <set>
#include <sys/stat.h>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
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
    const size_t windBefore = testsupport::occurrences(peers[0]->out(), "MWV");

    // Texts that carry a mapped name: each must carry all three (one
    // complete set each), and they come at the pace of the slowest peer.
    std::vector<std::set<std::string>> sets;
    const uint64_t start = testsupport::nowMs();
    while (testsupport::nowMs() - start < 4000) {
        std::string m;
        if (!ws.recv(m, 200))
            continue;
        std::set<std::string> mapped = mappedIn(m, names);
        if (!mapped.empty())
            sets.push_back(mapped);
    }
    const size_t windSent = testsupport::occurrences(peers[0]->out(), "MWV");
    for (auto& p : peers)
        p->signal(SIGKILL);

    ASSERT_GE(sets.size(), 3u) << unit.err();
    // The first text may cover a set that began before the subscription.
    for (size_t i = 1; i < sets.size(); ++i)
        EXPECT_EQ(sets[i].size(), 3u) << "text " << i;
    EXPECT_LE(sets.size(), windSent - windBefore + 1);
    EXPECT_GE(sets.size() + 2, windSent - windBefore);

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
