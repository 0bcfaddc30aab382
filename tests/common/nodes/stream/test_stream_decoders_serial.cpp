// The inertial decoders on a serial line: a python3 oracle builds SBG logs
// and KVH packets from random fields (CRCs by crcmod) and computes every
// value in float32 arithmetic; the test writes each frame into a socat pty
// cut in two at an offset that moves through the whole frame, and the chain
// "serial-port" -> "serial in" (addts) -> decoder -> capture must publish
// the oracle's values and units, each dated with the time of the chunk that
// held the frame's first byte.

#include "../CaptureDeployTest.h"
#include "../serial/SocatPty.h"
#include "InertialOracle.h"
#include "OracleValues.h"
#include "utils/Utils.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <thread>


using namespace nodetest;
using inertialtest::OracleFrame;

namespace {

// Polls `cond` every 200 us until it holds or 10 s have passed.
template <typename F>
bool waitUntil(F cond)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return cond();
}

class StreamDecoderSerialTest : public CaptureDeployTest, public testing::WithParamInterface<const char*>
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        // Serial ports open on the unit only.
        setenv("HARDWARE_TYPE", "REAL", 1);
        unsetenv("HARDWARE_REV");
    }
    // Bytes the "serial in" node has delivered so far; m_chunks keeps each
    // chunk's offset in the stream with its time.
    size_t delivered()
    {
        for (const Captured& c : capture("chunks")->capturedFrom(m_chunks.size())) {
            m_chunks.push_back({m_delivered, c.value("KLV_TS").asTimeStamp()});
            m_delivered += c.bytes.at("data").size();
        }
        return m_delivered;
    }

    size_t m_delivered = 0;
    std::vector<std::pair<size_t, timespec>> m_chunks;
};

std::string decoderJson(const std::string& kind)
{
    if (kind == "sbg")
        return R"("type":"sbg","msg01":true,"msg02":true,"msg03":true,"msg06":true,"msg08":true,"msg09":true,
                  "msg13":true,"msg14":true,"msg15":true)";
    return R"("type":"kvh","p20":true,"p28":true,"p36":true,"p47":true,"p48":true,"p58":true,"p71":true,
              "p73":true)";
}

} // namespace

TEST_P(StreamDecoderSerialTest, ValuesMatchTheOracleAtEveryCut)
{
    const std::string kind = GetParam();
    // Enough rounds for the cut to pass every offset of the longest frame.
    const std::vector<OracleFrame> frames = inertialtest::oracleFrames(kind, 57, kind == "sbg" ? 90 : 106);
    if (frames.empty())
        SKIP_WITHOUT_ORACLE("python3 with crcmod and numpy is not usable");

    SocatPty pty;
    std::string wires;
    for (int o = 0; o < 9; ++o)
        wires += std::string(o ? "," : "") + R"([{"node":"cap","targetPort":)" + std::to_string(o) + "}]";
    ASSERT_TRUE(start(R"([{"id":"p","type":"serial-port","name":"port","serialport":"COM1","device":")" +
                      pty.deviceA() + R"(","baudrate":"115200","databits":"8","stopbits":"1","parity":"None",
                      "flowcontrol":"None"},
        {"id":"i","type":"serial in","name":"in","port":"p","addts":true,
         "wires":[[{"node":"d","targetPort":0},{"node":"chunks","targetPort":0}]]},
        {"id":"d","name":"dec","revision":20,)" + decoderJson(kind) + R"(,"wires":[)" + wires + R"(]},
        {"id":"cap","type":"capture","name":"cap","wires":[[]]},
        {"id":"chunks","type":"capture","name":"chunks","wires":[[]]}])"))
        << log();
    int fd = pty.openB();
    ASSERT_GE(fd, 0);

    // Each write is the end of one frame and the start of the next, cut at
    // an offset that moves through the frame from round to round; a write
    // goes once the one before has come out of the "serial in" node, so the
    // two parts of a frame lie in different chunks.
    std::vector<size_t> starts;
    std::string piece;
    size_t written = 0;
    auto flush = [&] {
        ASSERT_TRUE(Utils::writeAll(fd, piece.data(), piece.size()));
        written += piece.size();
        piece.clear();
        ASSERT_TRUE(waitUntil([&] { return delivered() >= written; })) << delivered() << " of " << written;
    };
    for (size_t n = 0; n < frames.size(); ++n) {
        const std::string& f = frames[n].bytes;
        const size_t cut = 1 + n / (kind == "sbg" ? 9 : 8) % (f.size() - 1);
        starts.push_back(written + piece.size());
        piece += f.substr(0, cut);
        flush();
        piece = f.substr(cut);
    }
    flush();
    ASSERT_TRUE(waitUntil([&] { return capture()->count() >= frames.size(); }))
        << capture()->count() << " of " << frames.size();
    close(fd);

    EXPECT_EQ(delivered(), written);
    const std::vector<Captured> got = capture()->captured();
    ASSERT_EQ(got.size(), frames.size());
    for (size_t n = 0; n < frames.size(); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        const Captured& c = got[n];
        ASSERT_EQ(c.input, frames[n].output);
        // Dated with the chunk that held the frame's first byte.
        timespec first{0, 0};
        for (const auto& ch : m_chunks)
            if (ch.first <= starts[n])
                first = ch.second;
        const timespec ts = c.value("KLV_TS").asTimeStamp();
        EXPECT_TRUE(ts.tv_sec == first.tv_sec && ts.tv_nsec == first.tv_nsec);
        const Json::Value& values = frames[n].values;
        for (const std::string& name : values.getMemberNames()) {
            SCOPED_TRACE(name);
            const Json::Value& v = values[name];
            ASSERT_TRUE(c.has(name));
            EXPECT_EQ(int(c.units.at(name)), v[2].asInt());
            inertialtest::expectOracleValue(c.value(name), v);
        }
    }
    EXPECT_EQ(deploytest::node("d")->getState(), NodeBase::OPERATIONAL);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamDecoderSerialTest, testing::Values("sbg", "kvh"));
