// The "ainstein" radar altimeter node: serial frames built by a python3
// oracle (altitudes in float32 numpy) written into a socat pty in random
// chunks, one byte lost mid-stream next to a data byte 0xFE; CAN frames from
// a member of the test bus hub through "canbus in".

#include "../CaptureDeployTest.h"
#include "../can/CanTestEnv.h"
#include "../serial/SocatPty.h"
#include "../stream/InertialOracle.h"
#include "n2k_test_bus.h"
#include "nodes/ainstein/NodeAinstein.h"
#include "utils/Utils.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace nodetest;
using deploytest::node;
using testsupport::waitFor;

namespace {

// A frame as the oracle built it, with the values the node should give. The bytes of a `lost`
// frame are still written into the stream, but no output is expected for it.
struct OracleFrame {
    std::string bytes;
    float altitude;
    int snr;
    bool lost;
};

// The uartid given here must be the one set at the node, or its frames are refused. An empty
// result means that the oracle could not run, and the caller skips the test.
std::vector<OracleFrame> oracle(int seed, int count, int uartid)
{
    std::vector<OracleFrame> frames;
    for (const Json::Value& v : inertialtest::oracleLines("tests/common/nodes/ainstein/ainstein_oracle.py",
                                                          std::to_string(seed) + " " + std::to_string(count) +
                                                              " " + std::to_string(uartid)))
        frames.push_back({inertialtest::fromHex(v["frame"].asString()), float(v["altitude"].asDouble()),
                          v["snr"].asInt(), v["lost"].asBool()});
    return frames;
}

// Null when the node is of another kind; the callers use the result without a check.
NodeAinstein* altimeter(const std::string& id) { return dynamic_cast<NodeAinstein*>(node(id)); }

// Output 0 (altitude) goes to input 0 of the capture node and output 1 (SNR) to input 1, so one
// good frame gives two captured messages.
std::string toCapture(const std::string& cap = "cap")
{
    return R"([[{"node":")" + cap + R"(","targetPort":0}],[{"node":")" + cap + R"(","targetPort":1}]])";
}

class AinsteinSerialTest : public CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        setenv("HARDWARE_TYPE", "REAL", 1); // serial ports open on the unit only
        unsetenv("HARDWARE_REV");
    }
    // Calls onInput() directly on the test's own thread, with no tube or queue between. The node's
    // state can therefore be checked right after the call, while captured messages still have to
    // be waited for. The length is cast to 16 bits, so a chunk must stay below 65536 bytes.
    void feed(const std::string& id, const std::string& bytes)
    {
        NodeData msg;
        msg["data"].setOpaque(bytes.data(), uint16_t(bytes.size()));
        altimeter(id)->onInput(&msg, 0, 0);
    }
};

} // namespace

TEST_F(AinsteinSerialTest, EveryFrameAfterALostByteIsDecodedFromThePty)
{
    const std::vector<OracleFrame> frames = oracle(63, 400, 5);
    if (frames.empty())
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    SocatPty pty;
    ASSERT_TRUE(start(R"([{"id":"p","type":"serial-port","name":"port","serialport":"COM1","device":")" +
                      pty.deviceA() + R"(","baudrate":"115200","databits":"8","stopbits":"1","parity":"None",
                      "flowcontrol":"None"},
        {"id":"i","type":"serial in","name":"in","port":"p","addts":true,"wires":[[{"node":"a","targetPort":0}]]},
        {"id":"a","type":"ainstein","name":"alt","uartid":"5","wires":)" +
                      toCapture() + R"(},
        {"id":"cap","type":"capture","name":"cap","wires":[[]]}])"))
        << log();
    const int fd = pty.openB();
    ASSERT_GE(fd, 0);
    std::string stream;
    // The ends are added while the stream grows, so they are in ascending order, which
    // upper_bound() below relies on.
    std::vector<size_t> goodEnds; // where each good frame ends in the stream
    for (const OracleFrame& f : frames) {
        stream += f.bytes;
        if (!f.lost)
            goodEnds.push_back(stream.size());
    }
    const size_t good = goodEnds.size();
    // Written in random pieces; every 40 or so frames the writer lets the
    // decoder catch up (a frame is decoded once its six bytes are in, two
    // frames back is safe), so no node's input queue overflows.
    std::mt19937 rng(63);
    size_t paused = 0;
    for (size_t pos = 0; pos < stream.size();) {
        // Pieces of 1 to 20 bytes, cut at the end of the stream: a frame of six bytes can arrive
        // split, and a piece can hold several frames.
        const size_t n = std::min(stream.size() - pos, size_t(1 + rng() % 20));
        ASSERT_TRUE(Utils::writeAll(fd, stream.data() + pos, n));
        pos += n;
        if (pos - paused < 240)
            continue;
        paused = pos;
        // Counts the good frames that end at least 12 bytes before the write position. With pos =
        // 243 and no damage so far, the limit is 231 and the ends 6 to 228 give 38 frames, so 76
        // messages. The subtraction cannot wrap, since pos is at least 240 here.
        const size_t done = size_t(std::upper_bound(goodEnds.begin(), goodEnds.end(), pos - 12) - goodEnds.begin());
        ASSERT_TRUE(waitFor([&] { return capture()->count() >= 2 * done; }, 20000))
            << capture()->count() << " of " << 2 * done;
    }
    ASSERT_TRUE(waitFor([&] { return capture()->count() >= 2 * good; }, 20000))
        << capture()->count() << " of " << 2 * good;
    close(fd);

    const std::vector<Captured> alt = capturedOn(0), snr = capturedOn(1);
    ASSERT_EQ(alt.size(), good);
    ASSERT_EQ(snr.size(), good);
    size_t k = 0;
    for (const OracleFrame& f : frames) {
        // The index k moves on for good frames alone, because a damaged one has no entry in the
        // captured lists.
        if (f.lost)
            continue;
        SCOPED_TRACE("frame " + std::to_string(k));
        EXPECT_EQ(alt[k].value("altitude").type(), DataValue::Float);
        // Compared exactly, without a tolerance: the oracle computes its altitudes in float32 as
        // well.
        EXPECT_EQ(alt[k].number("altitude"), f.altitude);
        EXPECT_EQ(alt[k].units.at("altitude"), PhysicalUnit::METERS);
        EXPECT_TRUE(alt[k].has("KLV_TS"));
        EXPECT_EQ(snr[k].value("SNR").type(), DataValue::Integer);
        EXPECT_EQ(snr[k].value("SNR").asInteger(), f.snr);
        ++k;
    }
    // The damaged frame failed its tests; the WARNING stays, OPERATIONAL
    // having been set only once.
    EXPECT_EQ(node("a")->getState(), NodeBase::WARNING);
    // Either test may have been the last to fail, depending on where the decoder resumed after the
    // gap, so both reasons are accepted.
    const std::string reason = node("a")->getStateReason();
    EXPECT_TRUE(reason == NodeAinstein::BAD_CHECKSUM || reason == NodeAinstein::BAD_VERSION) << reason;
}

TEST_F(AinsteinSerialTest, ChecksStatesAndPartialFrames)
{
    ASSERT_TRUE(start(R"([{"id":"a","type":"ainstein","name":"alt","uartid":5,"wires":)" + toCapture() +
                      R"(},{"id":"c","type":"ainstein","name":"altcan","protocol":"CAN","canid":"2A0","wires":[[]]},
                         {"id":"cap","type":"capture","name":"cap","wires":[[]]}])"))
        << log();
    // Created with NaN, not sent.
    NodeData* out = altimeter("a")->getOutput(0);
    // The output message exists before the first frame, with the altitude already in it, so a
    // reader finds NaN and not an absent variable.
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(std::isnan(out->get("altitude").asFloat()));
    EXPECT_EQ(capture()->count(), 0u);

    // After FE come the uartid 05, the altitude 10 27 with its low byte first (0x2710 = 10000, so
    // 100.00 m), the SNR 1E (30) and the checksum: 05 + 10 + 27 + 1E = 5A.
    const std::string good("\xFE\x05\x10\x27\x1E\x5A", 6);
    // Wrong version (its checksum holds), then a good frame split 4 + 2
    // behind garbage: the first pass ends OPERATIONAL.
    feed("a", std::string("\xFE\x06\x10\x27\x1E\x5B", 6));
    EXPECT_EQ(node("a")->getStateReason(), NodeAinstein::BAD_VERSION);
    // The length is given because the first byte is a zero, which would end a plain C string. The
    // node has to keep the four bytes of the frame until the next call brings the other two.
    feed("a", std::string("\x00\x11", 2) + good.substr(0, 4));
    EXPECT_EQ(capture()->count(), 0u);
    feed("a", good.substr(4));
    ASSERT_TRUE(waitFor([&] { return capture()->count() == 2; }, 10000));
    EXPECT_EQ(node("a")->getState(), NodeBase::OPERATIONAL);
    const std::vector<Captured> got = capture()->captured();
    EXPECT_EQ(got[0].input, 0);
    EXPECT_FLOAT_EQ(got[0].number("altitude"), 100.0f);
    EXPECT_FALSE(got[0].has("KLV_TS")) << "untimed chunks";
    EXPECT_EQ(got[1].input, 1);
    EXPECT_EQ(got[1].value("SNR").asInteger(), 30);

    // A bad checksum after the first good frame: WARNING, and a good frame
    // after it does not set OPERATIONAL again.
    feed("a", std::string("\xFE\x05\x10\x27\x1E\x5B", 6) + good);
    ASSERT_TRUE(waitFor([&] { return capture()->count() == 4; }, 10000));
    EXPECT_EQ(node("a")->getState(), NodeBase::WARNING);
    EXPECT_EQ(node("a")->getStateReason(), NodeAinstein::BAD_CHECKSUM);

    // Opaque bytes at a CAN node.
    feed("c", good);
    EXPECT_EQ(node("c")->getState(), NodeBase::ERROR);
    EXPECT_EQ(node("c")->getStateReason(), NodeAinstein::NO_INPUT);
}

TEST(AinsteinCanId, HexadecimalText)
{
    // Reading stops at the first character that is no hexadecimal digit, so "12g4" gives 0x12.
    // Text with no digits in front, or with a minus sign, gives 0. Leading spaces, "0x" and either
    // case are accepted, and 1FFFFFFF is the largest 29-bit identifier.
    const std::vector<std::pair<std::string, uint32_t>> cases = {
        {"2A0", 0x2A0}, {"2a0", 0x2A0}, {"0x2A0", 0x2A0}, {"  0X2a0", 0x2A0}, {"1FFFFFFF", 0x1FFFFFFF},
        {"12g4", 0x12},  {"", 0},        {"zz", 0},         {"-1", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NodeAinstein::parseCanId(c.first), c.second) << c.first;
}

using AinsteinCanTest = cantest::CanBusTest;

TEST_F(AinsteinCanTest, FramesOfItsIdentifierFromTheBus)
{
    // The "capture" kind has to be registered before deployAndStart() meets the two nodes that use
    // it.
    MessageCaptureNode::registerKind();
    TestBusHub& bus = hub();
    // One "canbus in" feeds both altimeters. Their identifiers are the same number written
    // differently, "0x2A0" and "2a0", so both must give the same results.
    ASSERT_TRUE(deployAndStart(
        {cantest::port("p", "can0", "250000"),
         R"({"id":"in","type":"canbus in","name":"in","port":"p","addts":true,
             "wires":[[{"node":"a","targetPort":0},{"node":"b","targetPort":0}]]})",
         R"({"id":"a","type":"ainstein","name":"alta","protocol":"CAN","canid":"0x2A0","wires":)" + toCapture("capa") +
             "}",
         R"({"id":"b","type":"ainstein","name":"altb","protocol":"CAN","canid":"2a0","wires":)" + toCapture("capb") +
             "}",
         R"({"id":"capa","type":"capture","name":"capa","wires":[[]]})",
         R"({"id":"capb","type":"capture","name":"capb","wires":[[]]})"}))
        << log();
    // Waits until the port has joined the hub; frames sent before that would not reach it.
    ASSERT_TRUE(bus.waitMembers(1, 20000));
    n2ktest::RawMember peer(hubPath("can0"));
    // On CAN the altitude has its high byte first, the reverse of the serial frame: 27 10 is
    // 10000. The SNR takes the next two bytes, so it can reach 65535. Bytes after the fourth are
    // ignored.
    const std::vector<can_frame> sent = {
        cantest::frame(0x2A0, {0x27, 0x10, 0x00, 0x1E}),                          // 100.00 m, SNR 30
        cantest::frame(0x2A1, {0x27, 0x10, 0x00, 0x1E}),                          // another identifier
        cantest::frame(0x2A0, {0x27, 0x10, 0x00}),                                // 3 bytes
        cantest::frame(0x2A0 | CAN_EFF_FLAG, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}), // extended, extremes
        cantest::frame(0x2A0, {0x00, 0x01, 0x80, 0x00}),                          // 0.01 m, SNR 32768
    };
    for (const can_frame& f : sent)
        ASSERT_TRUE(peer.send(f));
    ASSERT_TRUE(bus.waitFrames(sent.size(), 10000));
    // Three results from five frames: the one with another identifier and the one of 3 bytes give
    // nothing.
    const std::vector<std::pair<float, int>> want = {{100.0f, 30}, {655.35f, 65535}, {0.01f, 32768}};
    for (const char* cap : {"capa", "capb"}) {
        SCOPED_TRACE(cap);
        ASSERT_TRUE(waitFor([&] { return capture(cap)->count() >= 2 * want.size(); }, 10000));
        const std::vector<Captured> alt = capturedOn(0, cap), snr = capturedOn(1, cap);
        ASSERT_EQ(alt.size(), want.size());
        ASSERT_EQ(snr.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // Goes back to the raw 16-bit number and scales it by 0.01f, to get the same float
            // rounding as the node. For 655.35 this is 65535.5, cut to 65535, times 0.01f.
            EXPECT_EQ(alt[i].number("altitude"), float(uint16_t(want[i].first * 100 + 0.5f)) * 0.01f);
            EXPECT_TRUE(alt[i].has("KLV_TS"));
            EXPECT_EQ(snr[i].value("SNR").asInteger(), want[i].second);
        }
    }
    EXPECT_EQ(node("a")->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(node("b")->getState(), NodeBase::OPERATIONAL);
}
