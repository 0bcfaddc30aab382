// The "varmux" node deployed from topologies: sends counted by capture nodes,
// the tick-counted periods driven by calling the cycle tick, the timer and
// the safety sends on their own threads.
#include "../DeployTestEnv.h"
#include "../MessageCaptureNode.h"

#include "nodes/ThreadInputData.h"
#include "nodes/varmux/NodeVarMux.h"

#include <map>
#include <vector>

using namespace deploytest;
using nodetest::capture;
using nodetest::CapturedMessage;
using nodetest::MessageCaptureNode;
using testsupport::waitFor;

namespace {

const char* const POLICIES[] = {"Standard", "Send only if refreshed", "Send immediately if refreshed",
                                "Send only if changed", "Send immediately if changed"};

NodeVarMux* mux(const std::string& id) { return dynamic_cast<NodeVarMux*>(node(id)); }

void sendFrom(const std::string& id, const std::string& name, float value)
{
    Node* n = node(id);
    NodeData& out = *n->getOutput(0);
    out.clear();
    out[name] = value;
    n->send(&out, 0);
}

std::string wire(const std::string& id, int port)
{
    return R"({"node":")" + id + R"(","targetPort":)" + std::to_string(port) + "}";
}

class VarMuxTest : public DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        MessageCaptureNode::registerKind();
    }

    // Varmux nodes "vm<i>" with the given settings, all fed by the tubes
    // "in0" (input 0) and "in1" (input 1), each sending to its capture
    // "cap<i>" (input 0); the tube "mark" reaches input 1 of every capture.
    void deployMuxes(const std::vector<std::string>& settings)
    {
        std::string in0, in1, mark, nodes;
        for (size_t i = 0; i < settings.size(); ++i) {
            const std::string n = std::to_string(i);
            const std::string sep = i ? "," : "";
            in0 += sep + wire("vm" + n, 0);
            in1 += sep + wire("vm" + n, 1);
            mark += sep + wire("cap" + n, 1);
            const std::string revision = settings[i].find("\"revision\"") == std::string::npos ? R"("revision":11,)" : "";
            nodes += R"(,{"id":"vm)" + n + R"(","type":"varmux","name":"vm)" + n + R"(",)" + revision +
                     settings[i] + R"(,"wires":[[)" + wire("cap" + n, 0) + "]]}" + R"(,{"id":"cap)" + n +
                     R"(","type":"capture","name":"cap)" + n + R"("})";
        }
        ASSERT_TRUE(deploy(R"([{"id":"in0","type":"tube","name":"in0","wires":[[)" + in0 +
                           R"(]]},{"id":"in1","type":"tube","name":"in1","wires":[[)" + in1 +
                           R"(]]},{"id":"mark","type":"tube","name":"mark","wires":[[)" + mark + "]]}" + nodes +
                           "]"));
        Deployer::getInstance()->start();
        m_count = settings.size();
    }

    // Waits until every varmux handled `n` messages.
    void waitHandled(uint64_t n)
    {
        for (size_t i = 0; i < m_count; ++i) {
            NodeVarMux* m = mux("vm" + std::to_string(i));
            ASSERT_TRUE(waitFor([m, n] { return m->messagesHandled() >= n; }));
        }
    }

    // The messages that capture `i` received from its varmux, once every
    // send made so far has reached it (a marker sent after them came).
    size_t sends(size_t i)
    {
        MessageCaptureNode* c = capture("cap" + std::to_string(i));
        sendFrom("mark", "mark", float(++m_marks));
        const float marker = float(m_marks);
        EXPECT_TRUE(waitFor([c, marker] {
            for (const CapturedMessage& m : c->messages())
                if (m.input == 1 && m.at("mark") == marker)
                    return true;
            return false;
        }));
        size_t n = 0;
        for (const CapturedMessage& m : c->messages())
            n += m.input == 0;
        return n;
    }

    size_t m_count = 0;
    int m_marks = 0;
};

// The messages of the send table: a new value, the same value again, a value
// on input 1 (never sends, never a refresh), then a changed value.
void sendSequence()
{
    sendFrom("in0", "x", 1.f);
    sendFrom("in0", "x", 1.f);
    sendFrom("in1", "y", 5.f);
    sendFrom("in0", "x", 2.f);
}

} // namespace

// What each policy sends on input-0 messages in each timing mode ("slowest"
// with one wire: every input-0 message completes the set), then what it
// sends on three more tick-counted periods without any message.
TEST_F(VarMuxTest, SendsOfEveryPolicyInEveryMode)
{
    struct Row {
        const char* policy;
        size_t none, numeric, fastest, slowest, periodic;
    };
    const Row rows[] = {
        {"Standard", 0, 0, 3, 3, 3},
        {"Send only if refreshed", 0, 0, 3, 3, 1},
        {"Send immediately if refreshed", 3, 3, 3, 3, 3},
        {"Send only if changed", 0, 0, 2, 2, 1},
        {"Send immediately if changed", 2, 2, 3, 3, 3},
    };
    const char* const modes[] = {"none", "1000", "fastest", "slowest"};
    std::vector<std::string> settings;
    for (const char* mode : modes)
        for (const Row& r : rows)
            settings.push_back(std::string(R"("period":")") + mode + R"(","policy":")" + r.policy + R"(")");
    deployMuxes(settings);
    sendSequence();
    waitHandled(4);

    for (size_t m = 0; m < 4; ++m) {
        for (size_t p = 0; p < 5; ++p) {
            const Row& r = rows[p];
            const size_t expected[] = {r.none, r.numeric, r.fastest, r.slowest};
            const size_t i = m * 5 + p;
            EXPECT_EQ(sends(i), expected[m]) << modes[m] << ", " << r.policy;
            EXPECT_EQ(mux("vm" + std::to_string(i))->getState(), NodeBase::OPERATIONAL);
        }
    }
    // Three periods of 10 ticks with no message in between.
    for (size_t p = 0; p < 5; ++p) {
        NodeVarMux* vm = mux("vm" + std::to_string(5 + p));
        const size_t before = sends(5 + p);
        for (int tick = 0; tick < 30; ++tick)
            vm->onCycleTick();
        EXPECT_EQ(vm->periodicTurns(), 3u);
        EXPECT_EQ(sends(5 + p) - before, rows[p].periodic) << rows[p].policy;
    }
    // Input 1 only updates the values: the last send holds y and the latest x.
    std::vector<CapturedMessage> last;
    for (const CapturedMessage& m : capture("cap10")->messages())
        if (m.input == 0)
            last.push_back(m);
    ASSERT_EQ(last.size(), 3u);
    EXPECT_FALSE(last[1].has("y"));
    EXPECT_FLOAT_EQ(last[2].at("x"), 2.f);
    EXPECT_FLOAT_EQ(last[2].at("y"), 5.f);
}

// The same periodic sends from the node's timer (100 ms): always, or only
// after a refresh or a change.
TEST_F(VarMuxTest, TimerSendsOfEveryPolicy)
{
    std::vector<std::string> settings;
    for (const char* policy : POLICIES)
        settings.push_back(std::string(R"("period":"100","policy":")") + policy + R"(")");
    deployMuxes(settings);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(mux("vm" + std::to_string(i))->hasTimer());
    sendSequence();
    waitHandled(4);

    // Quiet periods: turns without messages. The timer keeps its pace while
    // this thread may wake late, so the sends are bounded by the turns that
    // went by around the two counts (one more: a turn counted before the
    // first count may send after it).
    auto quietSends = [&](size_t i, uint64_t& turns) {
        NodeVarMux* vm = mux("vm" + std::to_string(i));
        const uint64_t t0 = vm->periodicTurns();
        EXPECT_TRUE(waitFor([&] { return vm->periodicTurns() >= t0 + 2; }));
        const uint64_t before = vm->periodicTurns();
        const size_t s0 = sends(i);
        const uint64_t t1 = vm->periodicTurns();
        EXPECT_TRUE(waitFor([&] { return vm->periodicTurns() >= t1 + 3; }));
        const size_t quiet = sends(i) - s0;
        turns = vm->periodicTurns() - before;
        return quiet;
    };
    const bool always[] = {true, false, true, false, true};
    for (size_t i = 0; i < 5; ++i) {
        uint64_t turns = 0;
        const size_t quiet = quietSends(i, turns);
        if (always[i]) {
            EXPECT_GE(quiet, 2u) << POLICIES[i];
            EXPECT_LE(quiet, turns + 1) << POLICIES[i];
        } else {
            EXPECT_EQ(quiet, 0u) << POLICIES[i];
        }
    }
    // The same value again: a refresh, not a change.
    size_t before[5];
    for (size_t i = 0; i < 5; ++i)
        before[i] = sends(i);
    sendFrom("in0", "x", 2.f);
    waitHandled(5);
    for (size_t i : {size_t(1), size_t(3)}) {
        NodeVarMux* vm = mux("vm" + std::to_string(i));
        const uint64_t t0 = vm->periodicTurns();
        ASSERT_TRUE(waitFor([&] { return vm->periodicTurns() >= t0 + 3; }));
        EXPECT_EQ(sends(i) - before[i], i == 1 ? 1u : 0u) << POLICIES[i];
    }
}

TEST_F(VarMuxTest, PeriodsAndTheSettingsRefused)
{
    struct Case {
        const char* settings;
        bool valid;
        bool timer;
        uint32_t ticksPerSend;
        const char* reason;
    };
    const Case cases[] = {
        {R"("period":"200")", true, true, 0, ""},
        {R"("period":"250")", true, false, 2, ""},
        {R"("period":"1000")", true, false, 10, ""},
        // Beyond what 8 bits would count.
        {R"("period":"30000")", true, false, 300, ""},
        {R"("period":"0")", false, false, 0, "Invalid period '0'"},
        {R"("period":"abc")", false, false, 0, "Invalid period 'abc'"},
        {R"("period":"-5")", false, false, 0, "Invalid period '-5'"},
        {R"("period":"")", false, false, 0, "Invalid period ''"},
        {R"("period":"100","policy":"Sometimes")", false, false, 0, "Unknown policy 'Sometimes'"},
    };
    std::vector<std::string> settings;
    for (const Case& c : cases)
        settings.push_back(c.settings);
    deployMuxes(settings);

    for (size_t i = 0; i < settings.size(); ++i) {
        const Case& c = cases[i];
        NodeVarMux* vm = mux("vm" + std::to_string(i));
        ASSERT_NE(vm, nullptr);
        EXPECT_EQ(vm->hasTimer(), c.timer) << c.settings;
        EXPECT_FALSE(vm->hasConsumer()) << c.settings;
        if (!c.valid) {
            EXPECT_EQ(vm->getState(), NodeBase::ERROR) << c.settings;
            EXPECT_TRUE(vm->isStatePermanent()) << c.settings;
            EXPECT_EQ(vm->getStateReason().rfind(c.reason, 0), 0u) << vm->getStateReason();
        }
    }
    sendFrom("in0", "x", 1.f);
    for (size_t i = 1; i < 4; ++i) {
        NodeVarMux* vm = mux("vm" + std::to_string(i));
        ASSERT_TRUE(waitFor([vm] { return vm->messagesHandled() >= 1; }));
        // The tick at which each periodic send came.
        std::vector<uint32_t> at;
        for (uint32_t tick = 1; at.size() < 4 && tick <= 2000; ++tick) {
            const uint64_t turns = vm->periodicTurns();
            vm->onCycleTick();
            if (vm->periodicTurns() != turns)
                at.push_back(tick);
        }
        ASSERT_EQ(at.size(), 4u) << cases[i].settings;
        for (size_t k = 1; k < at.size(); ++k)
            EXPECT_EQ(at[k] - at[k - 1], cases[i].ticksPerSend) << cases[i].settings;
        EXPECT_GE(sends(i), 4u) << cases[i].settings;
    }
    // The timer serves 200 ms; the ticks do nothing for it.
    NodeVarMux* fast = mux("vm0");
    ASSERT_TRUE(waitFor([fast] { return fast->periodicTurns() >= 2; }));
    EXPECT_GE(sends(0), 1u);
    // Refused nodes receive nothing and send nothing.
    for (size_t i = 4; i < settings.size(); ++i)
        EXPECT_EQ(sends(i), 0u) << cases[i].settings;
}

TEST_F(VarMuxTest, RevisionMappingAndOrigins)
{
    deployMuxes({
        R"("period":"fastest")",
        R"("period":"fastest","revision":21)",
        R"("period":"fastest","through":false,"variables":[{"name":"x","out":"X"},{"name":"x","out":"Y"}])",
        R"("period":"fastest","disablechecks":true)",
    });
    EXPECT_EQ(mux("vm1")->getState(), NodeBase::ERROR);
    EXPECT_EQ(mux("vm1")->getStateReason(), "Node revision mismatch, please replace this box");
    EXPECT_EQ(mux("vm2")->getState(), NodeBase::WARNING);
    EXPECT_TRUE(mux("vm2")->isStatePermanent());
    EXPECT_EQ(mux("vm2")->getStateReason(), "Configuration error: Variable 'x' is already mapped.");

    sendFrom("in0", "x", 1.f);
    sendFrom("in0", "z", 2.f);
    // The same name from input 1 (channel 0 too): another origin.
    sendFrom("in1", "x", 3.f);
    sendFrom("in0", "x", 4.f);
    for (const char* id : {"vm0", "vm2", "vm3"}) {
        NodeVarMux* vm = mux(id);
        ASSERT_TRUE(waitFor([vm] { return vm->messagesHandled() >= 4; })) << id;
    }
    EXPECT_EQ(mux("vm1")->messagesHandled(), 0u) << "a permanent ERROR receives nothing";
    EXPECT_EQ(mux("vm0")->getState(), NodeBase::WARNING);
    EXPECT_EQ(mux("vm0")->getStateReason(), "Configuration error: Variable 'x' comes from different boxes.");
    EXPECT_EQ(mux("vm3")->getState(), NodeBase::OPERATIONAL);

    EXPECT_EQ(sends(0), 3u);
    std::vector<CapturedMessage> m0 = capture("cap0")->messages();
    EXPECT_FLOAT_EQ(m0[2].at("x"), 4.f);
    EXPECT_FLOAT_EQ(m0[2].at("z"), 2.f);
    EXPECT_EQ(sends(1), 0u);
    // First mapping kept; "z" has none and is dropped without "through".
    ASSERT_EQ(sends(2), 3u);
    std::vector<CapturedMessage> m2 = capture("cap2")->messages();
    EXPECT_FLOAT_EQ(m2[2].at("X"), 4.f);
    EXPECT_FALSE(m2[2].has("Y"));
    EXPECT_FALSE(m2[2].has("z"));
    EXPECT_FALSE(m2[2].has("x"));
}

// Input 0 silent beyond its time-out: periodic sends stop with the timeout
// WARNING until the next message.
TEST_F(VarMuxTest, InputZeroTimeoutStopsPeriodicSends)
{
    deployMuxes({R"("period":"100","policy":"Standard","inputTimeouts":[300])"});
    NodeVarMux* vm = mux("vm0");
    timespec now;
    Utils::now_monotonic(&now);
    vm->_onCycleTick(now); // arms the time-outs
    sendFrom("in0", "x", 1.f);
    ASSERT_TRUE(waitFor([&] { return sends(0) >= 2; }));

    ASSERT_TRUE(waitFor([&] {
        Utils::now_monotonic(&now);
        vm->_onCycleTick(now);
        return vm->getState() == NodeBase::WARNING;
    }));
    EXPECT_EQ(vm->getStateReason(), "Timeout port IN 0\n");
    uint64_t t0 = vm->periodicTurns();
    ASSERT_TRUE(waitFor([&] { return vm->periodicTurns() >= t0 + 1; }));
    const size_t stopped = sends(0);
    t0 = vm->periodicTurns();
    ASSERT_TRUE(waitFor([&] { return vm->periodicTurns() >= t0 + 3; }));
    EXPECT_EQ(sends(0), stopped);

    sendFrom("in0", "x", 2.f);
    ASSERT_TRUE(waitFor([&] { return sends(0) >= stopped + 2; }));
    EXPECT_EQ(vm->getState(), NodeBase::OPERATIONAL);
}

// "slowest" waits for every wire of input 0: a wire that delivers twice does
// not complete the set.
TEST_F(VarMuxTest, SlowestSendsOncePerCompleteSet)
{
    ASSERT_TRUE(deploy(R"([
      {"id":"a","type":"tube","name":"a","wires":[[{"node":"vm","targetPort":0}]]},
      {"id":"b","type":"tube","name":"b","wires":[[{"node":"vm","targetPort":0}]]},
      {"id":"c","type":"tube","name":"c","wires":[[{"node":"vm","targetPort":0}]]},
      {"id":"vm","type":"varmux","name":"vm","revision":11,"period":"slowest",
       "wires":[[{"node":"cap","targetPort":0}]]},
      {"id":"cap","type":"capture","name":"cap"}])"));
    Deployer::getInstance()->start();
    NodeVarMux* vm = mux("vm");
    EXPECT_EQ(vm->policy(), NodeVarMux::ONLY_IF_REFRESHED);
    EXPECT_FALSE(vm->hasConsumer());
    const char* order[] = {"a", "a", "b", "a", "c", /* set */ "c", "b", "b", "a", /* set */ "a"};
    for (const char* src : order)
        sendFrom(src, src, 1.f);
    ASSERT_TRUE(waitFor([vm] { return vm->messagesHandled() >= 10; }));
    ASSERT_TRUE(waitFor([] { return capture("cap")->count() >= 2; }));
    EXPECT_EQ(capture("cap")->count(), 2u);
}

namespace {

// Three tick sources of different periods on input 0 of a varmux, each also
// recorded by a capture of its own. The slow one ticks at the longest period
// a tick keeps on its own thread, far slower than the others: a tick of
// theirs late by a loaded machine still comes within each of its periods,
// and a late tick of its own stays well within half of one.
const char* const TICKS = R"([
  {"id":"ta","type":"tick","name":"ta","periodms":"30",
   "wires":[[{"node":"vm","targetPort":0},{"node":"ca","targetPort":0}]]},
  {"id":"tb","type":"tick","name":"tb","periodms":"50",
   "wires":[[{"node":"vm","targetPort":0},{"node":"cb","targetPort":0}]]},
  {"id":"tc","type":"tick","name":"tc","periodms":"200",
   "wires":[[{"node":"vm","targetPort":0},{"node":"cc","targetPort":0}]]},
  {"id":"vm","type":"varmux","name":"vm","revision":11,"period":"@MODE@","disablechecks":true,
   "wires":[[{"node":"cap","targetPort":0}]]},
  {"id":"ca","type":"capture","name":"ca"},{"id":"cb","type":"capture","name":"cb"},
  {"id":"cc","type":"capture","name":"cc"},{"id":"cap","type":"capture","name":"cap"}])";

// Waits that span several of the slow source's periods.
constexpr int TICKS_WAIT_MS = 20000;

std::string ticks(const std::string& mode)
{
    std::string t = TICKS;
    t.replace(t.find("@MODE@"), 6, mode);
    return t;
}

int64_t us(const timespec& t) { return int64_t(t.tv_sec) * 1000000 + t.tv_nsec / 1000; }

} // namespace

TEST_F(VarMuxTest, SlowestWithTickSourcesSendsOncePerCompleteSet)
{
    ASSERT_TRUE(deploy(ticks("slowest")));
    Deployer::getInstance()->start();
    ASSERT_TRUE(waitFor([] { return capture("cap")->count() >= 8; }, TICKS_WAIT_MS));
    for (const char* t : {"ta", "tb", "tc"})
        node(t)->onStop();
    NodeVarMux* vm = mux("vm");
    // Every tick reached both the varmux and its own capture.
    ASSERT_TRUE(waitFor([&] {
        return vm->messagesHandled() == capture("ca")->count() + capture("cb")->count() + capture("cc")->count();
    }));
    ASSERT_TRUE(waitFor([] { return node("cap")->getInputThread()->pending() == 0; }));

    const size_t sent = capture("cap")->count();
    const size_t slow = capture("cc")->count();
    EXPECT_LE(sent, slow);
    EXPECT_GE(sent + 3, slow);
    EXPECT_GT(capture("ca")->count(), 2 * sent) << "the fast source alone never completes a set";
    EXPECT_EQ(vm->getState(), NodeBase::OPERATIONAL);
}

// "slowestsafe" (policy Standard): with one source stopped, the first safety
// send comes 1.5 times the last complete-set interval after that set, then
// one per interval.
TEST_F(VarMuxTest, SafetySendsWhenOneSourceStops)
{
    ASSERT_TRUE(deploy(ticks("slowestsafe")));
    Deployer::getInstance()->start();
    NodeVarMux* vm = mux("vm");
    EXPECT_EQ(vm->policy(), NodeVarMux::STD);
    ASSERT_TRUE(vm->hasConsumer());
    ASSERT_TRUE(waitFor([] { return capture("cap")->count() >= 5; }, TICKS_WAIT_MS));
    node("tc")->onStop();
    const size_t stoppedAt = capture("cap")->count();
    ASSERT_TRUE(waitFor([&] { return capture("cap")->count() >= stoppedAt + 4; }, TICKS_WAIT_MS));

    const std::vector<CapturedMessage> last = capture("cc")->messages();
    ASSERT_FALSE(last.empty());
    const int64_t lastSlow = us(last.back().stamp);
    const std::vector<CapturedMessage> sent = capture("cap")->messages();
    // The set that the stopped source's last tick belongs to.
    size_t k = 0;
    while (k < sent.size() && us(sent[k].stamp) < lastSlow)
        ++k;
    ASSERT_GE(k, 1u);
    ASSERT_LT(k + 2, sent.size());
    const int64_t interval = us(sent[k].stamp) - us(sent[k - 1].stamp);
    const int64_t first = us(sent[k + 1].stamp) - us(sent[k].stamp);
    const int64_t second = us(sent[k + 2].stamp) - us(sent[k + 1].stamp);
    // Never before the deadline (the node reckons in the same whole
    // microseconds); late by what a loaded machine delays a wake-up, which
    // stays short of the next multiple of half the interval.
    const int64_t late = interval * 3 / 8;
    EXPECT_GE(first, interval * 3 / 2) << "interval " << interval;
    EXPECT_LT(first, interval * 3 / 2 + late) << "interval " << interval;
    EXPECT_GE(second, interval) << "interval " << interval;
    EXPECT_LT(second, interval + late) << "interval " << interval;
}

TEST_F(VarMuxTest, NoneWithStandardNeverSends)
{
    deployMuxes({R"("period":"none")"});
    EXPECT_EQ(mux("vm0")->policy(), NodeVarMux::STD);
    for (int i = 0; i < 5; ++i)
        sendFrom("in0", "x", float(i));
    waitHandled(5);
    EXPECT_EQ(sends(0), 0u);
}
