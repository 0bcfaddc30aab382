// The basic node kinds deployed from real topology files: tick, tube, link
// in/out, comment, template, and the system node's serial load figures.
#include "DeployTestEnv.h"

#include "nodes/system/NodeSystem.h"
#include "nodes/template/NodeTemplate.h"
#include "nodes/tick/NodeTick.h"

#include <cmath>

using namespace deploytest;

namespace {

NodeTick* tick(const std::string& id)
{
    // A node of another kind gives null here, as does a null from node(). Callers that use the
    // result without a check depend on the id having been deployed as a tick.
    return dynamic_cast<NodeTick*>(node(id));
}

// Writes seq into the node's own output 0 and sends from the calling thread, so receivers that
// have no input thread run before this returns. The id must already be deployed, because the
// result of node() is used unchecked.
void sendSeq(const std::string& id, int32_t seq)
{
    Node* n = node(id);
    (*n->getOutput(0))["seq"] = seq;
    n->send(n->getOutput(0), 0);
}

// The settings text is pasted in raw after the name, so it must be empty or begin with a comma.
// With id p200 and the setting ,"periodms":"200" the result is
// {"id":"p200","type":"tick","name":"p200","periodms":"200"}.
std::string tickNode(const std::string& id, const std::string& settings)
{
    return R"({"id":")" + id + R"(","type":"tick","name":")" + id + R"(")" + settings + "}";
}

} // namespace

// Good and bad ticks share one topology, so this also shows that a refused period leaves its
// neighbours working.
TEST_F(DeployTest, TickPeriodsChooseThreadOrCycleAndBadPeriodsAreRefused)
{
    struct Case {
        const char* id;
        const char* settings;
        bool valid;
        // Checked for refused periods as well, which must not have a thread.
        bool thread;
        // Compared only when valid is true; the refused rows just carry 0.
        uint32_t period;
    };
    // The rows sit on both sides of each limit: 200 still gets a thread and 201 goes to the cycle,
    // 25500 is accepted and 25501 is refused. A period of 50 would be short enough for a thread,
    // but once moves it to the cycle. Without periodms the period is 20.
    const Case cases[] = {
        {"dflt", "", true, true, 20},
        {"p200", R"(,"periodms":"200")", true, true, 200},
        {"p201", R"(,"periodms":"201")", true, false, 201},
        {"p1000", R"(,"periodms":"1000")", true, false, 1000},
        {"num", R"(,"periodms":500)", true, false, 500},
        {"once", R"(,"periodms":"50","once":true)", true, false, 50},
        {"max", R"(,"periodms":"25500")", true, false, 25500},
        // Decimal text of a whole number of milliseconds, as an editor may
        // write it.
        {"dec", R"(,"periodms":"100.0")", true, true, 100},
        {"decSpaced", R"(,"periodms":" 250.00 ")", true, false, 250},
        // No sound schedule exists for these.
        {"zero", R"(,"periodms":"0")", false, false, 0},
        {"huge", R"(,"periodms":"25501")", false, false, 0},
        {"neg", R"(,"periodms":"-5")", false, false, 0},
        {"text", R"(,"periodms":"fast")", false, false, 0},
        {"fraction", R"(,"periodms":"100.5")", false, false, 0},
        {"junk", R"(,"periodms":"100.0x")", false, false, 0},
        {"exponent", R"(,"periodms":"1.0e2")", false, false, 0},
        {"empty", R"(,"periodms":"")", false, false, 0},
    };
    // The opening bracket alone has size 1, so the size test below puts a comma before each
    // element except the first.
    std::string topology = "[";
    for (const Case& c : cases)
        topology += std::string(topology.size() > 1 ? "," : "") + tickNode(c.id, c.settings);
    ASSERT_TRUE(deploy(topology + "]")) << "bad settings show as node states, not as a failed deployment";

    Deployer::getInstance()->start();
    // Five cycles are far too few for the 25500 ms tick to fire, even with its early start, so the
    // OPERATIONAL state expected below does not depend on a tick having been sent.
    for (int i = 0; i < 5; ++i)
        NodeBase::cycleTick();
    for (const Case& c : cases) {
        NodeTick* t = tick(c.id);
        ASSERT_NE(t, nullptr) << c.id;
        EXPECT_EQ(t->hasThread(), c.thread) << c.id;
        if (c.valid) {
            EXPECT_EQ(t->getPeriod(), c.period) << c.id;
            EXPECT_EQ(t->getState(), NodeBase::OPERATIONAL) << c.id;
        } else {
            EXPECT_EQ(t->getState(), NodeBase::ERROR) << c.id;
            EXPECT_TRUE(t->isStatePermanent()) << c.id;
            // Only part of the reason is matched, which leaves the rest of its wording free.
            EXPECT_NE(t->getStateReason().find("Invalid periodms"), std::string::npos) << c.id;
            EXPECT_EQ(outInt(c.id, "count"), 0) << c.id << " never ticks";
        }
    }
}

TEST_F(DeployTest, TickOnTheCycleCountsWholeCyclesSpreadByNodeIndex)
{
    // Two nodes share the 1000 ms period so that their offsets can be compared at the end.
    ASSERT_TRUE(deploy("[" + tickNode("p250", R"(,"periodms":"250")") + "," +
                       tickNode("p1000", R"(,"periodms":"1000")") + "," +
                       tickNode("p1000b", R"(,"periodms":"1000")") + "]"));
    Deployer::getInstance()->start();
    const int CYCLES = 60;
    for (int i = 0; i < CYCLES; ++i)
        NodeBase::cycleTick();
    // 250 ms rounds down to 2 cycles; 1000 ms is 10 cycles; the first tick
    // comes earlier by the node index modulo 10.
    struct Expect {
        const char* id;
        int cycles;
    };
    for (const Expect& e : {Expect{"p250", 2}, Expect{"p1000", 10}, Expect{"p1000b", 10}}) {
        // Replays the schedule by hand. With an index ending in 3 the counter starts at 3, reaches
        // 10 on the 7th cycle, then fires on cycles 17, 27, 37, 47 and 57: six ticks in 60 cycles.
        int counter = tick(e.id)->getNodeIndex() % 10, ticks = 0;
        for (int i = 0; i < CYCLES; ++i)
            if (++counter >= e.cycles) {
                // The counter restarts from zero and drops any excess. A 2-cycle tick starting at
                // 5 therefore fires on the first cycle, then on every second one, which makes 30
                // in 60 cycles.
                counter = 0;
                ++ticks;
            }
        EXPECT_EQ(outInt(e.id, "count"), ticks) << e.id;
    }
    // Ticks of equal period should not all fall on the same cycle. The offset is the index modulo
    // 10, so two nodes whose indexes are ten apart would still coincide.
    EXPECT_NE(tick("p1000")->getNodeIndex() % 10, tick("p1000b")->getNodeIndex() % 10);
}

TEST_F(DeployTest, TickOnceSendsOneThenTicksEveryCycle)
{
    ASSERT_TRUE(deploy("[" + tickNode("o", R"(,"periodms":"50","once":true)") + "]"));
    Deployer::getInstance()->start();
    // The count is kept after each cycle, since a final total would hide the pause after the first
    // tick.
    std::vector<int32_t> counts;
    for (int i = 0; i < 4; ++i) {
        NodeBase::cycleTick();
        counts.push_back(outInt("o", "count"));
    }
    // The first cycle sends, the second adds nothing, and from the third on each cycle adds one.
    EXPECT_EQ(counts, (std::vector<int32_t>{1, 1, 2, 3}));
}

TEST_F(DeployTest, TickThreadSendsMeasuredTicks)
{
    ASSERT_TRUE(deploy("[" + tickNode("t", R"(,"periodms":"20","wires":[[{"node":"dst","targetPort":0}]])") +
                       R"(,{"id":"dst","type":"tube","name":"dst"}])"));
    Deployer::getInstance()->start();
    // The count is read at the tube behind the wire, so the ticks must have been sent on as well
    // as counted. Nothing calls cycleTick here; the node's own thread does the work.
    ASSERT_TRUE(testsupport::waitFor([] { return outInt("dst", "count") >= 5; }));
    Node* dst = node("dst");
    float period = dst->getOutput(0)->get("period").asFloat();
    float frequency = dst->getOutput(0)->get("frequency").asFloat();
    // Loose bounds: a loaded machine may wake late, never early.
    EXPECT_GE(period, 19.0f);
    EXPECT_LT(period, 2000.0f);
    // Hertz times milliseconds gives 1000 when both come from the same interval, for example 50 Hz
    // and 20 ms.
    EXPECT_NEAR(frequency * period, 1000.0f, 1.0f);
    EXPECT_EQ(dst->getOutput(0)->get("frequency").getUnit(), PhysicalUnit::HERTZ);
    EXPECT_EQ(dst->getOutput(0)->get("period").getUnit(), PhysicalUnit::MILLISECONDS);
}

TEST(NodeTickCount, WrapsToZeroPastTheLargestInteger)
{
    NodeData data;
    // One below the largest signed 32-bit value: the first call steps onto that value and the
    // second has to wrap. The variable is passed by reference, so each call continues from the one
    // before.
    uint32_t count = 2147483646u;
    // The last argument counts microseconds: 1000 of them give the 1.0 ms period and 1000 Hz
    // checked below.
    NodeTick::writeTick(data, count, 1000);
    EXPECT_EQ(data.get("count").asInteger(), 2147483647);
    NodeTick::writeTick(data, count, 1000);
    EXPECT_EQ(data.get("count").asInteger(), 0);
    EXPECT_FLOAT_EQ(data.get("frequency").asFloat(), 1000.0f);
    EXPECT_FLOAT_EQ(data.get("period").asFloat(), 1.0f);
    NodeTick::writeTick(data, count, 0);
    // A plain float division by zero would give infinity, which isnan rejects, so the zero
    // interval needs its own branch.
    EXPECT_TRUE(std::isnan(data.get("frequency").asFloat())) << "no division by a zero interval";
}

TEST_F(DeployTest, TubeForwardsCopiesAndStaysDeprecated)
{
    ASSERT_TRUE(deploy(R"([{"id":"src","type":"tube","name":"src","wires":[[{"node":"t","targetPort":0}]]},
                           {"id":"t","type":"tube","name":"t","wires":[[{"node":"dst","targetPort":0}]]},
                           {"id":"dst","type":"comment","name":"dst"}])"));
    Node* t = node("t");
    EXPECT_EQ(t->getState(), NodeBase::WARNING);
    EXPECT_EQ(t->getStateReason(), "DEPRECATED");
    Deployer::getInstance()->start();
    sendSeq("src", 11);
    // The tube handles its input on its own thread, so the value may arrive after sendSeq has
    // returned.
    ASSERT_TRUE(testsupport::waitFor([] { return outInt("t", "seq") == 11; }));
    // Checked again after a message, because handling one turns other kinds, such as the link
    // nodes, OPERATIONAL. The deprecation warning must outlast that.
    EXPECT_EQ(t->getState(), NodeBase::WARNING);
    EXPECT_EQ(t->getStateReason(), "DEPRECATED");
    EXPECT_EQ(outInt("src", "seq"), 11) << "the sender's buffer is left as it was";
}

TEST_F(DeployTest, LinkPairPassesMessagesOnTheSendersThread)
{
    ASSERT_TRUE(deploy(R"([
        {"id":"p1","type":"tab","label":"one"},{"id":"p2","type":"tab","label":"two"},
        {"id":"src","type":"tube","z":"p1","name":"src",
         "wires":[[{"node":"lo","targetPort":0},{"node":"note","targetPort":0}]]},
        {"id":"lo","type":"link out","z":"p1","name":"lo","links":["li1","li2"],"wires":[]},
        {"id":"li1","type":"link in","z":"p2","name":"li1","wires":[[{"node":"dst1","targetPort":0}]]},
        {"id":"li2","type":"link in","z":"p2","name":"li2","wires":[[{"node":"dst2","targetPort":0}]]},
        {"id":"dst1","type":"tube","z":"p2","name":"dst1"},
        {"id":"dst2","type":"tube","z":"p2","name":"dst2"},
        {"id":"note","type":"comment","z":"p2","name":"note","wires":[[]]}
    ])"));
    Deployer::getInstance()->start();
    EXPECT_EQ(node("li1")->getState(), NodeBase::STARTED);
    // The test thread sends: the link nodes run inside this send.
    sendSeq("src", 5);
    // These three states are read without waiting, which works only while the links stay on the
    // sender's thread.
    EXPECT_EQ(node("lo")->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(node("li1")->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(node("li2")->getState(), NodeBase::OPERATIONAL);
    // The tubes behind the links have input threads of their own, so here a wait is needed.
    EXPECT_TRUE(testsupport::waitFor([] { return outInt("dst1", "seq") == 5 && outInt("dst2", "seq") == 5; }));

    // A comment ignores what it gets and keeps its state.
    EXPECT_EQ(node("note")->getState(), NodeBase::STARTED);
    // The note is wired to src and did get seq 5, yet nothing of it may reach its output.
    EXPECT_EQ(outSize("note"), 0u);
    EXPECT_FALSE(node("note")->logNodeInfo());
    EXPECT_FALSE(node("li1")->logNodeInfo());
}

TEST_F(DeployTest, TemplatePublishesChangingTestValues)
{
    ASSERT_TRUE(deploy(R"([{"id":"tp","type":"template","name":"tp","revision":2,
                            "wires":[[{"node":"dst","targetPort":0}]]},
                           {"id":"dst","type":"tube","name":"dst"}])"));
    auto* tp = dynamic_cast<NodeTemplate*>(node("tp"));
    ASSERT_NE(tp, nullptr);
    EXPECT_TRUE(tp->hasThread());
    Deployer::getInstance()->start();
    ASSERT_TRUE(testsupport::waitFor([tp] { return tp->getState() == NodeBase::OPERATIONAL; }));
    NodeData* out = node("dst")->getOutput(0);
    // This name marks the arrival of a message. The checks that follow do not wait, so they count
    // on the other values having come with it.
    ASSERT_TRUE(testsupport::waitFor([out] { return out->has("testString20"); }));
    for (const char* name : {"angle360", "angle180", "testFloat", "testFloat20", "testInteger20", "boolean true",
                             "boolean false", "boolean toggling", "volts", "hertz", "pascal"})
        EXPECT_TRUE(out->has(name)) << name;
    EXPECT_EQ(out->get("angle360").getUnit(), PhysicalUnit::ANGULAR_DEGREES_360);
    EXPECT_EQ(out->get("volts").getUnit(), PhysicalUnit::VOLTS);
    // A single message could not show a change, so seeing the other value proves that the node
    // publishes repeatedly.
    bool first = out->get("boolean toggling").asBoolean();
    EXPECT_TRUE(testsupport::waitFor([out, first] { return out->get("boolean toggling").asBoolean() != first; }));
}

// The loads are static and belong to no node, so nothing is deployed. They also outlast a test:
// values set for ports 2 to 5 earlier in the same process would break the checks below.
TEST(NodeSystemLoad, OnlyTheSixSerialPortsAreKept)
{
    struct Case {
        const char* port;
        bool input;
        int index;
    };
    // Besides the two good names there are near misses: com2 in lower case and COM22, which a
    // prefix match would file under port 2.
    for (const Case& c : {Case{"COM1", true, 1}, Case{"COM6", false, 6}, Case{"COM0", true, 0},
                          Case{"COM7", true, 0}, Case{"com2", true, 0}, Case{"COM22", true, 0}, Case{"", true, 0}})
        NodeSystem::setSerialLoad(42.5f, c.port, c.input);
    EXPECT_TRUE(NodeSystem::getSerialLoad(1).hasInfo);
    EXPECT_FLOAT_EQ(NodeSystem::getSerialLoad(1).in, 42.5f);
    EXPECT_FLOAT_EQ(NodeSystem::getSerialLoad(6).out, 42.5f);
    for (int port = 2; port <= 5; ++port)
        EXPECT_FALSE(NodeSystem::getSerialLoad(port).hasInfo) << port;
    // Asking for a port outside 1 to 6 is allowed and reports no information.
    EXPECT_FALSE(NodeSystem::getSerialLoad(0).hasInfo);
    EXPECT_FALSE(NodeSystem::getSerialLoad(7).hasInfo);
}
