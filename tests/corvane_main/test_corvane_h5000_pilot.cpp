// The real corvane binary as an H5000 pilot computer on a test bus hub
// standing for can0: a peer plays a keypad event and the heading, attitude,
// speed and wind PGNs (the sensors encoded by the public canboat encoder);
// the node's heading to steer and steering mode leave as 127237, which
// canboat's decoder reads back from the hub's log, and its status shows at
// the data API.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "N2kUnit.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"
#include "support/NmeaSentence.h"
#include "tests/libn2kstack/canboat_decoder.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

using testsupport::decodeLog;
using testsupport::Message;
using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

const double DEG = M_PI / 180.0;
const double KN = 1852.0 / 3600.0;
constexpr int WIND_MODE = 3;

// The B&G keypad event of 130850 as the unit's database lays it out (the
// public database knows only the Simrad variant): manufacturer 381 with
// industry 4, destination, group, event type 1, event, direction, angle.
std::string keypadEvent(int event)
{
    char line[64];
    snprintf(line, sizeof line, "130850 7d99ff4001%02x010000", event);
    return line;
}

// The graph: the keypad and heading PGNs go straight to the pilot; attitude,
// speed and wind through a "varmux" that gives them the pilot's names.
std::string topology()
{
    auto mux = [](const std::string& id, const std::string& vars, int port) {
        return R"({"id":")" + id + R"(","type":"varmux","name":")" + id +
               R"(","revision":11,"period":"fastest","through":false,"variables":)" + vars +
               R"(,"wires":[[{"node":"ap","targetPort":)" + std::to_string(port) + "}]]},";
    };
    return "[" + testsupport::handleNode("h", "10") + "," +
           R"({"id":"in","type":"net2000_in","name":"in","revision":"11","source":"Wind Sensor","handle":"h",
               "outputs":"5","outputPgns":["130850","127250","127257","128259","130306"],"address_filter":"255",
               "variables":[{"varname":"Event"},{"varname":"Autopilot_ChangeReferenceAngle"},
                            {"varname":"Autopilot_ChangeReferenceDirection"},{"varname":"Heading"},
                            {"varname":"Roll"},{"varname":"Pitch"},{"varname":"SpeedWaterReferenced"},
                            {"varname":"WindAngle"},{"varname":"WindSpeed"},{"varname":"Sid"},{"varname":"Reference"}],
               "wires":[[{"node":"ap","targetPort":0}],[{"node":"ap","targetPort":2}],[{"node":"att","targetPort":0}],
                        [{"node":"spd","targetPort":0}],[{"node":"wind","targetPort":0}]]},)" +
           mux("att", R"([{"name":"Roll","out":"Heel"},{"name":"Pitch","out":"Trim"}])", 3) +
           mux("spd", R"([{"name":"SpeedWaterReferenced","out":"BoatSpeed"}])", 4) +
           mux("wind", R"([{"name":"WindAngle","out":"GWD"},{"name":"WindSpeed","out":"GWS"}])", 5) +
           R"({"id":"ap","type":"h5000_pilot","name":"ap","revision":"11","firmware":"2","leverarm":"6",
               "yawratemax":"6","latgmax":"0.3","tacc":"1.5",
               "wires":[[],[{"node":"out","targetPort":0}],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],[],
                        [],[],[],[],[],[],[],[],[]]},
              {"id":"out","type":"net2000_out","name":"out","revision":"11","source":"Wind Sensor","handle":"h",
               "destination_addr":"255","inputs":"1",
               "pgns":[{"number":"127237","trigger":"Input Change","timer":"0","priority":"2"}],
               "variables":[{"pgnnumber":"127237","mapping":"HeadingToSteer","varname":"HeadingToSteer","sync":"true"},
                            {"pgnnumber":"127237","mapping":"SteeringMode","varname":"SteeringMode","sync":"false"},
                            {"pgnnumber":"130306","mapping":"none","varname":"Sid"},
                            {"pgnnumber":"130306","mapping":"none","varname":"WindSpeed"},
                            {"pgnnumber":"130306","mapping":"none","varname":"WindAngle"},
                            {"pgnnumber":"130306","mapping":"none","varname":"Reference"}],
               "wires":[]}])";
}

} // namespace

TEST(CorvaneH5000Pilot, KeypadEngagesThePilotOnTheBusHeading)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());

    const std::string sensors = testsupport::canboatPayloads(
        R"([{"pgn":127250,"fields":{"sid":1,"heading":)" + std::to_string(123 * DEG) + R"(,"reference":"Magnetic"}},
            {"pgn":127257,"fields":{"sid":1,"yaw":0,"pitch":0.01,"roll":)" + std::to_string(8 * DEG) + R"(}},
            {"pgn":128259,"fields":{"sid":1,"speedWaterReferenced":)" + std::to_string(6 * KN) + R"(}},
            {"pgn":130306,"fields":{"sid":1,"windSpeed":)" + std::to_string(12 * KN) + R"(,"windAngle":)" +
        std::to_string(200 * DEG) + R"j(,"reference":"True (ground referenced to North)"}}])j");
    ASSERT_NE(sensors.find("130306 "), std::string::npos) << sensors;

    testsupport::N2kUnit me(bus.dir.path(), topology());
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    FILE* sensorPeer = testsupport::startPgnPeer(bus.hub.socketPath(), 50, sensors, bus.dir.path() + "/sensors.txt");
    ASSERT_NE(sensorPeer, nullptr);
    // The keypad once the pilot knows the wind and the heading.
    std::string raw;
    std::map<std::string, std::map<std::string, double>> v;
    ASSERT_TRUE(testsupport::waitFor([&] {
        v = testsupport::dataValues(me.port, raw);
        return v["wind"].count("GWD") && v["in"].count("Heading");
    }, 30000)) << raw << unit.err();
    FILE* keypad = testsupport::startPgnPeer(bus.hub.socketPath(), 51, keypadEvent(WIND_MODE) + "\n",
                                             bus.dir.path() + "/keypad.txt");
    ASSERT_NE(keypad, nullptr);

    // The wind-mode event engages the pilot on the wind angle of the bus
    // (ground wind 200, heading 123): it steers the heading it is on.
    std::vector<Message> steer;
    EXPECT_TRUE(canboat::everySecond([&] {
        steer = decodeLog(bus.log, 127237);
        return !steer.empty() && steer.back().fields["steeringMode"].asString() == "Heading Control";
    }, 40000)) << unit.err();
    ASSERT_FALSE(steer.empty()) << unit.err();
    const Json::Value& f = steer.back().fields;
    EXPECT_NEAR(f["headingToSteerCourse"].asDouble(), 123 * DEG, 0.001) << f.toStyledString();
    EXPECT_EQ(steer.back().src, 10);
    // Held every fourth steering cycle (80 ms) while engaged.
    size_t engaged = 0;
    for (const Message& m : steer)
        engaged += m.fields["steeringMode"].asString() == "Heading Control";
    EXPECT_TRUE(canboat::everySecond([&] {
        size_t n = 0;
        for (const Message& m : decodeLog(bus.log, 127237))
            n += m.fields["steeringMode"].asString() == "Heading Control";
        return n >= engaged + 10;
    }, 20000));
    // The sensors reached the pilot under its own names.
    EXPECT_TRUE(testsupport::waitFor([&] {
        v = testsupport::dataValues(me.port, raw);
        // A value shows 0 from its making until it is first written: wait
        // until every value checked below is written (none of them is 0).
        auto written = [&](const char* node, const char* name) {
            auto it = v[node].find(name);
            return it != v[node].end() && it->second != 0;
        };
        return written("ap", "Target") && written("ap", "Autopilot_WindReference") && written("att", "Heel") &&
               written("spd", "BoatSpeed") && written("wind", "GWS");
    }, 20000)) << raw;
    EXPECT_NEAR(v["ap"]["Target"], 200 - 123, 0.05) << "the wind angle kept" << raw;
    EXPECT_NEAR(v["ap"]["Autopilot_WindReference"], 200 - 123, 0.05) << raw;
    EXPECT_NEAR(v["att"]["Heel"], 8, 0.05) << raw;
    EXPECT_NEAR(v["spd"]["BoatSpeed"], 6, 0.05) << raw;
    EXPECT_NEAR(v["wind"]["GWS"], 12, 0.05) << raw;
    EXPECT_TRUE(std::isfinite(v["ap"]["RudderTarget"])) << raw;
    EXPECT_EQ(unit.err().find("ERROR, ap"), std::string::npos) << unit.err();

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop(); // the peers see their socket close and end
    pclose(sensorPeer);
    pclose(keypad);
}

// Heading and rate of turn from XDR sentences over UDP (through a "varmux"
// that gives them the pilot's names) into a disengaged pilot without a
// steering law: a reading that is infinite ("inf", "-inf", or "1e39" beyond
// the float range) leaves the last heading to steer and target, and the
// next good one is taken. A law setting beyond the float range is refused
// by name when the unit starts.
TEST(CorvaneH5000Pilot, InfiniteReadingsLeaveTheHeadingToSteerAndHugeSettingsAreRefused)
{
    TempDir dir;
    const int port = testsupport::freePort();
    const int udpPort = testsupport::freePort();
    // Thirty outputs, none wired: the data API shows them all.
    std::string outputs = "[";
    for (int o = 0; o < 30; ++o)
        outputs += o ? ",[]" : "[]";
    outputs += "]";
    const std::string topology = R"([
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpPort) + R"(",
         "wires":[[{"node":"nmea","targetPort":0}]]},
        {"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":["XDR"],
         "wires":[[{"node":"hdg","targetPort":0}]]},
        {"id":"hdg","type":"varmux","name":"hdg","revision":11,"period":"fastest","through":false,
         "variables":[{"name":"XDR_HDG","out":"Heading"},{"name":"XDR_ROT","out":"RateOfTurn"}],
         "wires":[[{"node":"ap","targetPort":2}]]},
        {"id":"ap","type":"h5000_pilot","name":"ap","revision":"11","firmware":"255","wires":)" + outputs + R"(},
        {"id":"law","type":"h5000_pilot","name":"law","revision":"11","firmware":"2","leverarm":"1e39",
         "yawratemax":"6","latgmax":"0.3","tacc":"1.5","wires":[]}])";
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(dir, port, topology));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    auto state = [&](const std::string& id) {
        for (const Json::Value& n : testsupport::httpGetJson(port, "/api/v1/nodes"))
            if (n.isObject() && n["id"].asString() == id)
                return n["state"].asString() + " " + n["stateReason"].asString();
        return std::string();
    };
    EXPECT_EQ(state("law"), "ERROR Setting \"leverarm\" must be a number above 0 with firmware 2");

    const int peer = testsupport::udpSocket();
    ASSERT_GE(peer, 0);
    const sockaddr_in to = testsupport::loopback(uint16_t(udpPort));
    auto xdr = [&](const std::string& heading, const std::string& rate) {
        const std::string text = nmeaSentence("IIXDR,A," + heading + ",D,HDG,G," + rate + ",,ROT");
        return sendto(peer, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               ssize_t(text.size());
    };
    // A value of "ap" on the data API, NaN when absent.
    auto value = [&](const char* name) {
        std::string raw;
        const auto all = testsupport::dataValues(port, raw);
        const auto ap = all.find("ap");
        return ap != all.end() && ap->second.count(name) ? ap->second.at(name) : NAN;
    };
    auto shows = [&](double heading) { return value("HeadingToSteer") == heading && value("Target") == heading; };
    double good = 100;
    ASSERT_TRUE(xdr("100", "0"));
    ASSERT_TRUE(waitFor([&] { return shows(good); }, 20000))
        << value("HeadingToSteer") << unit.err();
    for (const char* bad : {"inf", "-inf", "1e39"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(xdr(bad, bad));
        EXPECT_TRUE(waitFor([&] { return state("ap") == "WARNING Infinite value received for input Heading"; },
                            20000))
            << state("ap");
        EXPECT_TRUE(shows(good)) << value("HeadingToSteer") << " " << value("Target");
        good += 1;
        ASSERT_TRUE(xdr(std::to_string(int(good)), "0"));
        EXPECT_TRUE(waitFor([&] { return shows(good); }, 20000)) << value("HeadingToSteer");
    }
    close(peer);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
