// The real corvane binary reading batteries over CAN on a test bus hub
// standing for can0: can_battery_sim.py plays Williamson packs (answering
// the remote requests of "williamson" nodes) and Brentronics smart batteries
// (found, confirmed and polled by a "brentronics" node). What the data API
// shows is compared with williamson_oracle.py, a numpy model of the packs'
// charge computation; the requests are checked as the simulator heard them.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "N2kUnit.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using testsupport::CorvaneProcess;
using testsupport::waitFor;

namespace {

constexpr int WAIT_MS = 30000;
const std::string SIM = CORVANE_SOURCE_DIR "/tests/corvane_main/can_battery_sim.py";
const std::string ORACLE = CORVANE_SOURCE_DIR "/tests/corvane_main/williamson_oracle.py";

Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream s(text);
    Json::parseFromStream(b, s, &v, &errors);
    return v;
}

std::string write(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    return Json::writeString(b, v);
}

std::string run(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A "canbus-port" for can0, a "canbus in" (without "addts": the frame is the
// only value of its messages) feeding `devices`, and a "canbus out" that
// their request outputs feed.
Json::Value canNodes(const std::vector<std::string>& devices)
{
    Json::Value all(Json::arrayValue);
    all.append(parse(R"({"id":"port","type":"canbus-port","name":"port","canport":"can0","canbaud":"250000",
        "wires":[]})"));
    Json::Value in = parse(R"({"id":"in","type":"canbus in","name":"in","port":"port","wires":[[]]})");
    for (const std::string& d : devices) {
        Json::Value w;
        w["node"] = d;
        w["targetPort"] = 0;
        in["wires"][0].append(w);
    }
    all.append(in);
    all.append(parse(R"({"id":"out","type":"canbus out","name":"out","port":"port","wires":[]})"));
    return all;
}

// Five decimals on the data API, whatever the devices prefer.
void showFiveDecimals(int port)
{
    const std::string decimals = R"({"display": 5})";
    testsupport::httpExchange(port, "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " + std::to_string(decimals.size()) + "\r\n\r\n" + decimals);
}

// The lines of `text` that begin with `prefix`, split in words.
std::vector<std::vector<std::string>> wordLines(const std::string& text, const std::string& prefix)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word)
            w.push_back(word);
        out.push_back(w);
    }
    return out;
}

struct Sim {
    testsupport::LoggedHub bus;
    std::unique_ptr<CorvaneProcess> process;
    std::string config;

    bool start(const Json::Value& cfg)
    {
        config = bus.dir.path() + "/batteries.json";
        std::ofstream(config) << write(cfg);
        if (!bus.hub.start())
            return false;
        process.reset(new CorvaneProcess({SIM, bus.hub.socketPath(), config, "--control", control()}, {},
                                         "/usr/bin/python3"));
        return waitFor([&] { return process->out().find("joined") != std::string::npos; }, WAIT_MS);
    }
    std::string control() const { return bus.dir.path() + "/control.json"; }
    // Hands the simulator new register values, whole at once.
    void change(const Json::Value& what)
    {
        std::ofstream(control() + ".new") << write(what);
        std::filesystem::rename(control() + ".new", control());
    }
    std::string out() const { return process ? process->out() : std::string(); }
};

// Packs in each range of references (curves C, A, B, and the pack's own
// level above 29), answers that move the corrected voltage both ways: a
// heavy load (discharge), a charge current, a cold and aged pack, a nearly
// empty and a full one. Pack 2 is polled every 2 s, the others every 1 s.
const char* const PACKS = R"({"packs":[
    {"id":1,"refid":5,"refresh":1,"main":[1,4,55,0,200,0,0,50],"aux":[1,0,40,5,0,0,100]},
    {"id":2,"refid":15,"refresh":2,"main":[1,9,65,250,10,0,0,60],"aux":[1,10,50,10,0,0,50]},
    {"id":3,"refid":25,"refresh":1,"prefix":true,"main":[0,250,20,0,50,0,2,40],"aux":[0,250,25,0,0,11,184]},
    {"id":4,"refid":40,"refresh":1,"main":[1,4,55,0,0,0,0,66],"aux":[1,0,40,0,0,0,10]},
    {"id":5,"refid":3,"refresh":1,"main":[0,232,50,0,5,0,0,3],"aux":[0,232,45,0,0,0,10]},
    {"id":6,"refid":12,"refresh":1,"main":[1,40,55,0,0,0,0,100],"aux":[1,40,45,0,0,0,10]}]})";

} // namespace

TEST(CorvaneCanBatteries, WilliamsonPacksPolledOnTheBusMatchTheOracle)
{
    Sim sim;
    const Json::Value cfg = parse(PACKS);
    ASSERT_TRUE(sim.start(cfg)) << sim.out();
    const Json::Value expected = parse(run("/usr/bin/python3 " + ORACLE + " " + sim.config));
    ASSERT_TRUE(expected.isObject() && expected.size() == cfg["packs"].size()) << write(expected);

    std::vector<std::string> ids;
    for (const Json::Value& p : cfg["packs"])
        ids.push_back("w" + p["id"].asString());
    Json::Value topology = canNodes(ids);
    for (const Json::Value& p : cfg["packs"]) {
        Json::Value w;
        w["id"] = w["name"] = "w" + p["id"].asString();
        w["type"] = "williamson";
        w["batid"] = p["id"].asString();
        w["refresh"] = p["refresh"].asString();
        w["refid"] = p["refid"].asString();
        w["prefix"] = p.get("prefix", false).asBool();
        w["wires"] = parse(R"([[],[{"node":"out","targetPort":0}]])");
        topology.append(w);
    }
    testsupport::N2kUnit me(sim.bus.dir.path(), write(topology));
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    showFiveDecimals(me.port);

    // The values of output 0 of every pack node ("<name>#0" groups carry the
    // node id), against the oracle.
    Json::Value want;
    for (const std::string& id : expected.getMemberNames())
        want["w" + id] = expected[id];
    std::string raw, mismatch;
    EXPECT_TRUE(waitFor([&] {
        // Tenths for the values the packs give in tenths (the unit shows
        // them with one decimal), exact for the integers.
        mismatch = testsupport::dataMismatches(testsupport::dataValues(me.port, raw), want, {},
                                               [](const std::string& name) {
                                                   for (const char* t : {"vbat", "ich", "iload", "vch", "iequil", "levelch"})
                                                       if (name.size() >= strlen(t) &&
                                                           name.compare(name.size() - strlen(t), std::string::npos, t) == 0)
                                                           return 0.0501;
                                                   return 1e-4;
                                               });
        return mismatch.empty();
    }, WAIT_MS)) << mismatch << raw << sim.out() << unit.err();

    // The requests as the packs heard them: remote requests of identifier
    // 0xFF + id (standard frames), length 8 then length 7 in the next tick.
    std::map<std::string, std::vector<double>> mainAt;
    ASSERT_TRUE(waitFor([&] {
        mainAt.clear();
        for (const auto& w : wordLines(sim.out(), "rtr "))
            if (w.size() == 4 && w[2] == "8")
                mainAt[w[1]].push_back(strtod(w[3].c_str(), nullptr));
        return mainAt["101"].size() >= 4 && mainAt["100"].size() >= 7;
    }, WAIT_MS)) << sim.out();
    const auto rtr = wordLines(sim.out(), "rtr ");
    std::map<std::string, std::string> last; // identifier -> length of its last request
    std::map<std::string, double> lastAt;
    for (const auto& w : rtr) {
        ASSERT_EQ(w.size(), 4u);
        const int id = int(strtol(w[1].c_str(), nullptr, 16));
        EXPECT_TRUE(id >= 0x100 && id <= 0x105) << w[1];
        const double at = strtod(w[3].c_str(), nullptr);
        if (w[2] == "7") {
            EXPECT_EQ(last[w[1]], "8") << "length 7 follows length 8 for " << w[1];
            // The next tick of 100 ms: well within the shortest period here.
            EXPECT_LT(at - lastAt[w[1]], 0.9) << w[1];
        } else {
            EXPECT_EQ(w[2], "8");
            EXPECT_NE(last[w[1]], "8") << "two length-8 requests in a row for " << w[1];
        }
        last[w[1]] = w[2];
        lastAt[w[1]] = at;
    }
    // Pack 1 (1 s) is polled twice as often as pack 2 (2 s), whatever the
    // load of the machine; neither more often than its period allows.
    const std::vector<double>& one = mainAt["100"];
    const std::vector<double>& two = mainAt["101"];
    size_t within = 0;
    for (double t : one)
        within += t >= two.front() && t <= two.back();
    const double spans = double(two.size() - 1);
    EXPECT_NEAR(double(within), 2 * spans + 1, 1.0) << sim.out();
    EXPECT_GE((two.back() - two.front()) / spans, 2.0 * 0.95);
    EXPECT_GE((one.back() - one.front()) / double(one.size() - 1), 1.0 * 0.95);

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    sim.bus.hub.stop();
    EXPECT_EQ(sim.process->wait(), 0);
}

namespace {

// The registers of the table with values that exercise the sign (Current,
// AvgCurrent, Temperature) and the 40 mA scaling, and the values the unit
// shows for them.
struct Register {
    int code;
    int raw;
    const char* name;
    double value;
};
const Register REGISTERS[] = {
    {27, 0x5A21, "ManufactureDate", 0x5A21}, {24, 2500, "DesignCapacity", 100.0},
    {25, 25600, "DesignVoltage", 25.6},      {4, 0xFFF6, "AtRate", 2621.04},
    {5, 65000, "AtRateTimeToFull", 65000},   {6, 90, "AtRateTimeToEmpty", 90},
    {7, 1, "AtRateOK", 1},                   {8, 2532, "Temperature", -19.95},
    {9, 26150, "Voltage", 26.15},            {10, 0xFF06, "Current", -10.0},
    {11, 0xFF38, "AvgCurrent", -8.0},        {12, 3, "MaxError", 3},
    {13, 87, "RelStateOfCharge", 87},        {14, 85, "AbsStateOfCharge", 85},
    {15, 2175, "RemainingCapacity", 87.0},   {16, 2450, "FullChargeCapacity", 98.0},
    {17, 600, "RunTimeToEmpty", 600},        {18, 610, "AvgTimeToEmpty", 610},
    {19, 45, "AvgTimeToFull", 45},           {20, 500, "ChargingCurrent", 20.0},
    {21, 28800, "ChargingVoltage", 28.8},    {22, 0x8827, "Flags", 0x8827},
    {23, 412, "CycleCount", 412},
};

// The values of node `id` on the data API as numbers (Booleans 0 or 1).
std::map<std::string, double> shownValues(int port, const std::string& id)
{
    std::map<std::string, double> values;
    std::string raw;
    for (const Json::Value& v : testsupport::dataEntries(port, raw)) {
        if (!v.isObject() || v["nodeId"].asString() != id)
            continue;
        const Json::Value& x = v["value"];
        const std::string text = x.isString() ? x.asString() : std::string();
        double number = NAN;
        if (x.isBool())
            number = x.asBool() ? 1 : 0;
        else if (x.isNumeric())
            number = x.asDouble();
        else if (text == "true" || text == "false")
            number = text == "true" ? 1 : 0;
        else if (!text.empty())
            number = strtod(text.c_str(), nullptr);
        values[v["name"].asString()] = number;
    }
    return values;
}

double shownValue(int port, const std::string& id, const std::string& name)
{
    const std::map<std::string, double> values = shownValues(port, id);
    auto it = values.find(name);
    return it == values.end() ? NAN : it->second;
}

// Answers of `source` to 0x40 of register `code` that went over the bus.
size_t answersOnBus(TestBusHub& hub, uint8_t source, uint8_t code)
{
    size_t n = 0;
    for (const can_frame& f : hub.frames())
        n += (f.can_id & CAN_EFF_FLAG) && (f.can_id & 0xFF) == source && ((f.can_id >> 8) & 0x1FFFF) == 0x0EF40 &&
             f.can_dlc == 8 && f.data[7] == code;
    return n;
}

} // namespace

TEST(CorvaneCanBatteries, BrentronicsBatteryFoundConfirmedAndPolled)
{
    Sim sim;
    Json::Value cfg;
    // A battery with another serial number shows itself first (PGN 0xFED0);
    // the right one at 0x22 (PGN 0xFFC0) once the first was asked its number. A third at 0x30
    // sends Voltage answers to 0x40 unasked.
    Json::Value wrong = parse(R"({"address":33,"serial":1111,"status_pgn":65232})");
    Json::Value right = parse(R"({"address":34,"serial":4321,"status_pgn":65472,"after":33,"status_period":0.37,
        "firmware":[3,0,52,18,16,39]})");
    for (const Register& r : REGISTERS)
        right["registers"][std::to_string(r.code)] = r.raw;
    Json::Value noisy = parse(R"({"address":48,"serial":999,"status_pgn":61184,"unsolicited":true,
        "registers":{"9":9999}})");
    cfg["batteries"].append(wrong);
    cfg["batteries"].append(right);
    cfg["batteries"].append(noisy);
    cfg["status_period"] = 0.25;
    ASSERT_TRUE(sim.start(cfg)) << sim.out();

    Json::Value topology = canNodes({"b"});
    topology.append(parse(R"({"id":"b","type":"brentronics","name":"b","serialnbr":"4321",
        "wires":[[{"node":"out","targetPort":0}],[]]})"));
    testsupport::N2kUnit me(sim.bus.dir.path(), write(topology));
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    showFiveDecimals(me.port);

    // Confirmed at the right address.
    ASSERT_TRUE(unit.waitErr("Node OPERATIONAL: b", WAIT_MS)) << unit.err() << sim.out();
    auto shown = [&](const std::string& name) { return shownValue(me.port, "b", name); };
    EXPECT_TRUE(waitFor([&] { return shown("SourceAddress") == 34; }, WAIT_MS)) << unit.err();
    // The wrong battery was asked for its number and refused first; every
    // request came from 0x40.
    const std::string heard = sim.out();
    EXPECT_NE(heard.find("req 33 28 64"), std::string::npos) << heard;
    EXPECT_LT(heard.find("req 33 28 64"), heard.find("req 34 28 64")) << heard;
    EXPECT_EQ(testsupport::occurrences(unit.err(), "Node OPERATIONAL: b"), 1u);
    for (const auto& w : wordLines(heard, "req "))
        EXPECT_EQ(w.at(3), "64");

    // Every register of the round, decoded.
    std::string mismatch;
    EXPECT_TRUE(waitFor([&] {
        mismatch.clear();
        const std::map<std::string, double> values = shownValues(me.port, "b");
        auto at = [&](const std::string& name) {
            auto it = values.find(name);
            return it == values.end() ? NAN : it->second;
        };
        for (const Register& r : REGISTERS) {
            const double v = at(r.name);
            if (!(std::fabs(v - r.value) <= 2e-3 * std::max(1.0, std::fabs(r.value))))
                mismatch += std::string(r.name) + " " + std::to_string(v) + "\n";
        }
        for (const auto& [name, value] : std::map<std::string, double>{{"Firmware_version", 3},
                                                                      {"Firmware_patch", 0x1234},
                                                                      {"Firmware_build", 10000},
                                                                      {"Flags_OverchargedAlarm", 1},
                                                                      {"Flags_TerminateDischargeAlarm", 1},
                                                                      {"Flags_FullyCharged", 1},
                                                                      {"Flags_FullyDischarged", 0},
                                                                      {"Flags_TerminateChargeAlarm", 0},
                                                                      {"Flags_ErrorCodes", 7},
                                                                      {"SerialNumber", 4321}})
            if (at(name) != value)
                mismatch += name + " " + std::to_string(at(name)) + "\n";
        return mismatch.empty();
    }, WAIT_MS)) << mismatch << sim.out();

    // A round: firmware, then the 23 registers in their order, then again.
    std::vector<int> codes;
    for (const auto& w : wordLines(sim.out(), "req 34 "))
        if (w[2] != "28")
            codes.push_back(atoi(w[2].c_str()));
    std::vector<int> round = {0, 27, 24, 25};
    for (int c = 4; c <= 23; ++c)
        round.push_back(c);
    ASSERT_GE(codes.size(), round.size());
    for (size_t i = 0; i < codes.size(); ++i)
        EXPECT_EQ(codes[i], round[i % round.size()]) << i;

    // Values the battery changes show within the next round.
    Json::Value change;
    change["address"] = 34;
    change["registers"]["9"] = 24800;
    change["registers"]["10"] = 1250; // +50 A
    sim.change(change);
    ASSERT_TRUE(waitFor([&] { return sim.out().find("changed 34") != std::string::npos; }, WAIT_MS));
    const size_t asked = wordLines(sim.out(), "req 34 ").size();
    // The requests are counted as each reading starts: the time the data API
    // takes to answer, long on a loaded machine, is not the unit's delay.
    size_t askedByReading = asked;
    EXPECT_TRUE(waitFor([&] {
        askedByReading = wordLines(sim.out(), "req 34 ").size();
        return std::fabs(shown("Voltage") - 24.8) < 1e-3 && std::fabs(shown("Current") - 50) < 1e-3;
    }, WAIT_MS))
        << shown("Voltage") << " " << shown("Current");
    // Within one round of requests (a few more for the values' way to the
    // data API and the pause between two readings).
    EXPECT_LE(askedByReading, asked + round.size() + 3);
    // Three more unasked answers of 0x30 (9.999 V) went by: none was taken.
    const size_t unasked = answersOnBus(sim.bus.hub, 48, 9);
    ASSERT_GT(unasked, 0u);
    ASSERT_TRUE(waitFor([&] { return answersOnBus(sim.bus.hub, 48, 9) >= unasked + 3; }, WAIT_MS));
    EXPECT_NEAR(shown("Voltage"), 24.8, 1e-3);
    EXPECT_EQ(heard.find("req 48"), std::string::npos);

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    sim.bus.hub.stop();
    EXPECT_EQ(sim.process->wait(), 0);
}
