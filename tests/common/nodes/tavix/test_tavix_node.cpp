// The "tavix" node deployed with its outputs wired to capture nodes: the
// settings it refuses, its input numbering and timer periods, the frames of
// each input on their outputs (interrogator with the divider, Doppler log,
// datagram cut, gathered block), and what must neither stop nor block it
// (no divider, too many streams, a full queue, two nodes at once).

#include "../CaptureDeployTest.h"
#include "nodes/tavix/NodeTavix.h"
#include "utils/system/MutexAttr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace nodetest;
using deploytest::node;

namespace {

std::string topology(const std::vector<std::string>& extras)
{
    return captureEachTopology("tavix", "t", extras, 3);
}

class TavixNodeTest : public CaptureDeployTest
{
protected:
    NodeTavix* tavix(size_t i) { return dynamic_cast<NodeTavix*>(node("t" + std::to_string(i))); }
    // One message on `input`, as the engine hands it: under the node mutex.
    void input(size_t i, const NodeData& message, uint8_t in)
    {
        NodeTavix* t = tavix(i);
        MutexLock lock(*t->getNodeMutex());
        t->onInput(&message, in, 0);
    }
    // The identifiers captured on `output` of node i, once `n` are there.
    std::vector<canid_t> ids(size_t i, uint8_t output, size_t n)
    {
        std::vector<canid_t> out;
        EXPECT_TRUE(testsupport::waitFor([&] {
            out.clear();
            for (const Captured& c : capture("cap" + std::to_string(i))->captured())
                if (c.input == output)
                    out.push_back(c.value("can").canFrameData().can_id);
            return out.size() >= n;
        })) << out.size() << " of " << n;
        return out;
    }
    static std::vector<canid_t> range(canid_t first, size_t n)
    {
        std::vector<canid_t> v;
        for (size_t k = 0; k < n; ++k)
            v.push_back(canid_t(first + k));
        return v;
    }
};

} // namespace

TEST_F(TavixNodeTest, SettingsInputsAndPeriods)
{
    struct Case {
        const char* settings;
        const char* error; // nullptr: accepted
        uint32_t period;
        uint8_t dvlP, udp, can;
    };
    const uint8_t X = NodeTavix::INPUT_DISABLED;
    const std::vector<Case> cases = {
        {R"("revision":20,"intFreq":"1000")", nullptr, 1000, X, X, X},
        {R"("revision":29,"intFreq":3,"dvl":true,"streams":[{"type":"UDP","udpLength":"8","udpToCanId":"300"},
           {"type":"CAN","canFirstId":"100","canLastId":"1FF","canTriggerId":"1FF"}])", nullptr, 333333, 1, 3, 4},
        {R"("revision":276,"intFreq":0,"streams":[{"type":"CAN","canFirstId":"1","canLastId":"2","canTriggerId":"2"},
           {"type":"UDP","udpLength":2048,"udpToCanId":"1"}])", nullptr, 0, X, 1, 2},
        {R"("revision":20,"dvl":true,"streams":[{"type":"CAN","canFirstId":"1","canLastId":"2","canTriggerId":"2"}])",
         nullptr, 0, 1, X, 3},
        {R"("revision":19,"intFreq":1000)", "Node revision mismatch, please replace this box", 0, X, X, X},
        {R"("revision":30,"intFreq":1000)", "Node revision mismatch, please replace this box", 0, X, X, X},
        {R"("intFreq":1000)", "Node revision mismatch, please replace this box", 0, X, X, X},
        {R"("revision":20,"intFreq":10,"streams":[{"type":"UDP","udpLength":"2049","udpToCanId":"1"}])",
         "Bad UDP input configuration", 0, X, 1, X},
        {R"("revision":20,"streams":[{"type":"CAN","canFirstId":"100","canLastId":"200","canTriggerId":"100"}])",
         "Bad CAN input configuration", 0, X, X, 1},
        {R"("revision":20,"streams":[{"type":"CAN","canFirstId":"100","canLastId":"1FF","canTriggerId":"FF"}])",
         "Bad CAN input configuration", 0, X, X, 1},
        {R"("revision":20,"intFreq":10,"streams":[{},{},{},{},{},{},{},{},{"type":"CAN"}])",
         "Configuration error: more than 8 streams", 0, X, X, X},
    };
    std::vector<std::string> extras;
    for (const Case& c : cases)
        extras.push_back(c.settings);
    ASSERT_TRUE(start(topology(extras))) << log();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].settings);
        NodeTavix* t = tavix(i);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->hsPeriodUs(), cases[i].period);
        EXPECT_EQ(t->stdPeriodUs(), cases[i].period);
        if (cases[i].error) {
            EXPECT_EQ(t->getState(), NodeBase::ERROR);
            EXPECT_TRUE(t->isStatePermanent());
            EXPECT_EQ(t->getStateReason(), cases[i].error);
            if (std::string(cases[i].error).find("revision") != std::string::npos)
                continue;
        }
        EXPECT_EQ(t->inputDvlP(), cases[i].dvlP);
        EXPECT_EQ(t->inputDvlS(), cases[i].dvlP == X ? X : cases[i].dvlP + 1);
        EXPECT_EQ(t->inputUdp(), cases[i].udp);
        EXPECT_EQ(t->inputCan(), cases[i].can);
    }
}

// Interrogator messages: every frame of the layout on output 0; messages 1
// and 4 (divider 3) also on output 1. Without a divider every message is
// copied and the node keeps running.
TEST_F(TavixNodeTest, InterrogatorFramesAndTheDivider)
{
    ASSERT_TRUE(start(topology({R"("revision":20,"intFreq":2000,"boat":1,"FO_stdCAN":true,"FO_divider":"3")",
                                R"("revision":20,"intFreq":2000,"boat":2,"FO_stdCAN":true)"})))
        << log();
    NodeData message;
    message["rStrainZeroMast1P01_Umu"] = 100.0f;
    for (int m = 0; m < 4; ++m) {
        input(0, message, 0);
        input(1, message, 0);
    }
    std::vector<canid_t> want;
    for (int m = 0; m < 4; ++m) {
        std::vector<canid_t> one = range(0x500, 41);
        want.insert(want.end(), one.begin(), one.end());
    }
    EXPECT_EQ(ids(0, 0, want.size()), want);
    std::vector<canid_t> copied = range(0x500, 41);
    copied.insert(copied.end(), copied.begin(), copied.end());
    EXPECT_EQ(ids(0, 1, copied.size()), copied);
    EXPECT_EQ(ids(1, 0, 4 * 45).size(), 4u * 45);
    EXPECT_EQ(ids(1, 1, 4 * 45).size(), 4u * 45);
    EXPECT_TRUE(logged("\"FO_divider\" missing or 0, taken as 1")) << log();
    EXPECT_EQ(tavix(0)->getState(), NodeBase::OPERATIONAL);
    // The frame carries the strain's code big-endian in slot 0.
    for (const Captured& c : capture("cap0")->captured())
        if (c.input == 0) {
            const can_frame& f = c.value("can").canFrameData();
            EXPECT_EQ(f.can_dlc, 8);
            EXPECT_EQ(f.data[0] << 8 | f.data[1], 33422); // (100 + 5000) x 6.5535
            break;
        }
}

TEST_F(TavixNodeTest, DopplerDatagramAndGatheredBlock)
{
    ASSERT_TRUE(start(topology({R"("revision":20,"intFreq":2000,"dvl":true,"streams":[
        {"type":"UDP","udpLength":"20","udpToCanId":"300"},
        {"type":"CAN","canFirstId":"100","canLastId":"103","canTriggerId":"103"}])"})))
        << log();
    NodeData port, starboard;
    port["aBrgDVLP"] = 1.0f;
    starboard["aBrgDVLS"] = 1.0f;
    input(0, port, 1);
    input(0, starboard, 2);
    std::vector<canid_t> dvl = range(0x600, 17), s = range(0x620, 17);
    dvl.insert(dvl.end(), s.begin(), s.end());
    EXPECT_EQ(ids(0, 1, dvl.size()), dvl);

    std::string bytes;
    for (int i = 0; i < 21; ++i)
        bytes += char(i);
    for (size_t n : {size_t(21), size_t(20)}) {
        NodeData datagram;
        datagram["udp"].setOpaque(bytes.data(), uint16_t(n));
        input(0, datagram, 3);
    }
    std::vector<canid_t> cut = dvl;
    for (canid_t id : range(0x300, 3))
        cut.push_back(id);
    EXPECT_EQ(ids(0, 1, cut.size()), cut);

    auto frame = [&](canid_t id, uint8_t dlc, uint8_t fill) {
        can_frame f{};
        f.can_id = id;
        f.can_dlc = dlc;
        memset(f.data, fill, 8);
        NodeData m;
        m["can"] = f;
        input(0, m, 4);
    };
    frame(0x101, 8, 0x11);
    frame(0x102, 4, 0x22); // not 8 bytes: ignored
    frame(0x104, 8, 0x44); // outside the range: ignored
    frame(0x100, 8, 0x10);
    frame(0x103, 8, 0x13);
    ASSERT_TRUE(testsupport::waitFor([&] {
        for (const Captured& c : capture("cap0")->captured())
            if (c.input == 2)
                return true;
        return false;
    }));
    std::string block;
    for (const Captured& c : capture("cap0")->captured())
        if (c.input == 2)
            block = c.bytes.at("data");
    EXPECT_EQ(block, std::string(8, '\x10') + std::string(8, '\x11') + std::string(8, '\xFF') + std::string(8, '\x13'));

    // Wrong value types on the datagram and frame inputs.
    NodeData number;
    number["x"] = 1.0f;
    input(0, number, 3);
    EXPECT_EQ(tavix(0)->getStateReason(), "Only opaque bytes are allowed at UDP input");
    NodeData opaque;
    opaque["x"].setOpaque("abcdefgh", 8);
    input(0, opaque, 4);
    EXPECT_EQ(tavix(0)->getStateReason(), "Only CAN frames are allowed at CAN input");
}

// Without timers nothing drains: the queue fills, the frames beyond it are
// lost with a warning, and the input never blocks.
TEST_F(TavixNodeTest, FullQueueWarnsWithoutBlocking)
{
    ASSERT_TRUE(start(topology({R"("revision":20,"intFreq":0,"boat":2,"FO_divider":1)"}))) << log();
    NodeData message;
    message["TFibreOpticRudder"] = "warm";
    for (int m = 0; m < 46; ++m) // 2070 frames for 2048 places
        input(0, message, 0);
    EXPECT_EQ(tavix(0)->getState(), NodeBase::WARNING);
    EXPECT_EQ(tavix(0)->getStateReason(), "HS CAN FIFO probably full");
    EXPECT_TRUE(logged(".TFibreOpticRudder is not scalar")) << log();
    EXPECT_EQ(capture("cap0")->count(), 0u);
}

// Two bridges in one topology each own their queues: both drain, and a
// redeploy frees them cleanly.
TEST_F(TavixNodeTest, TwoNodesDrainTheirOwnQueues)
{
    const std::string two = topology({R"("revision":20,"intFreq":2000,"boat":1,"FO_divider":1)",
                                      R"("revision":21,"intFreq":2000,"boat":2,"FO_divider":1)"});
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(start(two)) << log();
        NodeData message;
        input(0, message, 0);
        input(1, message, 0);
        EXPECT_EQ(ids(0, 0, 41), range(0x500, 41));
        EXPECT_EQ(ids(1, 0, 45), range(0x500, 45));
        finish();
    }
}
