// The "sbg" node deployed with its outputs wired to a capture node: the
// revision rule, frames that must not be published, frames that must not be
// lost behind a false start, and payload lengths that differ from the log's
// record.

#include "../CaptureDeployTest.h"
#include "../stream/InertialFrames.h"
#include "../stream/PositionTable.h"
#include "nodes/sbg/NodeSbg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace nodetest;
using namespace inertialtest;
using deploytest::node;

namespace {

const char* ALL_LOGS = R"("msg01":true,"msg02":true,"msg03":true,"msg06":true,"msg08":true,"msg09":true,
    "msg13":true,"msg14":true,"msg15":true)";

template <typename T>
std::string bytesOf(const T& v)
{
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

// An EKF Euler payload: roll 0.5 rad, pitch -0.25 rad, yaw 4 rad.
std::string eulerPayload(uint32_t timeStamp = 123456)
{
    Sbg::sbg_ecom_log_ekf_euler_t e{};
    e.time_stamp = timeStamp;
    e.roll = 0.5f;
    e.pitch = -0.25f;
    e.yaw = 4.0f;
    e.solution_status = 0x080000F4u;
    return bytesOf(e);
}

std::string navPayload()
{
    Sbg::sbg_ecom_log_ekf_nav_t n{};
    n.time_stamp = 5000;
    n.velocity[0] = 3.0f;
    n.velocity[1] = 4.0f;
    n.latitude = 47.123456789;
    n.longitude = -370.5;
    n.altitude = 12.3456789012;
    return bytesOf(n);
}

std::string topology(const std::vector<std::string>& extras) { return decoderTopology("sbg", "s", extras, 9); }

class SbgNodeTest : public CaptureDeployTest
{
protected:
    NodeSbg* sbg(size_t i) { return dynamic_cast<NodeSbg*>(node("s" + std::to_string(i))); }
    void feed(NodeSbg* s, const std::string& bytes, long sec)
    {
        timespec ts{sec, 0};
        s->decodeSbg(bytes.data(), bytes.size(), &ts);
    }
    bool sentOn(NodeSbg* s, uint8_t output)
    {
        timespec ts{0, 0};
        s->getOutput(output)->getTimeStamp(&ts);
        return ts.tv_sec != 0 || ts.tv_nsec != 0;
    }
};

} // namespace

TEST_F(SbgNodeTest, RevisionTwentyToTwentyNineModulo256)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"("revision":20)", true},   {R"("revision":29)", true},  {R"("revision":276)", true},
        {R"("revision":"21")", true}, {R"("revision":19)", false}, {R"("revision":30)", false},
        {R"("other":1)", false},      {R"("revision":"abc")", false}, {R"("revision":-1)", false},
    };
    std::vector<std::string> extras;
    for (const auto& c : cases)
        extras.push_back(c.first + "," + ALL_LOGS);
    ASSERT_TRUE(start(topology(extras))) << log();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        NodeSbg* s = sbg(i);
        ASSERT_NE(s, nullptr);
        if (cases[i].second) {
            EXPECT_EQ(s->getState(), NodeBase::STARTED);
            ASSERT_NE(s->frame(), nullptr);
        } else {
            EXPECT_EQ(s->getState(), NodeBase::ERROR);
            EXPECT_TRUE(s->isStatePermanent());
            EXPECT_EQ(s->getStateReason(), "Node revision mismatch, please replace this box");
            // No buffer: a good frame goes nowhere.
            EXPECT_EQ(s->frame(), nullptr);
            feed(s, sbgFrame(6, eulerPayload()), 1);
            EXPECT_FALSE(sentOn(s, 3));
        }
    }
}

// Frames that fail one of their checks are never published; a length no log
// can have is a false start that does not hold the frames behind it.
TEST_F(SbgNodeTest, BadFramesAreNotPublished)
{
    const std::string good = sbgFrame(6, eulerPayload());
    auto with = [&](size_t index, char byte) {
        std::string f = good;
        f[index] = byte;
        return f;
    };
    const size_t crcLow = good.size() - 3;
    struct Case {
        const char* name;
        std::string bytes;
        const char* reason; // state reason after the feed
        NodeBase::NodeState state;
    };
    const std::vector<Case> cases = {
        {"wrong end byte", with(good.size() - 1, 0x32), "Skip invalid frame MsgID=6", NodeBase::WARNING},
        // Ends with 0x33 like a good frame: only the CRC tells.
        {"wrong CRC", with(crcLow, char(good[crcLow] ^ 0x01)), "Skip invalid frame MsgID=6", NodeBase::WARNING},
        {"payload byte changed", with(10, char(good[10] ^ 0x40)), "Skip invalid frame MsgID=6", NodeBase::WARNING},
        {"class 1", sbgFrame(6, eulerPayload(), 1), "", NodeBase::STARTED},
        {"unknown log", sbgFrame(77, eulerPayload()), "", NodeBase::STARTED},
        {"too short for its log", sbgFrame(6, eulerPayload().substr(0, 31)), "", NodeBase::STARTED},
    };
    std::vector<std::string> extras(cases.size(), std::string(R"("revision":20,)") + ALL_LOGS);
    ASSERT_TRUE(start(topology(extras))) << log();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        NodeSbg* s = sbg(i);
        feed(s, cases[i].bytes, 1);
        EXPECT_FALSE(sentOn(s, 3));
        EXPECT_EQ(s->getState(), cases[i].state);
        EXPECT_EQ(s->getStateReason(), cases[i].reason);
        // Nothing of it waits in the buffer, and the stream goes on.
        EXPECT_EQ(s->frame()->buffered(), 0u);
        feed(s, good, 2);
        EXPECT_TRUE(sentOn(s, 3));
        EXPECT_EQ(s->getState(), NodeBase::OPERATIONAL);
    }
}

TEST_F(SbgNodeTest, GoodFramesBehindAFalseStartAreDecoded)
{
    const std::string euler = sbgFrame(6, eulerPayload());
    const std::string nav = sbgFrame(8, navPayload());
    const std::vector<std::pair<const char*, std::string>> starts = {
        // A head claiming a 32-byte payload: its frame would end inside the Euler log.
        {"frame over the next ones", std::string("\xFF\x5A\x06\x00\x20\x00", 6)},
        // No log is 65535 bytes long: nothing waits for 64 KiB.
        {"length 0xFFFF", std::string("\xFF\x5A\x06\x00\xFF\xFF", 6)},
        {"length 4087", std::string("\xFF\x5A\x06\x00\xF7\x0F", 6)},
        {"second sync byte missing", std::string("\xFF\x00\xFF", 3)},
    };
    std::vector<std::string> extras(starts.size(), std::string(R"("revision":20,)") + ALL_LOGS);
    ASSERT_TRUE(start(topology(extras))) << log();
    for (size_t i = 0; i < starts.size(); ++i) {
        SCOPED_TRACE(starts[i].first);
        feed(sbg(i), starts[i].second + euler + nav, 7);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return capture()->count() == 2 * starts.size(); })) << capture()->count();
    for (const Captured& c : capture()->captured()) {
        ASSERT_TRUE(c.input == 3 || c.input == 4) << int(c.input);
        EXPECT_EQ(c.value("KLV_TS").asTimeStamp().tv_sec, 7);
        EXPECT_EQ(c.types.at("KLV_TS"), DataValue::TimeStamp);
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(sbg(i)->getState(), NodeBase::OPERATIONAL) << starts[i].first;
        EXPECT_EQ(sbg(i)->frame()->buffered(), 0u) << starts[i].first;
    }
}

TEST_F(SbgNodeTest, LongestLogLengthWaitsForItsFrame)
{
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_LOGS})));
    NodeSbg* s = sbg(0);
    const std::string head("\xFF\x5A\x06\x00\xF6\x0F", 6); // 4086: a frame may be that long
    feed(s, head + sbgFrame(6, eulerPayload()), 1);
    EXPECT_FALSE(sentOn(s, 3));
    EXPECT_EQ(s->frame()->buffered(), 6 + 41u);
    // Once the 4095 bytes are there the false frame fails its check and the
    // Euler log inside it is found.
    feed(s, std::string(4095 - 47, '\0'), 2);
    EXPECT_TRUE(sentOn(s, 3));
    EXPECT_EQ(s->getOutput(3)->get("KLV_TS").asTimeStamp().tv_sec, 1);
}

TEST_F(SbgNodeTest, PayloadLengthsAgainstTheRecord)
{
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_LOGS})));
    NodeSbg* s = sbg(0);
    NodeData* euler = s->getOutput(3);

    // Newer firmware: 100 more bytes after the record; the record is read.
    feed(s, sbgFrame(6, eulerPayload(987654) + std::string(100, '\x7F')), 1);
    ASSERT_TRUE(sentOn(s, 3));
    EXPECT_EQ(euler->get("TimeStamp").asInteger(), 987);
    EXPECT_FLOAT_EQ(euler->get("EKF_Roll").asFloat(), 0.5f * 57.29578f);
    EXPECT_FLOAT_EQ(euler->get("EKF_Yaw").asFloat(), 4.0f * 57.29578f);
    EXPECT_EQ(euler->get("EKF_SolutionMode").asInteger(), 4);
    EXPECT_TRUE(euler->get("EKF_AlignValid").asBoolean());

    // The heading log's baseline comes with 30 bytes only.
    Sbg::sbg_ecom_log_gps1_hdt_t h{};
    h.time_stamp = 1000;
    h.true_heading = -10.0f;
    h.baseline = 2.5f;
    const std::string hdt = bytesOf(h);
    NodeData* heading = s->getOutput(8);
    feed(s, sbgFrame(15, hdt.substr(0, 26)), 2);
    ASSERT_TRUE(sentOn(s, 8));
    EXPECT_FLOAT_EQ(heading->get("GPS_HeadingTrue").asFloat(), 350.0f);
    EXPECT_TRUE(std::isnan(heading->get("GPS_Baseline").asFloat()));
    feed(s, sbgFrame(15, hdt), 3);
    EXPECT_FLOAT_EQ(heading->get("GPS_Baseline").asFloat(), 2.5f);
    EXPECT_EQ(heading->get("GPS_Baseline").getUnit(), PhysicalUnit::METERS);
    // A shorter log again: the baseline is no longer measured, and the last
    // one must not look current.
    feed(s, sbgFrame(15, hdt.substr(0, 26)), 4);
    EXPECT_TRUE(std::isnan(heading->get("GPS_Baseline").asFloat()));
    EXPECT_EQ(heading->get("GPS_Baseline").getUnit(), PhysicalUnit::METERS);
}

// Positions of the EKF and GNSS logs keep their double precision south and
// west, and are wrapped only outside [-180, 180).
TEST_F(SbgNodeTest, PositionsKeepDoublePrecision)
{
    ASSERT_TRUE(start(topology({std::string(R"("revision":20,)") + ALL_LOGS})));
    NodeSbg* s = sbg(0);
    long sec = 1;
    for (const PositionCase& c : positionTable()) {
        SCOPED_TRACE(std::to_string(c.lat) + " " + std::to_string(c.lon));
        Sbg::sbg_ecom_log_ekf_nav_t nav{};
        nav.latitude = c.lat;
        nav.longitude = c.lon;
        Sbg::sbg_ecom_log_gps1_pos_t gps{};
        gps.latitude = c.lat;
        gps.longitude = c.lon;
        feed(s, sbgFrame(8, bytesOf(nav)) + sbgFrame(14, bytesOf(gps)), sec++);
        for (const auto& out : {std::make_pair(4, "EKF_"), std::make_pair(7, "GPS_")}) {
            ASSERT_TRUE(sentOn(s, uint8_t(out.first)));
            const NodeData& o = *s->getOutput(uint8_t(out.first));
            const std::string lat = std::string(out.second) + "Latitude", lon = std::string(out.second) + "Longitude";
            EXPECT_EQ(o.get(lat).asDouble(), c.wantLat) << lat;
            EXPECT_EQ(o.get(lon).asDouble(), c.wantLon) << lon;
            EXPECT_EQ(o.get(lon).getUnit(), PhysicalUnit::ANGULAR_DEGREES_180);
        }
    }
}

TEST_F(SbgNodeTest, DisabledLogIsConsumedWithoutOutput)
{
    ASSERT_TRUE(start(topology({R"("revision":20,"msg06":true)"})));
    NodeSbg* s = sbg(0);
    Sbg::sbg_ecom_log_status_t status{};
    feed(s, sbgFrame(1, bytesOf(status)), 1);
    EXPECT_FALSE(sentOn(s, 0));
    EXPECT_EQ(s->getState(), NodeBase::STARTED);
    EXPECT_EQ(s->frame()->buffered(), 0u);
    // The last frame of a pass decides the state.
    feed(s, sbgFrame(6, eulerPayload()) + sbgFrame(1, bytesOf(status)), 2);
    EXPECT_TRUE(sentOn(s, 3));
    EXPECT_EQ(s->getState(), NodeBase::STARTED);
    feed(s, sbgFrame(1, bytesOf(status)) + sbgFrame(6, eulerPayload()), 3);
    EXPECT_EQ(s->getState(), NodeBase::OPERATIONAL);
}

// Through the message path: the opaque and time values are found by their
// type, whatever their names; without opaque value the node is in error.
TEST_F(SbgNodeTest, ChunksAreFoundByTypeInMessages)
{
    std::string t = topology({std::string(R"("revision":20,)") + ALL_LOGS});
    t.insert(1, R"({"id":"src","type":"capture","name":"src","wires":[[{"node":"s0","targetPort":0}]]},)");
    ASSERT_TRUE(start(t)) << log();
    NodeSbg* s = sbg(0);
    sendFrom(capture("src"), [](NodeData& d) { d["when"] = timespec{5, 0}; });
    ASSERT_TRUE(testsupport::waitFor([&] { return s->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(s->getStateReason(), "No opaque variable on input");
    EXPECT_FALSE(s->isStatePermanent());

    const std::string frame = sbgFrame(6, eulerPayload());
    // Chunks without a time value: decoded, sent without "KLV_TS".
    sendFrom(capture("src"), [&](NodeData& d) { d["bytes"].setOpaque(frame.data(), uint16_t(frame.size())); });
    ASSERT_TRUE(testsupport::waitFor([&] { return capture()->count() == 1; }));
    EXPECT_EQ(capture()->captured()[0].input, 3);
    EXPECT_FALSE(capture()->captured()[0].has("KLV_TS"));
    // The last frame of a pass decides the state, once the pass has sent.
    EXPECT_TRUE(testsupport::waitFor([&] { return s->getState() == NodeBase::OPERATIONAL; })) << s->getStateReason();

    sendFrom(capture("src"), [&](NodeData& d) {
        d["bytes"].setOpaque(frame.data(), uint16_t(frame.size()));
        d["when"] = timespec{9, 500};
    });
    ASSERT_TRUE(testsupport::waitFor([&] { return capture()->count() == 2; }));
    timespec ts = capture()->captured()[1].value("KLV_TS").asTimeStamp();
    EXPECT_EQ(ts.tv_sec, 9);
    EXPECT_EQ(ts.tv_nsec, 500);
}
