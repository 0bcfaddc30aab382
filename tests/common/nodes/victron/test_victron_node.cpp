// The "victron" node deployed with its output wired to a capture node:
// blocks are published once the next start key arrives, only the parts whose
// checksum holds are taken, every block is dated with the chunk that held its
// first byte, and bad input (noise, overlong lines, a huge block, overflow)
// leaves the node decoding.

#include "../CaptureDeployTest.h"
#include "../stream/InertialFrames.h"
#include "VictronBlocks.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/victron/NodeVictron.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nodetest;
using namespace victrontest;
using deploytest::node;

namespace {

class VictronNodeTest : public CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        ASSERT_TRUE(start(inertialtest::decoderTopology("victron", "v", {R"("revision":1)"}, 1))) << log();
        m_node = dynamic_cast<NodeVictron*>(node("v0"));
        ASSERT_NE(m_node, nullptr);
    }
    void feed(const std::string& bytes, long sec = 0)
    {
        timespec ts{sec, 0};
        m_node->decodeVictron(bytes.data(), bytes.size(), sec ? &ts : nullptr);
    }
    // Waits for `n` sends in all and returns them.
    std::vector<Captured> sends(size_t n)
    {
        EXPECT_TRUE(testsupport::waitFor([&] { return capture()->count() >= n; })) << capture()->count();
        std::vector<Captured> got = capture()->captured();
        EXPECT_EQ(got.size(), n);
        return got;
    }
    NodeVictron* m_node = nullptr;
};

} // namespace

TEST_F(VictronNodeTest, BlockIsPublishedWhenTheNextStartKeyArrives)
{
    feed(block({{"V", "12650"}, {"I", "-1250"}, {"SOC", "876"}}), 5);
    EXPECT_EQ(m_node->getState(), NodeBase::STARTED);
    EXPECT_EQ(capture()->count(), 0u);
    feed(START_KEY, 6);
    EXPECT_EQ(m_node->getState(), NodeBase::OPERATIONAL);
    Captured c = sends(1).at(0);
    EXPECT_FLOAT_EQ(c.number("vbat"), 12.65f);
    EXPECT_FLOAT_EQ(c.number("ibat"), -1.25f);
    EXPECT_FLOAT_EQ(c.number("soc"), 87.6f);
    EXPECT_EQ(c.units.at("vbat"), PhysicalUnit::VOLTS);
    EXPECT_EQ(c.units.at("ibat"), PhysicalUnit::AMPERES);
    EXPECT_EQ(c.units.at("soc"), PhysicalUnit::PERCENT);
    EXPECT_EQ(c.value("KLV_TS").asTimeStamp().tv_sec, 5);
    // The device's decimals, on the node's own output values.
    NodeData& out = *m_node->getOutput(0);
    EXPECT_EQ(out["vbat"].getAdd()->getDevicePreferedDecimals(), 3);
    EXPECT_EQ(out["soc"].getAdd()->getDevicePreferedDecimals(), 1);
    EXPECT_EQ(m_node->frame()->buffered(), START_KEY.size());
}

TEST_F(VictronNodeTest, LabelsAndValues)
{
    struct Case {
        std::string label, text, name;
        DataValue::DataType type;
        float expected;
        PhysicalUnit::UNIT unit;
    };
    const std::vector<Case> cases = {
        {"VS", "-12001", "vaux", DataValue::Float, -12.001f, PhysicalUnit::VOLTS},
        {"VPV", "40000", "vpan", DataValue::Float, 40.0f, PhysicalUnit::VOLTS},
        {"PPV", "250", "wpan", DataValue::Integer, 250, PhysicalUnit::WATT},
        {"IL", "1500", "iload", DataValue::Float, 1.5f, PhysicalUnit::AMPERES},
        {"T", "---", "temp", DataValue::Integer, 0, PhysicalUnit::CELSIUS},
        {"P", "-40", "pow", DataValue::Integer, -40, PhysicalUnit::WATT},
        {"CE", "-5300", "consumedAmpHours", DataValue::Float, -5.3f, PhysicalUnit::AMPEREHOURS},
        {"TTG", "-1", "timeToGo", DataValue::Integer, -1, PhysicalUnit::MINUTES},
        {"Alarm", "on", "alarm", DataValue::Boolean, 1, PhysicalUnit::UNSET},
        {"Relay", "OFF", "relay", DataValue::Boolean, 0, PhysicalUnit::UNSET},
        {"AR", "2", "alarmreason", DataValue::Integer, 2, PhysicalUnit::UNSET},
        {"H1", "-55000", "deepestDischarge", DataValue::Float, -55.0f, PhysicalUnit::AMPEREHOURS},
        {"H4", "7", "nbChargeCycles", DataValue::Integer, 7, PhysicalUnit::UNSET},
        {"H7", "11900", "vbatMin", DataValue::Float, 11.9f, PhysicalUnit::VOLTS},
        {"H8", "14400", "vbatMax", DataValue::Float, 14.4f, PhysicalUnit::VOLTS},
        {"H15", "10", "vauxMin", DataValue::Float, 0.01f, PhysicalUnit::VOLTS},
        {"H16", "13000", "vauxMax", DataValue::Float, 13.0f, PhysicalUnit::VOLTS},
        {"H21", "310", "maxpowtoday", DataValue::Integer, 310, PhysicalUnit::WATT},
        {"ERR", "0", "errorCode", DataValue::Integer, 0, PhysicalUnit::UNSET},
        {"CS", "3", "stateOfOperation", DataValue::Integer, 3, PhysicalUnit::UNSET},
        {"V", "12x", "vbat", DataValue::Float, 0.012f, PhysicalUnit::VOLTS},
        // Values are read on 16 characters: the 17th is cut off.
        {"TTG", "12345678901234567", "timeToGo", DataValue::Integer, 2147483647.0f, PhysicalUnit::MINUTES},
        {"PPV", "0000000000000001999", "wpan", DataValue::Integer, 1, PhysicalUnit::WATT},
    };
    Lines lines;
    for (const Case& c : cases)
        lines.push_back({c.label, c.text});
    // Unknown labels and a label cut to 10 characters match nothing.
    lines.push_back({"FW", "0150"});
    lines.push_back({"SOCxxxxxxxxxx", "999"});
    feed(block(lines) + START_KEY, 1);
    Captured c = sends(1).at(0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label + " " + k.text);
        ASSERT_TRUE(c.has(k.name));
        if (k.label == "TTG" && k.text.size() < 16)
            continue; // overwritten further down
        if (k.label == "V" || k.label == "PPV")
            continue;
        EXPECT_EQ(c.types.at(k.name), k.type);
        EXPECT_FLOAT_EQ(c.number(k.name), k.expected);
        EXPECT_EQ(c.units.at(k.name), k.unit);
    }
    EXPECT_FLOAT_EQ(c.number("vbat"), 0.012f);
    EXPECT_FLOAT_EQ(c.number("wpan"), 1);
    EXPECT_FALSE(c.has("soc"));
    EXPECT_TRUE(logged("Victron: variable name exceed max len")) << log();
    EXPECT_TRUE(logged("Victron: variable TTG value exceed max len")) << log();

    // "ON" in any case.
    for (const char* on : {"ON", "On", "oN"}) {
        capture()->clearCaptured();
        feed(block({{"Alarm", on}, {"Relay", "off"}}) + START_KEY, 2);
        Captured a = sends(1).at(0);
        EXPECT_FLOAT_EQ(a.number("alarm"), 1) << on;
        EXPECT_FLOAT_EQ(a.number("relay"), 0) << on;
    }
}

// The checksum byte may be any byte, CR, LF, TAB and NUL among them; it never
// opens or ends a line.
TEST_F(VictronNodeTest, ChecksumByteOfAnyValue)
{
    for (int target : std::vector<int>{0x00, 13, 10, 9, 0x50, 0xFF}) {
        std::string b;
        // Bytes of value 1 in an unknown label's value move the sum by one.
        for (size_t pad = 0; pad < 256; ++pad) {
            b = block({{"V", std::to_string(12000 + target)}, {"X", std::string(pad, '\x01')}});
            if (uint8_t(b.back()) == target)
                break;
        }
        ASSERT_EQ(uint8_t(b.back()), target);
        capture()->clearCaptured();
        feed(b + START_KEY, 3);
        Captured c = sends(1).at(0);
        EXPECT_FLOAT_EQ(c.number("vbat"), float(12000 + target) / 1000) << target;
        EXPECT_EQ(m_node->getState(), NodeBase::OPERATIONAL);
    }
}

TEST_F(VictronNodeTest, OnlyPartsWhoseChecksumHoldsAreTaken)
{
    const std::string main = block({{"V", "12650"}, {"SOC", "876"}});
    const std::string history = part({{"H1", "-55000"}, {"H7", "11900"}});
    auto damage = [](std::string s, size_t at) {
        s[at] = char(s[at] + 1); // a digit one higher
        return s;
    };
    feed(main + history + START_KEY, 1);
    Captured good = sends(1).at(0);
    EXPECT_FLOAT_EQ(good.number("deepestDischarge"), -55.0f);
    EXPECT_EQ(m_node->getState(), NodeBase::OPERATIONAL);

    // The second part damaged: the first still published, the second not.
    capture()->clearCaptured();
    feed(main.substr(5) + damage(history, 8) + START_KEY, 2);
    Captured half = sends(1).at(0);
    EXPECT_FLOAT_EQ(half.number("vbat"), 12.65f);
    EXPECT_FLOAT_EQ(half.number("deepestDischarge"), -55.0f); // the last good value
    EXPECT_EQ(m_node->getState(), NodeBase::WARNING);
    EXPECT_EQ(m_node->getStateReason(), "Checksum error");
    EXPECT_TRUE(logged("Victron checksum error")) << log();

    // The first part damaged: only the history values change.
    capture()->clearCaptured();
    feed(damage(block({{"V", "9000"}}), 8).substr(5) + part({{"H1", "-1000"}}) + START_KEY, 3);
    Captured other = sends(1).at(0);
    EXPECT_FLOAT_EQ(other.number("deepestDischarge"), -1.0f);
    EXPECT_FLOAT_EQ(other.number("vbat"), 12.65f);
    EXPECT_EQ(m_node->getState(), NodeBase::WARNING);

    // All damaged, or no checksum line at all: nothing is sent.
    capture()->clearCaptured();
    feed(damage(block({{"V", "1"}}), 10).substr(5) + START_KEY, 4);
    feed("\r\nV\t2\r\nI\t3" + START_KEY, 5);
    EXPECT_EQ(m_node->frame()->buffered(), START_KEY.size());
    // Bytes after the last checksum byte are not taken.
    feed(block({{"V", "3000"}}).substr(5) + "\r\nI\t99000" + START_KEY, 6);
    Captured last = sends(1).at(0);
    EXPECT_FLOAT_EQ(last.number("vbat"), 3.0f);
    EXPECT_NE(m_node->getOutput(0)->operator[]("ibat").asFloat(), 99.0f);
    EXPECT_EQ(m_node->getState(), NodeBase::OPERATIONAL);
}

// Noise before the first start key leaves the time queue with the bytes: a
// block is dated with the chunk that held its own first byte.
TEST_F(VictronNodeTest, BlocksAreDatedWithTheChunkOfTheirFirstByte)
{
    const std::string a = block({{"V", "12000"}});
    const std::string b = block({{"V", "13000"}});
    // Mid-block start: the tail of a block (with a CR that opens no key), then A.
    feed("0\r\nI\t-250\r\nChecksum\t\x07" + a.substr(0, 10), 1);
    feed(a.substr(10), 2);
    feed(b.substr(0, 3), 3);
    feed(b.substr(3) + START_KEY.substr(0, 2), 4);
    feed(START_KEY.substr(2), 5);
    std::vector<Captured> got = sends(2);
    EXPECT_FLOAT_EQ(got[0].number("vbat"), 12.0f);
    EXPECT_EQ(got[0].value("KLV_TS").asTimeStamp().tv_sec, 1);
    EXPECT_FLOAT_EQ(got[1].number("vbat"), 13.0f);
    EXPECT_EQ(got[1].value("KLV_TS").asTimeStamp().tv_sec, 3);
    ASSERT_EQ(m_node->frame()->timeQueue().size(), 2u);
    EXPECT_EQ(m_node->frame()->timeQueue().front().nbBytes, 2u);
}

TEST_F(VictronNodeTest, UntimedChunksGiveNoTime)
{
    feed("xx" + block({{"V", "12000"}}));
    feed(block({{"V", "13000"}}) + START_KEY);
    std::vector<Captured> got = sends(2);
    for (const Captured& c : got)
        EXPECT_FALSE(c.has("KLV_TS"));
    EXPECT_FLOAT_EQ(got[1].number("vbat"), 13.0f);
    EXPECT_EQ(m_node->frame()->timeQueue().size(), 1u);
}

TEST_F(VictronNodeTest, HugeBlockOverflowAndNoise)
{
    // A block of 1100 bytes: lines in its first 1024 bytes are read, the line
    // cut at byte 1024 and those after it are not.
    std::string body = "\r\nPID\t0xA053\r\nV\t12000";
    while (body.size() + 9 <= 1019)
        body += "\r\nFW\t0150";
    // The "I" line starts before byte 1024 and ends after it; "SOC" lies after.
    ASSERT_LT(body.size() + 4, 1024u);
    body += "\r\nI\t-123456789";
    ASSERT_GT(body.size(), 1024u);
    body += "\r\nSOC\t500";
    while (body.size() < 1080)
        body += "\r\nFW\t0150";
    body += "\r\nChecksum\t";
    uint8_t sum = 0;
    for (char ch : body)
        sum = uint8_t(sum + uint8_t(ch));
    body += char(uint8_t(-sum));
    ASSERT_GE(body.size(), 1090u);
    feed(body + START_KEY, 1);
    Captured c = sends(1).at(0);
    EXPECT_FLOAT_EQ(c.number("vbat"), 12.0f);
    EXPECT_FALSE(c.has("ibat"));
    EXPECT_FALSE(c.has("soc"));
    EXPECT_EQ(m_node->getState(), NodeBase::OPERATIONAL);

    // Overflow: buffer and times thrown away with the chunk, the next block
    // decodes from its own start key.
    capture()->clearCaptured();
    feed(std::string(NodeVictron::INPUT_BUFFER_SIZE, 'x'), 2);
    EXPECT_TRUE(logged("Victron input buffer overflow")) << log();
    EXPECT_EQ(m_node->frame()->buffered(), 0u);
    EXPECT_TRUE(m_node->frame()->timeQueue().empty());
    // Noise without a carriage return, and CRs that open no key, the last
    // right before a start key.
    feed(std::string(300, 'z') + "\r\nPIX\r" + block({{"V", "14000"}}), 3);
    feed(START_KEY, 4);
    Captured after = sends(1).at(0);
    EXPECT_FLOAT_EQ(after.number("vbat"), 14.0f);
    EXPECT_EQ(after.value("KLV_TS").asTimeStamp().tv_sec, 3);
}

TEST_F(VictronNodeTest, MessageWithoutOpaqueValue)
{
    NodeData msg;
    msg["KLV_TS"] = timespec{1, 0};
    m_node->onInput(&msg, 0, 0);
    EXPECT_EQ(m_node->getState(), NodeBase::ERROR);
    EXPECT_EQ(m_node->getStateReason(), "No opaque variable on input");
    EXPECT_FALSE(m_node->isStatePermanent());
}
