// "ais" in process: the six-bit reader, the rate of turn, and a deployed
// node fed by a tube with the variables of "nmea0183_decoder" (checks of the
// sentence values with their reasons, interleaved multi-sentence messages,
// the payload time). The decoding of every field against two independent
// decoders runs in the real binary (test_corvane_ais).
#include "../CaptureDeployTest.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"

#include "nodes/ais/AisBitString.h"
#include "nodes/ais/NodeAis.h"

#include <cmath>
#include <cstring>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

TEST(AisBitString, ArmouringBitsAndTexts)
{
    // The armouring has two ranges: '0' to 'W' stand for 0 to 39, and '`' to 'w' for 40 to 63. The
    // characters between and outside them give 255.
    struct Char {
        char c;
        int v;
    } chars[] = {{'0', 0}, {'9', 9}, {'W', 39}, {'X', 255}, {'_', 255}, {'`', 40}, {'w', 63}, {'x', 255}, {'!', 255}};
    for (const Char& c : chars)
        EXPECT_EQ(AisBitString::to_6bit(c.c), c.v) << c.c;

    // "w0" is 111111 000000; "1" is 000001.
    const AisBitString b("w01");
    // Three characters of six bits each. Bits are counted from 1, so GetInt(4, 6) takes bits 4 to
    // 9, three ones and three zeros. With the third argument true, the first bit read is the sign
    // in two's complement: six ones are -1.
    EXPECT_EQ(b.GetBitCount(), 18);
    EXPECT_EQ(b.GetInt(1, 6), 63);
    EXPECT_EQ(b.GetInt(4, 6), 0b111000);
    EXPECT_EQ(b.GetInt(1, 6, true), -1);
    EXPECT_EQ(b.GetInt(5, 4, true), -4); // 1100
    EXPECT_EQ(b.GetInt(13, 6), 1);
    EXPECT_EQ(b.GetInt(1, 0), 0);
    // Past the received characters: zeros, never the memory behind them.
    EXPECT_EQ(b.GetInt(18, 8), 0b10000000);
    EXPECT_EQ(b.GetInt(600 * 6, 30), 0);

    // Texts of six-bit values: 1 'A', 32 ' ', 0 the end.
    auto six = [](std::initializer_list<int> values) {
        std::string s;
        // The reverse of to_6bit(): 1 becomes '1' (49) and 40 becomes '`' (96), skipping the
        // characters between the two ranges.
        for (int v : values)
            s += char(v < 40 ? v + 48 : v + 56);
        return s;
    };
    // Values 1 to 26 are the letters, while 32 to 63 equal their ASCII codes: 39 is the
    // apostrophe, 48 is '0'. Trailing spaces are dropped, those inside the text stay.
    struct Text {
        std::string payload;
        int maxLen;
        const char* want;
    } texts[] = {
        {six({1, 2, 3, 32, 32, 32, 32}), 20, "ABC"},        // padded with spaces
        {six({1, 32, 2, 32, 39, 3}), 20, "A B 'C"},         // single spaces kept
        {six({1, 2, 0, 3}), 20, "AB"},                      // '@' ends
        {six({1, 2, 3, 4}), 2, "AB"},                       // at most max_len
        {six({48, 57, 45, 63}), 20, "09-?"},
    };
    for (const Text& t : texts) {
        const AisBitString s(t.payload.c_str());
        char dest[32];
        // Filled with a letter so that a text left without its terminating zero would show up in
        // the comparison.
        memset(dest, 'z', sizeof dest);
        const int n = s.GetStr(1, int(t.payload.size()) * 6, dest, t.maxLen);
        EXPECT_STREQ(dest, t.want) << t.payload;
        EXPECT_EQ(n, int(strlen(t.want)));
    }
    // A field of no bits gives an empty text and length 0, and the old content of the buffer must
    // be gone.
    char dest[4] = "xyz";
    EXPECT_EQ(AisBitString("AB").GetStr(1, 0, dest, 3), 0);
    EXPECT_STREQ(dest, "");
}

TEST(AisRateOfTurn, DegreesPerSecondRoundedHalfAwayFromZero)
{
    EXPECT_TRUE(std::isnan(NodeAis::rateOfTurn(128)));
    // The field is the raw eight bits, so values above 128 are negative turns: 216 is -40 and
    // gives -1, 129 is -127 and gives -12. The sign is put back after squaring.
    struct Case {
        int field;
        float want;
    } cases[] = {{0, 0}, {127, 12}, {255, 0}, {129, -12}, {1, 0}, {40, 1}, {216, -1}, {60, 3}, {196, -3}};
    // 40: (40/4.733)^2/60 = 1.19; 60: 2.68.
    for (const Case& c : cases)
        EXPECT_EQ(NodeAis::rateOfTurn(c.field), c.want) << c.field;
}

namespace {

// Payloads of ais_peer.py, decoded by gpsdecode and python3-ais: a message 5
// of 227006760 ("L'ESPRIT D'EQUIPE") and one of 503123456 ("O'NEILL'S
// PRIDE"), each in two sentences; a message 18 of 235009876.
const char* const S5A_1 = "5SHOI:42:N2THpe4000jLE=18UB0BLE5DU0D000U1P6235oBN84m83@C3h00";
const char* const S5A_2 = "00000000000";
const char* const S5B_1 = "57Ol>0000001Hc;?CD0vLpDThjM>118T@F222216Bhe@@??osJDnA3QFH888";
const char* const S5B_2 = "88888888888";
const char* const B18 = "B3P7oE00@?vPc>7A8SQ=;wnUoP06";

// The node takes the payload as opaque bytes; the same characters as a text are refused, as the
// "payload as text" case shows. The terminating zero is not counted in.
NodeDataValue opaque(const char* text)
{
    NodeDataValue v;
    v.setOpaque(text, uint16_t(strlen(text)));
    return v;
}

// The five outputs go to the capture inputs of the same number, so capturedOn(k) is output k. In
// these tests message 5 comes out on 1 and message 18 on 2.
std::string topology()
{
    std::string t = "[" + tube("t", wire("ais", 0)) + R"(,{"id":"ais","type":"ais","name":"ais","revision":10,"wires":[)";
    for (int k = 0; k < 5; ++k)
        t += std::string(k ? "," : "") + "[" + wire("cap", k) + "]";
    return t + R"(]},{"id":"cap","type":"capture","name":"cap","wires":[]}])";
}

} // namespace

class AisNode : public nodetest::CaptureDeployTest
{
protected:
    // A fatal failure here makes googletest skip the test body, so the tests can rely on a running
    // node.
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        ASSERT_TRUE(start(topology())) << log();
    }
    // The names are built in temporary strings. Their c_str() pointers stay valid until the whole
    // sendValues() call has ended, so the call must not be split up. An id of -1 marks a sentence
    // without an identifier.
    void sentence(int total, int number, int id, const char* payload, const char* prefix = "VDM_")
    {
        const std::string p = prefix;
        sendValues("t", {{(p + "SentencesTotalNb").c_str(), NodeDataValue(int32_t(total))},
                         {(p + "SentenceNb").c_str(), NodeDataValue(int32_t(number))},
                         {(p + "MsgId").c_str(), NodeDataValue(int32_t(id))},
                         {(p + "Msg").c_str(), opaque(payload)}});
    }
    // Sums over the five outputs, so a report on an output the test does not look at is noticed
    // too.
    size_t total()
    {
        size_t n = 0;
        for (int k = 0; k < 5; ++k)
            n += capturedOn(uint8_t(k)).size();
        return n;
    }
    // The node works on its own thread, so state and reason are polled together until both match
    // or the wait times out.
    bool stateIs(NodeBase::NodeState s, const std::string& reason)
    {
        return waitFor([&] { return node("ais")->getState() == s && node("ais")->getStateReason() == reason; });
    }
};

TEST_F(AisNode, SentenceChecksNameWhatIsWrong)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, NodeDataValue>> values;
        NodeBase::NodeState state;
        const char* reason;
    };
    const NodeDataValue one(int32_t(1)), none(int32_t(-1)), msg = opaque(B18);
    // Each row leaves out or spoils one thing, so the reason must name just that. The total of 257
    // would become 1 if it were cut to eight bits, and pass; the range has to be checked on the
    // full integer.
    const std::vector<Case> cases = {
        // Without a total the message is no sentence at all.
        {"no total", {{"VDM_SentenceNb", one}, {"VDM_MsgId", none}, {"VDM_Msg", msg}}, NodeBase::WARNING,
         "Input data not supported"},
        {"total as float", {{"VDM_SentencesTotalNb", NodeDataValue(1.0f)}, {"VDM_SentenceNb", one},
          {"VDM_MsgId", none}, {"VDM_Msg", msg}}, NodeBase::ERROR, "No SentencesTotalNb on input"},
        {"no number", {{"VDM_SentencesTotalNb", one}, {"VDM_MsgId", none}, {"VDM_Msg", msg}}, NodeBase::ERROR,
         "No SentenceNb on input"},
        {"no id", {{"VDM_SentencesTotalNb", one}, {"VDM_SentenceNb", one}, {"VDM_Msg", msg}}, NodeBase::ERROR,
         "No MsgId on input"},
        {"total 10", {{"VDM_SentencesTotalNb", NodeDataValue(int32_t(10))}, {"VDM_SentenceNb", one},
          {"VDM_MsgId", none}, {"VDM_Msg", msg}}, NodeBase::ERROR, "Bad message parameters"},
        {"total 257", {{"VDM_SentencesTotalNb", NodeDataValue(int32_t(257))}, {"VDM_SentenceNb", one},
          {"VDM_MsgId", none}, {"VDM_Msg", msg}}, NodeBase::ERROR, "Bad message parameters"},
        {"number 0", {{"VDM_SentencesTotalNb", one}, {"VDM_SentenceNb", NodeDataValue(int32_t(0))},
          {"VDM_MsgId", none}, {"VDM_Msg", msg}}, NodeBase::ERROR, "Bad message parameters"},
        {"id 10", {{"VDM_SentencesTotalNb", one}, {"VDM_SentenceNb", one}, {"VDM_MsgId", NodeDataValue(int32_t(10))},
          {"VDM_Msg", msg}}, NodeBase::ERROR, "Bad message parameters"},
        {"payload as text", {{"VDM_SentencesTotalNb", one}, {"VDM_SentenceNb", one}, {"VDM_MsgId", none},
          {"VDM_Msg", NodeDataValue(std::string(B18))}}, NodeBase::ERROR, "No Msg on input"},
        {"no AIS at all", {{"RMC_SOG", NodeDataValue(1.0f)}}, NodeBase::WARNING, "Input data not supported"},
    };
    // The good sentence after each case sets the node back to OPERATIONAL. Without it, rows
    // expecting the same result, such as "total 10" and "total 257", would pass on the state left
    // by the row before.
    for (const Case& c : cases) {
        sendValues("t", c.values);
        EXPECT_TRUE(stateIs(c.state, c.reason)) << c.name << ": " << node("ais")->getStateReason();
        // A good sentence is accepted again.
        sentence(1, 1, -1, B18);
        EXPECT_TRUE(stateIs(NodeBase::OPERATIONAL, "")) << c.name;
    }
    // Only the good sentences gave reports.
    EXPECT_TRUE(waitFor([&] { return capturedOn(2).size() == cases.size(); }));
    // One report per row, from the good sentence. The sum over the outputs equals that number, so
    // no bad row produced a report.
    EXPECT_EQ(total(), cases.size());
}

TEST_F(AisNode, InterleavedMessagesJoinByIdentifierAndKeepTheirTime)
{
    // Both first parts are waiting when the second part of identifier 7 arrives, so that message
    // is finished first and becomes got[0], although identifier 6 was started before it.
    sentence(2, 1, 6, S5A_1);
    sentence(2, 1, 7, S5B_1);
    sentence(2, 2, 7, S5B_2);
    // The time of the last sentence is the report's.
    const timespec ts{1700000000, 250000000};
    sendValues("t", {{"VDM_SentencesTotalNb", NodeDataValue(int32_t(2))}, {"VDM_SentenceNb", NodeDataValue(int32_t(2))},
                     {"VDM_MsgId", NodeDataValue(int32_t(6))}, {"VDM_Msg", opaque(S5A_2)},
                     {"KLV_TS", NodeDataValue(ts)}});
    ASSERT_TRUE(waitFor([&] { return capturedOn(1).size() == 2; }));
    const std::vector<Captured> got = capturedOn(1);
    EXPECT_EQ(got[0].number("UserID"), 503123456.0f);
    EXPECT_EQ(got[0].texts.at("Name"), "O'NEILL'S PRIDE");
    // No sentence of this message carried a time, and the node does not make one up.
    EXPECT_FALSE(got[0].has("KLV_TS"));
    EXPECT_EQ(got[1].number("UserID"), 227006760.0f);
    EXPECT_EQ(got[1].texts.at("Name"), "L'ESPRIT D'EQUIPE");
    EXPECT_EQ(got[1].texts.at("Destination"), "ST MALO");
    EXPECT_EQ(got[1].number("ShipLength"), 18.0f);
    ASSERT_TRUE(got[1].value("KLV_TS").isTimeStamp());
    EXPECT_EQ(got[1].value("KLV_TS").asTimeStamp().tv_sec, ts.tv_sec);
    EXPECT_EQ(got[1].value("KLV_TS").asTimeStamp().tv_nsec, ts.tv_nsec);
    EXPECT_EQ(total(), 2u);
    EXPECT_EQ(node("ais")->getState(), NodeBase::OPERATIONAL);

    // Both buffers were emptied by their decode: a second part alone is
    // out of sequence.
    sentence(2, 2, 6, S5A_2);
    EXPECT_TRUE(stateIs(NodeBase::WARNING, "AIS sentence out of sequence"));
    // The total is still 2: the part without its beginning gave no report.
    EXPECT_EQ(total(), 2u);
}

TEST_F(AisNode, OwnVesselSentencesComeFirst)
{
    // A message holding both: read as VDO, whose payload is the class B one.
    sendValues("t", {{"VDM_SentencesTotalNb", NodeDataValue(int32_t(1))}, {"VDM_SentenceNb", NodeDataValue(int32_t(1))},
                     {"VDM_MsgId", NodeDataValue(int32_t(-1))}, {"VDM_Msg", opaque(S5A_1)},
                     {"VDO_SentencesTotalNb", NodeDataValue(int32_t(1))}, {"VDO_SentenceNb", NodeDataValue(int32_t(1))},
                     {"VDO_MsgId", NodeDataValue(int32_t(-1))}, {"VDO_Msg", opaque(B18)}});
    ASSERT_TRUE(waitFor([&] { return capturedOn(2).size() == 1; }));
    // Output 2 shows that the VDO payload was decoded; the VDM one belongs to a message 5, which
    // would come out on output 1. The total of 1 shows that it was not read as well.
    const Captured c = capturedOn(2)[0];
    // A float cannot hold this nine-digit number exactly: it becomes 235009872. The literal is
    // rounded in the same way, so the comparison holds.
    EXPECT_EQ(c.number("UserID"), 235009876.0f);
    EXPECT_EQ(c.number("MsgID"), 18.0f);
    EXPECT_EQ(c.types.at("TrueHeading"), DataValue::Float);
    EXPECT_EQ(c.number("TrueHeading"), 511.0f);
    EXPECT_EQ(c.types.at("PositionValid"), DataValue::Boolean);
    EXPECT_EQ(c.units.at("SOG"), PhysicalUnit::NAUTICAL_KNOTS);
    EXPECT_EQ(total(), 1u);
}
