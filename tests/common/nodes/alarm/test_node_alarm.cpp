// "alarm" and "venzo_status" deployed from topologies that end in capture
// nodes, the engine cycle driven by the test: the alarm counts per severity
// and their acknowledgement, the publishing cycles, the node states seen by
// the status node and the names it keeps.
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SchemeTestText.h"
#include "../SendValues.h"

#include "Configuration.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/alarm/NodeAlarm.h"
#include "nodes/venzo_status/NodeVenzoStatus.h"
#include "utils/system/MutexAttr.h"

#include <array>
#include <map>
#include <set>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capture;
using nodetest::capturedOn;
using nodetest::lastMatches;
using testsupport::waitFor;

namespace {

// Node `id` of `type` whose outputs 0 and 1 go to inputs 0 and 1 of `cap`.
std::string watched(const std::string& id, const std::string& type, const std::string& cap,
                    const std::string& settings = "")
{
    return R"({"id":")" + id + R"(","type":")" + type + R"(","name":")" + id + "\"," + settings +
           (settings.empty() ? "" : ",") + R"("wires":[[)" + wire(cap, 0) + "],[" + wire(cap, 1) + "]]}";
}

std::string captureNode(const std::string& id) { return R"({"id":")" + id + R"(","type":"capture","wires":[]})"; }

bool has(const Captured& c, const std::string& name) { return c.has(name); }

std::string text(const Captured& c, const std::string& name)
{
    auto it = c.texts.find(name);
    return it == c.texts.end() ? "<absent>" : it->second;
}

} // namespace

class OperatorNodes : public nodetest::CaptureDeployTest
{
};

// A node publishes at the ticks that its index gives: an alarm node every
// second tick, first at tick 1 (index 1 to 9 modulo 10) or 2 (0 modulo
// 10), OPERATIONAL from then on; a status node every tenth, first at tick
// 10 - index modulo 10.
TEST_F(OperatorNodes, PublicationCyclesFollowTheNodeIndex)
{
    struct Case {
        std::string id;
        uint16_t index;
        std::set<int> ticks;
    };
    const std::vector<Case> cases = {
        {"al0", 0, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}},
        {"al4", 4, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23}},
        {"vs7", 7, {3, 13, 23}},
        {"al10", 10, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}},
    };
    std::string t = "[";
    for (int i = 0; i <= 10; ++i) {
        const std::string n = std::to_string(i);
        t += i ? "," : "";
        if (i == 0 || i == 4 || i == 10)
            t += watched("al" + n, "alarm", "cap" + n);
        else if (i == 7)
            t += watched("vs" + n, "venzo_status", "cap" + n);
        else
            t += tube("t" + n);
    }
    t += "," + captureNode("cap0") + "," + captureNode("cap4") + "," + captureNode("cap7") + "," +
         captureNode("cap10") + "]";
    ASSERT_TRUE(start(t));
    for (const Case& c : cases)
        ASSERT_EQ(node(c.id)->getNodeIndex(), c.index) << c.id;

    // The tick of each message is the one whose call handed it to its
    // capture: sends run on this thread within NodeBase::cycleTick, so the
    // counts after each tick say what that tick sent, however late the
    // captures' own threads record the messages.
    const int TICKS = 23;
    std::map<std::string, std::array<std::vector<size_t>, 2>> handed;
    std::map<std::string, int> operationalFrom;
    for (int k = 1; k <= TICKS; ++k) {
        NodeBase::cycleTick();
        for (const Case& c : cases) {
            for (uint8_t input : {0, 1})
                handed[c.id][input].push_back(capture("cap" + std::to_string(c.index))->handedOverOn(input));
            if (!operationalFrom.count(c.id) && node(c.id)->getState() == NodeBase::OPERATIONAL)
                operationalFrom[c.id] = k;
        }
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string cap = "cap" + std::to_string(c.index);
        for (uint8_t input : {0, 1}) {
            std::set<int> ticks;
            size_t before = 0;
            for (int k = 1; k <= TICKS; ++k) {
                const size_t after = handed[c.id][input][size_t(k - 1)];
                if (after != before)
                    ticks.insert(k);
                EXPECT_LE(after - before, 1u) << "tick " << k << ", input " << int(input);
                before = after;
            }
            EXPECT_EQ(ticks, c.ticks) << int(input);
            EXPECT_TRUE(waitFor([&] { return capturedOn(input, cap).size() >= c.ticks.size(); }));
            EXPECT_EQ(capturedOn(input, cap).size(), c.ticks.size()) << int(input);
        }
        EXPECT_EQ(operationalFrom[c.id], *c.ticks.begin());
    }
}

// "severity" is read as text or number; anything but a whole number from 0
// to 12 (the counts stop at 12) is a permanent configuration error, and
// such a node publishes nothing.
TEST_F(OperatorNodes, SeverityIsCheckedAndABadOnePublishesNothing)
{
    struct Case {
        const char* settings;
        int severity; // -1: refused
    };
    const Case cases[] = {
        {R"("severity":"3")", 3},   {R"("severity":3)", 3},      {R"("revision":10)", 0},
        {R"("severity":"")", 0},    {R"("severity":"12")", 12},  {R"("severity":"13")", -1},
        {R"("severity":-1)", -1},   {R"("severity":"abc")", -1}, {R"("severity":"2.5")", -1},
        {R"("severity":70000)", -1}, {R"("severity":true)", -1},
    };
    std::vector<std::string> extras;
    for (const Case& c : cases)
        extras.push_back(c.settings);
    ASSERT_TRUE(start(nodetest::captureEachTopology("alarm", "a", extras, 2)));
    ticks(4);
    for (size_t i = 0; i < extras.size(); ++i) {
        SCOPED_TRACE(cases[i].settings);
        NodeAlarm* a = dynamic_cast<NodeAlarm*>(node("a" + std::to_string(i)));
        ASSERT_NE(a, nullptr);
        const std::string cap = "cap" + std::to_string(i);
        if (cases[i].severity < 0) {
            EXPECT_EQ(a->getState(), NodeBase::ERROR);
            EXPECT_TRUE(a->isStatePermanent());
            EXPECT_EQ(a->getStateReason(), NodeAlarm::BAD_SEVERITY);
            EXPECT_TRUE(capturedOn(0, cap).empty());
        } else {
            EXPECT_EQ(unsigned(a->severity()), unsigned(cases[i].severity));
            EXPECT_TRUE(waitFor([&] { return capturedOn(0, cap).size() == 2 && capturedOn(1, cap).size() == 2; }));
            EXPECT_EQ(a->getState(), NodeBase::OPERATIONAL);
        }
    }
    EXPECT_TRUE(logged(std::string("alarm5: ") + NodeAlarm::BAD_SEVERITY)) << log();
}

class AlarmCounts : public OperatorNodes
{
protected:
    void SetUp() override
    {
        OperatorNodes::SetUp();
        // v2 has a high alarm of severity 2, v5 one of severity 5, w5 a high
        // warning of severity 5, all at 10.
        m_dir.write("conf/corvane.conf", R"({"src": {"Alarms": {
            "v2": {"severity": 2, "aHigh": 10}, "v5": {"severity": 5, "aHigh": 10},
            "w5": {"severity": 5, "wHigh": 10}}}})");
        Configuration::setConfDir(m_dir.path() + "/conf");
        Configuration::create();
        Configuration::parse();
    }
    void TearDown() override
    {
        OperatorNodes::TearDown();
        Configuration::destroy();
    }
    static NodeDataValueAdd* extras(const char* name) { return node("src")->getOutput(0)->get(name).getAdd(); }
    // Written in place: clearing the output would drop latched values.
    static void values(float v2, float v5, float w5)
    {
        NodeData& out = *node("src")->getOutput(0);
        out["v2"] = v2;
        out["v5"] = v5;
        out["w5"] = w5;
    }
    static bool counts(const std::string& cap, int alarms, int warnings)
    {
        return tickUntil([&] {
            return lastMatches(0, [&](const Captured& c) {
                       return c.number("alarmNb") == alarms && c.number("alarm") == (alarms != 0);
                   }, cap) &&
                   lastMatches(1, [&](const Captured& c) {
                       return c.number("warningNb") == warnings && c.number("warning") == (warnings != 0);
                   }, cap);
        });
    }
};

// One alarm node watches severity 2, one all severities; the first
// acknowledges on a rising edge of its input, and only values of severity 2.
TEST_F(AlarmCounts, CountsPerSeverityAndAcknowledgeOnARisingEdge)
{
    ASSERT_TRUE(start("[" + tube("src") + "," + watched("al2", "alarm", "cap2", R"("severity":"2")") + "," +
                      watched("al0", "alarm", "cap0", R"("severity":0)") + "," + tube("ack", wire("al2", 0)) + "," +
                      captureNode("cap2") + "," + captureNode("cap0") + "]"));
    values(0, 0, 0);
    ASSERT_NE(extras("v2"), nullptr);
    EXPECT_TRUE(counts("cap2", 0, 0));
    EXPECT_TRUE(counts("cap0", 0, 0));

    values(20, 20, 20);
    EXPECT_TRUE(counts("cap2", 1, 0));
    EXPECT_TRUE(counts("cap0", 2, 1));

    // Back in range, still latched until acknowledged.
    values(0, 0, 0);
    sendValues("ack", {{"ack", NodeDataValue(true)}});
    ASSERT_TRUE(waitFor([&] { return !extras("v2")->isOnAlarm(); }));
    EXPECT_TRUE(extras("v5")->isOnAlarm());
    EXPECT_TRUE(extras("w5")->isOnWarning());
    EXPECT_TRUE(counts("cap2", 0, 0));
    EXPECT_TRUE(counts("cap0", 1, 1));

    // The edges, each handled as the node's input thread does. Before each
    // one v2 is latched again and back in range.
    NodeAlarm* al2 = dynamic_cast<NodeAlarm*>(node("al2"));
    struct Edge {
        const char* label;
        NodeDataValue in;
        bool acknowledges;
    };
    const Edge edges[] = {
        {"true after true", NodeDataValue(true), false},
        {"false", NodeDataValue(false), false},
        {"false to true", NodeDataValue(true), true},
        {"a float keeps the last boolean (true)", NodeDataValue(2.5f), false},
        {"true after true across the float", NodeDataValue(true), false},
        {"false again", NodeDataValue(false), false},
        {"a float keeps the last boolean (false)", NodeDataValue(1.5f), false},
        {"false to true across the float", NodeDataValue(true), true},
    };
    NodeData message;
    message.setGroup("acknowledge");
    for (const Edge& e : edges) {
        SCOPED_TRACE(e.label);
        values(20, 0, 0);
        values(0, 0, 0);
        ASSERT_TRUE(extras("v2")->isOnAlarm());
        message["ack"] = e.in;
        {
            MutexLock lock(*al2->getNodeMutex());
            al2->onInput(&message, 0, 0);
        }
        EXPECT_EQ(!extras("v2")->isOnAlarm(), e.acknowledges);
        EXPECT_TRUE(extras("v5")->isOnAlarm());
        if (!e.in.isBoolean()) {
            EXPECT_EQ(al2->getState(), NodeBase::ERROR);
            EXPECT_EQ(al2->getStateReason(), NodeAlarm::NOT_BOOLEAN);
            EXPECT_FALSE(al2->isStatePermanent());
        }
    }
}

// A node whose severity was refused acknowledges nothing: a rising edge
// at its input leaves every alarm and warning latched (its severity would
// otherwise read "all"). Sent messages do not reach a node in a permanent
// ERROR at all, so the edge is handed to the node itself.
TEST_F(AlarmCounts, ARefusedNodeAcknowledgesNothing)
{
    ASSERT_TRUE(start("[" + tube("src") + "," + watched("bad", "alarm", "cap", R"("severity":"13")") + "," +
                      captureNode("cap") + "]"));
    NodeAlarm* bad = dynamic_cast<NodeAlarm*>(node("bad"));
    ASSERT_NE(bad, nullptr);
    ASSERT_EQ(bad->getStateReason(), NodeAlarm::BAD_SEVERITY);
    values(20, 20, 20);
    values(0, 0, 0);
    ASSERT_TRUE(extras("v2")->isOnAlarm() && extras("v5")->isOnAlarm() && extras("w5")->isOnWarning());
    // Handled as the node's input thread does.
    NodeData message;
    message.setGroup("acknowledge");
    for (bool edge : {false, true}) {
        message["ack"] = edge;
        MutexLock lock(*bad->getNodeMutex());
        bad->onInput(&message, 0, 0);
    }
    EXPECT_TRUE(extras("v2")->isOnAlarm());
    EXPECT_TRUE(extras("v5")->isOnAlarm());
    EXPECT_TRUE(extras("w5")->isOnWarning());
    EXPECT_EQ(bad->getState(), NodeBase::ERROR);
    EXPECT_EQ(bad->getStateReason(), NodeAlarm::BAD_SEVERITY);
}

// Three nodes driven into ERROR and WARNING and back, as the status node
// sees them at its scans.
TEST_F(OperatorNodes, StatusCountsNowAndKeepsTheNamesSeen)
{
    const std::string name1 = "decoder with a name of forty characters!";
    ASSERT_EQ(name1.size(), 40u);
    // Capture nodes feed the three: a tube is in WARNING for ever.
    auto feeder = [](const std::string& id, const std::string& target) {
        return R"({"id":")" + id + R"(","type":"capture","wires":[[)" + wire(target, 0) + "]]}";
    };
    ASSERT_TRUE(start("[" + feeder("td1", "d1") + "," + feeder("td2", "d2") + "," + feeder("te1", "e1") + R"(,{"id":"d1","type":"json_dec","name":")" + name1 +
                      R"(","wires":[[]]},{"id":"d2","type":"json_dec","wires":[[]]},)" +
                      R"({"id":"e1","type":"json_enc","name":"enc1","wires":[[]]},)" +
                      watched("vs", "venzo_status", "cap", R"("errnames":true,"warnames":true)") + "," +
                      watched("vs2", "venzo_status", "cap2") + "," + captureNode("cap") + "," +
                      captureNode("cap2") + "]"));
    auto names = [](const Captured& c, const std::string& label) {
        std::multiset<std::string> out;
        for (int i = 0; has(c, label + "_" + std::to_string(i)); ++i)
            out.insert(text(c, label + "_" + std::to_string(i)));
        return out;
    };
    auto scanShows = [&](int errors, std::multiset<std::string> errNames, int warnings,
                         std::multiset<std::string> warNames) {
        return tickUntil([&] {
            return lastMatches(0, [&](const Captured& c) {
                       return c.number("error_nb") == errors && c.number("error") == (errors != 0) &&
                              names(c, "error") == errNames;
                   }) &&
                   lastMatches(1, [&](const Captured& c) {
                       return c.number("warning_nb") == warnings && c.number("warning") == (warnings != 0) &&
                              names(c, "warning") == warNames;
                   }) &&
                   lastMatches(0, [&](const Captured& c) {
                       return c.number("error_nb") == errors && !c.has("error_0");
                   }, "cap2");
        }, 200);
    };
    auto stateIs = [](const char* id, NodeBase::NodeState s) {
        return waitFor([&] { return node(id)->getState() == s; }, 10000);
    };
    const std::string cut = name1.substr(0, 31);
    // The board monitor that the deployer adds finds no board files under
    // the test's device root: in WARNING from its first reading on.
    ASSERT_TRUE(stateIs("0.0", NodeBase::WARNING));
    const std::string sys = "SYSTEM";

    EXPECT_TRUE(scanShows(0, {}, 1, {sys}));

    std::string big = "[1";
    for (int i = 0; i < 400; ++i)
        big += ",1";
    big += "]";
    sendValues("td1", {{"x", NodeDataValue(1.5f)}});
    sendValues("td2", {{"x", NodeDataValue(1.5f)}});
    sendValues("te1", {{"x", NodeDataValue(big.data(), uint16_t(big.size()))}});
    ASSERT_TRUE(stateIs("d1", NodeBase::ERROR));
    ASSERT_TRUE(stateIs("d2", NodeBase::ERROR));
    ASSERT_TRUE(stateIs("e1", NodeBase::WARNING));
    EXPECT_TRUE(scanShows(2, {cut, "json_dec-d2"}, 2, {sys, "enc1"}));

    const char doc[] = R"({"a":1})";
    sendValues("td1", {{"x", NodeDataValue(doc, uint16_t(sizeof doc - 1))}});
    sendValues("td2", {{"x", NodeDataValue(doc, uint16_t(sizeof doc - 1))}});
    sendValues("te1", {{"x", NodeDataValue(true)}});
    ASSERT_TRUE(stateIs("d1", NodeBase::OPERATIONAL));
    ASSERT_TRUE(stateIs("d2", NodeBase::OPERATIONAL));
    ASSERT_TRUE(stateIs("e1", NodeBase::OPERATIONAL));
    EXPECT_TRUE(scanShows(0, {cut, "json_dec-d2"}, 1, {sys, "enc1"}));

    // In ERROR again: counted, listed once.
    sendValues("td1", {{"x", NodeDataValue(1.5f)}});
    ASSERT_TRUE(stateIs("d1", NodeBase::ERROR));
    EXPECT_TRUE(scanShows(1, {cut, "json_dec-d2"}, 1, {sys, "enc1"}));
    EXPECT_EQ(node("vs")->getState(), NodeBase::OPERATIONAL);
}

// More names in ERROR than the list keeps: the first ones are published,
// the others dropped with one log line over two scans, while the count
// takes every node and the status node stays OPERATIONAL.
TEST_F(OperatorNodes, StatusNamesBeyondTheCapacityAreDroppedWithOneLogLine)
{
    const size_t capacity = venzo::SeenNames::CAPACITY;
    const size_t n = capacity + 2;
    // "link in" nodes have no input thread of their own, so many are cheap;
    // the test sets their states.
    std::string t = "[" + watched("vs", "venzo_status", "cap", R"("errnames":true)") + "," + captureNode("cap");
    for (size_t i = 0; i < n; ++i)
        t += R"(,{"id":"l)" + std::to_string(i) + R"(","type":"link in","name":"l)" + std::to_string(i) +
             R"(","wires":[[]]})";
    ASSERT_TRUE(start(t + "]"));
    for (size_t i = 0; i < n; ++i)
        node("l" + std::to_string(i))->setState(NodeBase::ERROR, "test", false);
    ASSERT_TRUE(tickUntil([] { return capturedOn(0).size() >= 2; })) << node("vs")->getStateReason();
    const Captured last = capturedOn(0).back();
    EXPECT_EQ(last.number("error_nb"), float(n));
    EXPECT_EQ(last.number("error"), 1.f);
    std::set<std::string> names;
    for (size_t i = 0; i < capacity; ++i) {
        const std::string name = text(last, "error_" + std::to_string(i));
        ASSERT_EQ(name[0], 'l') << i << ": " << name;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), capacity);
    EXPECT_FALSE(has(last, "error_" + std::to_string(capacity)));
    EXPECT_EQ(node("vs")->getState(), NodeBase::OPERATIONAL) << node("vs")->getStateReason();
    const std::string line =
        "vs: more than " + std::to_string(capacity) + " node names seen in error, further names are dropped";
    const std::string all = log();
    size_t count = 0;
    for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(logged("maximum number of variables reached")) << node("vs")->getStateReason();
}

// The list keeps names in the order first seen, each once, and no more than
// its capacity.
TEST(VenzoSeenNames, FirstSeenOrderOnceAndBounded)
{
    venzo::SeenNames names;
    EXPECT_EQ(names.add("b"), venzo::SeenNames::KEPT);
    EXPECT_EQ(names.add("a"), venzo::SeenNames::KEPT);
    EXPECT_EQ(names.add("b"), venzo::SeenNames::KNOWN);
    EXPECT_EQ(names.names(), (std::vector<std::string>{"b", "a"}));
    for (size_t i = 2; i < venzo::SeenNames::CAPACITY; ++i)
        ASSERT_EQ(names.add("n" + std::to_string(i)), venzo::SeenNames::KEPT);
    EXPECT_EQ(names.add("one too many"), venzo::SeenNames::DROPPED);
    EXPECT_EQ(names.add("a"), venzo::SeenNames::KNOWN);
    EXPECT_EQ(names.names().size(), venzo::SeenNames::CAPACITY);
    EXPECT_EQ(names.names().back(), "n" + std::to_string(venzo::SeenNames::CAPACITY - 1));
}
