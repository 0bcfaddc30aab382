// The real corvane binary with a "display_bandg" node fed by MWV sentences
// over UDP and an "net2000_out" node on a test bus hub standing for can0: the
// public canboat decoder reads the channel definitions and the values back
// from the hub's log.
#include "CorvaneProcess.h"
#include "N2kUnit.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "support/LoopbackSocket.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

using testsupport::CorvaneProcess;
using testsupport::decodeLog;
using testsupport::handleNode;
using testsupport::Message;
using testsupport::sendUdp;
using testsupport::withChecksum;

TEST(CorvaneDisplayBandG, DefinitionsAndValuesReachTheBus)
{
    if (!canboat::decoderAvailable())
        GTEST_SKIP() << "canboat not installed in tools/npm";
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    const int udpIn = testsupport::freePort();
    const std::string topology = "[" + handleNode("h", "10") + R"(,
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) + R"(",
         "wires":[[{"node":"nmea","targetPort":0}]]},
        {"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":["MWV"],
         "wires":[[{"node":"disp","targetPort":0}]]},
        {"id":"disp","type":"display_bandg","name":"disp","revision":20,"period":"0.5",
         "variables":[{"name":"MWV_AWA","channel":"User1","longCaption":"Apparent wind angle","shortCaption":"",
                       "decimals":"0"},
                      {"name":"MWV_AWS","channel":"User2","longCaption":"","shortCaption":"AWS","decimals":"1"}],
         "wires":[[{"node":"out","targetPort":0}],[{"node":"out","targetPort":1}]]},
        {"id":"out","type":"net2000_out","name":"out","revision":"11","source":"Multifunction Display","handle":"h",
         "destination_addr":"255","inputs":"2","inputTimeouts":[0,0],
         "pgns":[{"number":"130833","trigger":"Input Change","timer":"0","priority":"7"},
                 {"number":"130824","trigger":"Input Change","timer":"0","priority":"7"}],
         "wires":[]}])";
    Json::Value all;
    Json::Reader().parse(topology, all);
    for (Json::Value& node : all)
        if (node["id"].asString() == "out")
            node["variables"] = testsupport::sourceVariables("Multifunction Display", {{"130833", "DataType"},
                                                  {"130833", "Decimals"},
                                                  {"130833", "UserShortCaption"},
                                                  {"130833", "UserLongCaption"},
                                                  {"130824", "User1"},
                                                  {"130824", "User2"}});
    testsupport::N2kUnit me(bus.dir.path(), Json::FastWriter().write(all));
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    // The definitions: one per cycle, captions as cut, decimals.
    std::vector<Message> defs;
    ASSERT_TRUE(canboat::everySecond([&] {
        defs = decodeLog(bus.log, 130833);
        return defs.size() >= 2;
    }, 40000)) << unit.err() << " frames 130833: " << testsupport::logFrames(bus.log, 130833, 10).size();
    const Json::Value& first = defs[defs.size() - 2].fields;
    const Json::Value& second = defs.back().fields;
    EXPECT_EQ(first["manufacturerCode"].asString(), "B & G") << first.toStyledString();
    EXPECT_EQ(first["dataType"].asInt(), 512) << first.toStyledString(); // User1
    EXPECT_EQ(first["longName"].asString(), "Apparent wind an");
    EXPECT_EQ(first["shortName"].asString(), "MWV_AWA");
    EXPECT_EQ(first["decimals"].asString(), "0");
    EXPECT_EQ(second["dataType"].asInt(), 513) << second.toStyledString(); // User2
    EXPECT_EQ(second["longName"].asString(), "MWV_AWS");
    EXPECT_EQ(second["shortName"].asString(), "AWS");
    EXPECT_EQ(second["decimals"].asString(), "1");
    EXPECT_GT(defs.back().t, defs[defs.size() - 2].t);
    EXPECT_LT(defs.back().t - defs[defs.size() - 2].t, 1.0);

    // The values, once the wind arrives: the first channel leads the list.
    std::vector<Message> values;
    const std::string mwv = withChecksum("WIMWV,30.5,R,12.4,N,A");
    ASSERT_TRUE(canboat::everySecond([&] {
        sendUdp(udpIn, mwv);
        values = decodeLog(bus.log, 130824);
        return !values.empty();
    }, 30000)) << unit.err();
    const Json::Value& list = values.back().fields["list"];
    ASSERT_TRUE(list.isArray() && !list.empty()) << values.back().fields.toStyledString();
    EXPECT_EQ(list[0]["key"].asInt(), 512);
    EXPECT_EQ(list[0]["length"].asInt(), 4);
}
