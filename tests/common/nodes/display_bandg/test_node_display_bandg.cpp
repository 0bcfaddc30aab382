// The "display_bandg" node deployed between test senders and a capture:
// its configuration checks, the definition passes, the value sends split
// by 13 channels, a variable gone NaN, two wires for one variable, a
// non-scalar value and an input time-out.
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SendValues.h"

#include "nodes/display_bandg/NodeDisplayBandG.h"
#include "tests/common/support/TestSupport.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;
using deploytest::sendValues;
using deploytest::tickUntil;
using deploytest::ticks;
using testsupport::waitFor;

namespace {

// Upper limit handed to waitFor, in contrast to the tick counts, which are exact. A condition that
// holds earlier ends the wait at once, so a generous value costs time only when a check fails.
constexpr int WAIT_MS = 15000;

// Gives one JSON object without brackets or commas, which the caller adds. The target goes in
// unescaped, so it must hold no quotes or backslashes.
std::string wire(const std::string& target, int port)
{
    return R"({"node":")" + target + R"(","targetPort":)" + std::to_string(port) + "}";
}

// `count` variables V1..Vn on channels User1..Usern.
std::string variables(int count)
{
    // Decimals cycle through 1, 2, 0 (V1 gets "1", V2 "2", V3 "0"), so neighbouring definitions
    // can be told apart. Both captions are left empty so that the node has to fall back on the
    // name. A count of 0 gives "[]".
    std::string out = "[";
    for (int i = 1; i <= count; ++i)
        out += std::string(i > 1 ? "," : "") + R"({"name":"V)" + std::to_string(i) + R"(","channel":"User)" +
               std::to_string(i) + R"(","longCaption":"","shortCaption":"","decimals":")" + std::to_string(i % 3) +
               "\"}";
    return out + "]";
}

// Both tubes feed input 0 of "d", which lets a test send the same variable over two wires. Output
// k of "d" goes to port k of the capture, so capturedOn(k) shows what left output k. `settings` is
// a run of JSON members without a comma at the end, and it must not be empty because a comma
// follows it.
std::string topology(const std::string& settings)
{
    return R"([{"id":"t1","type":"tube","name":"t1","wires":[[)" + wire("d", 0) +
           R"(]]},{"id":"t2","type":"tube","name":"t2","wires":[[)" + wire("d", 0) +
           R"(]]},{"id":"d","type":"display_bandg","name":"disp",)" + settings + R"(,"wires":[[)" + wire("cap", 0) +
           "],[" + wire("cap", 1) + "],[" + wire("cap", 2) + "],[" + wire("cap", 3) + "],[" + wire("cap", 4) +
           R"(]]},{"id":"cap","type":"capture","name":"cap"}])";
}

class DisplayBandG : public CaptureDeployTest
{
protected:
    // Reads the state at this moment and does not wait, so callers either count their ticks
    // exactly or poll it through tickUntil.
    static bool operational() { return node("d")->getState() == NodeBase::OPERATIONAL; }
    // Looks at the node's own output rather than at the capture. A test can therefore check it
    // straight after ticks(), without waiting for delivery.
    static size_t written(uint8_t output) { return node("d")->getOutput(output)->size(); }
};

TEST(DisplayBandGCaption, CutsAtWholeCharacters)
{
    struct Case {
        std::string text;
        size_t bytes;
        std::string cut;
    };
    // The limit counts bytes, not characters. In the second accented case six letters and the two
    // bytes of "é" make exactly 8, so the character stays whole. The X after \xA9 also ends the
    // hex escape: a letter from A to F there would be read as part of it.
    const std::vector<Case> cases = {
        {"BoatSpeedOverGround", 8, "BoatSpee"},
        {"BoatSpeedOverGround", 16, "BoatSpeedOverGro"},
        {"Short", 8, "Short"},
        // "é" is two bytes at 7 and 8: it would be split, so it is left out.
        {"Vitesse\xC3\xA9X", 8, "Vitesse"},
        {"Vitess\xC3\xA9X", 8, "Vitess\xC3\xA9"},
        // A three-byte character straddling 16.
        {"ABCDEFGHIJKLMNO\xE2\x82\xAC", 16, "ABCDEFGHIJKLMNO"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NodeDisplayBandG::cutCaption(c.text, c.bytes), c.cut) << c.text;
}

TEST_F(DisplayBandG, RefusedSettingsSetPermanentError)
{
    // The array is left open after its first entry, with a comma. Each case that uses it adds the
    // second entry and the closing bracket, and clashes with A by name or with User1 by channel.
    const std::string two = R"("variables":[{"name":"A","channel":"User1","decimals":"1"},)";
    struct Case {
        std::string settings;
        std::string reason;
    };
    // Reasons are searched for as part of the state text, so the quoted word "period" is enough. A
    // missing revision is refused like revision 12. Revision 29 passes that check, since its case
    // gets as far as the duplicate name.
    const std::vector<Case> cases = {
        {R"("revision":12,"period":"1","variables":[])", "Node revision mismatch, please replace this box"},
        {R"("period":"1","variables":[])", "Node revision mismatch, please replace this box"},
        {R"("revision":20,"period":"-1","variables":[])", "\"period\""},
        {R"("revision":20,"period":"inf","variables":[])", "\"period\""},
        {R"("revision":20,"period":"7000","variables":[])", "\"period\""},
        {R"("revision":29,"period":"1",)" + two + R"({"name":"A","channel":"User2","decimals":"1"}])",
         "Configuration error: Variable 'A' is defined twice."},
        {R"("revision":20,"period":"1",)" + two + R"({"name":"B","channel":"User1","decimals":"1"}])",
         "Configuration error: Channel 'User1' is used twice."},
    };
    for (const Case& c : cases) {
        // A refused configuration still deploys: the refusal shows in the state of "d", not in the
        // result of deploy(). Each round ends with finish() because the next one deploys the same
        // ids again.
        ASSERT_TRUE(deploy(topology(c.settings))) << log();
        Node* d = node("d");
        EXPECT_EQ(d->getState(), NodeBase::ERROR) << c.settings;
        EXPECT_TRUE(d->isStatePermanent()) << c.settings;
        EXPECT_NE(d->getStateReason().find(c.reason), std::string::npos) << c.settings << ": " << d->getStateReason();
        finish();
    }
}

TEST_F(DisplayBandG, DefinitionPassesFollowTheCycles)
{
    // The cycle counts below run from the start of the node, so an extra tick anywhere shifts all
    // later checks. With three variables the definitions take cycles 10 to 12, and cycle 13 ends
    // the pass.
    ASSERT_TRUE(start(topology(R"("revision":20,"period":"1","variables":)" + variables(3)))) << log();
    ticks(9);
    EXPECT_EQ(written(0), 0u);
    ticks(1); // the 10th cycle: the first definition
    EXPECT_GT(written(0), 0u);
    ticks(2);
    EXPECT_FALSE(operational());
    ticks(1); // the 13th: the pass is over
    EXPECT_TRUE(operational());
    // Messages reach the capture some time after the cycle that wrote them, hence a wait here
    // where written() needed none.
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 3; }, WAIT_MS));
    ticks(149);
    EXPECT_TRUE(waitFor([] { return capturedOn(0).size() == 3; }, WAIT_MS));
    // This is cycle 163: 13 for the first pass, then 149, then 1. The gap is counted from the end
    // of the pass, not from its first definition, and the new pass begins again with User1.
    ticks(1); // 150 cycles later the next pass starts
    EXPECT_TRUE(waitFor([] { return capturedOn(0).size() == 4; }, WAIT_MS));
    EXPECT_EQ(capturedOn(0).back().texts.at("DataType"), "User1");
    // No variable ever received: no value message.
    EXPECT_TRUE(capturedOn(1).empty());
}

TEST_F(DisplayBandG, DefinitionsThenValuesSplitBy13Channels)
{
    ASSERT_TRUE(start(topology(R"("revision":20,"period":"0.25","variables":)" + variables(15)))) << log();
    // Definitions: one per channel in configuration order, captions from the name.
    ASSERT_TRUE(tickUntil([] { return capturedOn(0).size() >= 15; }));
    // Works on a copy, so the loop reads a fixed list even if the capture goes on receiving.
    const std::vector<Captured> defs = capturedOn(0);
    for (int i = 0; i < 15; ++i) {
        const Captured& def = defs[size_t(i)];
        const std::string n = std::to_string(i + 1);
        EXPECT_EQ(def.texts.at("DataType"), "User" + n);
        EXPECT_EQ(def.texts.at("UserShortCaption"), "V" + n);
        EXPECT_EQ(def.texts.at("UserLongCaption"), "V" + n);
        EXPECT_EQ(def.number("Decimals"), float((i + 1) % 3));
    }
    ASSERT_TRUE(tickUntil([] { return operational(); }));

    std::vector<std::pair<const char*, NodeDataValue>> values;
    // `values` keeps bare char pointers into these strings, so the vector must outlive it and must
    // not change once c_str() has been taken.
    static const std::vector<std::string> names = {"V1", "V2", "V3", "V4", "V5", "V6", "V7", "V8",
                                                   "V9", "V10", "V11", "V12", "V13", "V14", "V15"};
    // Each value is its index plus one half, so V13 carries 12.5 and V15 carries 14.5.
    for (size_t i = 0; i < names.size(); ++i)
        values.emplace_back(names[i].c_str(), NodeDataValue(float(i) + 0.5f));
    // No configured variable has this name; the counts of 13 and 2 below show that it is left out.
    values.emplace_back("Other", NodeDataValue(1.0f));
    sendValues("t1", values);
    ASSERT_TRUE(tickUntil([] { return !capturedOn(2).empty(); }));
    // With 15 variables, output 1 carries User1 to User13, output 2 carries User14 and User15, and
    // output 3 has nothing to send.
    const Captured first = capturedOn(1).back();
    EXPECT_EQ(first.numbers.size(), 13u);
    EXPECT_FLOAT_EQ(first.number("User13"), 12.5f);
    const Captured second = capturedOn(2).back();
    EXPECT_EQ(second.numbers.size(), 2u);
    EXPECT_FLOAT_EQ(second.number("User15"), 14.5f);
    EXPECT_TRUE(capturedOn(3).empty());
    // "period" 0.25 s: every 3 cycles (2.5 + 0.5).
    const size_t sends = capturedOn(1).size();
    ticks(3);
    EXPECT_TRUE(waitFor([&] { return capturedOn(1).size() == sends + 1; }, WAIT_MS));

    // V15 turned NaN: absent from the next sends, never repeated as current.
    sendValues("t1", {{"V15", NodeDataValue(NAN)}});
    // Looks at the newest message only, since earlier ones on output 2 still hold User15. User14
    // then remains alone there.
    ASSERT_TRUE(tickUntil([] {
        const auto out = capturedOn(2);
        return !out.empty() && !out.back().has("User15");
    }));
    EXPECT_EQ(capturedOn(2).back().numbers.size(), 1u);
    EXPECT_FLOAT_EQ(capturedOn(2).back().number("User14"), 13.5f);
}

TEST_F(DisplayBandG, SecondWireWarnsAndIsStillTaken)
{
    ASSERT_TRUE(start(topology(R"("revision":21,"period":"0","variables":)" + variables(2)))) << log();
    ASSERT_TRUE(tickUntil([] { return operational(); }));
    // The order matters: t1 supplies V1 first, so the message from t2 is the one that brings a
    // second source. The values differ, 1 and 2, so the last check can tell which one is shown.
    sendValues("t1", {{"V1", NodeDataValue(1.0f)}});
    sendValues("t2", {{"V1", NodeDataValue(2.0)}});
    ASSERT_TRUE(tickUntil([] { return node("d")->getState() == NodeBase::WARNING; }));
    EXPECT_EQ(node("d")->getStateReason(), "Configuration error: Variable 'V1' comes from different boxes.");
    // The value from the second wire (a Double) is still taken.
    EXPECT_TRUE(tickUntil([] {
        const auto out = capturedOn(1);
        return !out.empty() && out.back().number("User1") == 2.0f;
    }));
}

TEST_F(DisplayBandG, NonScalarValueIsAPermanentError)
{
    ASSERT_TRUE(start(topology(R"("revision":21,"period":"0","variables":)" + variables(2)))) << log();
    ASSERT_TRUE(tickUntil([] { return operational(); }));
    // The Integer in V1 is accepted and only the text in V2 is at fault, as the reason shows. V1
    // came in the same message, yet its value is not sent either.
    sendValues("t1", {{"V1", NodeDataValue(int32_t(7))}, {"V2", NodeDataValue("text")}});
    ASSERT_TRUE(tickUntil([] { return node("d")->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(node("d")->getStateReason(), "Configuration error: 'V2' is not a scalar");
    EXPECT_TRUE(node("d")->isStatePermanent());
    // A node in permanent ERROR is no longer cycled: nothing more is shown.
    deploytest::ticks(20);
    EXPECT_EQ(written(1), 0u);
}

TEST_F(DisplayBandG, InputTimeoutStopsValuesNotDefinitions)
{
    ASSERT_TRUE(start(topology(R"("revision":20,"period":"0","inputTimeouts":[300],"variables":)" + variables(1))))
        << log();
    ASSERT_TRUE(tickUntil([] { return operational(); }));
    // One value has to arrive and be shown first; the silence that follows then brings the
    // time-out.
    sendValues("t1", {{"V1", NodeDataValue(3.0f)}});
    ASSERT_TRUE(tickUntil([] { return !capturedOn(1).empty(); }));
    ASSERT_TRUE(tickUntil([] { return node("d")->getState() == NodeBase::WARNING; }));
    EXPECT_NE(node("d")->getStateReason().find("Timeout port IN 0"), std::string::npos);
    // During the time-out no value goes out while definitions go on. A
    // definition sent after the time-out marks what reached the capture.
    const size_t defs = capturedOn(0).size();
    ASSERT_TRUE(tickUntil([&] { return capturedOn(0).size() > defs; }));
    // Taken only after a new definition has arrived, so values sent before the time-out are
    // already counted. The second definition proves that the node kept running meanwhile, so an
    // unchanged count means values were held back, not that the node stood still.
    const size_t during = capturedOn(1).size();
    const size_t defs2 = capturedOn(0).size();
    ASSERT_TRUE(tickUntil([&] { return capturedOn(0).size() > defs2; }));
    EXPECT_EQ(capturedOn(1).size(), during);
    // A value other than the earlier 3 is needed, as the old message would otherwise satisfy the
    // check.
    sendValues("t1", {{"V1", NodeDataValue(4.0f)}});
    EXPECT_TRUE(tickUntil([] {
        const auto out = capturedOn(1);
        return !out.empty() && out.back().number("User1") == 4.0f;
    }));
}

} // namespace
