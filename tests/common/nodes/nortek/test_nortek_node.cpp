// The "nortek" node deployed with its outputs wired to capture nodes: the
// revision and naming settings, every value of random records in the three
// namings against a python3 oracle, the order of sends and their time, and
// input that must neither stop the decoder nor change a value.

#include "../CaptureDeployTest.h"
#include "nodes/nortek/NodeNortek.h"
#include "nodes/stream/OracleValues.h"
#include "tests/common/nodes/nortek/NortekOracle.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace nodetest;
using namespace nortektest;
using deploytest::node;

namespace {

std::string topology(const std::vector<std::string>& extras)
{
    return captureEachTopology("nortek", "n", extras, 8);
}

const std::vector<std::string> THREE = {R"("revision":11)", R"("revision":11,"convention":"Specific","installation":"Port")",
                                        R"("revision":11,"convention":"Specific")"};

// A record of `size` bytes (at least 76) whose fixed part is zero but for the
// configuration word, NC, NB and the velocity scaling.
std::string fixedPart(uint16_t conf, unsigned nc, unsigned nb, int8_t scaling = -3)
{
    std::string r(76, '\0');
    put16(r, 2, conf);
    put16(r, 30, uint16_t(nc | nb << 12));
    r[58] = char(scaling);
    return r;
}

constexpr uint16_t VEL = 1 << 5, AMP = 1 << 6, ALTI_RAW = 1 << 9, STD_DEV = 1 << 14;

class NortekNodeTest : public CaptureDeployTest
{
protected:
    NodeNortek* nortek(size_t i) { return dynamic_cast<NodeNortek*>(node("n" + std::to_string(i))); }
    std::vector<Captured> got(size_t i) { return capture("cap" + std::to_string(i))->captured(); }
    void feed(size_t i, const std::string& bytes, long sec = 1)
    {
        timespec ts{sec, 0};
        nortek(i)->decodeNortek(bytes.data(), bytes.size(), &ts);
    }
    // Waits until capture i holds `n` messages; their inputs in order.
    std::vector<uint8_t> inputs(size_t i, size_t n)
    {
        EXPECT_TRUE(testsupport::waitFor([&] { return got(i).size() >= n; })) << got(i).size() << " of " << n;
        std::vector<uint8_t> out;
        for (const Captured& c : got(i))
            out.push_back(c.input);
        return out;
    }
};

} // namespace

TEST_F(NortekNodeTest, RevisionAndNaming)
{
    struct Case {
        const char* settings;
        bool accepted;
        const char* heading; // the name the heading gets
    };
    const std::vector<Case> cases = {
        {R"("revision":11)", true, "Heading"},
        {R"("revision":19)", true, "Heading"},
        {R"("revision":267)", true, "Heading"},
        {R"("revision":9)", false, nullptr},
        {R"("revision":20)", false, nullptr},
        {R"("convention":"Specific")", false, nullptr},
        {R"("revision":10,"convention":"Specific","installation":"Port")", true, "aBrgDVLP"},
        {R"("revision":10,"convention":"Specific","installation":"port")", true, "aBrgDVLS"},
        {R"("revision":10,"convention":"Specific","installation":"Starboard")", true, "aBrgDVLS"},
        {R"("revision":10,"convention":"Specific")", true, "aBrgDVLS"},
        {R"("revision":10,"convention":"specific","installation":"Port")", true, "Heading"},
    };
    std::vector<std::string> extras;
    for (const Case& c : cases)
        extras.push_back(c.settings);
    ASSERT_TRUE(start(topology(extras))) << log();
    const std::string good = frame(fixedPart(0, 0, 0));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].settings);
        NodeNortek* n = nortek(i);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->frame() != nullptr, cases[i].accepted);
        if (!cases[i].accepted) {
            EXPECT_EQ(n->getState(), NodeBase::ERROR);
            EXPECT_TRUE(n->isStatePermanent());
            EXPECT_EQ(n->getStateReason(), "Node revision mismatch, please replace this box");
            continue;
        }
        // Nothing is made before the first record.
        EXPECT_EQ(n->getOutput(0)->size(), 0u);
        feed(i, good);
        EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
        EXPECT_TRUE(n->getOutput(0)->has(cases[i].heading));
    }
}

// Random records through the three namings at once, cut in random pieces:
// each record's sends come in order (2..7 as present, 0, 1) and carry every
// value the oracle computed, with its type, unit and bytes.
TEST_F(NortekNodeTest, OracleValuesInEveryNaming)
{
    const std::vector<OracleRecord> records = oracleRecords(6601, 24);
    if (records.empty())
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    ASSERT_TRUE(start(topology(THREE))) << log();
    std::string stream;
    std::vector<uint8_t> expected;
    for (const OracleRecord& r : records) {
        stream += r.bytes;
        expected.insert(expected.end(), r.outputs.begin(), r.outputs.end());
    }
    std::mt19937 rng(66);
    for (size_t pos = 0; pos < stream.size();) {
        const size_t n = std::min(stream.size() - pos, size_t(1 + rng() % 700));
        for (size_t k = 0; k < 3; ++k)
            feed(k, stream.substr(pos, n), long(pos));
        pos += n;
    }
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(CONVENTIONS[k]);
        ASSERT_EQ(inputs(k, expected.size()), expected);
        EXPECT_EQ(nortek(k)->getState(), NodeBase::OPERATIONAL);
        const std::vector<Captured> all = got(k);
        size_t at = 0;
        for (size_t r = 0; r < records.size(); ++r) {
            SCOPED_TRACE("record " + std::to_string(r));
            std::map<uint8_t, const Captured*> sent;
            for (uint8_t o : records[r].outputs)
                sent[o] = &all[at++];
            const Json::Value& values = records[r].values[k];
            for (const std::string& name : values.getMemberNames()) {
                SCOPED_TRACE(name);
                const Json::Value& v = values[name];
                const uint8_t output = uint8_t(v[3].asUInt());
                ASSERT_TRUE(sent.count(output)) << int(output);
                const Captured& c = *sent[output];
                ASSERT_TRUE(c.has(name));
                if (v[0].asString() == "o") {
                    EXPECT_EQ(c.bytes.at(name), inertialtest::fromHex(v[1].asString()));
                    continue;
                }
                inertialtest::expectOracleValue(c.value(name), Json::Value(v));
                EXPECT_EQ(int(c.units.at(name)), v[2].asInt());
            }
        }
    }
}

TEST_F(NortekNodeTest, TwoRecordsInOneChunkAreSentInStreamOrderWithTheChunksTime)
{
    const std::vector<OracleRecord> records = oracleRecords(6602, 2);
    if (records.empty())
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    ASSERT_TRUE(start(topology({THREE[0]}))) << log();
    feed(0, records[0].bytes + records[1].bytes, 42);
    std::vector<uint8_t> expected = records[0].outputs;
    expected.insert(expected.end(), records[1].outputs.begin(), records[1].outputs.end());
    ASSERT_EQ(inputs(0, expected.size()), expected);
    const std::vector<Captured> all = got(0);
    const size_t first = records[0].outputs.size() - 2;
    EXPECT_EQ(all[first].value("KLV_TS").asTimeStamp().tv_sec, 42);
    EXPECT_EQ(all[first].value("EnsembleCounter").asInteger(), records[0].values[0]["EnsembleCounter"][1].asInt());
    EXPECT_EQ(all[expected.size() - 2].value("KLV_TS").asTimeStamp().tv_sec, 42);

    // A record split over two chunks carries the first chunk's time.
    capture("cap0")->clearCaptured();
    feed(0, records[1].bytes.substr(0, 50), 7);
    EXPECT_EQ(got(0).size(), 0u);
    feed(0, records[1].bytes.substr(50), 8);
    ASSERT_EQ(inputs(0, records[1].outputs.size()), records[1].outputs);
    EXPECT_EQ(got(0)[records[1].outputs.size() - 2].value("KLV_TS").asTimeStamp().tv_sec, 7);
}

// Heads that cannot start a frame cost one byte each, never a stall: a head
// of size 0, a head whose checksum fails (followed at once by a record), a
// frame whose data checksum fails (consumed, no value changed), another
// record id.
TEST_F(NortekNodeTest, BadHeadsAndChecksums)
{
    ASSERT_TRUE(start(topology({THREE[0]}))) << log();
    std::string r1 = fixedPart(0, 0, 0), r2 = r1, r3 = r1;
    put32(r1, 72, 1);
    put32(r2, 72, 2);
    put32(r3, 72, 3);
    const std::string zero("\xA5\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10);
    std::string badHead = frame(r2);
    badHead[8] = char(badHead[8] ^ 1);
    std::string badData = frame(r3);
    badData[20] = char(badData[20] ^ 1);

    feed(0, zero + zero + frame(r1));
    ASSERT_EQ(inputs(0, 2), std::vector<uint8_t>({0, 1}));
    EXPECT_EQ(nortek(0)->getOutput(0)->get("EnsembleCounter").asInteger(), 1);

    feed(0, badHead + frame(r2));
    ASSERT_EQ(inputs(0, 4).size(), 4u);
    EXPECT_EQ(nortek(0)->getOutput(0)->get("EnsembleCounter").asInteger(), 2);
    EXPECT_EQ(nortek(0)->getState(), NodeBase::OPERATIONAL);

    feed(0, badData);
    EXPECT_EQ(nortek(0)->getState(), NodeBase::WARNING);
    EXPECT_EQ(nortek(0)->getStateReason(), "Nortek: invalid data checksum");
    EXPECT_EQ(nortek(0)->frame()->buffered(), 0u);
    EXPECT_EQ(nortek(0)->getOutput(0)->get("EnsembleCounter").asInteger(), 2);

    // Another record id is consumed silently; last in a pass, it leaves the
    // state alone even after a burst record of the same pass.
    feed(0, frame(r3) + frame(r1, 0x16));
    EXPECT_EQ(nortek(0)->getState(), NodeBase::WARNING);
    ASSERT_EQ(inputs(0, 6).size(), 6u);
    EXPECT_EQ(nortek(0)->getOutput(0)->get("EnsembleCounter").asInteger(), 3);
    EXPECT_EQ(nortek(0)->frame()->buffered(), 0u);
    EXPECT_EQ(got(0).size(), 6u);
}

// Blocks are read only from the bytes held: the last block (standard
// deviations) with its 8 bytes, a block cut short, a sample count that would
// wrap a 32-bit length, records of 75 and 76 bytes, a frame longer than the
// 4096 bytes kept.
TEST_F(NortekNodeTest, BlocksAreReadOnlyFromTheBytesHeld)
{
    ASSERT_TRUE(start(topology({THREE[0]}))) << log();
    NodeNortek* n = nortek(0);
    NodeData& second = *n->getOutput(1);

    // Standard deviations, the last block, and nothing behind them.
    std::string sd = fixedPart(STD_DEV, 0, 0) + std::string("\x64\x00\x9C\xFF\x10\x27\xE8\x03", 8);
    feed(0, frame(sd));
    ASSERT_EQ(inputs(0, 2), std::vector<uint8_t>({0, 1}));
    EXPECT_FLOAT_EQ(second.get("StdDev_Pitch").asFloat(), 1.0f);
    EXPECT_FLOAT_EQ(second.get("StdDev_Roll").asFloat(), -1.0f);
    EXPECT_FLOAT_EQ(second.get("StdDev_Heading").asFloat(), 100.0f);
    EXPECT_FLOAT_EQ(second.get("StdDev_Pressure").asFloat(), 1.0f);

    // Velocity then amplitude, the frame ending 3 bytes short of the
    // amplitude block: output 2, then 0 and 1; output 3 is not sent.
    capture("cap0")->clearCaptured();
    std::string cut = fixedPart(VEL | AMP, 5, 4) + std::string(40 + 17, '\x01');
    feed(0, frame(cut));
    ASSERT_EQ(inputs(0, 3), std::vector<uint8_t>({2, 0, 1}));
    EXPECT_FALSE(n->getOutput(3)->has("Amplitude"));
    EXPECT_FALSE(n->getOutput(3)->has("Amp_B1C1"));

    // NC 4: the block is stored, no per-cell value made.
    capture("cap0")->clearCaptured();
    std::string nc4 = fixedPart(VEL, 4, 4) + std::string(32, '\x02');
    feed(0, frame(nc4));
    ASSERT_EQ(inputs(0, 3), std::vector<uint8_t>({2, 0, 1}));
    EXPECT_EQ(got(0)[0].bytes.at("Velocity").size(), 32u);
    EXPECT_FLOAT_EQ(got(0)[0].number("Vel_C1x"), 0.257f); // the earlier record's value, sent again

    // A raw altimeter of 0xFFFFFFF0 samples: its counts are read, the samples
    // are not, and nothing after it.
    capture("cap0")->clearCaptured();
    std::string raw = fixedPart(ALTI_RAW | STD_DEV, 0, 0) + std::string("\xF0\xFF\xFF\xFF\x0A\x00", 6) +
                      std::string(200, '\x7F');
    feed(0, frame(raw));
    ASSERT_EQ(inputs(0, 2), std::vector<uint8_t>({0, 1}));
    EXPECT_EQ(second.get("AltiRaw_NbrOfSamples").asInteger(), int32_t(0xFFFFFFF0));
    EXPECT_FALSE(n->getOutput(5)->has("AltiRaw_samples"));
    EXPECT_FLOAT_EQ(second.get("StdDev_Pitch").asFloat(), 1.0f);

    // 75 bytes: recognised, nothing sent; 76 bytes: outputs 0 and 1.
    capture("cap0")->clearCaptured();
    std::string r75 = fixedPart(0, 0, 0).substr(0, 75);
    r75[0] = 9;
    feed(0, frame(r75));
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(n->frame()->buffered(), 0u);
    EXPECT_NE(n->getOutput(0)->get("Version").asInteger(), 9);
    std::string r76 = fixedPart(0, 0, 0);
    r76[0] = 9;
    feed(0, frame(r76));
    ASSERT_EQ(inputs(0, 2), std::vector<uint8_t>({0, 1}));
    EXPECT_EQ(n->getOutput(0)->get("Version").asInteger(), 9);

    // NC 300: a 2400-byte block keeps its first 2048 bytes; the per-cell
    // values come from the frame. NC 1000 in a frame of 8086 bytes: only 4096
    // are kept, so the block does not fit and is not read.
    capture("cap0")->clearCaptured();
    std::string big = fixedPart(VEL, 300, 4, -3);
    for (int i = 0; i < 1200; ++i) {
        big += char(i & 0xFF);
        big += char(0);
    }
    put16(big, 76 + 2 * (300 + 4), 1234); // beam 2, cell 5
    feed(0, frame(big));
    ASSERT_EQ(inputs(0, 3), std::vector<uint8_t>({2, 0, 1}));
    EXPECT_EQ(got(0)[0].bytes.at("Velocity"), big.substr(76, 2048));
    EXPECT_FLOAT_EQ(got(0)[0].number("Vel_C5y"), 1.234f);
    EXPECT_FLOAT_EQ(got(0)[0].number("Vel_C2za"), (601 & 0xFF) * 0.001f);
    capture("cap0")->clearCaptured();
    std::string huge = fixedPart(VEL, 1000, 4) + std::string(8000, '\x03');
    feed(0, frame(huge));
    ASSERT_EQ(inputs(0, 2), std::vector<uint8_t>({0, 1}));
    EXPECT_EQ(n->frame()->buffered(), 0u);
}

// 200 kB of random bytes in 1 kB chunks, then a run of zeros (never a sync
// byte) to end any false frame begun in them, then a record: decoded.
TEST_F(NortekNodeTest, RandomBytesThenARecord)
{
    ASSERT_TRUE(start(topology({THREE[1]}))) << log();
    std::mt19937 rng(2024);
    std::string noise(200 * 1024, '\0');
    for (char& c : noise)
        c = char(rng());
    noise += std::string(70000, '\0');
    for (size_t pos = 0; pos < noise.size(); pos += 1024)
        feed(0, noise.substr(pos, 1024));
    capture("cap0")->clearCaptured();
    std::string r = fixedPart(0, 0, 0);
    put16(r, 24, 9000);
    feed(0, frame(r));
    ASSERT_EQ(inputs(0, 2), std::vector<uint8_t>({0, 1}));
    EXPECT_FLOAT_EQ(nortek(0)->getOutput(0)->get("aBrgDVLP").asFloat(), -3.1415927f / 2);
}
