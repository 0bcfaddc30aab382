// The real corvane binary with "net2000_out" and "net2000_in" nodes on a test
// bus hub standing for can0. Out: MWV sentences over UDP leave as PGNs that
// the public canboat decoder reads back from the hub's log. In: PGNs built by
// the canboat encoder and put on the bus by a small peer show at the data API.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/LoopbackSocket.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "tests/libn2kstack/canboat_decoder.h"
#include "N2kUnit.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

using testsupport::decodeLog;
using testsupport::handleNode;
using testsupport::Message;

// A unit on the hub; its configuration directory (CORVANE_CONF) is not the
// installation root's conf: the device registry files go there all the same.
struct Unit : testsupport::N2kUnit {
    using N2kUnit::N2kUnit;
    std::string conf(const std::string& name) const { return env.at("CORVANE_CONF") + "/" + name; }
};

using canboat::everySecond;

using testsupport::sendUdp;
using testsupport::withChecksum;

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

using LoggingHub = testsupport::LoggedHub;

} // namespace

TEST(CorvaneN2kInOut, WindFromUdpLeavesAsPgnsAtOnceAndOnTimers)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    LoggingHub bus;
    ASSERT_TRUE(bus.hub.start());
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
    Unit me(bus.dir.path(), topology);
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    const std::string mwv = withChecksum("WIMWV,30.5,R,12.4,N,A");
    std::vector<Message> wind;
    // The stack claims its address first: sentences until one gets out.
    ASSERT_TRUE(everySecond([&] {
        sendUdp(udpIn, mwv);
        wind = decodeLog(bus.log, 130306);
        return !wind.empty();
    }, 30000)) << unit.err();
    const Json::Value& f = wind.back().fields;
    EXPECT_NEAR(f["windAngle"].asDouble(), 30.5 * DEG, 0.0001) << f.toStyledString();
    EXPECT_NEAR(f["windSpeed"].asDouble(), 12.4 * KN, 0.01) << f.toStyledString();
    EXPECT_EQ(wind.back().src, 10);
    EXPECT_EQ(wind.back().prio, 2);

    // Three seconds of sentences, then silence: the heading stops 1 s later,
    // the boat speed goes on from the last value.
    for (int i = 0; i < 15; ++i) {
        sendUdp(udpIn, mwv);
        usleep(200000);
    }
    // Each sentence sends the wind at once: the last one marks the silence,
    // once a loaded unit has got round to it.
    double quietFrom = 0;
    ASSERT_TRUE(waitFor([&] {
        const std::vector<Message> all = decodeLog(bus.log, 130306);
        quietFrom = all.back().t;
        return all.size() >= wind.size() + 15;
    }, 20000)) << unit.err();
    // No time-out on the speed input: it goes on 3.5 s after the last value.
    std::vector<Message> heading, speed;
    ASSERT_TRUE(waitFor([&] {
        speed = decodeLog(bus.log, 128259);
        return !speed.empty() && speed.back().t > quietFrom + 3.5;
    }, 30000)) << "no time-out on the speed input\n" << unit.err();
    heading = decodeLog(bus.log, 127250);
    ASSERT_GT(heading.size(), 5u);
    ASSERT_GT(speed.size(), 5u);
    // One 50 ms timer sends both, the heading every second tick and the boat
    // speed every fifth. A loaded machine wakes the timer late and every
    // period grows, so the periods have a floor and only a loose ceiling;
    // but however late the ticks come, two or three headings go between two
    // boat speeds, two and a half on the average.
    EXPECT_GE(meanPeriod(heading, quietFrom - 1.5, quietFrom), 0.07);
    EXPECT_LE(meanPeriod(heading, quietFrom - 1.5, quietFrom), 0.2);
    EXPECT_GE(meanPeriod(speed, quietFrom - 2.0, quietFrom + 3.5), 0.2);
    EXPECT_LE(meanPeriod(speed, quietFrom - 2.0, quietFrom + 3.5), 0.45);
    std::vector<double> between; // headings between consecutive boat speeds while both go
    for (size_t i = 1; i < speed.size(); ++i) {
        if (speed[i - 1].t < quietFrom - 2.5 || speed[i].t > quietFrom)
            continue;
        between.push_back(double(std::count_if(heading.begin(), heading.end(), [&](const Message& h) {
            return h.t > speed[i - 1].t && h.t <= speed[i].t;
        })));
    }
    ASSERT_GE(between.size(), 4u);
    for (double n : between)
        EXPECT_TRUE(n == 2 || n == 3) << n << " headings between two boat speeds";
    EXPECT_NEAR(std::accumulate(between.begin(), between.end(), 0.0) / double(between.size()), 2.5, 0.25);
    EXPECT_EQ(heading.back().prio, 7) << "priority 9 is sent as 7";
    EXPECT_NEAR(heading.back().fields["heading"].asDouble(), 30.5 * DEG, 0.0001);
    EXPECT_LT(heading.back().t, quietFrom + 2.0) << "the input time-out pauses the heading";
    EXPECT_NEAR(speed.back().fields["speedWaterReferenced"].asDouble(), 12.4 * KN, 0.01);
    size_t timers = threads(unit.pid(), "Timer-out").size();
    for (pid_t worker : unit.workerPids())
        timers += threads(worker, "Timer-out").size();
    EXPECT_EQ(timers, 1u) << "one timer thread for both periods";

    // The next value brings the heading back.
    const size_t before = heading.size();
    ASSERT_TRUE(everySecond([&] {
        sendUdp(udpIn, mwv);
        return decodeLog(bus.log, 127250).size() > before + 2;
    }, 20000));
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop();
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

// A peer of the bus repeating the messages `messages` (canboat's JSON form)
// from `source`: canboat builds the payloads, n2k_pgn_peer.py sends them
// until the hub goes (stopped here at the latest).
struct PgnPeer {
    PgnPeer(TestBusHub& hub, const std::string& dir, int source, const std::string& messages)
        : hub(hub), payloads(testsupport::canboatPayloads(messages)),
          pipe(testsupport::startPgnPeer(hub.socketPath(), source, payloads,
                                         dir + "/payloads" + std::to_string(source) + ".txt")),
          started(pipe != nullptr)
    {
    }
    ~PgnPeer()
    {
        hub.stop();
        if (pipe)
            pclose(pipe);
    }
    TestBusHub& hub;
    std::string payloads;
    FILE* pipe = nullptr;
    bool started = false;
};

const char* const WIND_MESSAGE =
    R"([{"pgn":130306,"fields":{"sid":1,"windSpeed":3,"windAngle":1,"reference":"Apparent"}}])";

} // namespace

TEST(CorvaneN2kInOut, PgnsFromABusPeerShowAtTheDataApi)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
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

    PgnPeer peer(hub, hubDir.path(), 50,
                 R"([{"pgn":130306,"fields":{"sid":1,"windSpeed":6.4,"windAngle":6.4,"reference":"Apparent"}},
            {"pgn":129029,"fields":{"sid":1,"date":"2024.01.02","time":"10:00:00","latitude":47.5,"longitude":-3.25,
             "altitude":12,"gnssType":"GPS","method":"GNSS fix","integrity":"No integrity checking","numberOfSvs":8,
             "hdop":1.2,"pdop":2,"geoidalSeparation":0,"referenceStations":0}}])");
    ASSERT_NE(peer.payloads.find("130306 "), std::string::npos) << peer.payloads;
    ASSERT_TRUE(peer.started);

    std::string raw;
    std::map<std::string, std::map<std::string, Live>> values;
    EXPECT_TRUE(waitFor([&] {
        values = liveValues(me.port, raw);
        // A value shows 0 from its making until its field is first written
        // into it: wait until every value checked below is written (the peer
        // sends none of them as 0).
        auto written = [&](const char* name) {
            auto it = values["in"].find(name);
            return it != values["in"].end() && it->second.value != 0;
        };
        return written("WindAngle") && written("WindSpeed") && written("Latitude") && written("Longitude") &&
               written("SourceAddress");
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
}

namespace {

// The dashboard value `name` of node `node` on /api/v1/ucdata, null when absent.
Json::Value ucValue(int port, const std::string& node, const std::string& name)
{
    for (const Json::Value& v : testsupport::httpGetJson(port, "/api/v1/ucdata"))
        if (v.isObject() && v["node"].asString() == node && v["name"].asString() == name)
            return v;
    return Json::Value();
}

bool setUcValue(int port, const Json::Value& uc, int value)
{
    const std::string reply = testsupport::httpExchange(
        port, "POST /api/v1/ucdata?id=" + std::to_string(uc["id"].asUInt()) + "&value=" + std::to_string(value) +
                  " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    return reply.compare(0, 15, "HTTP/1.1 200 OK") == 0;
}

// The text of value `name` of node `node` on /api/v1/data, empty when absent.
std::string dataText(const Json::Value& entries, const std::string& node, const std::string& name)
{
    for (const Json::Value& v : entries)
        if (v.isObject() && v["nodeId"].asString() == node && v["name"].asString() == name && v["value"].isString())
            return v["value"].asString();
    return std::string();
}

std::string dataText(int port, const std::string& node, const std::string& name)
{
    std::string raw;
    return dataText(testsupport::dataEntries(port, raw), node, name);
}

bool readJsonFile(const std::string& path, Json::Value& root)
{
    std::ifstream in(path);
    Json::CharReaderBuilder b;
    std::string errors;
    return in && Json::parseFromStream(b, in, &root, &errors) && root.isObject();
}

// The device name the registry record stands for, built here from its fields.
std::string deviceName(const Json::Value& r)
{
    return r["ManufacturerCode"].asString() + " - " + r["ModelID"].asString() + " - " + r["Instance"].asString() +
           " - " + r["ModelSerial"].asString() + " - " + r["DeviceClass"].asString() + " - " +
           r["DeviceFunction"].asString();
}

std::string peerHandle(const std::string& address)
{
    return R"([{"id":"p","type":"net2000_handle","name":"p","can_port":"can0","baudrate":"250000",
        "unique_number":"2002","manuf_code":"2046","function_class":"25130","industry_group":"4",
        "self_conf_address":true,"source_address":")" + address + R"(","model_id":"PeerModel",
        "serial_num":"PEER-1","wires":[]}])";
}

// The label of the entry of `value` in the list of `uc`, empty when absent.
std::string listLabel(const Json::Value& uc, int value)
{
    for (const Json::Value& e : uc["predefined_values"])
        if (e["value"].asInt() == value)
            return e["label"].asString();
    return std::string();
}

} // namespace

TEST(CorvaneN2kInOut, TheChosenDeviceIsTheOnlySourceAndSurvivesARestart)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    LoggingHub bus;
    ASSERT_TRUE(bus.hub.start());
    // "in" listens to the chosen device; "req", on any UDP datagram, asks it
    // for its PGN list (59904, addressed) and sends a product information
    // (126996, to everybody).
    const int udpIn = testsupport::freePort();
    const std::string topology = "[" + handleNode("h", "10") + R"(,
        {"id":"in","type":"net2000_in","name":"in","revision":"11","source":"Wind Sensor","handle":"h",
         "webapp":true,"outputs":"1","outputPgns":["130306"],"address_filter":"255",
         "variables":[{"varname":"Sid"},{"varname":"WindSpeed"},{"varname":"WindAngle"},{"varname":"Reference"}],
         "wires":[[]]},
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) + R"(",
         "wires":[[{"node":"par","targetPort":0}]]},
        {"id":"par","type":"python_function","name":"par","outputs":1,
         "func":"rep = {'req': 126464, 'model': 'FromOutNode'}\n",
         "wires":[[{"node":"req","targetPort":0},{"node":"req","targetPort":1}]]},
        {"id":"req","type":"net2000_out","name":"req","revision":"11","source":"Wind Sensor","handle":"h",
         "webapp":true,"destination_addr":"255","inputs":"2",
         "pgns":[{"number":"59904","trigger":"Input Change","timer":"0","priority":"6"},
                 {"number":"126996","trigger":"Input Change","timer":"0","priority":"6"}],
         "variables":[{"pgnnumber":"59904","mapping":"req","varname":"Pgn","sync":"true"},
                      {"pgnnumber":"126996","mapping":"model","varname":"ModelID","sync":"true"},
                      {"pgnnumber":"130306","mapping":"none","varname":"WindAngle"},
                      {"pgnnumber":"130306","mapping":"none","varname":"WindSpeed"},
                      {"pgnnumber":"130306","mapping":"none","varname":"Sid"},
                      {"pgnnumber":"130306","mapping":"none","varname":"Reference"}],
         "wires":[]}])";
    // What "req" has sent so far.
    auto requests = [&] {
        size_t n = 0;
        for (const Message& m : decodeLog(bus.log, 59904))
            n += m.src == 10 && m.fields["pgn"].asInt() == 126464;
        return n;
    };
    auto products = [&] {
        size_t n = 0;
        for (const Message& m : decodeLog(bus.log, 126996))
            n += m.src == 10 && m.fields["modelId"].asString() == "FromOutNode";
        return n;
    };
    Unit me(bus.dir.path(), topology);
    Unit peer(bus.dir.path(), peerHandle("30"));
    PgnPeer fromPeer(bus.hub, bus.dir.path(), 30, WIND_MESSAGE), fromOther(bus.hub, bus.dir.path(), 50, WIND_MESSAGE);
    ASSERT_TRUE(fromPeer.started && fromOther.started);

    auto unit = std::make_unique<CorvaneProcess>(std::vector<std::string>{"--console"}, me.env);
    ASSERT_TRUE(unit->waitErr("APPLICATION STARTED")) << unit->err();
    auto peerUnit = std::make_unique<CorvaneProcess>(std::vector<std::string>{"--console"}, peer.env);
    ASSERT_TRUE(peerUnit->waitErr("APPLICATION STARTED")) << peerUnit->err();

    // "All": both sources come through.
    std::set<std::string> sources;
    EXPECT_TRUE(waitFor([&] {
        sources.insert(dataText(me.port, "in", "SourceAddress"));
        return sources.count("30") && sources.count("50");
    }, 20000)) << unit->err();

    // The peer unit lands in the registry file, then in the device list.
    Json::Value registry, uc;
    ASSERT_TRUE(waitFor([&] {
        return readJsonFile(me.conf(".can0/devicesInformation.json"), registry) &&
               registry["30"]["ModelID"] == "PeerModel" && registry["30"]["ProductInfoDefined"] == "1";
    }, 30000)) << registry.toStyledString() << unit->err();
    EXPECT_FALSE(std::filesystem::exists(me.dir.path() + "/root/conf/.can0")) << "one directory for the registry";
    const std::string name = deviceName(registry["30"]);
    // The list is rebuilt every 5 s: one built before the product information
    // came shows the peer with an incomplete label until the next rebuild.
    const std::string label = "PeerModel-0-PEER-1-" + registry["30"]["DeviceFunction"].asString();
    ASSERT_TRUE(waitFor([&] {
        uc = ucValue(me.port, "in", "DeviceSelection");
        return listLabel(uc, 30) == label;
    }, 20000)) << uc.toStyledString();
    EXPECT_EQ(uc["value"].asInt(), 255) << "nothing chosen yet";
    EXPECT_EQ(uc["predefined_values"][0]["label"].asString(), "Device not found ()");
    EXPECT_EQ(uc["predefined_values"][1]["label"].asString(), "All");

    // Choosing the peer: only its PGNs pass, and the choice is saved.
    ASSERT_TRUE(setUcValue(me.port, uc, 30));
    ASSERT_TRUE(setUcValue(me.port, ucValue(me.port, "req", "DeviceSelection"), 30));
    Json::Value conf;
    ASSERT_TRUE(waitFor([&] {
        return readJsonFile(me.conf("corvane.conf"), conf) && conf["in"]["CanDeviceSelection"]["value"] == name;
    }, 20000)) << conf.toStyledString() << unit->err();
    ASSERT_TRUE(waitFor([&] { return dataText(me.port, "in", "SourceAddress") == "30"; }, 10000));
    sources.clear();
    waitFor([&] {
        sources.insert(dataText(me.port, "in", "SourceAddress"));
        return sources.count("50") > 0;
    }, 3000);
    EXPECT_EQ(sources, std::set<std::string>{"30"}) << "address 50 is filtered out";
    // The request goes to the chosen device.
    EXPECT_TRUE(everySecond([&] {
        sendUdp(udpIn, "go");
        return requests() > 0 && products() > 0;
    }, 20000)) << unit->err();
    for (const Message& m : decodeLog(bus.log, 59904))
        if (m.fields["pgn"].asInt() == 126464) {
            EXPECT_EQ(m.dst, 30);
        }

    // Restarted with the peer off and a fresh registry: the saved choice
    // shows as not found, and nothing passes.
    peerUnit->signal(SIGINT);
    EXPECT_EQ(peerUnit->wait(), 0) << peerUnit->err();
    unit->signal(SIGINT);
    EXPECT_EQ(unit->wait(), 0) << unit->err();
    std::filesystem::remove_all(me.conf(".can0"));
    unit = std::make_unique<CorvaneProcess>(std::vector<std::string>{"--console"}, me.env);
    ASSERT_TRUE(unit->waitErr("APPLICATION STARTED")) << unit->err();
    ASSERT_TRUE(waitFor([&] {
        uc = ucValue(me.port, "in", "DeviceSelection");
        return uc["predefined_values"][0]["label"].asString() == ("Device not found (" + name + ")").substr(0, 63);
    }, 20000)) << uc.toStyledString() << unit->err();
    EXPECT_EQ(uc["value"].asInt(), 254);
    EXPECT_EQ(dataText(me.port, "in", "SourceAddress"), "") << "an unknown device lets nothing through";
    // The product information (no destination) still goes; the request to
    // the missing device does not.
    ASSERT_TRUE(waitFor([&] { return ucValue(me.port, "req", "DeviceSelection")["value"].asInt() == 254; }, 20000));
    const size_t requestsBefore = requests(), productsBefore = products();
    EXPECT_TRUE(everySecond([&] {
        sendUdp(udpIn, "go");
        return products() > productsBefore + 1;
    }, 20000)) << unit->err();
    EXPECT_EQ(requests(), requestsBefore);

    // The peer back in the registry file: the choice follows it.
    peerUnit = std::make_unique<CorvaneProcess>(std::vector<std::string>{"--console"}, peer.env);
    ASSERT_TRUE(peerUnit->waitErr("APPLICATION STARTED")) << peerUnit->err();
    EXPECT_TRUE(waitFor([&] { return ucValue(me.port, "in", "DeviceSelection")["value"].asInt() == 30; }, 40000))
        << ucValue(me.port, "in", "DeviceSelection").toStyledString() << unit->err();
    EXPECT_TRUE(waitFor([&] { return dataText(me.port, "in", "SourceAddress") == "30"; }, 10000));
    peerUnit->signal(SIGINT);
    EXPECT_EQ(peerUnit->wait(), 0) << peerUnit->err();
    unit->signal(SIGINT);
    EXPECT_EQ(unit->wait(), 0) << unit->err();
    bus.hub.stop();
}

// One unit with a handle on can0, one on can1 and a refused one; an in node
// with both options, its parameters input fed by a script from UDP text
// "<ConfigNbr>|<SelectedDeviceName>", and a registry file with more devices
// than a list holds and keys that are no address.
TEST(CorvaneN2kInOut, ParametersAndDashboardMoveTheNodeBetweenHandles)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    TempDir hubDir;
    TestBusHub hub0(hubDir.path() + "/can0.sock", "can0"), hub1(hubDir.path() + "/can1.sock", "can1");
    ASSERT_TRUE(hub0.start());
    ASSERT_TRUE(hub1.start());
    const int udpIn = testsupport::freePort();
    std::string can1Handle = handleNode("h1", "11"), refused = handleNode("hx", "12");
    can1Handle.replace(can1Handle.find("\"can0\""), 6, "\"can1\"");
    refused.replace(refused.find("\"can0\""), 6, "\"can1\"");
    refused.replace(refused.find("250000"), 6, "500000");
    const std::string script = "s = bytes(msg['data']).decode().strip()\\n"
                               "nbr, name = s.split('|', 1)\\n"
                               "rep = {'ConfigNbr': int(nbr), 'SelectedDeviceName': bytearray(name.encode())}\\n";
    const std::string topology = "[" + handleNode("h", "10") + "," + can1Handle + "," + refused + R"(,
        {"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) + R"(",
         "wires":[[{"node":"par","targetPort":0}]]},
        {"id":"par","type":"python_function","name":"par","outputs":1,"func":")" + script + R"(",
         "wires":[[{"node":"dyn","targetPort":0}]]},
        {"id":"dyn","type":"net2000_in","name":"dyn","revision":"11","source":"Wind Sensor","handle":"h",
         "webapp":true,"dynamic":true,"outputs":"2","outputPgns":["130306"],"address_filter":"255",
         "variables":[{"varname":"Sid"},{"varname":"WindSpeed"},{"varname":"WindAngle"},{"varname":"Reference"}],
         "wires":[[],[]]},
        {"id":"copy","type":"net2000_in","name":"copy","revision":"11","source":"Wind Sensor","handle":"h",
         "webapp":true,"outputs":"1","outputPgns":["130306"],"address_filter":"255",
         "variables":[{"varname":"Sid"},{"varname":"WindSpeed"},{"varname":"WindAngle"},{"varname":"Reference"}],
         "wires":[[]]}])";
    Unit me(hubDir.path(), topology);
    {
        Json::Value devices(Json::objectValue);
        for (int a = 100; a < 160; ++a) {
            Json::Value& d = devices[std::to_string(a)];
            d["ManufacturerCode"] = "2046";
            d["ModelID"] = "M" + std::to_string(a);
            d["Instance"] = "0";
            d["ModelSerial"] = "S";
            d["DeviceClass"] = "25";
            d["DeviceFunction"] = "130";
        }
        me.dir.write("conf/.can0/devicesInformation.json", devices.toStyledString());
        Json::Value few(Json::objectValue);
        for (const char* key : {"61", "300", "-1", "abc"})
            few[key] = devices["100"];
        me.dir.write("conf/.can1/devicesInformation.json", few.toStyledString());
    }
    PgnPeer on0(hub0, hubDir.path(), 50, WIND_MESSAGE), on1(hub1, hubDir.path(), 60, WIND_MESSAGE);
    ASSERT_TRUE(on0.started && on1.started);
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    // The configuration output every 5 s: handle 0 on can0, our address.
    EXPECT_TRUE(waitFor([&] {
        return dataText(me.port, "dyn", "ConfigPort") == "CAN2" && dataText(me.port, "dyn", "ConfigSA") == "10";
    }, 20000)) << unit.err();
    EXPECT_EQ(dataText(me.port, "dyn", "ConfigName"), "h");
    EXPECT_EQ(dataText(me.port, "dyn", "ConfigNbr"), "0");
    EXPECT_EQ(dataText(me.port, "dyn", "SelectedDeviceSA"), "255");
    EXPECT_TRUE(waitFor([&] { return dataText(me.port, "dyn", "SourceAddress") == "50"; }, 10000));

    // The can0 list: its two fixed entries, then the first 48 addresses in
    // key text order.
    Json::Value uc;
    ASSERT_TRUE(waitFor([&] {
        uc = ucValue(me.port, "dyn", "DeviceSelection");
        return uc["predefined_values"].size() == 50;
    }, 20000)) << uc.toStyledString();
    EXPECT_EQ(uc["predefined_values"][0]["value"].asInt(), 254);
    EXPECT_EQ(uc["predefined_values"][1]["value"].asInt(), 255);
    for (int i = 2; i < 50; ++i)
        EXPECT_EQ(uc["predefined_values"][i]["value"].asInt(), 98 + i) << uc["predefined_values"][i];
    EXPECT_EQ(uc["predefined_values"][2]["label"].asString(), "M100-0-S-130");
    // The second node of the bus copies the list "dyn" keeps.
    Json::Value copy;
    EXPECT_TRUE(waitFor([&] {
        copy = ucValue(me.port, "copy", "DeviceSelection");
        return copy["predefined_values"] == uc["predefined_values"];
    }, 20000)) << copy.toStyledString();

    // Handles that cannot be used: the current one stays, the dashboard
    // value comes back to it.
    struct Refusal {
        const char* what;
        std::function<void()> ask;
        const char* logged;
    };
    const Json::Value configSelection = ucValue(me.port, "dyn", "ConfigSelection");
    ASSERT_EQ(configSelection["value"].asInt(), 0) << configSelection;
    const std::vector<Refusal> refusals = {
        {"ConfigSelection of a refused handle", [&] { ASSERT_TRUE(setUcValue(me.port, configSelection, 2)); },
         "dyn: handle 2 is not usable, keeping 0"},
        {"ConfigNbr of no handle", [&] { sendUdp(udpIn, "9|"); }, "dyn: handle 9 is not usable, keeping 0"},
        {"ConfigNbr of a refused handle", [&] { sendUdp(udpIn, "2|"); }, "dyn: handle 2 is not usable, keeping 0"},
    };
    for (const Refusal& r : refusals) {
        const size_t before = testsupport::occurrences(unit.err(), r.logged);
        r.ask();
        EXPECT_TRUE(waitFor([&] { return testsupport::occurrences(unit.err(), r.logged) > before; }, 15000))
            << r.what << unit.err();
        EXPECT_TRUE(waitFor([&] { return ucValue(me.port, "dyn", "ConfigSelection")["value"].asInt() == 0; }, 10000))
            << r.what;
        EXPECT_EQ(dataText(me.port, "dyn", "ConfigPort"), "CAN2") << r.what;
    }

    // ConfigNbr 1: the can1 handle; its frames arrive, can0's no longer.
    sendUdp(udpIn, "1|");
    EXPECT_TRUE(waitFor([&] {
        return dataText(me.port, "dyn", "ConfigPort") == "CAN1" && dataText(me.port, "dyn", "ConfigSA") == "11";
    }, 20000)) << unit.err();
    EXPECT_EQ(dataText(me.port, "dyn", "ConfigNbr"), "1");
    EXPECT_EQ(ucValue(me.port, "dyn", "ConfigSelection")["value"].asInt(), 1);
    ASSERT_TRUE(waitFor([&] { return dataText(me.port, "dyn", "SourceAddress") == "60"; }, 10000));
    std::set<std::string> sources;
    waitFor([&] {
        sources.insert(dataText(me.port, "dyn", "SourceAddress"));
        return sources.count("50") > 0;
    }, 3000);
    EXPECT_EQ(sources, std::set<std::string>{"60"});

    // Nobody kept the can1 list: the node takes it over. Keys that are no
    // address are logged and skipped.
    EXPECT_TRUE(waitFor([&] {
        uc = ucValue(me.port, "dyn", "DeviceSelection");
        return uc["predefined_values"].size() == 3;
    }, 20000)) << uc.toStyledString();
    EXPECT_EQ(uc["predefined_values"][2]["value"].asInt(), 61);
    EXPECT_TRUE(listLabel(uc, 44).empty()) << "\"300\" is no address, not 300 mod 256";
    for (const char* bad : {"300", "-1", "abc"})
        EXPECT_NE(unit.err().find(std::string("dyn: N2K Address ") + bad + " is not valid"), std::string::npos) << bad;

    // A device name through the parameters: unknown on can1, saved.
    sendUdp(udpIn, "1|2046 - Gone - 0 - X - 25 - 130");
    Json::Value conf;
    EXPECT_TRUE(waitFor([&] {
        return readJsonFile(me.conf("corvane.conf"), conf) &&
               conf["dyn"]["CanDeviceSelection"]["value"] == "2046 - Gone - 0 - X - 25 - 130";
    }, 15000)) << conf.toStyledString();
    EXPECT_TRUE(waitFor([&] { return dataText(me.port, "dyn", "SelectedDeviceSA") == "254"; }, 15000));

    // A device picked while its record lacks the product information keeps
    // the choice once the file completes the record.
    Json::Value early(Json::objectValue);
    early["62"]["ManufacturerCode"] = "2046";
    early["62"]["ModelID"] = "";
    early["62"]["Instance"] = "0";
    early["62"]["ModelSerial"] = "";
    early["62"]["DeviceClass"] = "25";
    early["62"]["DeviceFunction"] = "130";
    me.dir.write("conf/.can1/devicesInformation.json", early.toStyledString());
    ASSERT_TRUE(waitFor([&] {
        uc = ucValue(me.port, "dyn", "DeviceSelection");
        return !listLabel(uc, 62).empty();
    }, 20000)) << uc.toStyledString();
    ASSERT_TRUE(setUcValue(me.port, uc, 62));
    EXPECT_TRUE(waitFor([&] {
        return readJsonFile(me.conf("corvane.conf"), conf) &&
               conf["dyn"]["CanDeviceSelection"]["value"] == "2046 -  - 0 -  - 25 - 130";
    }, 15000)) << conf.toStyledString();
    early["62"]["ModelID"] = "Late";
    early["62"]["ModelSerial"] = "L";
    me.dir.write("conf/.can1/devicesInformation.json", early.toStyledString());
    EXPECT_TRUE(waitFor([&] {
        return readJsonFile(me.conf("corvane.conf"), conf) &&
               conf["dyn"]["CanDeviceSelection"]["value"] == "2046 - Late - 0 - L - 25 - 130";
    }, 20000)) << conf.toStyledString();
    EXPECT_TRUE(waitFor([&] { return dataText(me.port, "dyn", "SelectedDeviceSA") == "62"; }, 15000));
    EXPECT_EQ(ucValue(me.port, "dyn", "DeviceSelection")["value"].asInt(), 62);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    hub0.stop();
    hub1.stop();
}

namespace {

// The payload lengths of the fast packets of `pgn` that `source` put in the
// candump log `log`, from the byte count of each first frame.
std::vector<int> fastPacketLengths(const std::string& log, uint32_t pgn, int source)
{
    std::vector<int> lengths;
    for (const std::vector<uint8_t>& frame : testsupport::logFrames(log, pgn, source))
        if (frame.size() >= 2 && (frame[0] & 0x1F) == 0)
            lengths.push_back(frame[1]);
    return lengths;
}

// The last message of `pgn` that `source` sent, as canboat reads it.
Json::Value lastFrom(const std::string& log, int pgn, int source)
{
    Json::Value fields;
    for (const Message& m : decodeLog(log, pgn))
        if (m.src == source)
            fields = m.fields;
    return fields;
}

double number(const std::string& text) { return text.empty() ? NAN : strtod(text.c_str(), nullptr); }

Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errors;
    Json::parseFromStream(b, in, &v, &errors);
    return v;
}

// 129540 with the satellites `prns` (all used, 20 degrees up, 40 dB).
std::string satellites(const std::vector<int>& prns)
{
    std::string list;
    for (int prn : prns)
        list += std::string(list.empty() ? "" : ",") + R"({"prn":)" + std::to_string(prn) +
                R"(,"elevation":0.35,"azimuth":1.5,"snr":40,"rangeResiduals":0,"status":"Used"})";
    return R"({"pgn":129540,"fields":{"sid":1,"satsInView":)" + std::to_string(prns.size()) + R"(,"list":[)" + list +
           "]}}";
}

} // namespace

// A peer's PGNs decoded by an in node and sent again by an out node: the data
// API shows what the peer sent, and canboat reads the same from the unit's
// own messages, each at the length its fields take.
TEST(CorvaneN2kInOut, ReceivedValuesShowAndGoOutAgainAsSent)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    LoggingHub bus;
    ASSERT_TRUE(bus.hub.start());

    // Per PGN the fields the in node publishes and the out node sends again.
    std::map<std::string, std::vector<std::string>> fields = {
        {"129025", {"Latitude", "Longitude"}},
        {"65341", {"ManufacturerCode", "Mode", "Angle"}},
        {"129808", {"DscFormat", "DscCategory", "DscMessageAddress", "NatureOfDistress"}},
        {"129540", {"Sid", "SatsInView"}},
        {"127258", {"Sid", "Source", "Variation"}},
        {"129029", {"Sid", "Date", "Time", "Latitude", "Longitude", "Altitude", "GnssType", "Method", "Integrity",
                    "NumberOfSvs", "Hdop", "Pdop", "GeoidalSeparation", "ReferenceStations"}},
    };
    for (int k = 1; k <= 16; ++k)
        for (const char* f : {"Prn", "Elevation", "Azimuth", "Snr", "RangeResiduals", "Status"})
            fields["129540"].push_back(f + std::to_string(k));
    const std::vector<std::string> inPgns = {"129025", "65341", "129808", "129540", "127258"};
    const std::vector<std::string> outPgns = {"129025", "65341", "129808", "129540", "127258", "129029"};

    Json::Value topology(Json::arrayValue);
    topology.append(parseJson(handleNode("h", "10")));
    auto inNode = [&](const std::string& id, const std::vector<std::string>& pgns, int firstOutInput) {
        Json::Value n;
        n["id"] = id;
        n["type"] = "net2000_in";
        n["name"] = id;
        n["revision"] = "11";
        n["source"] = "Wind Sensor";
        n["handle"] = "h";
        n["address_filter"] = "43";
        n["outputs"] = std::to_string(pgns.size());
        std::set<std::string> names = {"Sid", "WindSpeed", "WindAngle", "Reference"};
        for (size_t i = 0; i < pgns.size(); ++i) {
            n["outputPgns"].append(pgns[i]);
            names.insert(fields[pgns[i]].begin(), fields[pgns[i]].end());
            Json::Value wire;
            wire["node"] = "out";
            wire["targetPort"] = firstOutInput + int(i);
            n["wires"][Json::ArrayIndex(i)].append(wire);
        }
        for (const std::string& name : names)
            n["variables"].append(Json::Value(Json::objectValue))["varname"] = name;
        topology.append(n);
    };
    inNode("in", inPgns, 0);
    inNode("gnss", {"129029"}, 5);
    Json::Value out;
    out["id"] = "out";
    out["type"] = "net2000_out";
    out["name"] = "out";
    out["revision"] = "11";
    out["source"] = "Wind Sensor";
    out["handle"] = "h";
    out["destination_addr"] = "255";
    out["inputs"] = std::to_string(outPgns.size());
    out["wires"] = Json::Value(Json::arrayValue);
    for (const std::string& pgn : outPgns) {
        Json::Value p;
        p["number"] = pgn;
        p["trigger"] = "Input Change";
        p["timer"] = "0";
        p["priority"] = "6";
        out["pgns"].append(p);
        for (const std::string& f : fields[pgn]) {
            Json::Value v;
            v["pgnnumber"] = pgn;
            v["mapping"] = f;
            v["varname"] = f;
            v["sync"] = "true";
            out["variables"].append(v);
        }
    }
    for (const char* f : {"Sid", "WindSpeed", "WindAngle", "Reference"}) {
        Json::Value v;
        v["pgnnumber"] = "130306";
        v["mapping"] = "none";
        v["varname"] = f;
        out["variables"].append(v);
    }
    topology.append(out);
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    Unit me(bus.dir.path(), Json::writeString(compact, topology));

    // The peer at 43; 65341 as a Simrad pilot sends it; the DSC address of
    // MMSI 244123450 as its five symbols 24 41 23 45 00 (a binary 0..99 each).
    const std::string common = testsupport::canboatPayloads(
        R"([{"pgn":129025,"fields":{"latitude":-71.5834217,"longitude":-1.3214066}},
            {"pgn":129808,"fields":{"dscFormat":"Distress","dscCategory":112,"dscMessageAddress":756492568,
             "natureOfDistress":"Man overboard"}},
            {"pgn":127258,"fields":{"sid":3,"source":"Manual","variation":0.05}},
            {"pgn":129029,"fields":{"sid":1,"date":"2024.01.02","time":"10:00:00","latitude":43.1234567,
             "longitude":-71.5834217,"altitude":12,"gnssType":"GPS","method":"GNSS fix",
             "integrity":"No integrity checking","numberOfSvs":8,"hdop":1.2,"pdop":2,"geoidalSeparation":0,
             "referenceStations":0}}])") + "65341 419fffff02ff8813\n";
    const std::vector<int> twelve = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::string payloadFile = bus.dir.path() + "/peer.txt";
    FILE* peer = testsupport::startPgnPeer(
        bus.hub.socketPath(), 43, common + testsupport::canboatPayloads("[" + satellites(twelve) + "]"), payloadFile,
        true);
    ASSERT_NE(peer, nullptr);

    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    // What the peer sent, at the data API. The unit may join the bus in the
    // middle of the peer's round: a message from the round's start then
    // shows a round later than one from its end. So the wait is for every
    // message the checks read.
    EXPECT_TRUE(waitFor([&] { return dataText(me.port, "in", "Prn12") == "12"; }, 30000)) << unit.err();
    const std::vector<std::pair<std::string, std::string>> checked = {
        {"in", "Latitude"}, {"in", "ManufacturerCode"}, {"in", "DscMessageAddress"}, {"in", "Variation"},
        {"gnss", "Longitude"}};
    std::string missing;
    ASSERT_TRUE(waitFor([&] {
        missing.clear();
        std::string raw;
        const Json::Value entries = testsupport::dataEntries(me.port, raw);
        for (const auto& value : checked) {
            const std::string text = dataText(entries, value.first, value.second);
            if (std::isnan(number(text))) // "Simrad" reads as 0
                missing += " " + value.first + "." + value.second + "=\"" + text + "\"";
        }
        return missing.empty();
    }, 10000)) << "not shown:" << missing;
    EXPECT_NEAR(number(dataText(me.port, "in", "Latitude")), -71.5834217, 5e-8);
    EXPECT_NEAR(number(dataText(me.port, "in", "Longitude")), -1.3214066, 5e-8);
    EXPECT_NEAR(number(dataText(me.port, "gnss", "Latitude")), 43.1234567, 5e-8);
    EXPECT_NEAR(number(dataText(me.port, "gnss", "Longitude")), -71.5834217, 5e-8);
    EXPECT_EQ(dataText(me.port, "in", "ManufacturerCode"), "Simrad");
    EXPECT_EQ(dataText(me.port, "in", "DscMessageAddress"), "2441234500");
    EXPECT_EQ(dataText(me.port, "in", "Source"), "Manual") << "a field keeps its own name";
    EXPECT_NEAR(number(dataText(me.port, "in", "Variation")), 0.05 * 180 / M_PI, 0.06) << "one decimal";

    // Fewer satellites: those no longer in view are not available.
    testsupport::writePeerPayloads(payloadFile, common + testsupport::canboatPayloads("[" + satellites({5, 7}) + "]"));
    EXPECT_TRUE(waitFor([&] { return dataText(me.port, "in", "SatsInView") == "2"; }, 10000));
    EXPECT_EQ(dataText(me.port, "in", "Prn2"), "7");
    for (const char* gone : {"Prn3", "Snr3", "Prn12", "Snr12"})
        EXPECT_TRUE(std::isnan(number(dataText(me.port, "in", gone)))) << gone << " " << dataText(me.port, "in", gone);

    // The same values from the unit, as canboat reads them.
    Json::Value sats;
    EXPECT_TRUE(everySecond([&] {
        sats = lastFrom(bus.log, 129540, 10);
        return sats["satsInView"].asInt() == 2;
    }, 20000)) << sats.toStyledString();
    ASSERT_EQ(sats["list"].size(), 2u) << sats.toStyledString();
    EXPECT_EQ(sats["list"][1]["prn"].asInt(), 7);
    const std::vector<int> satLengths = fastPacketLengths(bus.log, 129540, 10);
    ASSERT_FALSE(satLengths.empty());
    EXPECT_EQ(satLengths.front(), 3 + 12 * 12) << "twelve satellites";
    EXPECT_EQ(satLengths.back(), 3 + 2 * 12) << "two satellites";

    const Json::Value rapid = lastFrom(bus.log, 129025, 10);
    EXPECT_NEAR(rapid["latitude"].asDouble(), -71.5834217, 5e-8) << rapid.toStyledString();
    EXPECT_NEAR(rapid["longitude"].asDouble(), -1.3214066, 5e-8) << rapid.toStyledString();
    const Json::Value gnss = lastFrom(bus.log, 129029, 10);
    EXPECT_NEAR(gnss["latitude"].asDouble(), 43.1234567, 5e-8) << gnss.toStyledString();
    EXPECT_NEAR(gnss["longitude"].asDouble(), -71.5834217, 5e-8) << gnss.toStyledString();
    EXPECT_EQ(gnss["numberOfSvs"].asInt(), 8);
    const std::vector<int> gnssLengths = fastPacketLengths(bus.log, 129029, 10);
    ASSERT_FALSE(gnssLengths.empty());
    EXPECT_EQ(gnssLengths.back(), 43) << "no reference station: 7 frames";
    const Json::Value pilot = lastFrom(bus.log, 65341, 10);
    EXPECT_EQ(pilot["manufacturerCode"].asString(), "Simrad") << pilot.toStyledString();
    EXPECT_NEAR(pilot["angle"].asDouble(), 0.5, 1e-4);
    const Json::Value dsc = lastFrom(bus.log, 129808, 10);
    EXPECT_EQ(dsc["dscMessageAddress"].asInt64(), 756492568) << dsc.toStyledString();
    EXPECT_EQ(lastFrom(bus.log, 127258, 10)["source"].asString(), "Manual");
    EXPECT_EQ(unit.err().find("Failed to encode"), std::string::npos) << unit.err();

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop();
    pclose(peer);
}
