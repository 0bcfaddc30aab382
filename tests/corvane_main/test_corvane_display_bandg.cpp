// The real corvane binary with a "display_bandg" node fed by MWV sentences
// over UDP and an "net2000_out" node on a test bus hub standing for can0: the
// public canboat decoder reads the channel definitions and the values back
// from the hub's log. Then two "wtp_serial" nodes configuring the serial
// ports of a python3 WTP processor on the hub (wtp_peer.py) and carrying
// serial data through them.
#include "CorvaneProcess.h"
#include "N2kUnit.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "support/LoopbackSocket.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include "support/HttpClient.h"
#include "support/UdpListener.h"

#include <poll.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using testsupport::CorvaneProcess;
using testsupport::decodeLog;
using testsupport::handleNode;
using testsupport::Message;
using testsupport::monotonicSeconds;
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

namespace {

// The lines of `text` that begin with `prefix` + " ", split in words.
std::vector<std::vector<std::string>> peerLines(const std::string& text, const std::string& prefix)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size() + 1, prefix + " ") != 0)
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        out.push_back(w);
    }
    return out;
}

// The configuration requests of port `port` the processor heard from `from`
// on (monotonic seconds).
std::vector<double> requestTimes(const std::string& heard, int port, double from)
{
    std::vector<double> t;
    for (const auto& w : peerLines(heard, "request"))
        if (w.size() == 11 && std::stoi(w[1]) == port && std::stod(w[10]) >= from)
            t.push_back(std::stod(w[10]));
    return t;
}

// Two "wtp_serial" nodes between "net2000_in" (65280 reports, 130822 data)
// and "net2000_out" (130823 requests, 130822 data): "c1" on COM1, input
// direction, finding the processor by `deviceName`, its data going to a
// "udp_out"; "c2" on COM2, output direction, forced to any address (255),
// taking data chunks from a "udp_in".
std::string wtpTopology(const std::string& deviceName, int dataOut, int chunksIn)
{
    Json::Value all(Json::arrayValue);
    Json::Reader().parse("[" + handleNode("h", "10") + "]", all);
    Json::Value in;
    Json::Reader().parse(R"({"id":"in","type":"net2000_in","name":"in","revision":"11","source":"Wind Sensor",
        "handle":"h","outputs":"2","outputPgns":["65280","130822"],"address_filter":"255",
        "variables":[{"varname":"Port"},{"varname":"SerialData"}],
        "wires":[[{"node":"c1","targetPort":0},{"node":"c2","targetPort":0}],
                 [{"node":"c1","targetPort":1},{"node":"c2","targetPort":1}]]})", in);
    for (const Json::Value& v : testsupport::sourceVariables("Wind Sensor", {}))
        in["variables"].append(v);
    all.append(in);
    Json::Value c1;
    Json::Reader().parse(R"({"id":"c1","type":"wtp_serial","name":"c1","revision":10,"can_port":"can0",
        "port":"0","instance":"0","baudrate":"5","data":"8","stop":"1","parity":"0","protocol":"2",
        "wires":[[],[],[{"node":"out","targetPort":0}],[{"node":"data","targetPort":0}]]})", c1);
    c1["device_name"] = deviceName;
    all.append(c1);
    Json::Value c2;
    Json::Reader().parse(R"({"id":"c2","type":"wtp_serial","name":"c2","revision":19,"can_port":"can0",
        "port":"1","direction":"0","mode":"3","forced_addr":"1","address":"255","instance":"0","baudrate":"6",
        "data":"8","stop":"1","parity":"0","protocol":"1",
        "wires":[[],[{"node":"out","targetPort":1}],[{"node":"out","targetPort":0}],[]]})", c2);
    all.append(c2);
    Json::Value chunks;
    Json::Reader().parse(R"({"id":"chunks","type":"udp_in","name":"chunks","wires":[[{"node":"c2","targetPort":3}]]})",
                         chunks);
    chunks["localport"] = std::to_string(chunksIn);
    all.append(chunks);
    Json::Value data;
    Json::Reader().parse(R"({"id":"data","type":"udp_out","name":"data","localport":"0","serverip":"127.0.0.1",
        "wires":[]})", data);
    data["serverport"] = std::to_string(dataOut);
    all.append(data);
    Json::Value out;
    Json::Reader().parse(R"({"id":"out","type":"net2000_out","name":"out","revision":"11","source":"Wind Sensor",
        "handle":"h","destination_addr":"255","inputs":"2",
        "pgns":[{"number":"130823","trigger":"Input Change","timer":"0","priority":"6"},
                {"number":"130822","trigger":"Input Change","timer":"0","priority":"3"}],"wires":[]})", out);
    out["variables"] = testsupport::sourceVariables("Wind Sensor", {});
    // B&G's 130823 names its instance field "Instance2".
    for (const char* f : {"DestinationAddress", "Instance", "Port", "Baudrate", "DataBits", "StopBits", "Parity",
                          "Protocol", "OutputMode"}) {
        Json::Value v;
        v["pgnnumber"] = "130823";
        v["mapping"] = f;
        v["varname"] = std::string(f) == "Instance" ? "Instance2" : f;
        v["sync"] = "true";
        out["variables"].append(v);
    }
    for (const char* f : {"DestinationAddress", "Instance", "Port", "OutputMode", "SerialData"}) {
        Json::Value v;
        v["pgnnumber"] = "130822";
        v["varname"] = v["mapping"] = f;
        v["sync"] = "true";
        out["variables"].append(v);
    }
    all.append(out);
    return Json::FastWriter().write(all);
}

// 65280 reports of port COM1 (and COM2) with B&G's header.
std::string reports(bool com2)
{
    return std::string("65280 7d99000508010002\n") + (com2 ? "65280 7d99010608010001\n" : "");
}

} // namespace

// A python3 WTP processor on the bus (address claim, product information,
// configuration requests answered with port reports, serial data both ways)
// and another device that sends port reports of its own.
TEST(CorvaneWtpSerial, PortsConfiguredAndSerialDataBothWays)
{
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    // The processor answers the second COM1 request, never a COM2 one.
    CorvaneProcess wtp({CORVANE_SOURCE_DIR "/tests/corvane_main/wtp_peer.py", bus.hub.socketPath(), "35", "WTP3",
                        "WTP-42", "2", "0"},
                       {}, "/usr/bin/python3");
    ASSERT_TRUE(testsupport::waitFor([&] { return wtp.out().find("joined") != std::string::npos; }, 20000));
    const std::string payloads = bus.dir.path() + "/other.txt";
    FILE* other = testsupport::startPgnPeer(bus.hub.socketPath(), 48, reports(false), payloads, true);
    ASSERT_NE(other, nullptr);

    // A first run finds the processor's name in the device registry; the
    // unit then runs with it.
    const int dataOut = testsupport::freePort(), chunksIn = testsupport::freePort();
    const int rx = testsupport::bindUdpLoopback(uint16_t(dataOut));
    ASSERT_GE(rx, 0);
    testsupport::N2kUnit me(bus.dir.path(), wtpTopology("not yet known", dataOut, chunksIn));
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    Json::Value registry;
    ASSERT_TRUE(testsupport::waitFor([&] {
        std::ifstream in(me.dir.path() + "/conf/.can0/devicesInformation.json");
        registry = Json::Value();
        return in && Json::Reader().parse(in, registry) && registry["35"]["ProductInfoDefined"] == "1";
    }, 30000)) << registry.toStyledString() << unit.err();
    const Json::Value& r = registry["35"];
    EXPECT_EQ(r["ModelID"].asString(), "WTP3");
    const std::string name = r["ManufacturerCode"].asString() + " - " + r["ModelID"].asString() + " - " +
                             r["Instance"].asString() + " - " + r["ModelSerial"].asString() + " - " +
                             r["DeviceClass"].asString() + " - " + r["DeviceFunction"].asString();
    me.dir.write("conf/corvane.json", wtpTopology(name, dataOut, chunksIn));
    const std::string reply = testsupport::httpExchange(
        me.port, "POST /api/v1/restart HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED", 30000, 2)) << unit.err();
    const double started = monotonicSeconds();
    // A chunk before COM2 is confirmed is dropped.
    sendUdp(chunksIn, std::string(300, 'x'));

    // COM1 asks 1 s after start, COM2 2 s; COM2 confirmed by the other
    // device's report once it asked, any address being its processor's.
    std::vector<double> com1, com2;
    ASSERT_TRUE(testsupport::waitFor([&] { return !requestTimes(wtp.out(), 1, started - 1.5).empty(); }, 20000))
        << wtp.out() << unit.err();
    testsupport::writePeerPayloads(payloads, reports(true));
    com1 = requestTimes(wtp.out(), 0, started - 1.5);
    com2 = requestTimes(wtp.out(), 1, started - 1.5);
    ASSERT_EQ(com1.size(), 1u) << wtp.out();
    ASSERT_EQ(com2.size(), 1u) << wtp.out();
    EXPECT_NEAR(com2[0] - com1[0], 1.0, 0.3);
    EXPECT_GT(com1[0] - started, -1.0) << "the first request about 1 s after start";
    EXPECT_LT(com1[0] - started, 2.0) << "the first request about 1 s after start";
    // The requests carry the ports' settings, COM1 to the processor found by
    // name, COM2 to everybody.
    const std::vector<std::string> com1Request = {"0", "35", "5", "8", "1", "0", "2", "0", "10"},
                                   com2Request = {"1", "255", "6", "8", "1", "0", "1", "3", "10"};
    for (const auto& w : peerLines(wtp.out(), "request"))
        if (std::stod(w[10]) >= started - 1.5) {
            EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.begin() + 10), w[1] == "0" ? com1Request : com2Request);
        }

    // COM1: the other device's COM1 reports do not count, so it asks again
    // 10 s later; the processor answers that one, and no request follows.
    ASSERT_TRUE(testsupport::waitFor([&] { return requestTimes(wtp.out(), 0, started - 1.5).size() >= 2; }, 30000))
        << wtp.out();
    com1 = requestTimes(wtp.out(), 0, started - 1.5);
    EXPECT_NEAR(com1[1] - com1[0], 10.0, 0.5);
    ASSERT_TRUE(testsupport::waitFor([&] { return !peerLines(wtp.out(), "report").empty(); }, 10000));
    const double confirmed = std::stod(peerLines(wtp.out(), "report").back()[2]);
    testsupport::waitFor([&] { return monotonicSeconds() > com1[1] + 10.8; }, 15000);
    EXPECT_EQ(requestTimes(wtp.out(), 0, started - 1.5).size(), 2u) << wtp.out();
    EXPECT_EQ(requestTimes(wtp.out(), 1, started - 1.5).size(), 1u) << "COM2 was confirmed" << wtp.out();

    // Serial data of COM1 reaches the graph only once the port is
    // confirmed, in order.
    std::vector<int> lines;
    std::vector<double> at;
    pollfd pfd{rx, POLLIN, 0};
    while (lines.size() < 5 && poll(&pfd, 1, 5000) == 1) {
        char buf[512];
        const ssize_t n = recv(rx, buf, sizeof buf, 0);
        at.push_back(monotonicSeconds());
        int k = -1;
        if (n > 0 && sscanf(std::string(buf, size_t(n)).c_str(), "line %d", &k) == 1)
            lines.push_back(k);
        else
            ADD_FAILURE() << std::string(buf, size_t(std::max<ssize_t>(n, 0)));
    }
    ASSERT_EQ(lines.size(), 5u) << unit.err();
    EXPECT_GT(at.front(), confirmed);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_GT(lines[i], lines[i - 1]);

    // A 500-byte chunk for COM2 goes out as 200, 200 and 100 bytes, in order.
    std::string chunk;
    for (int i = 0; i < 500; ++i)
        chunk += char('A' + i % 26);
    sendUdp(chunksIn, chunk);
    std::vector<std::vector<std::string>> serial;
    ASSERT_TRUE(testsupport::waitFor([&] { return (serial = peerLines(wtp.out(), "serial")).size() >= 3; }, 20000))
        << wtp.out() << unit.err();
    std::string whole;
    std::vector<int> sizes;
    for (const auto& w : serial) {
        ASSERT_EQ(w.size(), 8u);
        EXPECT_EQ(w[1], "1");
        EXPECT_EQ(w[2], "255");
        EXPECT_EQ(w[3], "3");
        EXPECT_EQ(w[6], "10");
        sizes.push_back(std::stoi(w[4]));
        for (size_t k = 0; k + 1 < w[5].size(); k += 2)
            whole += char(std::stoi(w[5].substr(k, 2), nullptr, 16));
    }
    EXPECT_EQ(sizes, (std::vector<int>{200, 200, 100}));
    EXPECT_EQ(whole, chunk);

    close(rx);
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop();
    pclose(other);
    EXPECT_EQ(wtp.wait(), 0);
}
