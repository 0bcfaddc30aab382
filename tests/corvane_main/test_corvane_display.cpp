// The real corvane binary with the display output kinds. "display_nke":
// a python3 peer sends JSON over UDP to a "python_function" that gives
// numbers with units and texts, and reads back over UDP the "$PNKEA" lines
// that it also builds itself. "display_garmin": its five outputs go to a
// "net2000_out" on a test bus hub standing for can0; the test reassembles
// the PGN 126720 fast packets from the hub's log and reads them by the
// flex-message layout.
#include "CorvaneProcess.h"
#include "N2kUnit.h"
#include "support/HttpClient.h"
#include "support/LoopbackSocket.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using testsupport::CorvaneProcess;

namespace {

Json::Value parse(const std::string& text)
{
    Json::Value v;
    std::string errors;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    Json::parseFromStream(b, in, &v, &errors);
    return v;
}

// A "python_function" turning the JSON datagram of a "udp_in" into values.
std::string jsonFunction(const std::string& rep)
{
    return "import json\nd = json.loads(bytes(msg['data']).decode())\nrep = " + rep + "\n";
}

std::string nodeState(int port, const std::string& id)
{
    const std::string raw = testsupport::httpExchange(port, "GET /api/v1/nodes HTTP/1.1\r\nHost: x\r\n\r\n");
    for (const Json::Value& n : testsupport::replyJson(raw))
        if (n.isObject() && n["id"].asString() == id)
            return n["state"].asString() + " " + n["stateReason"].asString();
    return "<absent>";
}

TEST(CorvaneDisplay, NkeLinesReachAUdpPeer)
{
    testsupport::TempDir dir;
    const int port = testsupport::freePort();
    const int udpIn = testsupport::freePort();
    const int listen = testsupport::freePort();
    const std::string func =
        jsonFunction("{'bsp': ['NAUTICAL_KNOTS', d['bsp']], 'heel': ['ANGULAR_DEGREES', d['heel']], "
                     "'dir': ['ANGULAR_DEGREES', d['dir']], 't': d['t'], 'big': d['big'], 'neg': d['neg']}");
    Json::Value all(Json::arrayValue);
    all.append(parse(R"({"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) +
                     R"(","wires":[[{"node":"py","targetPort":0}]]})"));
    Json::Value py = parse(R"({"id":"py","type":"python_function","name":"py","outputs":1,
                              "wires":[[{"node":"nke","targetPort":0}]]})");
    py["func"] = func;
    all.append(py);
    all.append(parse(R"({"id":"nke","type":"display_nke","name":"nke","revision":"10","period":"0.2","variables":[
        {"name":"bsp","channel":"3","format":"XX_XX","displayName":"BSP","overwriteUnit":false},
        {"name":"heel","channel":"4","format":"SXX_X","displayName":"","overwriteUnit":true,"displayUnit":"deg"},
        {"name":"dir","channel":"5","format":"XDIR","displayName":"Directions","overwriteUnit":false},
        {"name":"t","channel":"6","format":"XCHRONO","displayName":"Clock","overwriteUnit":false},
        {"name":"big","channel":"7","format":"XX_XX","displayName":"Big","overwriteUnit":false},
        {"name":"neg","channel":"8","format":"XXXX","displayName":"Negative","overwriteUnit":false}],
        "wires":[[{"node":"out","targetPort":0}]]})"));
    all.append(parse(R"({"id":"out","type":"udp_out","name":"out","localport":"0","serverip":"127.0.0.1",
                        "serverport":")" + std::to_string(listen) + R"(","wires":[]})"));
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(dir, port, Json::FastWriter().write(all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    const std::string text = canboat::runCommand("/usr/bin/python3 " CORVANE_SOURCE_DIR
                                                 "/tests/corvane_main/nke_display_peer.py " +
                                                 std::to_string(udpIn) + " " + std::to_string(listen));
    const Json::Value report = parse(text);
    ASSERT_TRUE(report.isObject() && report.size() == 6) << text << unit.err();
    for (const std::string& name : report.getMemberNames()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(report[name][0].asString(), report[name][1].asString());
    }
    // Two lines spelled out: 1e12 is outside the range, 370.4 wraps to 10.
    EXPECT_EQ(report["big"][0].asString(), "$PNKEA,aa,7,0,65534,Big, \r\n");
    EXPECT_EQ(report["dir"][0].asString(), "$PNKEA,aa,5,5,10,Directions,ANGULAR\r\n");
    EXPECT_EQ(nodeState(port, "nke"), "WARNING 'big' is outside the display range");
}

// ---- display_garmin on the bus ------------------------------------------------

struct Flex {
    int id = -1;
    int kind = -1; // 0 invalid, 1 number, 4 boolean
    int format = -1;
    long timeout = -1;
    std::string label;
    int valueType = -1; // numbers: 1 unsigned, 2 signed, 3 float
    long integer = 0;
    bool available = true; // a number: its field is not all ones
    float real = NAN;
    bool boolean = false;
};

// The unsigned base-128 groups of a field of `bytes` bytes, low first.
long base128(const std::vector<uint8_t>& p, size_t at, size_t bytes)
{
    long v = 0;
    for (size_t k = 0; k < bytes && at + k < p.size(); ++k) {
        v |= long(p[at + k] & 0x7F) << (7 * k);
        if (!(p[at + k] & 0x80))
            break;
    }
    return v;
}

// A flex message by its layout: manufacturer 229 (Garmin) with industry 4,
// sub-protocol 3870, id, kind; format, time-out (base-128), a 10-byte label;
// then the value type and value, or the boolean bit.
bool readFlex(const std::vector<uint8_t>& p, Flex& f)
{
    if (p.size() < 20 || ((p[0] | p[1] << 8) & 0x7FF) != 229 || (p[1] >> 5) != 4 || (p[2] | p[3] << 8) != 3870)
        return false;
    f.id = p[4];
    f.kind = p[5];
    f.format = p[6];
    f.timeout = base128(p, 7, 3);
    f.label.assign(p.begin() + 10, p.begin() + 20);
    while (!f.label.empty() && (f.label.back() == '\0' || f.label.back() == ' ' || uint8_t(f.label.back()) == 0xFF))
        f.label.pop_back();
    if (f.kind == 1 && p.size() >= 24) {
        f.valueType = p[20];
        if (f.valueType == 3 && p.size() >= 25)
            memcpy(&f.real, &p[21], 4);
        const long raw = base128(p, 21, 3);
        f.integer = f.valueType == 2 ? (raw >> 1) ^ -(raw & 1) : raw;
        f.available = !(p[21] == 0xFF && p[22] == 0xFF && p[23] == 0xFF);
    }
    if (f.kind == 4 && p.size() >= 21)
        f.boolean = (p[20] & 1) != 0;
    return true;
}

std::string logTail(const std::string& log)
{
    std::ifstream in(log);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    std::string out;
    for (size_t k = lines.size() > 20 ? lines.size() - 20 : 0; k < lines.size(); ++k)
        out += lines[k] + "\n";
    return out;
}

// The flex-message fields mapped to the values of the same name, after the
// fields of the "Multifunction Display" source.
Json::Value flexVariables()
{
    Json::Value vars = testsupport::sourceVariables("Multifunction Display", {});
    static const char* const FIELDS[] = {
        "FlexMsgId", "FlexMsgValUint", "FlexMsgValSint", "FlexMsgValFloat", "FlexMsgValBool", "FlexMsgDisplayFmt",
        "FlexMsgDisplayFmtBool", "FlexMsgDisplayFmtInv", "FlexMsgLabel", "FlexMsgLabelBool", "FlexMsgLabelInv",
        "FlexMsgTimeout", "FlexMsgTimeoutBool", "FlexMsgTimeoutInv"};
    for (const char* f : FIELDS) {
        Json::Value v;
        v["pgnnumber"] = "126720";
        v["varname"] = f;
        v["mapping"] = f;
        v["sync"] = "true";
        vars.append(v);
    }
    return vars;
}

// A "udp_in" on `udpIn` whose JSON datagrams a "python_function" turns into
// the values `rep` for the "display_garmin" node `disp`, whose five outputs go
// to a "net2000_out" sending PGN 126720 from address 10.
std::string garminTopology(int udpIn, const std::string& rep, Json::Value disp)
{
    Json::Value all(Json::arrayValue);
    all.append(parse(testsupport::handleNode("h", "10")));
    all.append(parse(R"({"id":"udp","type":"udp_in","name":"udp","localport":")" + std::to_string(udpIn) +
                     R"(","wires":[[{"node":"py","targetPort":0}]]})"));
    Json::Value py = parse(R"({"id":"py","type":"python_function","name":"py","outputs":1,
                              "wires":[[{"node":"disp","targetPort":0}]]})");
    py["func"] = jsonFunction(rep);
    all.append(py);
    for (int o = 0; o < 5; ++o) {
        Json::Value link;
        link["node"] = "out";
        link["targetPort"] = o;
        disp["wires"][o].append(link);
    }
    all.append(disp);
    Json::Value out = parse(R"({"id":"out","type":"net2000_out","name":"out","revision":"11","source":"Multifunction Display",
        "handle":"h","destination_addr":"255","inputs":"5","inputTimeouts":[0,0,0,0,0],"wires":[]})");
    for (int i = 0; i < 5; ++i)
        out["pgns"].append(parse(R"({"number":"126720","trigger":"Input Change","timer":"0","priority":"7"})"));
    out["variables"] = flexVariables();
    all.append(out);
    return Json::FastWriter().write(all);
}

TEST(CorvaneDisplay, GarminFlexMessagesReachTheBus)
{
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    const int udpIn = testsupport::freePort();
    const Json::Value disp = parse(R"({"id":"disp","type":"display_garmin","name":"disp","period":"0.2","variables":[
        {"name":"spd","channel":"21","format":"12","displayName":"Boat speed through water","timeout":2.5},
        {"name":"cnt","channel":"22","format":"1","displayName":"Count","timeout":3},
        {"name":"hdg","channel":"23","format":"6","displayName":"Heading","timeout":1},
        {"name":"on","channel":"24","format":"19","displayName":"Pump","timeout":4},
        {"name":"nan","channel":"25","format":"3","displayName":"Broken","timeout":5}]})");
    testsupport::N2kUnit me(bus.dir.path(),
                            garminTopology(udpIn,
                                           "{'spd': ['NAUTICAL_KNOTS', d['spd']], 'cnt': d['cnt'], "
                                           "'hdg': ['ANGULAR_DEGREES', d['hdg']], 'on': d['on'], 'nan': float('nan')}",
                                           disp));
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    std::map<int, Flex> last; // by channel
    const std::string values = R"({"spd": 10.0, "cnt": 42, "hdg": -179.6, "on": true})";
    ASSERT_TRUE(canboat::everySecond([&] {
        testsupport::sendUdp(udpIn, values);
        for (const auto& p : testsupport::logFastPackets(bus.log, 126720, 10)) {
            Flex f;
            if (readFlex(p, f))
                last[f.id] = f;
        }
        return last.size() == 5;
    }, 40000)) << unit.err() << " messages read: " << last.size() << "\nlog tail:\n" << logTail(bus.log);

    const Flex& spd = last[21];
    EXPECT_EQ(spd.kind, 1);
    EXPECT_EQ(spd.valueType, 3);
    EXPECT_EQ(spd.real, 10.0f * 0.5144445f);
    EXPECT_EQ(spd.format, 12);
    EXPECT_EQ(spd.timeout, 2500);
    EXPECT_EQ(spd.label, "Boat speed");
    const Flex& cnt = last[22];
    EXPECT_EQ(cnt.kind, 1);
    EXPECT_EQ(cnt.valueType, 1);
    EXPECT_EQ(cnt.integer, 42);
    EXPECT_EQ(cnt.format, 1);
    EXPECT_EQ(cnt.timeout, 3000);
    EXPECT_EQ(cnt.label, "Count");
    const Flex& hdg = last[23];
    EXPECT_EQ(hdg.valueType, 2);
    EXPECT_EQ(hdg.integer, -180);
    EXPECT_EQ(hdg.format, 6);
    const Flex& on = last[24];
    EXPECT_EQ(on.kind, 4);
    EXPECT_TRUE(on.boolean);
    EXPECT_EQ(on.format, 19);
    EXPECT_EQ(on.timeout, 4000);
    EXPECT_EQ(on.label, "Pump");
    // Not a number: the invalid variant, format and time-out 0.
    const Flex& nan = last[25];
    EXPECT_EQ(nan.kind, 0);
    EXPECT_EQ(nan.format, 0);
    EXPECT_EQ(nan.timeout, 0);
    EXPECT_EQ(nan.label, "Broken");
}

// Numbers at and past what three base-128 groups hold (2097151 unsigned,
// -1048576 to 1048575 signed) in display formats UINT, SINT and TIME_S:
// those that fit reach the bus whole, the others go out not available (all
// ones) with one WARNING per variable, never cut to another number. The
// longest time-out, 2097.151 s, goes out whole.
TEST(CorvaneDisplay, GarminNumbersPastTheirFieldGoOutNotAvailable)
{
    struct Row {
        const char* name;
        int channel;
        const char* format;
        const char* value; // python expression
        long want;         // -1: not available
    };
    const Row rows[] = {
        {"hours_ok", 31, "21", "['HOURS', 582.5]", 2097000},   {"hours", 32, "21", "['HOURS', 1234.5]", -1},
        {"u_at", 33, "1", "2097151", 2097151},                 {"u_past", 34, "1", "2097152", -1},
        {"u_far", 35, "1", "3000000", -1},                     {"s_low", 36, "2", "-1048576", -1048576},
        {"s_high", 37, "2", "1048575", 1048575},               {"s_past", 38, "2", "-1048577", -1},
        {"s_far", 39, "2", "-2000000", -1},
    };
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    const int udpIn = testsupport::freePort();
    std::string rep = "{";
    Json::Value disp = parse(R"({"id":"disp","type":"display_garmin","name":"disp","period":"0.2"})");
    for (const Row& r : rows) {
        rep += std::string("'") + r.name + "': " + r.value + ", ";
        Json::Value v;
        v["name"] = r.name;
        v["channel"] = std::to_string(r.channel);
        v["format"] = r.format;
        v["displayName"] = r.name;
        v["timeout"] = r.channel == 33 ? 2097.151 : 1.0;
        disp["variables"].append(v);
    }
    testsupport::N2kUnit me(bus.dir.path(), garminTopology(udpIn, rep + "}", disp));
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    // Every channel read twice: the warnings have had a second chance.
    std::map<int, Flex> last;
    std::map<int, int> times;
    ASSERT_TRUE(canboat::everySecond([&] {
        testsupport::sendUdp(udpIn, "{}");
        last.clear();
        times.clear();
        for (const auto& p : testsupport::logFastPackets(bus.log, 126720, 10)) {
            Flex f;
            if (readFlex(p, f)) {
                last[f.id] = f;
                ++times[f.id];
            }
        }
        if (last.size() < std::size(rows))
            return false;
        for (const auto& t : times)
            if (t.second < 2)
                return false;
        return true;
    }, 40000)) << unit.err() << " channels read: " << last.size() << "\nlog tail:\n" << logTail(bus.log);

    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Flex& f = last[r.channel];
        EXPECT_EQ(f.kind, 1);
        EXPECT_EQ(f.valueType, r.format == std::string("2") ? 2 : 1);
        EXPECT_EQ(f.available, r.want != -1) << f.integer;
        if (r.want != -1) {
            EXPECT_EQ(f.integer, r.want);
        }
        EXPECT_EQ(f.timeout, r.channel == 33 ? 2097151 : 1000);
    }
    // One WARNING for each variable past its field, naming it; none from the
    // NMEA 2000 output, which is handed "not available".
    const std::string log = unit.err();
    for (const Row& r : rows) {
        const std::string line = std::string("disp: WARNING, variable ") + r.name + " = ";
        EXPECT_EQ(testsupport::occurrences(log, line), r.want == -1 ? 1u : 0u) << r.name << "\n" << log;
    }
    EXPECT_EQ(testsupport::occurrences(log, "does not fit"), 5u) << log;
    EXPECT_NE(log.find("disp: WARNING, variable u_far = 3000000 does not fit the display's field (0 to 2097151): "
                       "sent as not available"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("disp: WARNING, variable s_far = -2000000 does not fit the display's field (-1048576 to "
                       "1048575): sent as not available"),
              std::string::npos)
        << log;

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}

} // namespace
