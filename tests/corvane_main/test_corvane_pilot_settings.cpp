// The real corvane binary with a "pilot_settings_bandg" node between a
// "net2000_in" (the pilot's 127237 and 130845) and a "net2000_out" (its
// requests and set commands as 130845) on a test bus hub standing for can0.
// A bus peer plays the pilot: first only its Heading/Track control, then
// its replies too. The public canboat decoder reads the unit's 130845
// frames back from the hub's log (it knows them as B&G proprietary fast
// packets; the bytes after the maker's header are the B&G parameter
// layout: address, command flag, value).
#include "CorvaneProcess.h"
#include "N2kUnit.h"
#include "support/HttpClient.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "tests/libn2kstack/canboat_decoder.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

constexpr int UNIT_ADDRESS = 10, PILOT = 50;
constexpr int REQUEST = 0x100, SET = 0x200, REPLY = 0x300; // command flag of parameter 0
constexpr int RUDDER_LIMIT = 1, BOAT_LENGTH = 5, WIND_MODE = 10, DRIVE_VOLTAGE = 21;

const char* const FIELDS[] = {"RudderGain", "RudderLimit", "CounterRudder", "CruisingSpeed", "ManualSpeed",
                              "BoatLength", "PerformanceMode", "AutoTrim", "TackAngle", "TackTime",
                              "WindMode", "HeelCompensation", "GustResponse", "TWSresponse", "SteeringAutoResp",
                              "SteeringRecovery", "SteeringAdapt", "Offcourse", "LowBoatSpeed", "Rud2RateRatio1",
                              "RudderFeedback", "DriveVoltage", "MotorOutput", "ManualDeadBand"};

// The fields the sources file gives the "Autopilot" source: an in or out
// node of that source must list them all.
std::vector<std::string> autopilotFields()
{
    std::vector<std::string> out;
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/resources/n2k_sources.json");
    Json::Value doc;
    in >> doc;
    for (const Json::Value& source : doc["source"])
        if (source["name"].asString() == "Autopilot")
            for (const Json::Value& pgn : source["pgn_list"])
                for (const Json::Value& field : pgn["var_list"])
                    out.push_back(field.asString());
    return out;
}

std::string topology()
{
    std::string inVars = R"({"varname":"CommandFlag"})";
    std::string outVars = R"({"pgnnumber":"130845","mapping":"DestinationAddress","varname":"Address"})";
    for (const std::string& f : autopilotFields()) {
        inVars += R"(,{"varname":")" + f + R"("})";
        outVars += R"(,{"pgnnumber":"0","mapping":"none","varname":")" + f + R"("})";
    }
    for (const char* f : FIELDS) {
        inVars += std::string(R"(,{"varname":"Autopilot_)") + f + R"("})";
        for (const char* kind : {"Req_Autopilot_", "Set_Autopilot_"}) {
            const std::string name = kind + std::string(f);
            outVars += R"(,{"pgnnumber":"130845","mapping":")" + name + R"(","varname":")" + name +
                       R"(","sync":"true"})";
        }
    }
    std::string psWires;
    for (int k = 0; k < 48; ++k)
        psWires += R"([{"node":"out","targetPort":0}],)";
    psWires += "[]";
    return "[" + testsupport::handleNode("h", std::to_string(UNIT_ADDRESS)) + R"(,
        {"id":"in","type":"net2000_in","name":"in","revision":"11","source":"Autopilot","handle":"h",
         "outputs":"2","outputPgns":["127237","130845"],"address_filter":"255","variables":[)" + inVars + R"(],
         "wires":[[{"node":"ps","targetPort":0}],[{"node":"ps","targetPort":1}]]},
        {"id":"ps","type":"pilot_settings_bandg","name":"ps","revision":"41","wires":[)" + psWires + R"(]},
        {"id":"out","type":"net2000_out","name":"out","revision":"11","source":"Autopilot","handle":"h",
         "destination_addr":"255","inputs":"1",
         "pgns":[{"number":"130845","trigger":"Input Change","timer":"0","priority":"3"}],
         "variables":[)" + outVars + R"(],"wires":[]}])";
}

// One 130845 frame of the unit as canboat reads it.
struct Command {
    double t;
    int flag;
    int address;
    std::vector<uint8_t> data; // the whole payload
    float floatValue() const
    {
        float f = NAN;
        if (data.size() >= 9)
            memcpy(&f, &data[5], 4);
        return f;
    }
};

// The unit's 130845 frames of the hub's log; `firstHeading` takes the time
// of the pilot's first 127237 (NaN before it).
std::vector<Command> unitCommands(const std::string& log, double* firstHeading = nullptr)
{
    std::vector<Command> out;
    if (firstHeading)
        *firstHeading = NAN;
    for (const Json::Value& v :
         canboat::follow(std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/n2k_candump_decode.js", log, "--raw")) {
        if (firstHeading && std::isnan(*firstHeading) && v["pgn"].asInt() == 127237 && v["src"].asInt() == PILOT)
            *firstHeading = v["t"].asDouble();
        if (v["pgn"].asInt() != 130845 || v["src"].asInt() != UNIT_ADDRESS || !v["data"].isArray() ||
            v["data"].size() < 5 || v["fields"]["manufacturerCode"].asString() != "B & G")
            continue;
        Command c{v["t"].asDouble(), 0, v["data"][2].asInt(), {}};
        for (const Json::Value& b : v["data"])
            c.data.push_back(uint8_t(b.asUInt()));
        c.flag = c.data[3] | (c.data[4] << 8);
        out.push_back(c);
    }
    return out;
}

std::vector<double> timesOf(const std::vector<Command>& commands, int flag)
{
    std::vector<double> t;
    for (const Command& c : commands)
        if (c.flag == flag)
            t.push_back(c.t);
    return t;
}

// A B&G parameter reply: maker's header (B&G, marine industry), address,
// command flag, value; padded to a fast packet as the pilot sends them.
std::string replyLine(int param, const std::vector<uint8_t>& value)
{
    const int flag = REPLY + param;
    std::vector<uint8_t> p = {0x7D, 0x99, uint8_t(UNIT_ADDRESS), uint8_t(flag & 0xFF), uint8_t(flag >> 8)};
    p.insert(p.end(), value.begin(), value.end());
    while (p.size() < 9)
        p.push_back(0xFF);
    std::string hex = "130845 ";
    char b[3];
    for (uint8_t x : p) {
        snprintf(b, sizeof b, "%02x", x);
        hex += b;
    }
    return hex + "\n";
}
std::vector<uint8_t> floatBytes(float f)
{
    std::vector<uint8_t> b(4);
    memcpy(b.data(), &f, 4);
    return b;
}

// The dashboard values by name: id and value.
struct Uc {
    int id = -1;
    double value = NAN;
};
std::map<std::string, Uc> dashboard(int port)
{
    std::map<std::string, Uc> out;
    for (const Json::Value& uc : testsupport::httpGetJson(port, "/api/v1/ucdata"))
        if (uc.isObject() && uc["name"].isString() && uc["value"].isNumeric())
            out[uc["name"].asString()] = {int(uc["id"].asInt()), uc["value"].asDouble()};
    return out;
}

} // namespace

// Requests wait for the pilot's address and then go in turn, 0.5 s from
// parameter 0 to parameter 5 and 2.4 s apart for each; replies stop them,
// a reply the dashboard cannot show sends nothing back, and one change over
// the data API is exactly one set command on the bus.
TEST(CorvanePilotSettings, RequestsRepliesAndOneSetPerDashboardChangeOnTheBus)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    const std::string& log = bus.log;
    testsupport::N2kUnit me(bus.dir.path(), topology());
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    ASSERT_TRUE(waitFor([&] { return !dashboard(me.port).empty(); }, 20000));

    const std::string heading = canboat::runCommand(
        "node " + std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/n2k_canboat_payloads.js " +
        canboat::modulesDir() + " '" +
        R"([{"pgn":127237,"fields":{"headingToSteerCourse":1.5,"steeringMode":"Heading Control"}}])" + "'");
    ASSERT_NE(heading.find("127237 "), std::string::npos) << heading;
    FILE* control = testsupport::startPgnPeer(bus.hub.socketPath(), PILOT, heading, bus.dir.path() + "/heading.txt");
    ASSERT_NE(control, nullptr);

    std::vector<Command> commands;
    double firstHeading = NAN;
    ASSERT_TRUE(canboat::everySecond([&] {
        commands = unitCommands(log, &firstHeading);
        return timesOf(commands, REQUEST).size() >= 3 && timesOf(commands, REQUEST + BOAT_LENGTH).size() >= 2;
    }, 40000)) << unit.err();
    EXPECT_GT(commands.front().t, firstHeading) << "nothing is asked before the pilot's address is known";
    for (const Command& c : commands) {
        EXPECT_EQ(c.address, PILOT) << "requests go to the pilot";
        EXPECT_LT(c.flag, SET) << "only requests before any reply: " << std::hex << c.flag;
    }
    // One request a cycle of the engine (100 ms), in turn: parameter 0 every
    // 24 cycles, parameter 5 five cycles after it. A loaded machine makes
    // cycles longer, never shorter: the round has a floor and a loose
    // ceiling, and the offset, over every round seen, is measured against
    // the round.
    const std::vector<double> gain = timesOf(commands, REQUEST), length = timesOf(commands, REQUEST + BOAT_LENGTH);
    const double round = (gain.back() - gain.front()) / double(gain.size() - 1);
    EXPECT_GE(round, 2.2);
    EXPECT_LE(round, 3.5);
    double offsets = 0;
    const size_t rounds = std::min(gain.size(), length.size());
    for (size_t k = 0; k < rounds; ++k)
        offsets += length[k] - gain[k];
    EXPECT_NEAR(offsets / double(rounds) / round, 5.0 / 24.0, 0.05);

    // The pilot answers: RudderLimit 30, WindMode Auto, DriveVoltage 13 (the
    // dashboard only holds 12 or 24).
    const std::string replies = replyLine(RUDDER_LIMIT, floatBytes(30.0f)) + replyLine(WIND_MODE, {4}) +
                                replyLine(DRIVE_VOLTAGE, floatBytes(13.0f));
    FILE* pilot = testsupport::startPgnPeer(bus.hub.socketPath(), PILOT, replies, bus.dir.path() + "/replies.txt");
    ASSERT_NE(pilot, nullptr);
    std::map<std::string, Uc> uc;
    ASSERT_TRUE(waitFor([&] {
        uc = dashboard(me.port);
        return uc["RudderLimit"].value == 30 && uc["WindMode"].value == 4;
    }, 20000)) << uc["RudderLimit"].value << " " << uc["WindMode"].value << unit.err();
    EXPECT_EQ(uc["DriveVoltage"].value, 12) << "13 is off the dashboard's step";
    // A whole round of requests after the answers.
    const double answeredAt = unitCommands(log).back().t;
    ASSERT_TRUE(canboat::everySecond([&] {
        commands = unitCommands(log);
        return timesOf(commands, REQUEST).back() > answeredAt + 2.5;
    }, 20000)) << unit.err();
    for (const Command& c : commands) {
        EXPECT_LT(c.flag, SET) << "no set without a user change: " << std::hex << c.flag;
        if (c.t > answeredAt + 0.5) {
            for (int answered : {RUDDER_LIMIT, WIND_MODE, DRIVE_VOLTAGE})
                EXPECT_NE(c.flag, REQUEST + answered) << "answered settings are not asked again";
        }
    }

    // One change of the dashboard over the data API: one set command.
    const std::string reply = testsupport::httpExchange(
        me.port, "POST /api/v1/ucdata?id=" + std::to_string(uc["RudderLimit"].id) +
                     "&value=40 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 200 OK ");
    std::vector<double> setTimes;
    ASSERT_TRUE(canboat::everySecond([&] {
        return !(setTimes = timesOf(unitCommands(log), SET + RUDDER_LIMIT)).empty();
    }, 20000)) << unit.err();
    // The pilot goes on answering 30: a whole round of requests later there
    // is still one set command.
    ASSERT_TRUE(canboat::everySecond([&] {
        commands = unitCommands(log);
        return timesOf(commands, REQUEST).back() > setTimes.front() + 2.5;
    }, 20000)) << unit.err();
    std::vector<Command> sets;
    for (const Command& c : commands)
        if (c.flag >= SET && c.flag < REPLY)
            sets.push_back(c);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].flag, SET + RUDDER_LIMIT);
    EXPECT_EQ(sets[0].address, PILOT);
    EXPECT_FLOAT_EQ(sets[0].floatValue(), 40.0f);

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop(); // the peers see their socket close and end
    pclose(control);
    pclose(pilot);
}
