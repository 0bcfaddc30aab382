// The "senix" ultrasonic distance node fed sentences as a serial port node
// sends them: distances and statuses against a python3 oracle in numpy
// float32 at every range limit of every sensor model, the status and icon
// carried on, pieces that are not sentences, chunk times, settings refused.

#include "../CaptureDeployTest.h"
#include "../stream/InertialFrames.h"
#include "../stream/InertialOracle.h"
#include "nodes/senix/NodeSenix.h"
#include "tests/common/support/OracleSkip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace nodetest;
using deploytest::node;
using testsupport::waitFor;

namespace {

// Drives deployed senix nodes by calling onInput directly, so the tests choose where a chunk of
// bytes ends and which time it carries. The nodes under test are named "s" plus their place in the
// list of settings, and what they send is gathered by one shared capture, so its count is a total
// over all of them.
class SenixTest : public CaptureDeployTest
{
protected:
    // The bytes go in as the opaque variable "data", its length cast to 16 bits, so a chunk must
    // stay below 65536 bytes. Without `ts` the message carries no KLV_TS from here.
    void feed(const std::string& id, const std::string& bytes, const timespec* ts = nullptr)
    {
        NodeData msg;
        msg["data"].setOpaque(bytes.data(), uint16_t(bytes.size()));
        if (ts)
            msg["KLV_TS"] = *ts;
        node(id)->onInput(&msg, 0, 0);
    }
    // Returns whatever has been captured, even after a timeout, because EXPECT does not stop the
    // test. More than `n` messages also satisfy the wait, so a test that needs an exact number
    // must compare it itself.
    std::vector<Captured> waitSends(size_t n)
    {
        EXPECT_TRUE(waitFor([&] { return capture()->count() >= n; }, 10000)) << capture()->count();
        return capture()->captured();
    }
    // A message without an icon gives "", so the comparison fails with both texts shown instead of
    // at() throwing.
    static std::string icon(const Captured& c) { return c.bytes.count("state_icon") ? c.bytes.at("state_icon") : ""; }
};

// Zero padding keeps short counts at five characters: 42 becomes "00042" and the carriage return.
// A count above 99999 would give six digits and no longer be a sentence.
std::string sentence(long count)
{
    char text[16];
    snprintf(text, sizeof text, "%05ld\r", count);
    return text;
}

} // namespace

TEST_F(SenixTest, DistancesAndStatusesMatchTheOracleAtEveryRangeLimit)
{
    const std::vector<Json::Value> cases = inertialtest::oracleLines("tests/common/nodes/senix/senix_oracle.py", "");
    if (cases.empty())
        SKIP_WITHOUT_ORACLE("python3 with numpy is not usable");
    // The position in this list is also the node's number: T14 at index 2 is node "s2".
    const std::vector<std::string> types = {"T3", "T12", "T14", "T30", "T50"};
    std::vector<std::string> extras;
    for (const std::string& t : types)
        extras.push_back(R"("revision":20,"sensorType":")" + t + R"(","outputName":"dist","addStatus":true)");
    ASSERT_TRUE(start(inertialtest::decoderTopology("senix", "s", extras, 1))) << log();
    // Before any sentence: status 0 and the dimgray icon, nothing sent.
    NodeData* out = node("s0")->getOutput(0);
    EXPECT_EQ(out->get("status").asInteger(), 0);
    EXPECT_EQ(out->get("status").getUnit(), PhysicalUnit::BITFIELD);
    EXPECT_TRUE(std::isnan(out->get("dist").asFloat()));

    size_t sent = 0;
    for (const Json::Value& c : cases) {
        // A type the list lacks gives t = 5, one past the last node, and the check below ends the
        // test before a node "s5" is looked up.
        const size_t t = size_t(std::find(types.begin(), types.end(), c["type"].asString()) - types.begin());
        ASSERT_LT(t, types.size());
        feed("s" + std::to_string(t), sentence(c["count"].asInt()));
        ++sent;
        // Waiting for each answer before the next sentence is fed makes the last captured message
        // belong to this case, whichever node sent it.
        const std::vector<Captured> got = waitSends(sent);
        ASSERT_EQ(got.size(), sent);
        const Captured& g = got.back();
        SCOPED_TRACE(c.toStyledString());
        // NaN is unequal to itself, so the oracle's null needs its own check. Other distances are
        // compared exactly, after narrowing the JSON double back to float.
        if (c["distance"].isNull())
            EXPECT_TRUE(std::isnan(g.number("dist")));
        else
            EXPECT_EQ(g.number("dist"), float(c["distance"].asDouble()));
        EXPECT_EQ(g.units.at("dist"), PhysicalUnit::METERS);
        EXPECT_EQ(int(g.number("status")), c["status"].asInt());
        // Status 1 is lime and 3 orange; other values the oracle gives must show red.
        const char* colour = c["status"].asInt() == 1 ? "lime" : c["status"].asInt() == 3 ? "orange" : "red";
        EXPECT_EQ(icon(g), std::string(R"(JSON: {"type":"icon","icon":"fa-circle fa-2x","color":")") + colour +
                               "\"}");
    }
    EXPECT_EQ(node("s0")->getState(), NodeBase::OPERATIONAL);
}

TEST_F(SenixTest, OnlyFiveCharactersBeforeACarriageReturnMakeASentence)
{
    ASSERT_TRUE(start(inertialtest::decoderTopology("senix", "s", {R"("revision":25,"sensorType":"T30",
                                                       "outputName":"d")"}, 1)))
        << log();
    // Four and seven characters; a sentence ended by CR LF: the LF opens
    // the next piece, which is then six characters long.
    feed("s0", "1000\r1000000\r10000\r\n10000\r");
    const std::vector<Captured> got = waitSends(1);
    // Of the four pieces the third, "10000", is accepted: 10000 * 1.71907e-04 = 1.71907.
    EXPECT_FLOAT_EQ(got[0].number("d"), 1.71907f);
    EXPECT_FALSE(got[0].has("status")) << "without addStatus";
    EXPECT_EQ(capture()->count(), 1u);

    // A sentence over two chunks is dated by the chunk of its first byte.
    const timespec t1{100, 1}, t2{200, 2};
    // Without a carriage return the three characters have to be kept until the next chunk.
    feed("s0", "400", &t1);
    EXPECT_EQ(capture()->count(), 1u);
    feed("s0", "00\r", &t2);
    const std::vector<Captured> more = waitSends(2);
    // "400" and "00" join to 40000, which gives about 6.876. Had the first part been lost, "00"
    // alone would be too short to send.
    EXPECT_FLOAT_EQ(more[1].number("d"), 40000 * 1.71907e-04f);
    const timespec ts = more[1].value("KLV_TS").asTimeStamp();
    EXPECT_EQ(ts.tv_sec, 100);
    EXPECT_EQ(ts.tv_nsec, 1);
    EXPECT_EQ(node("s0")->getState(), NodeBase::OPERATIONAL);

    // A message without bytes.
    NodeData msg;
    // The node was OPERATIONAL just before, so the error comes from this message, which has a
    // variable but no "data".
    msg["x"] = 1.0f;
    node("s0")->onInput(&msg, 0, 0);
    EXPECT_EQ(node("s0")->getState(), NodeBase::ERROR);
    EXPECT_EQ(node("s0")->getStateReason(), "No opaque variable on input");
}

TEST_F(SenixTest, RefusedSettingsArePermanentErrorsAndSendNothing)
{
    // Pairs of settings and expected reason. An empty reason marks the one node that must accept
    // its settings, index 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("revision":19,"sensorType":"T30")", "Node revision mismatch, please replace this box"},
        {R"("revision":30,"sensorType":"T30")", "Node revision mismatch, please replace this box"},
        {R"("sensorType":"T30")", "Node revision mismatch, please replace this box"},
        {R"("revision":276,"sensorType":"T30")", ""}, // 276 modulo 256 is 20
        {R"("revision":20,"sensorType":"T40")", NodeSenix::BAD_SENSOR},
        {R"("revision":20)", NodeSenix::BAD_SENSOR},
        {R"("revision":20,"sensorType":3)", NodeSenix::BAD_SENSOR},
    };
    std::vector<std::string> extras;
    for (const auto& c : cases)
        extras.push_back(c.first + R"(,"outputName":"d")");
    ASSERT_TRUE(start(inertialtest::decoderTopology("senix", "s", extras, 1))) << log();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const std::string id = "s" + std::to_string(i);
        // Refused nodes are fed a valid sentence too, so that the count at the end shows they stay
        // silent.
        feed(id, "10000\r");
        if (cases[i].second.empty())
            continue;
        EXPECT_EQ(node(id)->getState(), NodeBase::ERROR);
        EXPECT_TRUE(node(id)->isStatePermanent());
        EXPECT_EQ(node(id)->getStateReason(), cases[i].second);
    }
    // Node "s3" is the single expected sender, so the wait ends with its message.
    ASSERT_TRUE(waitFor([&] { return capture()->count() >= 1; }, 10000));
    EXPECT_EQ(capture()->count(), 1u) << "only the node whose settings hold";
}
