// The real corvane binary working out leeway, course and current: NMEA 0183
// sentences from a python3 peer through udp_in and nmea0183_decoder into
// "lee_cur_tools", whose course feeds "wind_true" and whose current feeds
// "wind_ground". The ground wind on the REST API must match the peer's own
// computation, which needs neither boat speed nor leeway: the wind felt at
// the masthead turned by the heading, less the boat's motion over the ground.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const char* const TOPOLOGY = R"~([
 {"id": "udp", "type": "udp_in", "name": "udp", "localport": "@PORT@",
  "wires": [[{"node": "nmea", "targetPort": 0}]]},
 {"id": "nmea", "type": "nmea0183_decoder", "name": "nmea", "sentences": ["MWV", "HDT", "VHW", "RMC", "XDR"],
  "wires": [[{"node": "tw", "targetPort": 0}],
            [{"node": "lc", "targetPort": 1}],
            [{"node": "lc", "targetPort": 2}, {"node": "tw", "targetPort": 2}],
            [{"node": "lc", "targetPort": 3}],
            [{"node": "lc", "targetPort": 0}]]},
 {"id": "lc", "type": "lee_cur_tools", "name": "lc", "revision": 31, "Leeway": "XDR_LEEWAY",
  "Heading": "HDT_Heading", "BoatSpeed": "VHW_Speed_kn", "CourseOverGround": "RMC_COG_T",
  "SpeedOverGround": "RMC_SOG", "CalcCourse": true, "CalcCurrent": true,
  "wires": [[{"node": "tw", "targetPort": 1}], [], [], [], [], [{"node": "gw", "targetPort": 1}]]},
 {"id": "tw", "type": "wind_true", "name": "tw", "revision": 11, "CMW_angle": "MWV_AWA", "CMW_speed": "MWV_AWS",
  "Leeway": "Leeway", "Course": "Course", "BoatSpeed": "VHW_Speed_kn",
  "wires": [[{"node": "gw", "targetPort": 0}]]},
 {"id": "gw", "type": "wind_ground", "name": "gw", "revision": 11, "TWD_disp": "TWD_orig", "TWS_disp": "TWS_orig",
  "TideSet": "CURD", "TideRate": "CURS", "wires": []}
])~";

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream s(text);
    return Json::parseFromStream(b, s, &v, &errors) ? v : Json::Value();
}

Json::Value getJson(int port, const std::string& target, std::string& raw)
{
    raw = testsupport::httpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    const size_t body = raw.find("\r\n\r\n");
    return body == std::string::npos ? Json::Value() : parse(raw.substr(body + 4));
}

// One round of the peer's sentences for `scenario`; what the ground wind must be.
Json::Value peerRound(int udpPort, int scenario)
{
    const std::string cmd = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/lee_cur_peer.py " +
                            std::to_string(udpPort) + " " + std::to_string(scenario);
    FILE* peer = popen(cmd.c_str(), "r");
    if (!peer)
        return Json::Value();
    std::string text;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, peer))
        text.append(buf, n);
    return pclose(peer) == 0 ? parse(text) : Json::Value();
}

} // namespace

TEST(CorvaneLeeCur, GroundWindFromTheComputedCurrentMatchesTheGroundTrack)
{
    TempDir dir;
    const int udpPort = testsupport::freePort();
    const int port = testsupport::freePort();
    std::string topology = TOPOLOGY;
    topology.replace(topology.find("@PORT@"), 6, std::to_string(udpPort));
    auto env = testsupport::unitEnvironment(dir, port, topology, R"({"DefaultDecimals":{"display":4}})");
    CorvaneProcess p({"--console"}, env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();

    // A current toward each quadrant in turn; each round of sentences
    // settles what the last one left half-way.
    for (int scenario = 0; scenario < 4; ++scenario) {
        std::string raw, mismatch;
        const bool matched = waitFor([&] {
            const Json::Value want = peerRound(udpPort, scenario);
            if (!want.isObject())
                return false;
            std::map<std::string, double> got;
            for (const Json::Value& v : getJson(port, "/api/v1/data", raw))
                if (v.isObject() && v["nodeId"] == "gw" && v["value"].isString())
                    got[v["name"].asString()] = strtod(v["value"].asString().c_str(), nullptr);
            mismatch.clear();
            for (const char* name : {"GW_direction", "GW_speed"}) {
                double diff = got.count(name) ? got[name] - want[name].asDouble() : NAN;
                if (name[3] == 'd')
                    diff = std::remainder(diff, 360.0);
                if (!(std::fabs(diff) <= 0.1))
                    mismatch += std::string(name) + " want " + std::to_string(want[name].asDouble()) + " diff " +
                                std::to_string(diff) + "\n";
            }
            return mismatch.empty();
        }, 20000);
        EXPECT_TRUE(matched) << "scenario " << scenario << "\n" << mismatch << raw << p.err();
    }

    std::string nodes;
    EXPECT_TRUE(waitFor([&] {
        size_t operational = 0;
        for (const Json::Value& n : getJson(port, "/api/v1/nodes", nodes))
            for (const char* id : {"lc", "tw", "gw"})
                if (n.isObject() && n["id"] == id && n["state"] == "OPERATIONAL")
                    ++operational;
        return operational == 3;
    }, 5000)) << nodes;
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
}
