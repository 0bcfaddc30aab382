// Node model: outputs and names, registries, walks, JSON views, flows,
// threaded nodes and their companions.
#include "Configuration.h"
#include "NodeTestEnv.h"
#include "ValuePersistentInfo.h"
#include "nodes/AlarmInfo.h"
#include "nodes/Companion.h"
#include "nodes/ThreadedNode.h"
#include "tests/common/support/StderrCapture.h"

#include <map>

using namespace nodetest;

namespace {

// A flow page: an element that only says whether its nodes are disabled.
class TestFlow : public NodeBase
{
public:
    // The page keeps its whole JSON in m_value, which getName() and isDisabled() read afresh at
    // each call.
    explicit TestFlow(const Json::Value& v) : NodeBase(v) {}
    std::string getName() const override { return m_value.get("label", "").asString(); }
    Json::Value getNodeDataAlarmSettingsJson() override { return Json::Value(); }
    Json::Value getNodeDataAlarmSettingsJsonForConf() override { return Json::Value(); }
    bool connect() override { return true; }
    bool DFS() override { return false; }
    // The type is tested first because JsonCpp's asBool() throws on a string. A page with no
    // "disabled" member, or with the text "true" in it, therefore counts as enabled.
    bool isDisabled() const { return m_value["disabled"].isBool() && m_value["disabled"].asBool(); }
};

// Given to Node::setFlowHooks() as the test for a disabled page. The cast gives null for a null
// pointer or for an element that is not a TestFlow, and the answer is then false.
bool flowDisabled(const NodeBase* flow)
{
    auto* f = dynamic_cast<const TestFlow*>(flow);
    return f && f->isDisabled();
}

// A source fed by a thread it owns.
class SourceNode : public ThreadedNode
{
public:
    using ThreadedNode::ThreadedNode;
};

} // namespace

// Nodes are made first and checked after deploy(), since their input threads exist only from then
// on. Each row of the table gives a node's JSON and the names that must come out of it.
TEST_F(NodeTest, OutputsGroupsAndNames)
{
    struct Case {
        const char* json;
        std::string name, thread;
        std::vector<std::string> groups;
    };
    // With an empty name, the type and identifier stand in for it, and the thread name does not
    // repeat the identifier: "In-wind_true-a1.b2". A given name gets the identifier appended in
    // the thread name only: "In-tw1-a1.b3". Missing or empty wires still give one output, whose
    // group is the bare name; three wire lists give "tw#0" to "tw#2".
    const std::vector<Case> cases = {
        {R"({"id":"a1.b2","type":"wind_true","name":""})", "wind_true-a1.b2", "In-wind_true-a1.b2", {"wind_true-a1.b2"}},
        {R"({"id":"a1.b3","type":"wind_true","name":"tw1","wires":[]})", "tw1", "In-tw1-a1.b3", {"tw1"}},
        {R"({"id":"a1.b4","type":"wind_true","name":"tw","wires":[[],[],[]]})", "tw", "In-tw-a1.b4", {"tw#0", "tw#1", "tw#2"}},
    };
    // Kept in the order of the table, so that made[k] belongs to cases[k] in the second loop.
    std::vector<RecordingNode*> made;
    for (const Case& c : cases) {
        made.push_back(make(c.json));
        // The input thread comes with the start, not with the node.
        EXPECT_EQ(made.back()->getInputThread(), nullptr) << c.json;
    }
    deploy();
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.json);
        RecordingNode* n = made[k];
        EXPECT_EQ(n->getName(), c.name);
        ASSERT_NE(n->getInputThread(), nullptr);
        EXPECT_EQ(n->getInputThread()->getName(), c.thread);
        // Has to stop the test on a mismatch, because the loop below asks for as many outputs as
        // the row has groups.
        ASSERT_EQ(n->getNbOutputs(), c.groups.size());
        for (size_t i = 0; i < c.groups.size(); ++i) {
            EXPECT_EQ(n->out(uint8_t(i)).getName(), c.groups[i]);
            EXPECT_EQ(n->out(uint8_t(i)).getOwner(), n);
            EXPECT_NE(n->out(uint8_t(i)).getGroupId(), unsetGroupId);
        }
    }
    // Indexes follow the order of creation. Only the distance is checked, a1.b4 being made two
    // nodes after a1.b2, so the number the count starts from does not matter.
    uint16_t first = static_cast<Node*>(NodeBase::getNodeBaseByID("a1.b2"))->getNodeIndex();
    EXPECT_EQ(static_cast<Node*>(NodeBase::getNodeBaseByID("a1.b4"))->getNodeIndex(), first + 2);
}

TEST_F(NodeTest, RegistriesByIdentifierAndName)
{
    RecordingNode* a = make(R"({"id":"x","type":"t","name":"A"})");
    EXPECT_EQ(NodeBase::getNodeBaseByID("x"), a);
    EXPECT_EQ(NodeBase::getNodeBaseByName("A"), a);
    // A later element with the same identifier replaces the earlier one there
    // only; the earlier stays reachable by its name.
    RecordingNode* b = make(R"({"id":"x","type":"t","name":"B"})");
    EXPECT_EQ(NodeBase::getNodeBaseByID("x"), b);
    EXPECT_EQ(NodeBase::getNodeBaseByName("A"), a);
    EXPECT_EQ(NodeBase::getNodeBaseByName("none"), nullptr);
    // The same name is registered twice on purpose: the repeat must be accepted and the name still
    // be found.
    NodeBase::registerDisabledNode("off");
    NodeBase::registerDisabledNode("off");
    EXPECT_TRUE(NodeBase::isDisabledNodeName("off"));
    EXPECT_FALSE(NodeBase::isDisabledNodeName("A"));
}

// Follows two nodes through made, started and stopped, with a tick in each phase. Ticks may reach
// a node only between the start and the stop, and the start must not overwrite an error that is
// already set.
TEST_F(NodeTest, StartStopAndCycleTickWalkEveryNode)
{
    RecordingNode* a = make(R"({"id":"a","type":"t","name":"A"})");
    RecordingNode* b = make(R"({"id":"b","type":"t","name":"B"})");
    b->setState(NodeBase::ERROR, "Configuration error: x", false); // set before the start: kept
    EXPECT_EQ(a->getState(), NodeBase::STOPPED);
    NodeBase::cycleTick();
    EXPECT_EQ(a->m_ticks.load(), 0);
    deploy();
    EXPECT_EQ(a->getState(), NodeBase::STARTED);
    EXPECT_EQ(b->getState(), NodeBase::ERROR);
    // The count is taken just before the tick, so the check below concerns that one tick alone.
    int bTicks = b->m_ticks.load();
    NodeBase::cycleTick();
    EXPECT_EQ(a->m_ticks.load(), 1);
    EXPECT_EQ(b->m_ticks.load(), bTicks + 1) << "an ERROR that is not permanent still runs";
    // Stopping clears the ERROR too, although starting had left it in place.
    NodeBase::stop();
    EXPECT_EQ(a->getState(), NodeBase::STOPPED);
    EXPECT_EQ(b->getState(), NodeBase::STOPPED);
    NodeBase::cycleTick();
    EXPECT_EQ(a->m_ticks.load(), 1);
}

TEST_F(NodeTest, NodeJsonShowsCategoryAndTheLast20States)
{
    RecordingNode* n = make(R"({"id":"n","type":"t","name":"N","category":"sensors"})");
    make(R"({"id":"m","type":"t","name":"M","category":""})");
    // Pushes r0 to r24, dated 1000 to 1024. With the last 20 kept, the oldest one shown is number
    // 25 - 20 = 5, hence "r5" and date 1005 at index 0, and "r24" at index 19.
    for (int i = 0; i < 25; ++i)
        n->pushState(new NodeBase::StateChange{NodeBase::WARNING, uint64_t(1000 + i), "r" + std::to_string(i)});
    // A null change must be ignored: the state, its reason and the 20 entries checked below are
    // still those of the pushes before it.
    n->pushState(nullptr);
    Json::Value j = NodeBase::nodeToJson("n");
    EXPECT_EQ(j["id"], "n");
    EXPECT_EQ(j["type"], "t");
    EXPECT_EQ(j["name"], "N");
    EXPECT_EQ(j["caterory"], "sensors");
    EXPECT_EQ(j["state"], "WARNING");
    EXPECT_EQ(j["stateReason"], "r24");
    ASSERT_EQ(j["states"].size(), 20u);
    EXPECT_EQ(j["states"][0]["reason"], "r5");
    EXPECT_EQ(j["states"][0]["date"].asUInt64(), 1005u);
    EXPECT_EQ(j["states"][19]["reason"], "r24");
    // An empty category leaves the member out of the JSON rather than writing an empty text.
    EXPECT_FALSE(NodeBase::nodeToJson("m").isMember("caterory"));
    EXPECT_TRUE(NodeBase::nodeToJson("nobody").isNull());
    EXPECT_EQ(NodeBase::nodesToJson().size(), 2u);
}

// Sets one alarm on the second of two outputs, then compares the two views: the overall list has
// an entry per alarm set, while the view for the configuration has an element per output, with or
// without alarms.
TEST_F(NodeTest, AlarmSettingsOfOutputsAreListedPerValue)
{
    RecordingNode* n = make(R"({"id":"n","type":"t","name":"tw","wires":[[],[]]})");
    AlarmInfo info;
    info.setSeverity(AlarmInfo::S3);
    info.setHighAlarm(30.0f);
    n->updateNodeDataAlarm(1, "TWS", info);
    n->updateNodeDataAlarm(7, "TWS", info); // no such output: ignored
    Json::Value all = NodeBase::getNodeAlarms();
    ASSERT_EQ(all.size(), 1u) << all;
    EXPECT_EQ(all[0]["varName"], "TWS");
    EXPECT_EQ(all[0]["groupName"], "tw#1");
    // Compared with what AlarmInfo itself writes, so the test does not depend on how a severity is
    // represented in JSON.
    EXPECT_EQ(all[0]["severity"], info.toJson()["severity"]);
    EXPECT_EQ(n->getNodeDataAlarmSettingsJsonForConf().size(), 2u);
    n->deleteNodeDataAlarm(1, "TWS");
    EXPECT_EQ(NodeBase::getNodeAlarms().size(), 0u);
}

// The wires first form the chain a to b to c, which ends. Linking output 0 of b back to input 0 of
// a then closes a loop between a and b, while c stays a dead end. The second check must see the
// new link, so an answer kept from the first would fail.
TEST_F(NodeTest, LoopCheckFollowsTheWires)
{
    make(R"({"id":"a","type":"t","name":"A","wires":[[{"node":"b","targetPort":0}]]})");
    RecordingNode* b = make(R"({"id":"b","type":"t","name":"B","wires":[[{"node":"c","targetPort":0}]]})");
    make(R"({"id":"c","type":"t","name":"C"})");
    deploy();
    EXPECT_FALSE(NodeBase::isCyclic());
    EXPECT_FALSE(NodeBase::isLoopDetected());
    ASSERT_TRUE(b->link(0, static_cast<Node*>(NodeBase::getNodeBaseByID("a")), 0));
    EXPECT_TRUE(NodeBase::isCyclic());
    EXPECT_TRUE(NodeBase::isLoopDetected());
}

TEST_F(NodeTest, NodesOfADisabledFlowAreLeftOut)
{
    // The hooks are set on the class, not on one node, so they outlast this test unless cleared;
    // the last line does that.
    Node::setFlowHooks(&flowDisabled, nullptr);
    // Made before its page exists: the page is looked up later.
    testsupport::StderrCapture capture;
    RecordingNode* n = make(R"({"id":"n","type":"t","name":"N","z":"page","wires":[[{"node":"r","targetPort":0}]]})");
    capture.restore();
    EXPECT_NE(capture.text().find("ERROR, flow page of N (t, id n) not found"), std::string::npos);
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R","z":"live"})");
    auto* page = new TestFlow(parse(R"({"id":"page","type":"tab","label":"P","disabled":true})"));
    auto* live = new TestFlow(parse(R"({"id":"live","type":"tab","label":"L","disabled":"true"})"));
    // These pages do not come from make(), so they are registered by hand, which lets the lookup
    // by identifier find them, and added to m_made like this.
    for (NodeBase* f : {static_cast<NodeBase*>(page), static_cast<NodeBase*>(live)}) {
        NodeBase::registerNode(f);
        m_made.push_back(f);
    }
    deploy();
    EXPECT_TRUE(n->disabled());
    EXPECT_FALSE(r->disabled()) << "a text \"true\" does not disable";
    EXPECT_EQ(n->getParentFlow(), page);
    // The JSON wires n to r, but a disabled node's output ends up with no targets.
    EXPECT_TRUE(n->getWiresTable()->at(0).empty());
    EXPECT_EQ(n->getState(), NodeBase::STOPPED);
    // A disabled node also refuses a change of state, so it still reads STOPPED afterwards.
    n->setState(NodeBase::ERROR, "x", false);
    EXPECT_EQ(n->getState(), NodeBase::STOPPED);
    NodeBase::cycleTick();
    EXPECT_EQ(n->m_ticks.load(), 0);
    EXPECT_EQ(r->m_ticks.load(), 1);
    Node::setFlowHooks(nullptr, nullptr);
}

TEST_F(NodeTest, CompanionLinksAThreadToItsNode)
{
    // A companion without a node must stay usable: its getters give UNKNOWN or null, and setting a
    // state does nothing harmful.
    Companion orphan(nullptr);
    EXPECT_EQ(orphan.getState(), NodeBase::UNKNOWN);
    EXPECT_EQ(orphan.getData(), nullptr);
    EXPECT_EQ(orphan.getMutex(), nullptr);
    orphan.setState(NodeBase::ERROR, "nobody", false);

    auto* src = makeAs<SourceNode>(R"({"id":"s","type":"src","name":"S","wires":[[{"node":"r","targetPort":0}]]})");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    Companion companion(src);
    // The pointers are compared, not the contents: what a thread writes through the companion goes
    // straight into the node's own output, under the node's own mutex.
    EXPECT_EQ(companion.getData(), src->getOutput(0));
    EXPECT_EQ(companion.getMutex(), src->getNodeMutex());
    // A node-owned thread fills the buffer, reports its state and sends.
    std::thread worker([&] {
        (*companion.getData())["seq"] = int32_t(42);
        companion.setState(NodeBase::OPERATIONAL);
        std::stringstream reason;
        reason << "link " << 2;
        companion.setState(NodeBase::WARNING, reason, false);
        src->onCompanionSend(companion.getData());
    });
    // Joined before the state is read, so that the WARNING, set after OPERATIONAL, is certain to
    // be the last one. The delivery to r is waited for separately, as r handles its input on its
    // own thread.
    worker.join();
    EXPECT_EQ(companion.getState(), NodeBase::WARNING);
    EXPECT_EQ(src->getStateReason(), "link 2");
    ASSERT_TRUE(r->waitCount(1));
    EXPECT_EQ(r->received()[0].seq, 42);
}

TEST_F(NodeTest, DiagnosticsShowBusyAndSlowNodes)
{
    RecordingNode* s = make(R"({"id":"s","type":"t","name":"S","wires":[[{"node":"r","targetPort":2}]]})");
    RecordingNode* r = make(R"({"id":"r","type":"t","name":"R"})");
    deploy();
    // Makes the handling last long enough to show up in the consumed times printed at the end.
    r->m_sleepMs = 30;
    r->hold();
    s->out()["seq"] = int32_t(1);
    s->send(&s->out(), 0);
    // The display lists only handlers that are running at that moment, so r must be held inside
    // its own before the capture starts. S has merely sent and must not be listed.
    ASSERT_TRUE(r->waitEntered());
    testsupport::StderrCapture capture;
    NodeBase::displayOnInputNodes();
    capture.restore();
    EXPECT_NE(capture.text().find("---- Nodes running onInput ----"), std::string::npos);
    EXPECT_NE(capture.text().find("R, input 2"), std::string::npos);
    EXPECT_EQ(capture.text().find("S, input"), std::string::npos);
    r->release();
    r->onStop(); // joins: the handling and its timing are over

    testsupport::StderrCapture after;
    NodeBase::displayOnInputNodes();
    NodeBase::displayNodeConsumedTimes();
    NodeBase::displayNodeMostConsumedTimes();
    after.restore();
    std::string text = after.text();
    EXPECT_EQ(text.find("R, input"), std::string::npos);
    EXPECT_NE(text.find("---- Consumed times in onInput handlers ----"), std::string::npos);
    EXPECT_NE(text.find(" - R: "), std::string::npos) << text;
    EXPECT_NE(text.find("Most time onInput(): R: "), std::string::npos) << text;
}

TEST_F(NodeTest, SavedSettingsAreReadAtConstructionAndDisplaySettingsWrittenBack)
{
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before it is parsed. Entry i of the "Alarms" list belongs to output i: TWS goes
    // to tw#0, TWD to tw#1, and X, the third, has no output. For "one" a plain object replaces the
    // list.
    std::ofstream(m_root + "/corvane.conf") << R"({
        "tw": {"Alarms": [{"TWS": {"severity": 3, "aHigh": 30}}, {"TWD": {"severity": 1}}, {"X": {"severity": 2}}],
               "UserControlledData": [{"Gain": {"value": "2.5"}}]},
        "one": {"Alarms": {"AWA": {"severity": 4}}},
        "none": {}
    })";
    // The configuration must be loaded before the nodes are made, since they read their saved
    // settings in their constructor.
    Configuration::setConfDir(m_root);
    Configuration::create();
    ASSERT_TRUE(Configuration::parse());

    RecordingNode* tw = make(R"({"id":"a","type":"t","name":"tw","wires":[[],[]]})");
    RecordingNode* one = make(R"({"id":"b","type":"t","name":"one"})");
    make(R"({"id":"c","type":"t","name":"none"})");
    // Keyed by variable name so that the order in which the alarms are listed does not matter.
    std::map<std::string, std::string> groupOf;
    for (const Json::Value& a : NodeBase::getNodeAlarms())
        groupOf[a["varName"].asString()] = a["groupName"].asString();
    // One element per output; an element beyond the outputs is ignored.
    EXPECT_EQ(groupOf, (std::map<std::string, std::string>{{"TWS", "tw#0"}, {"TWD", "tw#1"}, {"AWA", "one"}}));
    EXPECT_EQ(tw->getUcDataPersistentJson()[0]["Gain"]["value"], "2.5");
    EXPECT_TRUE(one->getUcDataPersistentJson().isNull());

    ValuePersistentInfo info;
    tw->updateNodeDataValuePersistentInfo(1, "TWD", info);
    EXPECT_TRUE(tw->saveNodeDataPersistentInfo(1));
    EXPECT_FALSE(tw->saveNodeDataPersistentInfo(2)); // no such output
    // Read back from the disk, to show that saving reached the file. The settings are stored under
    // the group name of the output, "tw#1", not under the node's name.
    Json::Value saved = parse(readFile("/corvane.conf"));
    EXPECT_TRUE(saved["tw#1"]["persistentInfo"].isMember("TWD")) << saved;

    EXPECT_TRUE(NodeBase::isNodeName("tw"));
    EXPECT_FALSE(NodeBase::isNodeName("tw#1"));
    // The configuration is shared by the whole program; it is dropped here so that nodes made by
    // later tests do not pick up these settings.
    Configuration::destroy();
}
