// The real corvane binary with a "display_bandg" node fed by NMEA 0183
// sentences over UDP and a "net2000_out" node on a test bus hub standing for
// can0: a python3 decoder of B&G's layout (bandg_channels_decode.py) reads
// the channel definitions and values back from the hub's log, and so does
// the public canboat decoder with its database's B&G keys. Then two "wtp_serial" nodes configuring
// the serial ports of a python3 WTP processor on the hub (wtp_peer.py) and
// carrying serial data through them.
#include "CorvaneProcess.h"
#include "N2kUnit.h"
#include "libn2kstack/can_drivers/testbus_hub.h"
#include "support/LoopbackSocket.h"
#include "tests/libn2kstack/canboat_decoder.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include "support/HttpClient.h"
#include "support/UdpListener.h"
#include "tests/common/support/OracleSkip.h"

#include <poll.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using testsupport::CorvaneProcess;
using testsupport::handleNode;
using testsupport::monotonicSeconds;
using testsupport::sendUdp;
using testsupport::withChecksum;

namespace {

// The display's channels in configuration order: the variable, its channel,
// the captions configured and as they reach the bus (cut to 16 and 8 bytes
// at the last whole character, the variable's name when empty), decimals,
// and the value the sentences below give it.
struct Channel {
    const char* name;
    const char* channel;
    const char* longCaption;
    const char* shortCaption;
    const char* longOnBus;
    const char* shortOnBus;
    int decimals;
    float value;
};

const std::vector<Channel> CHANNELS = {
    {"MWV_AWA", "User1", "Apparent wind angle", "", "Apparent wind an", "MWV_AWA", 0, 30.5f},
    {"MWV_AWS", "User2", "", "AWS", "MWV_AWS", "AWS", 1, 12.4f},
    {"VHW_Heading_True", "User3", "", "", "VHW_Heading_True", "VHW_Head", 0, 45.0f},
    {"VHW_Heading_Mag", "User4", "Cap magnétique", "Cap mag", "Cap magnétique", "Cap mag", 0, 43.0f},
    {"VHW_Speed_kn", "User5", "Vitesse surface", "STW", "Vitesse surface", "STW", 2, 6.5f},
    {"VHW_Speed_kmh", "User6", "Vitesse km/h", "km/h", "Vitesse km/h", "km/h", 1, 12.0f},
    {"HDG_Heading", "User7", "Heading", "Heading(M)", "Heading", "Heading(", 0, 123.4f},
    {"HDG_Deviation", "User8", "Déviation", "", "Déviation", "HDG_Devi", 1, 2.5f},
    {"HDG_Variation", "User9", "Variation (degrés)", "Variat.°", "Variation (degr", "Variat.", 1, -3.5f},
    {"VBW_Long_Water_spd", "User10", "Water speed long.", "WS long", "Water speed long", "WS long", 2, 6.1f},
    {"VBW_Trans_Water_spd", "User11", "", "", "VBW_Trans_Water_", "VBW_Tran", 2, 0.2f},
    {"VBW_Long_Ground_spd", "User12", "", "", "VBW_Long_Ground_", "VBW_Long", 2, 6.3f},
    {"VBW_Trans_Ground_spd", "User17", "", "", "VBW_Trans_Ground", "VBW_Tran", 2, -0.4f},
    {"VBW_Stern_Trans_Water_spd", "Remote0", "", "", "VBW_Stern_Trans_", "VBW_Ster", 3, 0.05f},
    {"VBW_Stern_Trans_Ground_spd", "Remote9", "", "", "VBW_Stern_Trans_", "VBW_Ster", 3, 0.06f},
};
const size_t PER_MESSAGE = 13; // channels of one value message
const int TIMEOUT_MS = 2000;   // the display's input time-out

const std::vector<std::string> SENTENCES = {"WIMWV,30.5,R,12.4,N,A", "IIVHW,45.0,T,43.0,M,6.5,N,12.0,K",
                                            "IIHDG,123.4,2.5,E,3.5,W", "IIVBW,6.1,0.2,A,6.3,-0.4,A,0.05,A,0.06,A"};
// VHW without its speed in km/h: VHW_Speed_kmh turns NaN.
const std::string VHW_NO_KMH = "IIVHW,45.0,T,43.0,M,6.5,N,,K";
const char* const NAN_CHANNEL = "User6";

// B&G's key of a channel: User1..User4 56..59, User5..User16 16..27,
// Remote0..Remote9 239..248, User17..User32 317..332.
int bandgKey(const std::string& channel)
{
    if (channel.compare(0, 6, "Remote") == 0)
        return 239 + std::stoi(channel.substr(6));
    const int n = std::stoi(channel.substr(4));
    return n <= 4 ? 55 + n : n <= 16 ? 11 + n : 300 + n;
}

// canboat's name of a channel's key: "User 1", "Remote 0".
std::string canboatName(const std::string& channel)
{
    const size_t digits = channel.find_first_of("0123456789");
    return channel.substr(0, digits) + " " + channel.substr(digits);
}

bool isRemote(const std::string& channel) { return channel.compare(0, 6, "Remote") == 0; }

// A channel's value as it goes out: 4 bytes of hundredths for a user
// channel, 2 bytes of thousandths for a remote one.
size_t valueBytes(const std::string& channel) { return isRemote(channel) ? 2 : 4; }
double onBus(const Channel& c)
{
    const double step = isRemote(c.channel) ? 0.001 : 0.01;
    return std::round(double(c.value) / step) * step;
}

std::string hexOf(const std::string& text)
{
    std::string out;
    char two[3];
    for (unsigned char c : text) {
        snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

bool plainAscii(const std::string& text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

// CLOCK_REALTIME in seconds: the clock of the hub's candump lines.
double realSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// What bandg_channels_decode.py reads of the unit's (address 10) channel
// definitions and value messages in the hub's log.
struct SeenOnBus {
    std::vector<Json::Value> defs, values;
};

SeenOnBus readBus(const std::string& log)
{
    SeenOnBus seen;
    for (const Json::Value& v : canboat::jsonLines(canboat::runCommand(
             "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/bandg_channels_decode.py " + log + " 10")))
        (v["pgn"].asInt() == 130833 ? seen.defs : seen.values).push_back(v);
    return seen;
}

std::set<std::string> channelsOf(const Json::Value& message)
{
    std::set<std::string> out;
    for (const Json::Value& pair : message["pairs"])
        out.insert(pair[0].asString());
    return out;
}

// The channels of the value messages of outputs 1 and 2, the NaN channel left
// out of the first with `withNan` false.
std::set<std::string> expectedChannels(bool first, bool withNan = true)
{
    std::set<std::string> out;
    for (size_t i = first ? 0 : PER_MESSAGE; i < (first ? PER_MESSAGE : CHANNELS.size()); ++i)
        if (withNan || std::string(CHANNELS[i].channel) != NAN_CHANNEL)
            out.insert(CHANNELS[i].channel);
    return out;
}

// A value message as B&G lays it out: the maker's header, then per channel
// its key, the length of its value and the value, nothing left over; the
// values those of the sentences.
void checkValues(const Json::Value& message)
{
    EXPECT_EQ(message["maker"].asInt(), 381) << message;
    EXPECT_EQ(message["industry"].asInt(), 4) << message;
    EXPECT_EQ(message["rest"].asInt(), 0) << message;
    for (const Json::Value& pair : message["pairs"])
        for (const Channel& c : CHANNELS)
            if (pair[0].asString() == c.channel) {
                EXPECT_EQ(pair[1].asUInt(), valueBytes(c.channel)) << message;
                ASSERT_TRUE(pair[2].isDouble() || pair[2].isInt()) << message;
                EXPECT_NEAR(pair[2].asDouble(), onBus(c), 1e-9) << c.channel;
            }
}

// The fields of the B&G channel messages `pgn` of the unit (address 10) in
// the hub's log as the public canboat decoder and its key table read them.
std::vector<Json::Value> canboatBandG(const std::string& log, int pgn)
{
    std::vector<Json::Value> out;
    for (const Json::Value& v :
         canboat::follow(CORVANE_SOURCE_DIR "/tests/corvane_main/n2k_candump_decode.js", log, "--bandg-values"))
        if (v["pgn"].asInt() == pgn && v["src"].asInt() == 10)
            out.push_back(v["fields"]);
    return out;
}

const Channel* channelOfKey(int key)
{
    for (const Channel& c : CHANNELS)
        if (bandgKey(c.channel) == key)
            return &c;
    return nullptr;
}

// The last messages of `messages`, for a failure's message.
std::string lastOf(const std::vector<Json::Value>& messages, size_t count = 4)
{
    std::string out;
    for (size_t i = messages.size() > count ? messages.size() - count : 0; i < messages.size(); ++i)
        out += Json::FastWriter().write(messages[i]);
    return out;
}

// Runs `step`, then checks `done`, every 200 ms until it holds or `ms` passed.
template <typename S, typename D>
bool polling(S step, D done, int ms)
{
    const double end = monotonicSeconds() + ms / 1000.0;
    for (;;) {
        step();
        if (done())
            return true;
        if (monotonicSeconds() > end)
            return false;
        usleep(200000);
    }
}

std::string displayTopology(int udpIn)
{
    Json::Value all(Json::arrayValue);
    Json::Reader().parse("[" + handleNode("h", "10") + "]", all);
    Json::Value udp;
    Json::Reader().parse(R"({"id":"udp","type":"udp_in","name":"udp","wires":[[{"node":"nmea","targetPort":0}]]})",
                         udp);
    udp["localport"] = std::to_string(udpIn);
    all.append(udp);
    // One output per sentence.
    Json::Value nmea;
    Json::Reader().parse(R"({"id":"nmea","type":"nmea0183_decoder","name":"nmea","sentences":["MWV","VHW","HDG","VBW"],
        "wires":[[{"node":"disp","targetPort":0}],[{"node":"disp","targetPort":0}],[{"node":"disp","targetPort":0}],
                 [{"node":"disp","targetPort":0}]]})", nmea);
    all.append(nmea);
    Json::Value disp;
    Json::Reader().parse(R"({"id":"disp","type":"display_bandg","name":"disp","revision":20,"period":"0.5",
        "wires":[[{"node":"out","targetPort":0}],[{"node":"out","targetPort":1}],[{"node":"out","targetPort":2}]]})",
                         disp);
    disp["inputTimeouts"].append(TIMEOUT_MS);
    for (const Channel& c : CHANNELS) {
        Json::Value v;
        v["name"] = c.name;
        v["channel"] = c.channel;
        v["longCaption"] = c.longCaption;
        v["shortCaption"] = c.shortCaption;
        v["decimals"] = std::to_string(c.decimals);
        disp["variables"].append(v);
    }
    all.append(disp);
    // Both value outputs send 130824.
    Json::Value out;
    Json::Reader().parse(R"({"id":"out","type":"net2000_out","name":"out","revision":"11",
        "source":"Multifunction Display","handle":"h","destination_addr":"255","inputs":"3","inputTimeouts":[0,0,0],
        "pgns":[{"number":"130833","trigger":"Input Change","timer":"0","priority":"7"},
                {"number":"130824","trigger":"Input Change","timer":"0","priority":"7"},
                {"number":"130824","trigger":"Input Change","timer":"0","priority":"7"}],
        "wires":[]})", out);
    std::set<std::pair<std::string, std::string>> mapped = {
        {"130833", "DataType"}, {"130833", "Decimals"}, {"130833", "UserShortCaption"}, {"130833", "UserLongCaption"}};
    for (const Channel& c : CHANNELS)
        mapped.insert({"130824", c.channel});
    out["variables"] = testsupport::sourceVariables("Multifunction Display", mapped);
    all.append(out);
    return Json::FastWriter().write(all);
}

} // namespace

// The real unit with a "display_bandg" node of 15 channels fed by NMEA 0183
// sentences over UDP, and a "net2000_out" node on a test bus hub standing
// for can0. bandg_channels_decode.py reads the definitions and values from
// the hub's log by B&G's layout; the public canboat decoder reads the
// definitions too.
TEST(CorvaneDisplayBandG, DefinitionsAndValuesReachTheBus)
{
    if (!canboat::decoderAvailable())
        SKIP_WITHOUT_ORACLE("canboat not installed in tools/npm");
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    const int udpIn = testsupport::freePort();
    testsupport::N2kUnit me(bus.dir.path(), displayTopology(udpIn));
    const double launched = realSeconds();
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    // When the unit wrote the line, not when this test read it.
    const double started =
        realSeconds() - (monotonicSeconds() - testsupport::loggedAt(unit.err(), "APPLICATION STARTED"));
    ASSERT_FALSE(std::isnan(started)) << unit.err();
    const size_t n = CHANNELS.size();
    auto nothing = [] {};
    double lastSend = 0;
    auto sendAll = [&](const std::string& vhw) {
        for (const std::string& s : SENTENCES)
            sendUdp(udpIn, withChecksum(s.compare(0, 5, "IIVHW") == 0 ? vhw : s));
        lastSend = realSeconds();
    };

    // A first pass of definitions before any value: one per cycle of 100 ms
    // from the 10th cycle after start, in configuration order, the captions
    // as cut, the decimals.
    SeenOnBus seen;
    ASSERT_TRUE(polling(nothing, [&] { return (seen = readBus(bus.log)).defs.size() >= n; }, 30000))
        << lastOf(seen.defs) << unit.err();
    for (size_t i = 0; i < n; ++i) {
        const Json::Value& d = seen.defs[i];
        const Channel& c = CHANNELS[i];
        EXPECT_EQ(d["maker"].asInt(), 381) << d;
        EXPECT_EQ(d["industry"].asInt(), 4) << d;
        EXPECT_EQ(d["channel"].asString(), c.channel) << d;
        EXPECT_EQ(d["decimals"].asInt(), c.decimals) << d;
        EXPECT_EQ(d["long"].asString(), hexOf(c.longOnBus)) << c.name;
        EXPECT_EQ(d["short"].asString(), hexOf(c.shortOnBus)) << c.name;
    }
    const double firstDef = seen.defs[0]["t"].asDouble(), passEnd = seen.defs[n - 1]["t"].asDouble();
    // The node starts before the unit says it started, after it was launched.
    EXPECT_GE(firstDef - launched, 0.9) << "the first definition on the 10th cycle after start";
    EXPECT_GE(firstDef - started, 0.7) << "the first definition on the 10th cycle after start";
    // Ten cycles of 100 ms, each of which a loaded machine may hold back.
    EXPECT_LT(firstDef - started, 4.0) << "the first definition on the 10th cycle after start";
    EXPECT_GT(passEnd - firstDef, 0.7) << "14 cycles of 100 ms between the first and the last definition";
    EXPECT_LT(passEnd - firstDef, 4.0) << "14 cycles of 100 ms between the first and the last definition";
    EXPECT_TRUE(seen.values.empty()) << "no value was ever received";

    // The public decoder reads the same definitions, each channel under its
    // B&G key.
    std::vector<Json::Value> defs;
    ASSERT_TRUE(canboat::everySecond([&] { return (defs = canboatBandG(bus.log, 130833)).size() >= n; }, 20000));
    for (size_t i = 0; i < n; ++i) {
        const Json::Value& f = defs[i];
        const Channel& c = CHANNELS[i];
        EXPECT_EQ(f["manufacturerCode"].asString(), "B & G") << f;
        EXPECT_EQ(f["dataType"].asString(), canboatName(c.channel)) << f;
        EXPECT_EQ(f["decimals"].asString(), std::to_string(c.decimals)) << f;
        // canboat reads the captions as 7-bit text.
        if (plainAscii(c.longOnBus)) {
            EXPECT_EQ(f["longName"].asString(), c.longOnBus) << f;
        }
        if (plainAscii(c.shortOnBus)) {
            EXPECT_EQ(f["shortName"].asString(), c.shortOnBus) << f;
        }
    }

    // Values once the sentences arrive, only after the first pass: each
    // period output 1 with the first 13 channels, then output 2 with the
    // last 2.
    auto fullPeriods = [&](const std::vector<Json::Value>& values, double from) {
        size_t k = 0;
        for (size_t i = 0; i + 1 < values.size(); ++i)
            if (values[i]["t"].asDouble() >= from && channelsOf(values[i]) == expectedChannels(true) &&
                channelsOf(values[i + 1]) == expectedChannels(false))
                ++k;
        return k;
    };
    ASSERT_TRUE(polling([&] { sendAll(SENTENCES[1]); },
                        [&] { return fullPeriods((seen = readBus(bus.log)).values, 0) >= 6; }, 30000))
        << lastOf(seen.values) << unit.err();
    EXPECT_GT(seen.values[0]["t"].asDouble(), passEnd) << "values only after the first pass of definitions";
    // From the first whole period on, the messages go in pairs.
    size_t first = 0;
    while (channelsOf(seen.values[first]) != expectedChannels(true))
        ++first;
    std::vector<double> periods;
    for (size_t i = first; i + 1 < seen.values.size(); i += 2) {
        const Json::Value &one = seen.values[i], &two = seen.values[i + 1];
        EXPECT_EQ(channelsOf(one), expectedChannels(true)) << one;
        EXPECT_EQ(channelsOf(two), expectedChannels(false)) << two;
        EXPECT_LT(two["t"].asDouble() - one["t"].asDouble(), 0.25) << "both outputs on the same cycle";
        checkValues(one);
        checkValues(two);
        periods.push_back(one["t"].asDouble());
    }
    ASSERT_GE(periods.size(), 6u);
    const double period = (periods.back() - periods.front()) / double(periods.size() - 1);
    EXPECT_GT(period, 0.3) << "values every 5 cycles";
    EXPECT_LT(period, 1.5) << "values every 5 cycles";

    // canboat finds every channel under its B&G key with its value, in as
    // many bytes as its key's width.
    std::set<std::string> keyed;
    for (const Json::Value& m : canboatBandG(bus.log, 130824)) {
        EXPECT_EQ(m["manufacturerCode"].asString(), "B & G") << m;
        for (const Json::Value& pair : m["pairs"]) {
            const Channel* c = channelOfKey(pair["key"].asInt());
            ASSERT_NE(c, nullptr) << m;
            EXPECT_EQ(pair["name"].asString(), canboatName(c->channel)) << m;
            EXPECT_EQ(pair["length"].asUInt(), valueBytes(c->channel)) << m;
            EXPECT_NEAR(pair["value"].asDouble(), onBus(*c), 1e-9) << m;
            keyed.insert(c->channel);
        }
    }
    EXPECT_EQ(keyed.size(), n);

    // VHW_Speed_kmh turns NaN: the next messages leave its channel out, the
    // others go on.
    const double nanFrom = realSeconds();
    auto withoutNan = [&](const std::vector<Json::Value>& values) {
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i]["t"].asDouble() >= nanFrom && channelsOf(values[i]) == expectedChannels(true, false))
                return i;
        return values.size();
    };
    size_t nanAt = 0;
    ASSERT_TRUE(polling([&] { sendAll(VHW_NO_KMH); },
                        [&] {
                            seen = readBus(bus.log);
                            nanAt = withoutNan(seen.values);
                            return nanAt + 5 < seen.values.size();
                        },
                        20000))
        << lastOf(seen.values) << unit.err();
    EXPECT_LT(seen.values[nanAt]["t"].asDouble() - nanFrom, 3.0) << "the NaN is left out from the next period on";
    for (size_t i = nanAt; i < seen.values.size(); ++i) {
        EXPECT_EQ(channelsOf(seen.values[i]), expectedChannels(i % 2 == nanAt % 2, i % 2 != nanAt % 2))
            << seen.values[i];
        checkValues(seen.values[i]);
    }

    // The input times out 2 s after the last sentence: no values from then
    // on while the definitions go on with their next pass. The unit may take
    // the last sentence, and its cycle the time-out, late on a loaded machine.
    const double quiet = lastSend + TIMEOUT_MS / 1000.0 + 2.0;
    size_t pass = 0;
    ASSERT_TRUE(polling(nothing,
                        [&] {
                            seen = readBus(bus.log);
                            for (pass = n; pass + n <= seen.defs.size(); pass += n)
                                if (seen.defs[pass]["t"].asDouble() > quiet)
                                    return true;
                            return false;
                        },
                        60000))
        << lastOf(seen.defs) << unit.err();
    for (size_t i = 0; i < n; ++i)
        EXPECT_EQ(seen.defs[pass + i]["channel"].asString(), CHANNELS[i].channel);
    EXPECT_GT(seen.defs[n]["t"].asDouble() - passEnd, 13.0) << "150 cycles between two passes";
    EXPECT_LT(seen.defs[n]["t"].asDouble() - passEnd, 25.0) << "150 cycles between two passes";
    EXPECT_GT(seen.values.back()["t"].asDouble() - lastSend, 1.0) << "values go on until the input times out";
    EXPECT_LT(seen.values.back()["t"].asDouble(), quiet) << "no values during the time-out";

    // The next sentence ends the time-out: values again, the channel back.
    const double resumed = realSeconds();
    ASSERT_TRUE(polling([&] { sendAll(SENTENCES[1]); },
                        [&] {
                            seen = readBus(bus.log);
                            return fullPeriods(seen.values, resumed) >= 1;
                        },
                        20000))
        << lastOf(seen.values) << unit.err();

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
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
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED", 60000, 2)) << unit.err();
    // When the unit wrote the lines, not when this test read them: the
    // second run started, and the first had ended, so every request heard
    // since is the second run's.
    const double started = testsupport::loggedAt(unit.err(), "APPLICATION STARTED", 1);
    const double since = testsupport::loggedAt(unit.err(), "APPLICATION STOPPED");
    ASSERT_TRUE(since < started) << unit.err();
    // A chunk before COM2 is confirmed is dropped.
    sendUdp(chunksIn, std::string(300, 'x'));

    // COM1 asks 1 s after start, COM2 2 s; COM2 confirmed by the other
    // device's report once it asked, any address being its processor's.
    // COM1 asks only once the unit's registry names the processor: on a
    // loaded machine the bus may come up after its first turn, and its first
    // request is then that of the next turn, 10 s on.
    std::vector<double> com1, com2;
    ASSERT_TRUE(testsupport::waitFor([&] { return !requestTimes(wtp.out(), 1, since).empty(); }, 20000))
        << wtp.out() << unit.err();
    testsupport::writePeerPayloads(payloads, reports(true));
    ASSERT_TRUE(testsupport::waitFor([&] { return !requestTimes(wtp.out(), 0, since).empty(); }, 20000))
        << wtp.out() << unit.err();
    com1 = requestTimes(wtp.out(), 0, since);
    com2 = requestTimes(wtp.out(), 1, since);
    ASSERT_EQ(com1.size(), 1u) << wtp.out();
    ASSERT_EQ(com2.size(), 1u) << wtp.out();
    EXPECT_NEAR(std::remainder(com2[0] - com1[0], 10.0), 1.0, 0.3) << "COM2 1 s after a turn of COM1";
    EXPECT_GT(std::remainder(com1[0] - started, 10.0), -1.0) << "COM1 about 1 s after start, or on a later turn";
    EXPECT_LT(std::remainder(com1[0] - started, 10.0), 2.0) << "COM1 about 1 s after start, or on a later turn";
    // The requests carry the ports' settings, COM1 to the processor found by
    // name, COM2 to everybody.
    const std::vector<std::string> com1Request = {"0", "35", "5", "8", "1", "0", "2", "0", "10"},
                                   com2Request = {"1", "255", "6", "8", "1", "0", "1", "3", "10"};
    for (const auto& w : peerLines(wtp.out(), "request"))
        if (std::stod(w[10]) >= since) {
            EXPECT_EQ(std::vector<std::string>(w.begin() + 1, w.begin() + 10), w[1] == "0" ? com1Request : com2Request);
        }

    // COM1: the other device's COM1 reports do not count, so it asks again
    // 10 s later; the processor answers that one, and no request follows.
    ASSERT_TRUE(testsupport::waitFor([&] { return requestTimes(wtp.out(), 0, since).size() >= 2; }, 30000))
        << wtp.out();
    com1 = requestTimes(wtp.out(), 0, since);
    EXPECT_NEAR(com1[1] - com1[0], 10.0, 0.5);
    ASSERT_TRUE(testsupport::waitFor([&] { return !peerLines(wtp.out(), "report").empty(); }, 10000));
    const double confirmed = std::stod(peerLines(wtp.out(), "report").back()[2]);
    testsupport::waitFor([&] { return monotonicSeconds() > com1[1] + 10.8; }, 15000);
    EXPECT_EQ(requestTimes(wtp.out(), 0, since).size(), 2u) << wtp.out();
    EXPECT_EQ(requestTimes(wtp.out(), 1, since).size(), 1u) << "COM2 was confirmed" << wtp.out();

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
