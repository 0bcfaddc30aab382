// The real corvane binary with "net2000_out" and "net2000_in" nodes on a test
// bus hub standing for can0. Out: MWV sentences over UDP leave as PGNs that
// the public canboat decoder reads back from the hub's log. In: PGNs built by
// the canboat encoder and put on the bus by a small peer show at the data API.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "N2kUnit.h"
#include "support/LoopbackSocket.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

using testsupport::decodeLog;
using testsupport::handleNode;
using testsupport::Message;
using Unit = testsupport::N2kUnit;

using canboat::everySecond;

void sendUdp(int port, const std::string& text)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

std::string withChecksum(const std::string& body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum ^= uint8_t(c);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return "$" + body + tail;
}

// Names of the threads of process `pid` that start with `prefix`.
std::vector<std::string> threads(int pid, const std::string& prefix)
{
    std::vector<std::string> names;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return names;
    while (dirent* e = readdir(d)) {
        std::ifstream in(dir + "/" + e->d_name + "/comm");
        std::string name;
        if (std::getline(in, name) && name.compare(0, prefix.size(), prefix) == 0)
            names.push_back(name);
    }
    closedir(d);
    return names;
}

double meanPeriod(const std::vector<Message>& m, double from, double to)
{
    std::vector<double> t;
    for (const Message& x : m)
        if (x.t >= from && x.t <= to)
            t.push_back(x.t);
    return t.size() < 2 ? 0 : (t.back() - t.front()) / double(t.size() - 1);
}

const double DEG = M_PI / 180.0;
const double KN = 1852.0 / 3600.0;

} // namespace

TEST(CorvaneN2kInOut, WindFromUdpLeavesAsPgnsAtOnceAndOnTimers)
{
    if (!canboat::decoderAvailable())
        GTEST_SKIP() << "canboat not installed in tools/npm";
    testsupport::LoggedHub bus;
    TestBusHub& hub = bus.hub;
    const std::string& log = bus.log;
    const TempDir& hubDir = bus.dir;
    ASSERT_TRUE(hub.start());
    const int udpIn = testsupport::freePort();
    // Input 0: wind at once; 1: heading every 100 ms, paused 1 s after its
    // last value; 2: boat speed every 250 ms.
    const std::string topology = "[" + handleNode("h", "10") + R"(,
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) + R"(",
         "wires":[[{"node":"nmea","targetPort":0}]]},
        {"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":["MWV"],
         "wires":[[{"node":"out","targetPort":0},{"node":"out","targetPort":1},{"node":"out","targetPort":2}]]},
        {"id":"out","type":"net2000_out","name":"out","revision":"11","source":"Wind Sensor","handle":"h",
         "destination_addr":"255","inputs":"3","inputTimeouts":[0,1000,0],
         "pgns":[{"number":"130306","trigger":"Input Change","timer":"0","priority":"2"},
                 {"number":"127250","trigger":"Timer","timer":"100","priority":"9"},
                 {"number":"128259","trigger":"Timer","timer":"250","priority":"3"}],
         "variables":[{"pgnnumber":"130306","mapping":"MWV_AWA","varname":"WindAngle","sync":"true"},
                      {"pgnnumber":"130306","mapping":"MWV_AWS","varname":"WindSpeed","sync":"false"},
                      {"pgnnumber":"130306","mapping":"none","varname":"Sid"},
                      {"pgnnumber":"130306","mapping":"none","varname":"Reference"},
                      {"pgnnumber":"127250","mapping":"MWV_AWA","varname":"Heading"},
                      {"pgnnumber":"128259","mapping":"MWV_AWS","varname":"SpeedWaterReferenced"}],
         "wires":[]}])";
    Unit me(hubDir.path(), topology);
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    const std::string mwv = withChecksum("WIMWV,30.5,R,12.4,N,A");
    std::vector<Message> wind;
    // The stack claims its address first: sentences until one gets out.
    ASSERT_TRUE(everySecond([&] {
        sendUdp(udpIn, mwv);
        wind = decodeLog(log, 130306);
        return !wind.empty();
    }, 30000)) << unit.err();
    const Json::Value& f = wind.back().fields;
    EXPECT_NEAR(f["windAngle"].asDouble(), 30.5 * DEG, 0.0001) << f.toStyledString();
    EXPECT_NEAR(f["windSpeed"].asDouble(), 12.4 * KN, 0.01) << f.toStyledString();
    EXPECT_EQ(wind.back().src, 10);
    EXPECT_EQ(wind.back().prio, 2);

    // Two seconds of sentences, then silence: the heading stops 1 s later,
    // the boat speed goes on from the last value.
    for (int i = 0; i < 10; ++i) {
        sendUdp(udpIn, mwv);
        usleep(200000);
    }
    const double quietFrom = decodeLog(log, 130306).back().t;
    waitFor([] { return false; }, 4000);
    std::vector<Message> heading = decodeLog(log, 127250), speed = decodeLog(log, 128259);
    ASSERT_GT(heading.size(), 5u);
    ASSERT_GT(speed.size(), 5u);
    EXPECT_NEAR(meanPeriod(heading, quietFrom - 1.5, quietFrom), 0.1, 0.03);
    EXPECT_NEAR(meanPeriod(speed, quietFrom - 2.0, quietFrom + 3.5), 0.25, 0.05);
    EXPECT_EQ(heading.back().prio, 7) << "priority 9 is sent as 7";
    EXPECT_NEAR(heading.back().fields["heading"].asDouble(), 30.5 * DEG, 0.0001);
    EXPECT_LT(heading.back().t, quietFrom + 2.0) << "the input time-out pauses the heading";
    EXPECT_GT(speed.back().t, quietFrom + 3.0) << "no time-out on the speed input";
    EXPECT_NEAR(speed.back().fields["speedWaterReferenced"].asDouble(), 12.4 * KN, 0.01);
    size_t timers = threads(unit.pid(), "Timer-out").size();
    for (pid_t worker : unit.workerPids())
        timers += threads(worker, "Timer-out").size();
    EXPECT_EQ(timers, 1u) << "one timer thread for both periods";

    // The next value brings the heading back.
    const size_t before = heading.size();
    ASSERT_TRUE(everySecond([&] {
        sendUdp(udpIn, mwv);
        return decodeLog(log, 127250).size() > before + 2;
    }, 20000));
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    hub.stop();
}

namespace {

struct Live {
    double value = NAN;
    int unit = -1;
};

// The values of /api/v1/data with their units, by node id and name.
std::map<std::string, std::map<std::string, Live>> liveValues(int port, std::string& raw)
{
    std::map<std::string, std::map<std::string, Live>> values;
    for (const Json::Value& v : testsupport::dataEntries(port, raw))
        if (v.isObject() && v["nodeId"].isString() && v["name"].isString() && v["value"].isString())
            values[v["nodeId"].asString()][v["name"].asString()] = {strtod(v["value"].asString().c_str(), nullptr),
                                                                      v["unit"].isInt() ? v["unit"].asInt() : -1};
    return values;
}

} // namespace

TEST(CorvaneN2kInOut, PgnsFromABusPeerShowAtTheDataApi)
{
    if (!canboat::decoderAvailable())
        GTEST_SKIP() << "canboat not installed in tools/npm";
    TempDir hubDir;
    TestBusHub hub(hubDir.path() + "/can0.sock", "can0");
    ASSERT_TRUE(hub.start());
    const std::string vars = R"([{"varname":"Sid"},{"varname":"WindSpeed"},{"varname":"WindAngle"},
        {"varname":"Reference"},{"varname":"Latitude"},{"varname":"Longitude"}])";
    auto inNode = [&](const std::string& id, const std::string& handle, const std::string& filter) {
        return R"({"id":")" + id + R"(","type":"net2000_in","name":")" + id + R"(","revision":"11",
            "source":"Wind Sensor","handle":")" + handle + R"(","outputs":"2","outputPgns":["130306","129029"],
            "address_filter":")" + filter + R"(","variables":)" + vars + R"(,"wires":[[],[]]})";
    };
    // Each stack instance holds one receiver per PGN: the filtered node has its own.
    const std::string topology = "[" + handleNode("h", "10") + "," + handleNode("h2", "11") + "," +
                                 inNode("in", "h", "255") + "," + inNode("other", "h2", "51") + "]";
    Unit me(hubDir.path(), topology);
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    const std::string payloads = testsupport::canboatPayloads(
        R"([{"pgn":130306,"fields":{"sid":1,"windSpeed":6.4,"windAngle":6.4,"reference":"Apparent"}},
            {"pgn":129029,"fields":{"sid":1,"date":"2024.01.02","time":"10:00:00","latitude":47.5,"longitude":-3.25,
             "altitude":12,"gnssType":"GPS","method":"GNSS fix","integrity":"No integrity checking","numberOfSvs":8,
             "hdop":1.2,"pdop":2,"geoidalSeparation":0,"referenceStations":0}}])");
    ASSERT_NE(payloads.find("130306 "), std::string::npos) << payloads;
    FILE* peer = testsupport::startPgnPeer(hub.socketPath(), 50, payloads, hubDir.path() + "/payloads.txt");
    ASSERT_NE(peer, nullptr);

    std::string raw;
    std::map<std::string, std::map<std::string, Live>> values;
    EXPECT_TRUE(waitFor([&] {
        values = liveValues(me.port, raw);
        return values["in"].count("WindAngle") && values["in"].count("Latitude");
    }, 20000)) << raw << unit.err();
    // The field's 16 bits reach 375 degrees; its unit says 0 to 360. The
    // values show with the decimals the database gives the fields.
    Live angle = values["in"]["WindAngle"], speed = values["in"]["WindSpeed"];
    EXPECT_NEAR(angle.value, 6.4 / DEG - 360.0, 0.06) << "366.7 degrees wrapped into [0, 360)";
    EXPECT_EQ(angle.unit, 16) << "degrees 0 to 360" << raw;
    EXPECT_NEAR(speed.value, 6.4 / KN, 0.06);
    EXPECT_EQ(speed.unit, 1) << "knots" << raw;
    EXPECT_NEAR(values["in"]["Latitude"].value, 47.5, 1e-6);
    EXPECT_NEAR(values["in"]["Longitude"].value, -3.25, 1e-6);
    EXPECT_EQ(values["in"]["SourceAddress"].value, 50);
    EXPECT_TRUE(values["other"].empty()) << "a filter on address 51 lets nothing from 50 through: " << raw;

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    hub.stop(); // the peer sees its socket close and ends
    pclose(peer);
}
