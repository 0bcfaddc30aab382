// The "kvh" node deployed with its outputs wired to a capture node: the
// revision rule, packets that must not be published, packets that must not
// be lost behind a header that passed its LRC by chance, and the payload
// lengths of each packet kind.

#include "../CaptureDeployTest.h"
#include "../stream/InertialFrames.h"
#include "../stream/PositionTable.h"
#include "nodes/kvh/NodeKvh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace nodetest;
using namespace inertialtest;
using deploytest::node;

namespace {

const char* ALL_PACKETS =
    R"("p20":true,"p28":true,"p36":true,"p47":true,"p48":true,"p58":true,"p71":true,"p73":true)";

std::string floats(std::initializer_list<float> values)
{
    std::string s;
    for (float f : values)
        s.append(reinterpret_cast<const char*>(&f), sizeof f);
    return s;
}

std::string bodyVelocity(float x) { return kvhPacket(36, floats({x, 2.0f, 3.0f})); }

std::string topology(const std::vector<std::string>& extras) { return decoderTopology("kvh", "k", extras, 8); }

class KvhNodeTest : public CaptureDeployTest
{
protected:
    NodeKvh* kvh(size_t i) { return dynamic_cast<NodeKvh*>(node("k" + std::to_string(i))); }
    void feed(NodeKvh* k, const std::string& bytes, long sec)
    {
        timespec ts{sec, 0};
        k->decodeKvh(bytes.data(), bytes.size(), &ts);
    }
    // Sends captured on `input` so far.
    size_t sends(uint8_t input) { return capturedOn(input).size(); }
    // How many times `text` was logged.
    size_t lines(const std::string& text)
    {
        const std::string all = log();
        size_t n = 0;
        for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1))
            ++n;
        return n;
    }
};

} // namespace

TEST_F(KvhNodeTest, RevisionTwentyToTwentyNineModulo256)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"("revision":20)", true},  {R"("revision":21)", true},  {R"("revision":29)", true},
        {R"("revision":276)", true}, {R"("revision":11)", false}, {R"("revision":19)", false},
        {R"("revision":30)", false}, {R"("p20":true)", false},    {R"("revision":"abc")", false},
        {R"("revision":-1)", false},
    };
    std::vector<std::string> extras;
    for (const auto& c : cases)
        extras.push_back(c.first + "," + ALL_PACKETS);
    ASSERT_TRUE(start(topology(extras))) << log();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        NodeKvh* k = kvh(i);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->getState(), cases[i].second ? NodeBase::STARTED : NodeBase::ERROR);
        EXPECT_EQ(k->frame() != nullptr, cases[i].second);
        if (!cases[i].second) {
            EXPECT_TRUE(k->isStatePermanent());
            EXPECT_EQ(k->getStateReason(), "Node revision mismatch, please replace this box");
        }
    }
}

TEST_F(KvhNodeTest, PacketWithBadCrcIsSkippedAndTheNextOneDecoded)
{
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_PACKETS})));
    NodeKvh* k = kvh(0);
    std::string bad = bodyVelocity(1.0f);
    bad[3] = char(bad[3] ^ 0x10);
    bad[0] = kvhHeader(36, 12, uint16_t(uint8_t(bad[3]) | uint8_t(bad[4]) << 8))[0]; // its LRC still holds
    feed(k, bad, 1);
    EXPECT_EQ(k->getState(), NodeBase::WARNING);
    EXPECT_EQ(k->getStateReason(), "Skip invalid frame: bad data CRC, MsgID=36");
    // Only a tail too short for a header test waits.
    EXPECT_LT(k->frame()->buffered(), 5u);

    feed(k, bad + bodyVelocity(5.0f), 2);
    EXPECT_EQ(k->getState(), NodeBase::OPERATIONAL);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends(2) == 1; }));
    Captured c = capturedOn(2)[0];
    EXPECT_FLOAT_EQ(c.number("Body_VelocityX"), 5.0f);
    EXPECT_EQ(c.units.at("Body_VelocityX"), PhysicalUnit::METERS_PER_SECOND);
    EXPECT_EQ(c.value("KLV_TS").asTimeStamp().tv_sec, 2);
}

// A header that passes its one-byte LRC by chance, claiming 200 bytes: the
// packets behind it wait until 205 bytes are there, then all come out.
TEST_F(KvhNodeTest, FalseHeaderCostsOneByte)
{
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_PACKETS})));
    NodeKvh* k = kvh(0);
    std::string packets;
    for (int i = 0; i < 12; ++i)
        packets += bodyVelocity(float(i));
    ASSERT_EQ(packets.size(), 204u);
    feed(k, kvhHeader(20, 200, 0x1234) + packets.substr(0, 100), 1);
    EXPECT_EQ(k->frame()->buffered(), 105u);
    EXPECT_EQ(k->getState(), NodeBase::STARTED);

    feed(k, packets.substr(100), 2);
    EXPECT_EQ(k->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(k->frame()->buffered(), 0u);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends(2) == 12; })) << sends(2);
    std::vector<Captured> got = capturedOn(2);
    for (int i = 0; i < 12; ++i) {
        EXPECT_FLOAT_EQ(got[size_t(i)].number("Body_VelocityX"), float(i));
        // Dated by the chunk that held each packet's first byte.
        EXPECT_EQ(got[size_t(i)].value("KLV_TS").asTimeStamp().tv_sec, 17 * i < 100 ? 1 : 2) << i;
    }
}

TEST_F(KvhNodeTest, BadHeaderIsToldOnlyRightAfterAPacket)
{
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_PACKETS})));
    NodeKvh* k = kvh(0);
    // Noise before the first packet is the search for sync: nothing told.
    feed(k, std::string("\x01\x02\x03", 3) + bodyVelocity(1.0f), 1);
    EXPECT_EQ(k->getState(), NodeBase::OPERATIONAL);
    EXPECT_FALSE(logged("bad header LRC")) << log();
    feed(k, bodyVelocity(2.0f) + std::string("\x00\x07\x09", 3) + bodyVelocity(3.0f), 2);
    EXPECT_TRUE(logged("WARNING: kvh0 = Skip invalid frame: bad header LRC")) << log();
    EXPECT_EQ(k->getState(), NodeBase::OPERATIONAL);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends(2) == 3; }));
}

TEST_F(KvhNodeTest, PayloadLengthsOfEachKind)
{
    struct Case {
        uint8_t id;
        size_t good;           // the length decoded
        uint8_t output;
        const char* badLog;    // logged for another length (nullptr: nothing)
    };
    const std::vector<Case> cases = {
        {20, 100, 0, "KVH: receive bad System State Packet length"},
        {28, 48, 1, "KVH: receive bad Raw Sensors Packet length"},
        {36, 12, 2, "KVH: receive bad Body Velocity Packet length"},
        {47, 24, 3, "KVH: receive bad External Body Velocity Packet length"},
        {48, 8, 4, "KVH: receive bad External Heading Packet length"},
        {58, 16, 5, "KVH: receive bad Heave Packet length"},
        {71, 28, 6, "KVH: receive bad North Seeking Status Packet length"},
        {73, 24, 7, nullptr},
    };
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_PACKETS})));
    NodeKvh* k = kvh(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.id));
        // (The logger holds back repeats of a line: one is enough.)
        const size_t before = lines("receive bad");
        for (size_t n : {c.good - 4, c.good + 4, size_t(0)})
            feed(k, kvhPacket(c.id, std::string(n, '\x01')), 1);
        if (c.badLog)
            EXPECT_GT(lines(c.badLog), 0u) << log();
        else
            EXPECT_EQ(lines("receive bad"), before) << log();
        feed(k, kvhPacket(c.id, std::string(c.good, '\x01')), 2);
        ASSERT_TRUE(testsupport::waitFor([&] { return sends(c.output) == 1; }));
    }
    // Sends of one node arrive in order: a wrong length sent would be counted.
    EXPECT_EQ(capture()->count(), cases.size());

    // External body velocity: 16 bytes give the X deviation only.
    capture()->clearCaptured();
    feed(k, kvhPacket(47, floats({1, 2, 3, 0.5f})), 3);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends(3) == 1; }));
    Captured ext = capturedOn(3)[0];
    EXPECT_FLOAT_EQ(ext.number("ExtBody_VelocityXStdDev"), 0.5f);
    // Y and Z keep the deviations of the earlier 24-byte packet.
    float ones;
    memcpy(&ones, "\x01\x01\x01\x01", 4);
    EXPECT_FLOAT_EQ(ext.number("ExtBody_VelocityYStdDev"), ones);
    EXPECT_FLOAT_EQ(ext.number("ExtBody_VelocityZStdDev"), ones);
}

// The system state's positions (double radians) keep their double
// precision in degrees south and west, and are wrapped only outside
// [-180, 180).
TEST_F(KvhNodeTest, PositionsKeepDoublePrecision)
{
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_PACKETS})));
    NodeKvh* k = kvh(0);
    const NodeData& out = *k->getOutput(0);
    long sec = 1;
    for (const PositionCase& c : positionTable()) {
        SCOPED_TRACE(std::to_string(c.lat) + " " + std::to_string(c.lon));
        Kvh::system_state_packet_t state{};
        state.latitude = c.lat * M_PI / 180.0;
        state.longitude = c.lon * M_PI / 180.0;
        feed(k, kvhPacket(20, std::string(reinterpret_cast<const char*>(&state), sizeof state)), sec);
        ASSERT_EQ(out.get("KLV_TS").asTimeStamp().tv_sec, sec++);
        // Radians and back: within a few units of the last place.
        EXPECT_NEAR(out.get("Sys_Latitude").asDouble(), c.wantLat, 1e-12);
        EXPECT_NEAR(out.get("Sys_Longitude").asDouble(), c.wantLon, 1e-12);
        EXPECT_EQ(out.get("Sys_Longitude").getUnit(), PhysicalUnit::ANGULAR_DEGREES_180);
    }
}

TEST_F(KvhNodeTest, DisabledPacketIsConsumedSilently)
{
    ASSERT_TRUE(start(topology({R"("revision":20,"p36":true)"})));
    NodeKvh* k = kvh(0);
    feed(k, kvhPacket(20, std::string(100, '\0')) + kvhPacket(36, floats({1, 2, 3})), 1);
    ASSERT_TRUE(testsupport::waitFor([&] { return sends(2) == 1; }));
    EXPECT_EQ(sends(0), 0u);
    EXPECT_EQ(k->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(k->frame()->buffered(), 0u);
}
