// The real corvane binary averaging a heading that swings across north:
// HDT sentences of 350 and 10 degrees from a python3 UDP peer through
// udp_in and nmea0183_decoder into two "moving_mean" nodes (a value feeds
// one variable of a node), read back over the REST API.
#include "CorvaneProcess.h"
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

std::string topology(int udpPort)
{
    return R"([{"id":"t","type":"tab","label":"Heading","disabled":false,"info":""},
 {"id":"udp","type":"udp_in","z":"t","name":"udp","localport":")" +
           std::to_string(udpPort) + R"(","wires":[[{"node":"dec","targetPort":0}]]},
 {"id":"dec","type":"nmea0183_decoder","z":"t","name":"gyro","sentences":["HDT"],
  "wires":[[{"node":"mean","targetPort":0},{"node":"spread","targetPort":0}]]},
 {"id":"mean","type":"moving_mean","z":"t","name":"mean","revision":"1",
  "items":[{"type":"Average","variable":"HDT_Heading","varout":"HDT_avg","elapse":"60"}],"wires":[[]]},
 {"id":"spread","type":"moving_mean","z":"t","name":"spread",
  "items":[{"type":"Standard Deviation","variable":"HDT_Heading","varout":"HDT_sd","elapse":"60"}],"wires":[[]]}])";
}

// The values of those names on one /api/v1/data reply as numbers; NaN when absent.
std::vector<double> dataValues(int port, const std::vector<std::string>& names)
{
    std::vector<double> out(names.size(), NAN);
    for (const Json::Value& v : testsupport::httpGetJson(port, "/api/v1/data"))
        for (size_t i = 0; i < names.size(); ++i)
            if (v.isObject() && v["name"].asString() == names[i])
                out[i] = strtod(v["value"].asString().c_str(), nullptr);
    return out;
}

} // namespace

TEST(CorvaneMovingMean, HeadingAcrossNorthAveragesNearNorth)
{
    TempDir dir;
    const int port = testsupport::freePort();
    const int udpPort = testsupport::freePort();
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(dir, port, topology(udpPort)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/nmea_udp_peer.py";
    CorvaneProcess peer({script, std::to_string(udpPort), "20", "HEHDT,{},T", "350,10"}, {}, "/usr/bin/python3");

    // A few sentences in: about north (0, or within 10/n degrees of it after
    // an odd count n), and a spread of about 10 degrees. The two nodes take
    // the sentences on their own threads, so wait for a reply where both have
    // seen enough of them.
    double avg = NAN, sd = NAN;
    ASSERT_TRUE(waitFor(
        [&] {
            const std::vector<double> v = dataValues(port, {"HDT_avg", "HDT_sd"});
            avg = v[0];
            sd = v[1];
            return !std::isnan(avg) && sd > 9.5 && std::min(avg, 360.0 - avg) <= 2.001;
        },
        20000))
        << avg << " " << sd << " " << unit.err();
    EXPECT_GE(avg, 0.0);
    EXPECT_LT(avg, 360.0);
    EXPECT_LE(sd, 10.001);

    peer.signal(SIGKILL);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
