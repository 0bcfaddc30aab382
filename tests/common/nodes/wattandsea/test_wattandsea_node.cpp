// The "wattandsea" node deployed with its two outputs wired to a capture
// node, in each of its protocols: "Aero-v2" frames and "Hydro" frames built
// by a python3 oracle (CRC-16/BUYPASS by crcmod), default-protocol frame sets
// built here; bad lengths, CRCs, sums and frame orders.

#include "../CaptureDeployTest.h"
#include "../stream/InertialFrames.h"
#include "../stream/OracleValues.h"
#include "WattAndSeaOracle.h"
#include "nodes/wattandsea/NodeWattAndSea.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;
using inertialtest::OracleFrame;

namespace {

class WattAndSeaNodeTest : public CaptureDeployTest
{
protected:
    NodeWattAndSea* start(const std::string& settings)
    {
        if (!CaptureDeployTest::start(inertialtest::decoderTopology("wattandsea", "w", {settings}, 2)))
            return nullptr;
        return dynamic_cast<NodeWattAndSea*>(node("w0"));
    }
    // Through onInput, as a port node sends it.
    void feed(NodeWattAndSea* w, const std::string& bytes)
    {
        NodeData msg;
        msg["data"].setOpaque(bytes.data(), uint16_t(bytes.size()));
        w->onInput(&msg, 0, 0);
    }
    std::vector<Captured> waitSends(size_t n)
    {
        EXPECT_TRUE(testsupport::waitFor([&] { return capture()->count() >= n; })) << capture()->count();
        return capture()->captured();
    }
    // The oracle's values in a captured send.
    static void expectValues(const Captured& c, const OracleFrame& f)
    {
        EXPECT_EQ(c.input, f.output);
        for (const std::string& name : f.values.getMemberNames()) {
            SCOPED_TRACE(name);
            const Json::Value& v = f.values[name];
            ASSERT_TRUE(c.has(name));
            EXPECT_EQ(int(c.units.at(name)), v[2].asInt());
            inertialtest::expectOracleValue(c.value(name), v);
        }
        EXPECT_FALSE(c.has("KLV_TS"));
    }
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        m_oracle = wattandseatest::oracleFrames();
    }
    std::map<std::string, OracleFrame> m_oracle;
};

// A default-protocol frame: number, an unused byte, then `fields`.
std::string aeroFrame(uint8_t id, std::vector<uint8_t> fields)
{
    std::string f{char(id), '\0'};
    for (uint8_t b : fields)
        f += char(b);
    return f;
}

} // namespace

TEST_F(WattAndSeaNodeTest, RevisionTwentyToTwentyNine)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"("revision":20)", true},  {R"("revision":29)", true},  {R"("revision":"25")", true},
        {R"("revision":19)", false}, {R"("revision":30)", false}, {R"("protocol":"Hydro")", false},
    };
    std::vector<std::string> extras;
    for (const auto& c : cases)
        extras.push_back(c.first);
    ASSERT_TRUE(CaptureDeployTest::start(inertialtest::decoderTopology("wattandsea", "w", extras, 2))) << log();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        auto* n = dynamic_cast<NodeWattAndSea*>(node("w" + std::to_string(i)));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->getState(), cases[i].second ? NodeBase::STARTED : NodeBase::ERROR);
        if (!cases[i].second) {
            EXPECT_TRUE(n->isStatePermanent());
            EXPECT_EQ(n->getStateReason(), "Node revision mismatch, please replace this box");
        }
    }
}

TEST_F(WattAndSeaNodeTest, Crc16)
{
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(NodeWattAndSea::crc16(text, sizeof text), 0xFEE8);
    EXPECT_EQ(NodeWattAndSea::crc16(text, 0), 0);
    if (!m_oracle.empty()) {
        EXPECT_EQ(NodeWattAndSea::crc16(text, sizeof text), m_oracle.at("check").values["crc"][1].asInt());
    }
}

TEST_F(WattAndSeaNodeTest, AeroV2FramesAcrossChunks)
{
    if (m_oracle.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    NodeWattAndSea* w = start(R"("revision":20,"protocol":"Aero-v2")");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->protocol(), NodeWattAndSea::AEROV2);
    const OracleFrame& conv = m_oracle.at("converter");
    const OracleFrame& servo = m_oracle.at("servo");

    // A converter frame over three chunks, noise before it.
    feed(w, "\x01\x02" + conv.bytes.substr(0, 5));
    feed(w, conv.bytes.substr(5, 10));
    EXPECT_EQ(capture()->count(), 0u);
    EXPECT_EQ(w->getState(), NodeBase::OPERATIONAL);
    feed(w, conv.bytes.substr(15));
    std::vector<Captured> got = waitSends(1);
    expectValues(got.at(0), conv);
    EXPECT_EQ(w->frame()->buffered(), 0u);

    // Two frames in one chunk, the third begun: the third waits.
    capture()->clearCaptured();
    feed(w, servo.bytes + m_oracle.at("converter2").bytes + m_oracle.at("servo2").bytes.substr(0, 20));
    got = waitSends(2);
    expectValues(got.at(0), servo);
    expectValues(got.at(1), m_oracle.at("converter2"));
    EXPECT_EQ(w->frame()->buffered(), 20u);
    feed(w, m_oracle.at("servo2").bytes.substr(20));
    got = waitSends(3);
    expectValues(got.at(2), m_oracle.at("servo2"));
    ASSERT_EQ(got.size(), 3u);
}

TEST_F(WattAndSeaNodeTest, AeroV2BadFramesCostNothingElse)
{
    if (m_oracle.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    NodeWattAndSea* w = start(R"("revision":21,"protocol":"Aero-v2")");
    ASSERT_NE(w, nullptr);
    const std::string good = m_oracle.at("converter").bytes;
    auto withLength = [](uint16_t l) {
        return std::string("\xFF\xFF\xFD\x00\x00", 5) + char(l & 0xFF) + char(l >> 8) + "\x55";
    };
    std::string badCrc = good;
    badCrc[21] = char(badCrc[21] ^ 0x01);
    std::string wrongDevice = m_oracle.at("servo").bytes; // a servo frame claims to be a converter
    wrongDevice[4] = 0;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"length 0", withLength(0)},
        {"length 65529", withLength(65529)},
        {"length 65535", withLength(65535)},
        {"length 30000", withLength(30000)},
        // Longer than any frame: a damaged header, not 16 KB to wait for.
        {"length 16392", withLength(16392)},
        {"length 58 (65 bytes)", withLength(58)},
        {"bad second byte", "\xFF\xFE\xFD\x00\x00\x0F\x00\x55"},
        {"bad byte 7", "\xFF\xFF\xFD\x00\x00\x0F\x00\x54"},
        {"bad CRC", badCrc},
        {"wrong device", wrongDevice},
        {"noise", std::string(40, '\xFF')},
    };
    size_t sends = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        feed(w, c.second + good);
        ++sends;
        std::vector<Captured> got = waitSends(sends);
        ASSERT_EQ(got.size(), sends);
        expectValues(got.back(), m_oracle.at("converter"));
        EXPECT_EQ(w->frame()->buffered(), 0u);
        EXPECT_EQ(w->getState(), NodeBase::OPERATIONAL);
    }
    // A bad CRC alone: nothing sent, still OPERATIONAL.
    feed(w, badCrc);
    EXPECT_EQ(capture()->count(), sends);
    EXPECT_EQ(w->getState(), NodeBase::OPERATIONAL);
    // A damaged length does not hold back what follows, however it comes.
    feed(w, withLength(20400));
    for (int i = 0; i < 21; ++i)
        feed(w, std::string(1000, '\x11'));
    EXPECT_EQ(w->frame()->buffered(), 0u);
    EXPECT_FALSE(logged("Watt&Sea input buffer overflow")) << log();
    feed(w, good);
    EXPECT_EQ(waitSends(++sends).size(), sends);
    // Overflow (a chunk larger than the buffer: no opaque value holds one
    // now that a header waits for 64 bytes at most): the buffer is emptied
    // and the next frame decodes.
    w->pushDecodeAeroV2(std::string(NodeWattAndSea::INPUT_BUFFER_SIZE + 1, '\xFF').c_str(),
                        NodeWattAndSea::INPUT_BUFFER_SIZE + 1);
    EXPECT_TRUE(logged("Watt&Sea input buffer overflow")) << log();
    feed(w, good);
    EXPECT_EQ(waitSends(sends + 1).size(), sends + 1);
}

// A frame of the largest size still waits for its bytes; one byte more in
// the length field is a damaged header.
TEST_F(WattAndSeaNodeTest, AeroV2LengthLimit)
{
    using Kind = ByteStreamFrame::Cut::Kind;
    auto header = [](uint16_t l) {
        return std::string("\xFF\xFF\xFD\x00\x02", 5) + char(l & 0xFF) + char(l >> 8) + "\x55";
    };
    const std::string largest = header(NodeWattAndSea::MAX_LENGTH - 7);
    auto cut = [](const std::string& b) {
        return NodeWattAndSea::cutAeroV2(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    };
    EXPECT_EQ(cut(largest).kind, Kind::Frame);
    EXPECT_EQ(cut(largest).length, NodeWattAndSea::MAX_LENGTH);
    const std::string longer = header(NodeWattAndSea::MAX_LENGTH - 6);
    EXPECT_EQ(cut(longer).kind, Kind::Skip);
    EXPECT_EQ(cut(longer).length, 1u);
}

TEST_F(WattAndSeaNodeTest, HydroFrames)
{
    if (m_oracle.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");
    NodeWattAndSea* w = start(R"("revision":20,"protocol":"Hydro")");
    ASSERT_NE(w, nullptr);
    size_t n = 0;
    for (const char* name : {"hydro01", "hydro12", "hydro12b", "hydro12c"}) {
        SCOPED_TRACE(name);
        const OracleFrame& f = m_oracle.at(name);
        // The sum off by one either way, and the frame cut short: dropped.
        for (int delta : {1, -1}) {
            std::string bad = f.bytes;
            bad.back() = char(bad.back() + delta);
            feed(w, bad);
        }
        feed(w, f.bytes.substr(0, f.bytes.size() - 1));
        feed(w, "\x01");
        EXPECT_EQ(capture()->count(), n);
        EXPECT_EQ(w->getState(), n ? NodeBase::OPERATIONAL : NodeBase::STARTED);
        feed(w, f.bytes + "trailing");
        std::vector<Captured> got = waitSends(++n);
        expectValues(got.back(), f);
    }
    // Another frame type: ignored, yet handled.
    NodeData empty;
    w->onInput(&empty, 0, 0);
    EXPECT_EQ(w->getState(), NodeBase::ERROR);
    feed(w, std::string("\x00\x07\x00\x00", 4));
    EXPECT_EQ(w->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(capture()->count(), n);
}

TEST_F(WattAndSeaNodeTest, DefaultProtocolFrameSets)
{
    NodeWattAndSea* w = start(R"("revision":20,"protocol":"other")");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->protocol(), NodeWattAndSea::AERO);
    std::vector<std::string> frames = {
        aeroFrame(0, {0x01, 0xF4, 0x00, 0x10, 0x05, 0x00, 0x20}), // RPM 500
        aeroFrame(1, {0x30, 0x39, 0x04, 0xD2, 0x01, 0x00, 0x64}), // VBus 12.345, IBus 1.234, PBus 0.1
        aeroFrame(2, {0x2E, 0xE0, 0x07, 0x00, 0x08, 0x00, 0x09}), // VInDC 12.0
        aeroFrame(3, {0, 1, 0, 2, 0, 3, 0, 4}),
        aeroFrame(4, {0, 5, 0, 6, 0, 7, 0, 8}),
        aeroFrame(5, {0x36, 0xB0, 0x00, 0x00, 0x13, 0x88, 0x00, 0x01}), // VchBat1 14.0, IchBat1 5.0
        aeroFrame(6, {9, 10, 0x00, 0xFA, 0, 11, 0, 12}), // Temperature 25.0
        aeroFrame(7, {0x37, 0x14, 0, 13, 0, 14, 15, 16}), // VCharge 14.1
        aeroFrame(8, {1, 2, 3, 4, 5, 6, 7, 8}),
    };
    // Frames 1 to 8 before any frame 0, short frames and frame numbers above
    // 8: no send.
    for (size_t i = 8; i >= 1; --i)
        feed(w, frames[i]);
    feed(w, frames[3].substr(0, 9));
    feed(w, frames[0].substr(0, 8));
    feed(w, aeroFrame(9, {1, 2, 3, 4, 5, 6, 7, 8}));
    feed(w, "");
    EXPECT_EQ(w->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(capture()->count(), 0u);

    // Frame 0 then 1 to 8 out of order: both outputs once, after the last.
    for (size_t i : std::vector<size_t>{0, 2, 1, 4, 3, 8, 7, 6})
        feed(w, frames[i]);
    EXPECT_EQ(capture()->count(), 0u);
    feed(w, frames[5]);
    std::vector<Captured> got = waitSends(2);
    ASSERT_EQ(got.size(), 2u);
    const Captured& o0 = got[0];
    const Captured& o1 = got[1];
    EXPECT_EQ(o0.input, 0);
    EXPECT_EQ(o1.input, 1);
    EXPECT_EQ(o0.value("RPM").asInteger(), 500);
    EXPECT_EQ(o0.units.at("RPM"), PhysicalUnit::RPM);
    EXPECT_FLOAT_EQ(o0.number("VInDC"), 12.0f);
    EXPECT_FLOAT_EQ(o0.number("IchBat1"), 5.0f);
    EXPECT_FLOAT_EQ(o0.number("IchBat2"), 0.001f);
    EXPECT_FLOAT_EQ(o0.number("VCharge"), 14.1f);
    EXPECT_FLOAT_EQ(o1.number("VBus"), 12.345f);
    EXPECT_FLOAT_EQ(o1.number("IBus"), 1.234f);
    EXPECT_FLOAT_EQ(o1.number("PBus"), 0.1f);
    EXPECT_EQ(o1.units.at("PBus"), PhysicalUnit::WATT);
    EXPECT_FLOAT_EQ(o1.number("VchBat1"), 14.0f);
    EXPECT_FLOAT_EQ(o1.number("Temperature"), 25.0f);
    EXPECT_EQ(o1.units.at("Temperature"), PhysicalUnit::CELSIUS);
    EXPECT_EQ(o1.value("SOU_VHydroUS").asInteger(), 0x0010);
    EXPECT_EQ(o1.value("SOU_CdeHydroUC").asInteger(), 5);
    EXPECT_EQ(o1.value("SOU_PBusTheoriqueUS").asInteger(), 0x0020);
    EXPECT_EQ(o1.value("CHA_ConsigneVbusUS").asInteger(), 0x0008);
    EXPECT_EQ(o1.value("CHA_VMonOut2US").asInteger(), 8);
    EXPECT_EQ(o1.value("SOU_TypeBatterieUC").asInteger(), 10);
    EXPECT_EQ(o1.value("CHA_ChargeMonitorUC").asInteger(), 16);
    EXPECT_EQ(o1.value("DEF_DefautUC5").asInteger(), 6);
    EXPECT_EQ(o1.value("DEF_DefautAlarmeLedUC").asInteger(), 8);

    // A later frame 3 sends both again; a frame 0 holds sends back until the
    // set is complete again.
    feed(w, frames[3]);
    EXPECT_EQ(waitSends(4).size(), 4u);
    feed(w, aeroFrame(0, {0x02, 0x00, 0, 0, 0, 0, 0}));
    for (size_t i = 1; i < 8; ++i)
        feed(w, frames[i]);
    EXPECT_EQ(capture()->count(), 4u);
    feed(w, frames[8]);
    got = waitSends(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4].value("RPM").asInteger(), 512);
}
