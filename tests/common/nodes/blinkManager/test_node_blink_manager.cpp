// "blinkManager" deployed with tubes on its three inputs (keypad PGN, light
// commands, night mode) and a capture on its six outputs.
#include "../CaptureDeployTest.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"
#include "../SettingsPatch.h"

#include "nodes/blinkManager/NodeBlinkManager.h"
#include "utils/system/MutexAttr.h"

#include <json/json.h>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

const char* const SETTINGS = R"({"address":"7","btnNumber":"3","periodic":true,"multiplecmd":false,
  "dayledlevel":"100","daybacklight":"20","nightledlevel":"50","nightbacklight":"150",
  "eraseAll":"erase","keyCode":"key","keyLedColor":"color","blinkMode":"state",
  "LedColor1":"c1","LedState1":"s1","LedColor2":"c2","LedState2":"s2","LedColor3":"c3","LedState3":"s3"})";

std::string topology(const std::string& changes = "{}")
{
    Json::Value node = patchedSettings(SETTINGS, changes);
    node["id"] = "bm";
    node["type"] = "blinkManager";
    node["name"] = "bm";
    for (int k = 0; k < 6; ++k)
        node["wires"][k].append(parseJson(wire("cap", k)));
    return "[" + writeJson(node) + "," + tube("pgn", wire("bm", 0)) + "," + tube("cmd", wire("bm", 1)) + "," +
           tube("night", wire("bm", 2)) + R"(,{"id":"cap","type":"capture","name":"cap","wires":[]}])";
}

NodeBlinkManager* bm() { return dynamic_cast<NodeBlinkManager*>(node("bm")); }

uint64_t nowUs()
{
    timespec t;
    Utils::now_monotonic(&t);
    return Utils::timespec2usec(&t);
}

// One light command as the capture saw it on output 0.
struct Led {
    int key, color, state;
    bool operator==(const Led& o) const { return key == o.key && color == o.color && state == o.state; }
};
std::ostream& operator<<(std::ostream& os, const Led& l)
{
    return os << "{" << l.key << "," << l.color << "," << l.state << "}";
}

std::vector<Led> leds(size_t from = 0)
{
    std::vector<Led> out;
    const std::vector<Captured> got = capturedOn(0);
    for (size_t i = from; i < got.size(); ++i)
        out.push_back({int(got[i].number("KeyCodeID")), int(got[i].number("ContactState_Ledcolor")),
                       int(got[i].number("KeypadIdent_LEDstate"))});
    return out;
}

} // namespace

class BlinkManager : public nodetest::CaptureDeployTest
{
protected:
    // Starts the graph and waits for the keypad's set-up.
    void startUp(const std::string& changes = "{}")
    {
        ASSERT_TRUE(start(topology(changes)));
        ASSERT_TRUE(waitFor([] { return bm()->getState() == NodeBase::OPERATIONAL; }, 5000));
        ASSERT_TRUE(waitFor([] { return capturedOn(5).size() == 1; }));
    }
    void keypad(int sa, const char* function, int key, int contact)
    {
        sendValues("pgn", {{"SourceAddress", NodeDataValue(sa)},
                           {"GroupFunction", NodeDataValue(std::string(function))},
                           {"KeyCodeID", NodeDataValue(key)},
                           {"ContactState_Ledcolor", NodeDataValue(contact)}});
    }
    // Key status messages from `from` on as {key, pressed, long}.
    std::vector<std::array<int, 3>> keys(size_t from = 0)
    {
        std::vector<std::array<int, 3>> out;
        const std::vector<Captured> got = capturedOn(1);
        for (size_t i = from; i < got.size(); ++i)
            out.push_back({int(got[i].number("KeyCodeID")), int(got[i].number("Pressed")),
                           int(got[i].number("LongPressed"))});
        return out;
    }
};

TEST_F(BlinkManager, Settings)
{
    struct Case {
        const char* changes;
        unsigned keys, dayLed, dayBack, nightLed, nightBack;
        bool periodic;
    };
    const Case cases[] = {
        {"{}", 3, 63, 12, 31, 63, true},
        {R"({"btnNumber":"20","dayledlevel":"50","daybacklight":"-5","periodic":false})", 16, 31, 0, 31, 63, false},
        // Without "periodic" the levels keep their defaults.
        {R"({"periodic":null,"btnNumber":null})", 0, 63, 0, 21, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changes);
        ASSERT_TRUE(deploy(topology(c.changes)));
        EXPECT_EQ(bm()->keyNumber(), c.keys);
        EXPECT_EQ(bm()->dayLedLevel(), c.dayLed);
        EXPECT_EQ(bm()->dayBacklight(), c.dayBack);
        EXPECT_EQ(bm()->nightLedLevel(), c.nightLed);
        EXPECT_EQ(bm()->nightBacklight(), c.nightBack);
        EXPECT_EQ(bm()->periodic(), c.periodic);
        finish();
    }
}

// One second after the start: lights cleared, day levels, period 1 s and
// periodic status; a light command before that is dropped.
TEST_F(BlinkManager, StartUp)
{
    const uint64_t before = nowUs();
    ASSERT_TRUE(start(topology()));
    EXPECT_EQ(bm()->getState(), NodeBase::STARTED);
    sendValues("cmd", {{"key", NodeDataValue(2)}, {"color", NodeDataValue(1)}, {"state", NodeDataValue(1)}});
    ASSERT_TRUE(waitFor([] { return capturedOn(5).size() == 1; }));
    EXPECT_EQ(bm()->getState(), NodeBase::OPERATIONAL);
    EXPECT_GE(capturedOn(0).at(0).stampUs() - before, 1000000u);
    EXPECT_EQ(leds(), (std::vector<Led>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}}));
    const Captured erase = capturedOn(0).at(0);
    EXPECT_EQ(erase.texts.at("GroupFunction"), "ContactStatusAndLedCmd");
    EXPECT_EQ(erase.number("LEDsecondaryColor"), 0);
    EXPECT_EQ(erase.number("NotUsed"), 255);
    EXPECT_EQ(capturedOn(2).at(0).number("DimBrightness"), 63);
    EXPECT_EQ(capturedOn(2).at(0).texts.at("GroupFunction"), "DimLevel");
    EXPECT_EQ(capturedOn(3).at(0).number("BacklightBrightness"), 12);
    EXPECT_EQ(capturedOn(3).at(0).texts.at("GroupFunction"), "BackLightLevel");
    EXPECT_EQ(capturedOn(4).at(0).number("PeriodicStatusTransFlag"), 1);
    EXPECT_EQ(capturedOn(4).at(0).texts.at("GroupFunction"), "ConfPeriodicStatusTrans");
    EXPECT_EQ(capturedOn(5).at(0).number("KeyStatusPeriod"), 1.0f);
    EXPECT_EQ(capturedOn(5).at(0).texts.at("GroupFunction"), "PeriodicKeyMessagePeriod");

    sendValues("cmd", {{"key", NodeDataValue(3)}, {"color", NodeDataValue(2)}, {"state", NodeDataValue(4.6f)}});
    ASSERT_TRUE(waitFor([] { return leds().size() == 4; }));
    EXPECT_EQ(leds(3), (std::vector<Led>{{3, 2, 5}})) << "the early command was ignored";
}

// Short press: pressed then released on release; long press: pressed and
// long at 75 ticks, released-long on release. Other addresses, keys past the
// key count and heart beats change nothing.
TEST_F(BlinkManager, KeyPresses)
{
    startUp();
    keypad(7, "ContactStatusAndLedCmd", 1, 1);
    ASSERT_TRUE(waitFor([] { return bm()->pressTicks(1) > 0; }));
    keypad(7, "ContactStatusAndLedCmd", 1, 0);
    ASSERT_TRUE(waitFor([&] { return keys().size() == 2; }));
    EXPECT_EQ(keys(), (std::vector<std::array<int, 3>>{{1, 1, 0}, {1, 0, 0}}));

    keypad(8, "ContactStatusAndLedCmd", 2, 1); // another keypad
    keypad(7 + 256, "ContactStatusAndLedCmd", 3, 1);
    const uint64_t pressed = nowUs();
    ASSERT_TRUE(waitFor([&] { return keys().size() == 3; }));
    const Captured longPress = capturedOn(1).at(2);
    EXPECT_EQ(keys(2), (std::vector<std::array<int, 3>>{{3, 1, 1}}));
    EXPECT_GE(longPress.stampUs() - pressed, 1400000u) << "75 ticks of 20 ms";
    keypad(7, "ContactStatusAndLedCmd", 3, 0);
    ASSERT_TRUE(waitFor([&] { return keys().size() == 4; }));
    EXPECT_EQ(keys(3), (std::vector<std::array<int, 3>>{{3, 0, 1}}));

    keypad(7, "ContactStatusAndLedCmd", 200, 1);
    ASSERT_TRUE(waitFor([] { return bm()->getStateReason() == "Receive data from button above number of buttons"; }));
    EXPECT_EQ(bm()->getState(), NodeBase::WARNING);
    keypad(7, "HeartBeat", 0, 0);
    keypad(7, "Other", 1, 1);
    ASSERT_TRUE(waitFor([] { return bm()->getStateReason() == "Receive unsupported Group Function"; }));
    sendValues("pgn", {{"GroupFunction", NodeDataValue(std::string("HeartBeat"))}});
    ASSERT_TRUE(waitFor([] { return bm()->getStateReason() == "No SourceAddress at N2k input"; }));
    EXPECT_EQ(bm()->getState(), NodeBase::ERROR);
    sendValues("pgn", {{"SourceAddress", NodeDataValue(7)},
                       {"GroupFunction", NodeDataValue(std::string("ContactStatusAndLedCmd"))},
                       {"KeyCodeID", NodeDataValue(2)}});
    ASSERT_TRUE(waitFor([] { return bm()->getStateReason() == "No ContactState_Ledcolor at N2k input"; }));
    EXPECT_EQ(keys().size(), 4u) << "no key status for the refused messages";
}

// 300 commands in 20 messages of 15 keys, queued while the node is held so
// that they arrive faster than the ticks take them: the oldest beyond 256
// are dropped, the rest go out in order, one per 20 ms tick.
TEST_F(BlinkManager, BoundedQueue)
{
    Json::Value names;
    names["btnNumber"] = "16";
    names["multiplecmd"] = true;
    for (int k = 1; k <= 15; ++k) {
        names["LedColor" + std::to_string(k)] = "c" + std::to_string(k);
        names["LedState" + std::to_string(k)] = "s" + std::to_string(k);
    }
    startUp(writeJson(names));
    const size_t before = leds().size();
    std::vector<std::string> valueNames;
    for (int k = 1; k <= 15; ++k) {
        valueNames.push_back("c" + std::to_string(k));
        valueNames.push_back("s" + std::to_string(k));
    }
    {
        // The ticks and the node's input wait while the test sends: however
        // slowly a loaded machine lets it send, the node then takes the
        // messages one after the other, not one per tick.
        MutexLock hold(*bm()->getNodeMutex());
        for (int m = 0; m < 20; ++m) {
            std::vector<std::pair<const char*, NodeDataValue>> values;
            for (int k = 1; k <= 15; ++k) {
                values.push_back({valueNames[size_t(2 * k - 2)].c_str(), NodeDataValue(m)});
                values.push_back({valueNames[size_t(2 * k - 1)].c_str(), NodeDataValue(k)});
            }
            sendValues("cmd", values);
        }
        // Handled after the last command: its brightness message is stamped
        // once every command is queued.
        sendValues("night", {{"n", NodeDataValue(true)}});
    }
    const Led last{15, 19, 15};
    ASSERT_TRUE(waitFor([&] { return !leds(before).empty() && leds(before).back() == last; }, 15000));
    ASSERT_EQ(capturedOn(2).size(), 2u);
    const uint64_t queued = capturedOn(2).back().stampUs();
    const std::vector<Led> got = leds(before);
    const std::vector<Captured> msgs = capturedOn(0);
    // Ticks that took a command while the burst was still arriving.
    size_t early = 0;
    for (size_t j = before; j < msgs.size(); ++j)
        early += msgs[j].stampUs() < queued;
    // Those ticks took the oldest commands still waiting; once full, the
    // queue kept the newest 256 and lost the oldest.
    ASSERT_GE(got.size(), 256u);
    ASSERT_LT(got.size(), 300u) << "the oldest dropped";
    const size_t taken = got.size() - 256;
    ASSERT_LE(taken, early);
    auto command = [](int i) { return Led{1 + i % 15, i / 15, 1 + i % 15}; };
    int previous = -1;
    for (size_t j = 0; j < taken; ++j) {
        int i = previous + 1;
        while (i < 44 && !(got[j] == command(i)))
            ++i;
        ASSERT_LT(i, 44) << "early command " << j << " " << got[j] << " in order, before the kept ones";
        previous = i;
    }
    for (size_t j = taken; j < got.size(); ++j)
        ASSERT_EQ(got[j], command(44 + int(j - taken))) << j;
    const double spacingUs = double(msgs.back().stampUs() - msgs[before].stampUs()) / double(got.size() - 1);
    EXPECT_GE(spacingUs, 19500.0) << "one command per tick";
}

// Multiple commands: only changed keys are queued; the erase flag rides on
// the first key that has both values, and goes with it when it is unchanged.
TEST_F(BlinkManager, MultipleCommands)
{
    startUp(R"({"multiplecmd":true})");
    const size_t start = leds().size();
    auto all = [](int c1, int c2, int c3) {
        return std::vector<std::pair<const char*, NodeDataValue>>{
            {"erase", NodeDataValue(true)}, {"c1", NodeDataValue(c1)}, {"s1", NodeDataValue(1)},
            {"c2", NodeDataValue(c2)},      {"s2", NodeDataValue(1)},  {"c3", NodeDataValue(c3)},
            {"s3", NodeDataValue(1)}};
    };
    sendValues("cmd", all(1, 2, 3));
    ASSERT_TRUE(waitFor([&] { return leds(start).size() == 6; }));
    EXPECT_EQ(leds(start), (std::vector<Led>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {1, 1, 1}, {2, 2, 1}, {3, 3, 1}}));

    sendValues("cmd", all(1, 5, 3)); // key 1 unchanged: its erase goes with it
    ASSERT_TRUE(waitFor([&] { return leds(start).size() == 7; }));
    EXPECT_EQ(leds(start + 6), (std::vector<Led>{{2, 5, 1}}));

    sendValues("cmd", {{"erase", NodeDataValue(true)}, {"c2", NodeDataValue(6)}, {"s2", NodeDataValue(1)},
                       {"s3", NodeDataValue(1)}}); // key 1 and 3 incomplete: key 2 carries the erase
    ASSERT_TRUE(waitFor([&] { return leds(start).size() == 11; }));
    EXPECT_EQ(leds(start + 7), (std::vector<Led>{{1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {2, 6, 1}}));
}

TEST_F(BlinkManager, NightModeAndCommandErrors)
{
    startUp();
    sendValues("night", {{"n", NodeDataValue(true)}});
    ASSERT_TRUE(waitFor([] { return capturedOn(2).size() == 2 && capturedOn(3).size() == 2; }));
    EXPECT_EQ(capturedOn(2).back().number("DimBrightness"), 31);
    EXPECT_EQ(capturedOn(3).back().number("BacklightBrightness"), 63) << "150 % held to 100 %";
    sendValues("night", {{"n", NodeDataValue(true)}}); // no change: nothing sent
    sendValues("night", {{"n", NodeDataValue(1)}});
    ASSERT_TRUE(waitFor([] { return bm()->getStateReason() == "Only boolean are allowed at Night mode input"; }));
    sendValues("night", {{"n", NodeDataValue(false)}});
    ASSERT_TRUE(waitFor([] { return capturedOn(2).size() == 3; }));
    EXPECT_EQ(capturedOn(2).back().number("DimBrightness"), 63);
    EXPECT_EQ(capturedOn(3).back().number("BacklightBrightness"), 12);

    struct Case {
        std::vector<std::pair<const char*, NodeDataValue>> values;
        const char* reason;
    };
    const Case cases[] = {
        {{{"color", NodeDataValue(1)}, {"state", NodeDataValue(1)}}, "No Key code at Led cmd input"},
        {{{"key", NodeDataValue(1)}, {"state", NodeDataValue(1)}}, "No Led color at Led cmd input"},
        {{{"key", NodeDataValue(1)}, {"color", NodeDataValue(std::string("red"))}}, "No Led color at Led cmd input"},
        {{{"key", NodeDataValue(1)}, {"color", NodeDataValue(1)}}, "No Led state at Led cmd input"},
    };
    for (const Case& c : cases) {
        sendValues("cmd", c.values);
        EXPECT_TRUE(waitFor([&] { return bm()->getStateReason() == c.reason; })) << c.reason;
        sendValues("night", {{"n", NodeDataValue(2)}}); // a different reason between cases
        waitFor([] { return bm()->getState() == NodeBase::WARNING; });
    }
}
