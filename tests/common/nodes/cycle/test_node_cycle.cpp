// The "cycle" node deployed from real topologies. The signal is checked
// through the node's own timer ticks (which tick of a run sent what), never
// against the clock.
#include "../CaptureDeployTest.h"

#include "nodes/UcDataValue.h"
#include "nodes/cycle/NodeCycle.h"

#include <utility>

using namespace deploytest;
using nodetest::Captured;
using nodetest::MessageCaptureNode;
using nodetest::capture;
using nodetest::capturedOn;
using nodetest::sendFrom;
using testsupport::waitFor;

namespace {

typedef std::vector<std::pair<uint64_t, bool>> Pattern; // tick relative to the first send, value

NodeCycle* cycle(const std::string& id = "cy")
{
    return dynamic_cast<NodeCycle*>(node(id));
}

// Sends from `from` on, ticks relative to the first of them.
Pattern pattern(const std::vector<NodeCycle::Sent>& sends, size_t from = 0)
{
    Pattern p;
    for (size_t i = from; i < sends.size(); ++i)
        p.emplace_back(sends[i].tick - sends[from].tick, sends[i].on);
    return p;
}

// Tubes "trg", "ctl", "rst" on inputs 0, 1, 2 of cycle "cy"; its signal to
// input 0 of "cap", its parameters to input 1.
std::string topology(const std::string& settings)
{
    return R"([{"id":"trg","type":"tube","name":"trg","wires":[[{"node":"cy","targetPort":0}]]},
               {"id":"ctl","type":"tube","name":"ctl","wires":[[{"node":"cy","targetPort":1}]]},
               {"id":"rst","type":"tube","name":"rst","wires":[[{"node":"cy","targetPort":2}]]},
               {"id":"cy","type":"cycle","name":"cy","revision":"10",)" +
           settings + R"(,"wires":[[{"node":"cap","targetPort":0}],[{"node":"cap","targetPort":1}]]},
               {"id":"cap","type":"capture","name":"cap"}])";
}

void trigger(bool on)
{
    sendFrom(node("trg"), [on](NodeData& d) { d["go"] = on; });
}

typedef nodetest::CaptureDeployTest Cycle;

} // namespace

// Period 1 s, duty 50 %, 100 ms ticks: true at the first tick of each
// period, false at the sixth and again at the tenth. A falling trigger sends
// false at once and stops; a new true starts a period from its beginning.
TEST_F(Cycle, HalfDutyPeriodsThenStopAndRestart)
{
    ASSERT_TRUE(start(topology(R"("period":"1","dutycycle":"50","repetition":"0","dataname":"pulse")")));
    NodeCycle* cy = cycle();
    EXPECT_EQ(cy->timerPeriodMs(), 100u);
    trigger(true);
    ASSERT_TRUE(waitFor([cy] { return cy->sends().size() >= 6; }));
    Pattern p = pattern(cy->sends());
    p.resize(6);
    EXPECT_EQ(p, (Pattern{{0, true}, {5, false}, {9, false}, {10, true}, {15, false}, {19, false}}));
    EXPECT_EQ(cy->getState(), NodeBase::OPERATIONAL);
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() >= 6; }));
    EXPECT_EQ(capturedOn(0)[0].number("pulse"), 1.0f);
    EXPECT_EQ(capturedOn(0)[1].number("pulse"), 0.0f);

    trigger(false);
    ASSERT_TRUE(waitFor([cy] {
        std::vector<NodeCycle::Sent> s = cy->sends();
        return !s.back().on && cy->ticks() >= s.back().tick + 12;
    }));
    const size_t stopped = cy->sends().size();
    EXPECT_FALSE(cy->sends().back().on);

    trigger(true);
    ASSERT_TRUE(waitFor([cy, stopped] { return cy->sends().size() >= stopped + 2; }));
    p = pattern(cy->sends(), stopped);
    p.resize(2);
    EXPECT_EQ(p, (Pattern{{0, true}, {5, false}}));
}

// Repetition 3 with "complete": one rising edge gives three periods even
// though the trigger falls at once, then false, then nothing while idle.
TEST_F(Cycle, ThreeRepetitionsCompleteWhateverTheTrigger)
{
    ASSERT_TRUE(start(topology(R"("period":"1","dutycycle":"30","repetition":"3","complete":true)")));
    NodeCycle* cy = cycle();
    trigger(true);
    trigger(false);
    ASSERT_TRUE(waitFor([cy] { return cy->sends().size() >= 9; }));
    EXPECT_EQ(pattern(cy->sends()), (Pattern{{0, true}, {3, false}, {9, false}, {10, true}, {13, false},
                                             {19, false}, {20, true}, {23, false}, {29, false}}));
    const uint64_t last = cy->sends().back().tick;
    ASSERT_TRUE(waitFor([cy, last] { return cy->ticks() >= last + 15; }));
    EXPECT_EQ(cy->sends().size(), 9u);
    // The signal is named after the node without "dataname".
    ASSERT_TRUE(waitFor([] { return capturedOn(0).size() == 9; }));
    EXPECT_EQ(capturedOn(0).back().number("cy"), 0.0f);
}

// Duty 100: true through every period, false at the end of the last one.
// Duty 0: false, still sent at each period end.
TEST_F(Cycle, FullAndZeroDutyCycles)
{
    ASSERT_TRUE(start(R"([{"id":"trg","type":"tube","name":"trg",
                           "wires":[[{"node":"full","targetPort":0},{"node":"zero","targetPort":0}]]},
                          {"id":"full","type":"cycle","name":"full","revision":"10","period":"1",
                           "dutycycle":"100","repetition":"2"},
                          {"id":"zero","type":"cycle","name":"zero","revision":"10","period":"1",
                           "dutycycle":"0","repetition":"2"}])"));
    trigger(true);
    NodeCycle* full = cycle("full");
    NodeCycle* zero = cycle("zero");
    ASSERT_TRUE(waitFor([=] { return full->sends().size() >= 3 && zero->sends().size() >= 2; }));
    EXPECT_EQ(pattern(full->sends()), (Pattern{{0, true}, {9, true}, {19, false}}));
    EXPECT_EQ(pattern(zero->sends()), (Pattern{{0, false}, {10, false}}));
}

// Control values go through the dashboard ranges; a reset restores the
// settings; every accepted message publishes the parameters.
TEST_F(Cycle, ControlResetAndTypeErrors)
{
    ASSERT_TRUE(start(topology(R"("period":"2","dutycycle":"40","repetition":"1","highres":true)")));
    NodeCycle* cy = cycle();
    EXPECT_EQ(cy->timerPeriodMs(), 10u);
    sendFrom(node("ctl"), [](NodeData& d) { d["Period"] = int32_t(20); });
    ASSERT_TRUE(waitFor([cy] { return cy->getStateReason() == "Period input probably out of range"; }));
    EXPECT_EQ(cy->getState(), NodeBase::WARNING);
    ASSERT_TRUE(waitFor([] { return capturedOn(1).size() == 1; }));
    EXPECT_EQ(capturedOn(1)[0].number("Period"), 2.0f);

    sendFrom(node("ctl"), [](NodeData& d) {
        d["Period"] = int32_t(3);
        d["MaxRepetition"] = 4.5f; // rounded half away from zero
        d["DutyCycle"] = int32_t(73);
    });
    ASSERT_TRUE(waitFor([] { return capturedOn(1).size() == 2; }));
    Captured c = capturedOn(1)[1];
    EXPECT_EQ(c.number("Period"), 3.0f);
    EXPECT_EQ(c.number("MaxRepetition"), 5.0f);
    EXPECT_EQ(c.number("DutyCycle"), 73.0f);
    EXPECT_EQ(c.number("Complete"), 0.0f);
    EXPECT_EQ(cy->findUcDataValue("Period")->asInteger(), 3);

    sendFrom(node("rst"), [](NodeData& d) { d["r"] = true; });
    ASSERT_TRUE(waitFor([] { return capturedOn(1).size() == 3; }));
    c = capturedOn(1)[2];
    EXPECT_EQ(c.number("Period"), 2.0f);
    EXPECT_EQ(c.number("DutyCycle"), 40.0f);
    EXPECT_EQ(c.number("MaxRepetition"), 1.0f);

    sendFrom(node("trg"), [](NodeData& d) { d["go"] = "yes"; });
    ASSERT_TRUE(waitFor([cy] { return cy->getStateReason() == "Only boolean are allowed as Trigger input"; }));
    EXPECT_EQ(cy->getState(), NodeBase::ERROR);
    EXPECT_FALSE(cy->isStatePermanent());
    sendFrom(node("rst"), [](NodeData& d) { d["r"] = int32_t(1); });
    ASSERT_TRUE(waitFor([cy] { return cy->getStateReason() == "Only boolean are allowed at Reset input"; }));
    EXPECT_EQ(capturedOn(1).size(), 3u);
    // A later valid trigger runs as usual.
    trigger(true);
    ASSERT_TRUE(waitFor([cy] { return !cy->sends().empty(); }));
    EXPECT_TRUE(cy->sends()[0].on);
}

TEST_F(Cycle, RevisionMismatchMakesNoTimerNorDashboardValues)
{
    ASSERT_TRUE(start(R"([{"id":"cy","type":"cycle","name":"cy","revision":"20","period":"1"},
                          {"id":"c2","type":"cycle","name":"c2","period":"1"}])"));
    for (const char* id : {"cy", "c2"}) {
        NodeCycle* cy = cycle(id);
        EXPECT_EQ(cy->getState(), NodeBase::ERROR) << id;
        EXPECT_TRUE(cy->isStatePermanent()) << id;
        EXPECT_EQ(cy->getStateReason(), "Node revision mismatch, please replace this box");
        EXPECT_FALSE(cy->hasTimer()) << id;
        EXPECT_EQ(cy->getNbUcDataValue(), 0) << id;
    }
}
