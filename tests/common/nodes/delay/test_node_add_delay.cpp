// The "add_delay" node deployed from real topologies: messages from a "tick"
// source and from tubes, delayed by the node's "Consumer-" thread. Delays are
// measured between the stamps of the sender and of the add-delay's own send:
// never early, and on a loaded machine the median within 10 ms.
#include "../CaptureDeployTest.h"

#include "nodes/delay/NodeAddDelay.h"

#include <algorithm>
#include <map>

using namespace deploytest;
using nodetest::Captured;
using nodetest::MessageCaptureNode;
using nodetest::capture;
using nodetest::capturedOn;
using nodetest::sendFrom;
using testsupport::waitFor;

namespace {

NodeAddDelay* delayNode(const std::string& id = "ad")
{
    return dynamic_cast<NodeAddDelay*>(node(id));
}

// Tubes "src" (data input 0), "ctl" (input 1) and "rst" (input 2) into
// add_delay "ad" (nbio 1), whose output 0 goes to input 0 of "cap" and
// output 1 (the parameters) to input 2.
std::string topology(const std::string& settings)
{
    return R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"ad","targetPort":0}]]},
               {"id":"ctl","type":"tube","name":"ctl","wires":[[{"node":"ad","targetPort":1}]]},
               {"id":"rst","type":"tube","name":"rst","wires":[[{"node":"ad","targetPort":2}]]},
               {"id":"ad","type":"add_delay","name":"ad","revision":"13","nbio":"1",)" +
           settings + R"(,"wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":2}]]},
               {"id":"cap","type":"capture","name":"cap"}])";
}

uint64_t median(std::vector<uint64_t> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

typedef nodetest::CaptureDeployTest AddDelay;

} // namespace

// Behind a "tick" source: each count leaves 1.5 s after the tick stamped it.
TEST_F(AddDelay, TicksLeaveOneAndAHalfSecondsAfterTheirStamp)
{
    ASSERT_TRUE(start(R"([{"id":"tk","type":"tick","name":"tk","periodms":"100",
                           "wires":[[{"node":"ad","targetPort":0},{"node":"cap","targetPort":1}]]},
                          {"id":"ad","type":"add_delay","name":"ad","revision":"10","nbio":"1","delay":"1.5",
                           "wires":[[{"node":"cap","targetPort":0}]]},
                          {"id":"cap","type":"capture","name":"cap"}])"));
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() >= 7; }, 8000));
    std::map<int, uint64_t> sent; // count -> stamp of the tick
    for (const Captured& c : capturedOn(1))
        sent[int(c.number("count"))] = c.stampUs();
    std::vector<uint64_t> delays;
    for (const Captured& c : capturedOn(0)) {
        auto it = sent.find(int(c.number("count")));
        ASSERT_NE(it, sent.end());
        // The sender's stamp travels with the message.
        const uint64_t d = c.stampUs() - it->second;
        EXPECT_GE(d, 1500000u);
        EXPECT_LT(d, 1500000u + 300000u); // a late consumer on a loaded machine
        delays.push_back(d);
    }
    EXPECT_LT(median(delays), 1500000u + 10000u);
    EXPECT_EQ(delayNode()->getState(), NodeBase::OPERATIONAL);
}

// Queued at 10 s, the delay changed to 1 s on input n: the waiting messages
// leave once 1 s old; the parameter output follows; "Reset" restores 10 s.
TEST_F(AddDelay, DelayChangedOnTheControlInputThenReset)
{
    ASSERT_TRUE(start(topology(R"("delay":"10","isexportparams":true)")));
    NodeAddDelay* ad = delayNode();
    ASSERT_NE(ad, nullptr);
    EXPECT_EQ(ad->getDelayUs(), 10000000u);
    std::vector<uint64_t> stamps;
    for (int i = 0; i < 3; ++i)
        stamps.push_back(sendFrom(node("src"), [i](NodeData& d) { d["seq"] = int32_t(i); }));
    ASSERT_TRUE(waitFor([ad] { return ad->queued() >= 2; })); // one is taken by the waiting consumer
    sendFrom(node("ctl"), [](NodeData& d) { d["Delay"] = int32_t(1); });
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 3; }, 4000));
    std::vector<Captured> out = capturedOn(0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(int(out[i].number("seq")), i);
        EXPECT_GE(out[i].stampUs() - stamps[i], 1000000u);
        EXPECT_LT(out[i].stampUs() - stamps[i], 1000000u + 500000u);
    }
    EXPECT_EQ(ad->getDelayUs(), 1000000u);
    ASSERT_TRUE(waitFor([] { return capturedOn(2).size() == 1; }));
    EXPECT_FLOAT_EQ(capturedOn(2)[0].number("Delay"), 1.0f);

    // Not a number, not a boolean: warnings only.
    sendFrom(node("ctl"), [](NodeData& d) { d["Delay"] = "soon"; });
    ASSERT_TRUE(waitFor([ad] { return ad->getStateReason() == "Bad Delay input"; }));
    EXPECT_EQ(ad->getState(), NodeBase::WARNING);
    sendFrom(node("rst"), [](NodeData& d) { d["Reset"] = int32_t(1); });
    ASSERT_TRUE(waitFor([ad] { return ad->getStateReason() == "Bad Reset input"; }));
    EXPECT_EQ(ad->getDelayUs(), 1000000u);

    sendFrom(node("rst"), [](NodeData& d) { d["Reset"] = true; });
    ASSERT_TRUE(waitFor([ad] { return ad->getDelayUs() == 10000000u; }));
    ASSERT_TRUE(waitFor([] { return capturedOn(2).size() == 2; }));
    EXPECT_FLOAT_EQ(capturedOn(2)[1].number("Delay"), 10.0f);
    // The same value again changes nothing: no parameter message. (One
    // input thread handles the node's inputs in order of arrival.)
    sendFrom(node("rst"), [](NodeData& d) { d["Reset"] = true; });
    sendFrom(node("ctl"), [](NodeData& d) { d["Delay"] = "later"; });
    ASSERT_TRUE(waitFor([ad] { return ad->getStateReason() == "Bad Delay input"; }));
    EXPECT_EQ(capturedOn(2).size(), 2u);
}

// Negative and huge delays saturate instead of an undefined conversion; the
// control input takes the same path.
TEST_F(AddDelay, DelaysSaturate)
{
    EXPECT_EQ(NodeAddDelay::secondsToUs(-1), 0u);
    EXPECT_EQ(NodeAddDelay::secondsToUs(NAN), 0u);
    EXPECT_EQ(NodeAddDelay::secondsToUs(4294.967295), 4294967295u);
    EXPECT_EQ(NodeAddDelay::secondsToUs(5000), UINT32_MAX);
    EXPECT_EQ(NodeAddDelay::secondsToUs(1e300), UINT32_MAX);
    EXPECT_EQ(NodeAddDelay::secondsToUs(0.25), 250000u);

    ASSERT_TRUE(start(topology(R"("delay":"-3")")));
    NodeAddDelay* ad = delayNode();
    EXPECT_EQ(ad->getDelayUs(), 0u);
    sendFrom(node("ctl"), [](NodeData& d) { d["Delay"] = 1e12f; });
    ASSERT_TRUE(waitFor([ad] { return ad->getDelayUs() == UINT32_MAX; }));
    sendFrom(node("ctl"), [](NodeData& d) { d["Delay"] = -7.0f; });
    ASSERT_TRUE(waitFor([ad] { return ad->getDelayUs() == 0; }));
}

// Values are copied by value with their units; a float table cannot be, so
// its message is consumed unsent with an ERROR that the next good message
// does not need to clear to pass.
TEST_F(AddDelay, CopiesValuesAndConsumesATableUnsent)
{
    ASSERT_TRUE(start(topology(R"("delay":"0")")));
    NodeAddDelay* ad = delayNode();
    sendFrom(node("src"), [](NodeData& d) {
        d["b"] = true;
        d["i"] = int32_t(-4);
        d["f"] = 2.5f;
        d["f"].setUnit(PhysicalUnit::METERS);
        d["s"] = std::string("thirty-one characters of text!!");
        timespec ts{12, 34};
        d["t"] = ts;
    });
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 1; }));
    Captured c = capturedOn(0)[0];
    EXPECT_EQ(c.number("b"), 1.0f);
    EXPECT_EQ(c.number("i"), -4.0f);
    EXPECT_EQ(c.number("f"), 2.5f);
    EXPECT_EQ(c.units["f"], PhysicalUnit::METERS);
    EXPECT_EQ(c.texts["s"], "thirty-one characters of text!!");
    EXPECT_EQ(c.types["t"], DataValue::TimeStamp);

    sendFrom(node("src"), [](NodeData& d) {
        float grid[4] = {1, 2, 3, 4};
        d["tbl"].setFloatTable(grid, 2, 2);
    });
    ASSERT_TRUE(waitFor([ad] { return ad->consumedCount() == 2; }));
    EXPECT_EQ(ad->sentCount(), 1u);
    EXPECT_EQ(ad->getState(), NodeBase::ERROR);
    EXPECT_FALSE(ad->isStatePermanent());
    EXPECT_EQ(ad->getStateReason(), "Cannot handle data type, variable: tbl");
    EXPECT_EQ(capturedOn(0).size(), 1u);
}

// More than nbio x 60000 queued messages: the waiting one leaves at once,
// with the WARNING and the log line; nothing is dropped.
TEST_F(AddDelay, AnOverfilledQueueLeavesEarly)
{
    ASSERT_TRUE(start(topology(R"("delay":"100")")));
    NodeAddDelay* ad = delayNode();
    Node* src = node("src");
    const size_t limit = 60000, batch = 400;
    size_t queued = 0;
    // In batches the input queue of the node can hold, waiting for each.
    NodeData* out = src->getOutput(0);
    while (queued <= limit) {
        for (size_t i = 0; i < batch; ++i) {
            (*out)["seq"] = int32_t(queued + i);
            src->send(out, 0);
        }
        queued += batch;
        ASSERT_TRUE(waitFor([&] { return ad->queued() + ad->consumedCount() + 1 >= queued; }, 10000)) << queued;
    }
    // The consumer drains the queue while it holds more than the limit, then
    // holds one message for its whole delay; every message consumed was sent.
    // The queue ends at the limit or just below it: a message arriving while
    // the consumer already waits fills it to the limit, which wakes nothing.
    // (Each early message is briefly in neither count while it is sent: only
    // the drained queue means the draining is over.)
    ASSERT_TRUE(waitFor([&] {
        const size_t left = ad->queued();
        return left <= limit && left + ad->consumedCount() + 1 == queued && ad->sentCount() == ad->consumedCount();
    })) << ad->queued() << " queued, " << ad->consumedCount() << " consumed, " << ad->sentCount() << " sent";
    EXPECT_TRUE(waitFor([this] { return logged("ad: FIFO overflow, data prematurely re-sent"); })) << log();
    ASSERT_TRUE(waitFor([] { return !capturedOn(0).empty(); }));
    EXPECT_EQ(int(capturedOn(0)[0].number("seq")), 0); // the oldest leaves first
    EXPECT_TRUE(logged("Delay is too long and cannot be honored.")) << log().substr(0, 2000);
}

// "nbio" that would send to missing outputs or overflow the port numbers is
// refused; webapp bounds are corrected; two wires on a data input stop it.
TEST_F(AddDelay, SettingsRefusedOrCorrected)
{
    struct Case {
        const char* nbio;
        int outputs;
        bool valid;
    };
    const Case cases[] = {{"1", 1, true}, {"2", 3, true},   {"3", 2, false}, {"0", 1, false},
                          {"-1", 1, false}, {"255", 255, false}, {"x", 1, false}, {nullptr, 1, false}};
    std::string topo = "[";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string wires;
        for (int o = 0; o < cases[i].outputs; ++o)
            wires += std::string(o ? "," : "") + "[]";
        topo += R"({"id":"n)" + std::to_string(i) + R"(","type":"add_delay","name":"n)" + std::to_string(i) +
                R"(","revision":"10",)" +
                (cases[i].nbio ? std::string(R"("nbio":")") + cases[i].nbio + "\"," : "") + R"("wires":[)" + wires +
                "]},";
    }
    topo += R"({"id":"wa","type":"add_delay","name":"wa","revision":"10","nbio":"1","delay":"5","webapp":true,
                "webappmin":"5","webappmax":"5","webappstep":"0","wires":[[]]},
               {"id":"inf","type":"add_delay","name":"inf","revision":"10","nbio":"1","webapp":true,
                "webappmin":"0","webappmax":"1e39","webappstep":"1","wires":[[]]},
               {"id":"dinf","type":"add_delay","name":"dinf","revision":"10","nbio":"1","delay":"inf","wires":[[]]},
               {"id":"rv","type":"add_delay","name":"rv","revision":"20","nbio":"1","wires":[[]]}])";
    ASSERT_TRUE(start(topo));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        NodeAddDelay* n = delayNode("n" + std::to_string(i));
        ASSERT_NE(n, nullptr) << i;
        EXPECT_EQ(n->hasConsumer(), cases[i].valid) << i;
        if (!cases[i].valid) {
            EXPECT_EQ(n->getState(), NodeBase::ERROR) << i;
            EXPECT_TRUE(n->isStatePermanent()) << i;
            EXPECT_NE(n->getStateReason().find("nbio"), std::string::npos) << n->getStateReason();
        }
    }
    EXPECT_TRUE(logged("wa: WebApp min >= max.")) << log();
    EXPECT_TRUE(logged("wa: max set to 6")) << log();
    EXPECT_TRUE(logged("wa: WebApp step is negative or zero.")) << log();
    EXPECT_TRUE(logged("wa: step set to 0.01")) << log();
    UcDataValue* uc = delayNode("wa")->findUcDataValue("Delay (s)");
    ASSERT_NE(uc, nullptr);
    EXPECT_FLOAT_EQ(uc->asFloat(), 5.0f);
    // A bound that single precision cannot hold: refused, no dashboard value.
    EXPECT_EQ(node("inf")->getStateReason(), "Configuration error: \"webappmax\" is not a finite number");
    EXPECT_TRUE(node("inf")->isStatePermanent());
    EXPECT_EQ(delayNode("inf")->findUcDataValue("Delay (s)"), nullptr);
    // A delay spelt as infinity: refused, nothing queued.
    EXPECT_EQ(node("dinf")->getStateReason(), "Configuration error: \"delay\" is not a finite number");
    EXPECT_TRUE(node("dinf")->isStatePermanent());
    EXPECT_FALSE(delayNode("dinf")->hasConsumer());
    Node* rv = node("rv");
    EXPECT_EQ(rv->getStateReason(), "Node revision mismatch, please replace this box");
    EXPECT_FALSE(delayNode("rv")->hasConsumer());
}

TEST_F(AddDelay, TwoWiresOnADataInput)
{
    ASSERT_TRUE(start(R"([{"id":"a","type":"tube","name":"a","wires":[[{"node":"ad","targetPort":0}]]},
                         {"id":"b","type":"tube","name":"b","wires":[[{"node":"ad","targetPort":0}]]},
                         {"id":"ad","type":"add_delay","name":"ad","revision":"10","nbio":"1","wires":[[]]}])"));
    NodeAddDelay* ad = delayNode();
    // The wire that reached the input first is its channel 0.
    const bool aFirst = (*node("a")->getWiresTable())[0][0]->channel == 0;
    sendFrom(node(aFirst ? "a" : "b"), [](NodeData& d) { d["x"] = 1; });
    ASSERT_TRUE(waitFor([ad] { return ad->consumedCount() == 1; }));
    sendFrom(node(aFirst ? "b" : "a"), [](NodeData& d) { d["x"] = 2; });
    ASSERT_TRUE(waitFor([ad] { return ad->getState() == NodeBase::ERROR; }));
    EXPECT_TRUE(ad->isStatePermanent());
    EXPECT_EQ(ad->getStateReason(), "Configuration error: At least 2 wires are connected on input");
    EXPECT_EQ(ad->consumedCount(), 1u);
}
