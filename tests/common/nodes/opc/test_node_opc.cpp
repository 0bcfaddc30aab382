// "opc_in" and "opc_out" nodes against a node-opcua server on loopback (the
// test fixture starts it; its channels live 2.5 s, so every test also
// renews its secure channel).

#include "OpcTestEnv.h"
#include "nodes/opc/NodeOpc.h"
#include "nodes/opc/ThreadOpc.h"
#include "tests/common/support/TestSupport.h"
#include "utils/system/EngineRunFlag.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

using namespace nodetest;
using opctest::CaptureNode;
using opctest::Message;
using opctest::Value;

namespace {

std::string item(int idType, const std::string& identifier, const std::string& varName, int period = 100)
{
    return R"({"idtype":)" + std::to_string(idType) + R"(,"identifier":")" + identifier + R"(","varname":")" +
           varName + R"(","period":)" + std::to_string(period) + "}";
}

std::string opcNode(const std::string& id, const std::string& type, uint16_t port, const std::string& policy,
                    const std::vector<std::string>& items, const std::string& extra = "")
{
    std::string list;
    for (const std::string& i : items)
        list += (list.empty() ? "" : ",") + i;
    return R"({"id":")" + id + R"(","type":")" + type + R"(","name":"OPC_)" + id +
           R"(","revision":12,"url":")" + opctest::url(port) + R"(","namespaceindex":1,"policy":")" + policy +
           R"(","items":[)" + list + "]," + extra + wireTo("c") + "}";
}

class OpcNodeTest : public NodeTest
{
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        m_port = opctest::serverPort();
        if (m_port == 0)
            GTEST_SKIP() << "no node-opcua test server (tools/npm not installed)";
    }
    void TearDown() override
    {
        EngineRunFlag::set(false);
        NodeTest::TearDown();
    }
    // The request timers run while the engine runs: from the start of the
    // nodes on, as the deployer's status says.
    void deploy()
    {
        NodeTest::deploy();
        EngineRunFlag::set(true);
    }
    CaptureNode* capture() { return makeAs<CaptureNode>(R"({"id":"c","type":"capture","name":"CAP"})"); }

    uint16_t m_port = 0;
};

struct Expected {
    const char* name;
    DataValue::DataType type;
    int32_t i;
    double f;
    std::string bytes;
    timespec ts;
};

const std::vector<Expected>& conversions()
{
    static const std::vector<Expected> table = {
        {"bool", DataValue::Boolean, 1, 0, "", {0, 0}},
        {"sbyte", DataValue::Integer, -5, 0, "", {0, 0}},
        {"byte", DataValue::Integer, 200, 0, "", {0, 0}},
        {"uint16", DataValue::Integer, 65535, 0, "", {0, 0}},
        {"int16", DataValue::Integer, -300, 0, "", {0, 0}},
        {"int32", DataValue::Integer, -123456, 0, "", {0, 0}},
        // The engine keeps a uint32's 32-bit pattern.
        {"uint32", DataValue::Integer, int32_t(uint32_t(4000000000u)), 0, "", {0, 0}},
        // 2^40 + 7: the low 32 bits.
        {"int64", DataValue::Integer, 7, 0, "", {0, 0}},
        {"float", DataValue::Float, 0, 1.5, "", {0, 0}},
        {"double", DataValue::Float, 0, 3.25, "", {0, 0}},
        {"text31", DataValue::String, 0, 0, std::string(30, 'a') + "z", {0, 0}},
        {"text40", DataValue::Opaque, 0, 0, std::string(39, 'b') + "z", {0, 0}},
        {"nulltext", DataValue::String, 0, 0, "", {0, 0}},
        {"bytes", DataValue::Opaque, 0, 0, std::string("\x01\x02\x03\x00\xff", 5), {0, 0}},
        {"epoch", DataValue::TimeStamp, 0, 0, "", {0, 0}},
        {"micro", DataValue::TimeStamp, 0, 0, "", {1700000000, 123456000}},
    };
    return table;
}

const std::map<std::string, int> NUMERIC_IDS = {
    {"bool", 1001}, {"sbyte", 1002}, {"byte", 1003}, {"uint16", 1004}, {"int32", 1005}, {"uint32", 1006},
    {"int64", 1007}, {"float", 1008}, {"double", 1009}, {"text31", 1010}, {"text40", 1011}, {"nulltext", 1012},
    {"bytes", 1013}, {"epoch", 1014}, {"micro", 1015}, {"array", 1016}, {"guid", 1017}, {"int16", 1018},
};

void checkConversions(CaptureNode* cap)
{
    bool all = cap->waitFor([](const std::vector<Message>& ms) {
        Message all;
        for (const Message& m : ms)
            for (const auto& e : m)
                all[e.first] = e.second;
        for (const Expected& e : conversions())
            if (!all.count(e.name))
                return false;
        return true;
    }, 30000);
    Message got = cap->latest();
    std::string names;
    for (const auto& e : got)
        names += e.first + " ";
    ASSERT_TRUE(all) << "received: " << names;
    for (const Expected& e : conversions()) {
        SCOPED_TRACE(e.name);
        const Value& v = got[e.name];
        ASSERT_EQ(v.type, e.type);
        switch (e.type) {
        case DataValue::Boolean: EXPECT_EQ(v.b, e.i != 0); break;
        case DataValue::Integer: EXPECT_EQ(v.i, e.i); break;
        case DataValue::Float: EXPECT_DOUBLE_EQ(v.f, e.f); break;
        case DataValue::String: case DataValue::Opaque: EXPECT_EQ(v.bytes, e.bytes); break;
        case DataValue::TimeStamp:
            EXPECT_EQ(v.ts.tv_sec, e.ts.tv_sec);
            EXPECT_EQ(v.ts.tv_nsec, e.ts.tv_nsec);
            break;
        default: break;
        }
    }
    // An array and a Guid convert to nothing, so they never show.
    EXPECT_EQ(got.count("array"), 0u);
    EXPECT_EQ(got.count("guid"), 0u);
}

// The longest that a request may wait for the client to send it: the read
// before it, up to the client's time-out, a turn, and a renewal of the
// channel, up to the time-out again (a server that a loaded machine holds up
// may take both), with a margin.
constexpr double REQUEST_WAIT_S = (2.0 * ThreadOpc::CLIENT_TIMEOUT_MS + ThreadOpc::ITERATE_MS) / 1000 + 0.4;

} // namespace

TEST_F(OpcNodeTest, SubscriptionConvertsEveryTypeOnNumericIds)
{
    std::vector<std::string> items{item(0, "1016", "array"), item(0, "1017", "guid")};
    for (const Expected& e : conversions())
        items.push_back(item(0, std::to_string(NUMERIC_IDS.at(e.name)), e.name));
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_out", m_port, "subscription", items));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_NE(node->getThread(), nullptr);
    EXPECT_EQ(node->getThread()->getName(), "Opc-OPC_o");
    EXPECT_EQ(node->getTimer(), nullptr);
    checkConversions(cap);
    EXPECT_EQ(node->getState(), NodeBase::OPERATIONAL);
}

TEST_F(OpcNodeTest, OnRequestConvertsEveryTypeOnStringIds)
{
    std::vector<std::string> items{item(1, "array", "array", 20), item(1, "guid", "guid", 20)};
    for (const Expected& e : conversions())
        items.push_back(item(1, e.name, e.name, 20));
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "onRequest", items));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_NE(node->getTimer(), nullptr);
    checkConversions(cap);
}

TEST_F(OpcNodeTest, EachCounterChangeIsOneMessageInOrderUnderItsDisplayName)
{
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "subscription",
                                         {item(0, "2253", "cnt"), item(0, "999999", "x")},
                                         R"("varnames":"DisplayNames",)"));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_TRUE(cap->waitFor([](const std::vector<Message>& ms) { return ms.size() >= 4; }, 30000));
    std::vector<Message> ms = cap->messages();
    for (size_t k = 0; k < ms.size(); ++k) {
        ASSERT_EQ(ms[k].count("D_counter"), 1u) << k;
        EXPECT_EQ(ms[k].count("cnt"), 0u);
        if (k > 0) {
            EXPECT_GT(ms[k]["D_counter"].i, ms[k - 1]["D_counter"].i) << "one message per change, in order";
        }
    }
    // The unknown node is reported while the other flows.
    EXPECT_EQ(node->getState(), NodeBase::WARNING);
    EXPECT_EQ(node->getStateReason(), "Failed to monitor x: BadNodeIdUnknown");
}

TEST_F(OpcNodeTest, InputRequestsAreServedInSubscriptionMode)
{
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED","wires":[[{"node":"o","targetPort":0}]]})");
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "subscription", {}));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::OPERATIONAL; }, 30));

    feed->out()["IdType"] = int32_t(0);
    feed->out()["Id"] = 2253.4f; // a Float rounds
    feed->out()["VarName"] = std::string("speed");
    feed->send(&feed->out(), 0);
    ASSERT_TRUE(cap->waitName("speed"));

    // An identifier above 16 bits reads that node, not another one.
    feed->out().clear();
    feed->out()["IdType"] = int32_t(0);
    feed->out()["Id"] = int32_t(70000);
    feed->send(&feed->out(), 0);
    ASSERT_TRUE(cap->waitName("70000"));
    EXPECT_EQ(cap->latest()["70000"].i, 70000);

    // A string identifier with IdType 1.
    feed->out().clear();
    feed->out()["IdType"] = int32_t(1);
    feed->out()["Id"] = std::string("text31");
    feed->send(&feed->out(), 0);
    ASSERT_TRUE(cap->waitName("text31"));
}

// Node names are free text: two "opc_in" nodes both named "OPC_o" keep their
// request queues apart, each read going out on the output of the node that
// was asked, also when both are asked at once.
TEST_F(OpcNodeTest, TwoNodesOfOneNameServeEachItsOwnRequests)
{
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED","wires":[[{"node":"o","targetPort":0}]]})");
    RecordingNode* feed2 = make(R"({"id":"f2","type":"feed","name":"FEED2","wires":[[{"node":"o2","targetPort":0}]]})");
    std::string other = opcNode("o2", "opc_in", m_port, "subscription", {});
    other.replace(other.find(R"("name":"OPC_o2")"), 15, R"("name":"OPC_o")");
    other.replace(other.find(R"("node":"c")"), 10, R"("node":"c2")");
    auto* first = makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "subscription", {}));
    auto* second = makeAs<NodeOpc>(other);
    CaptureNode* cap = capture();
    CaptureNode* cap2 = makeAs<CaptureNode>(R"({"id":"c2","type":"capture","name":"CAP2"})");
    deploy();
    ASSERT_TRUE(eventually([&] {
        return first->getState() == NodeBase::OPERATIONAL && second->getState() == NodeBase::OPERATIONAL;
    }, 30));
    auto ask = [](RecordingNode* f, const std::string& name) {
        f->out().clear();
        f->out()["IdType"] = int32_t(0);
        f->out()["Id"] = int32_t(1003);
        f->out()["VarName"] = name;
        f->send(&f->out(), 0);
    };
    const size_t rounds = 8;
    size_t asked = 0;
    for (; asked < rounds; ++asked) {
        ask(feed2, "second" + std::to_string(asked));
        ask(feed, "first" + std::to_string(asked));
    }
    // A read the server answers after the client's time-out (a server still
    // warming up on a loaded machine) is dropped with a warning: another
    // round goes out for each time-out that may have passed, until each node
    // has delivered as many reads of its own.
    uint64_t lastRound = testsupport::nowMs();
    ASSERT_TRUE(testsupport::waitFor([&] {
        if (cap->messages().size() >= rounds && cap2->messages().size() >= rounds)
            return true;
        if (testsupport::nowMs() - lastRound > 2 * ThreadOpc::CLIENT_TIMEOUT_MS) {
            ask(feed2, "second" + std::to_string(asked));
            ask(feed, "first" + std::to_string(asked));
            ++asked;
            lastRound = testsupport::nowMs();
        }
        return false;
    }, 60000)) << asked << " rounds asked";
    for (const auto& [node, prefix] : {std::make_pair(cap, "first"), std::make_pair(cap2, "second")})
        for (const Message& m : node->messages())
            for (const auto& e : m)
                EXPECT_EQ(e.first.rfind(prefix, 0), 0u) << e.first;
}

TEST_F(OpcNodeTest, MalformedInputRequestsWarnAndQueueNothing)
{
    struct Case {
        const char* what;
        std::function<void(NodeData&)> fill;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no IdType", [](NodeData& d) { d["Id"] = int32_t(2253); }, "IdType required on input"},
        {"text IdType", [](NodeData& d) { d["IdType"] = std::string("0"); d["Id"] = int32_t(2253); },
         "IdType required on input"},
        {"no Id", [](NodeData& d) { d["IdType"] = int32_t(0); }, "Id required on input"},
        {"boolean Id", [](NodeData& d) { d["IdType"] = int32_t(0); d["Id"] = true; }, "Id required on input"},
        // A message's text holds 31 characters: a longer identifier comes as
        // bytes, and one longer than a request holds is refused, not cut.
        {"64-character Id",
         [](NodeData& d) {
             const std::string id(64, 'q');
             d["IdType"] = int32_t(1);
             d["Id"] = NodeDataValue(id.data(), uint16_t(id.size()));
         },
         "Id required on input"},
    };
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED","wires":[[{"node":"o","targetPort":0}]]})");
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "onRequest", {}));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::OPERATIONAL; }, 30));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        feed->out().clear();
        c.fill(feed->out());
        feed->send(&feed->out(), 0);
        ASSERT_TRUE(eventually([&] { return node->getStateReason() == c.reason; }));
        feed->out().clear();
        feed->out()["IdType"] = int32_t(0);
        feed->out()["Id"] = int32_t(1003);
        feed->out()["VarName"] = std::string(c.what);
        feed->send(&feed->out(), 0);
        ASSERT_TRUE(cap->waitName(c.what));
        ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::WARNING; }));
        // Requests are read in order: had the malformed one gone out, the
        // server's refusal would have replaced the reason by now. The wait
        // above alone may be met by the previous case's same reason.
        EXPECT_EQ(node->getStateReason(), c.reason);
    }
    // Only the good requests were read.
    for (const Message& m : cap->messages())
        EXPECT_EQ(m.count("2253"), 0u);
}

// A server started late: the periods that pass while it cannot be reached
// leave nothing that is read in a burst once it accepts. The reads are dated
// by the system as they reach the server, so a relay or a test that a loaded
// machine holds up sees them late but the dates stay.
TEST_F(OpcNodeTest, OnRequestPeriodsPaceTheReads)
{
    // Longer than a request's wait: a read more than one a period shows,
    // however long a loaded server makes the requests wait.
    const double period = 4.0;
    opctest::Relay relay(m_port);
    // Fourteen attempts 500 ms apart are refused: the fifteenth connects
    // about 7 s after the start, under a second before the slow item's
    // second period ends. The first period has asked meanwhile: a read of
    // that request on the connection, then the second period's, would come
    // less than a period less a request's wait apart.
    relay.refuseNext(14);
    auto* slow = makeAs<NodeOpc>(R"({"id":"s","type":"opc_in","name":"SLOW","revision":12,"url":")" +
                                 opctest::url(relay.port()) + R"(","namespaceindex":1,"policy":"onRequest","items":[)" +
                                 item(0, "2253", "slow", 4000) +
                                 R"(],"wires":[[{"node":"cs","targetPort":0}]]})");
    auto* fast = makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "onRequest", {item(0, "2253", "fast", 5)}));
    auto* capSlow = makeAs<CaptureNode>(R"({"id":"cs","type":"capture","name":"CAPS"})");
    CaptureNode* capFast = capture();
    deploy();
    const size_t reads = 4;
    ASSERT_TRUE(eventually([&] { return relay.readsAt().size() >= reads; }, 90));
    ASSERT_EQ(relay.refused(), 14);
    ASSERT_TRUE(capSlow->waitName("slow"));
    const std::vector<double> at = relay.readsAt();
    testsupport::expectPaced(at, period, REQUEST_WAIT_S);
    // Every tick asks for the fast item: it is read at each turn of its
    // client, far more often than the slow one (the node's stamps are on the
    // same clock as the relay's dates).
    size_t fastReads = 0;
    for (double sent : capFast->sentAt())
        fastReads += sent >= at[0] && sent <= at[reads - 1];
    EXPECT_GT(fastReads, 5 * (reads - 1));
    EXPECT_EQ(slow->items()[0].period, 400);
    EXPECT_EQ(fast->items()[0].period, 0);
}

// A server that answers each read later than the item's period (within the
// client's time-out) for a while, then promptly again: the periods that came
// while a read waited leave nothing that is read in a burst afterwards.
TEST_F(OpcNodeTest, OnRequestReadsAfterASlowServerKeepTheirPeriod)
{
    const double period = 0.5;
    opctest::Relay relay(m_port);
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_in", relay.port(), "onRequest", {item(0, "2253", "cnt", 500)}));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::OPERATIONAL; }, 30));
    ASSERT_TRUE(cap->waitName("cnt", 30000));
    // Each answer comes 0.8 s late, over a period: while twelve reads wait
    // so, some ten periods more pass than are read, far more than a
    // request's wait hides.
    const size_t reads = 12;
    const std::vector<double> at = relay.readsAfterASlowSpell(0.8, 12, reads);
    ASSERT_GE(at.size(), reads);
    testsupport::expectPaced(at, period, REQUEST_WAIT_S);
}

TEST_F(OpcNodeTest, ConnectionIsRetriedEvery500msAndRestoredAfterARestart)
{
    // A hang detector's margin: the node tries again 500 ms after a failure
    // or a loss and has its values back a second or two later, also on a
    // loaded machine.
    const double hang = 15.0;
    opctest::Relay relay(m_port);
    relay.setOpen(false);
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_in", relay.port(), "subscription", {item(0, "2253", "cnt")}));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_TRUE(eventually([&] { return relay.refused() >= 4; }, 30));
    const std::vector<double> at = relay.refusedAt();
    ASSERT_GE(at.size(), 4u);
    EXPECT_GE(at[3] - at[0], 1.4) << "three retries take three pauses of 500 ms";
    for (size_t k = 1; k < at.size(); ++k)
        EXPECT_LT(at[k] - at[k - 1], hang) << "retry " << k;
    EXPECT_EQ(node->getState(), NodeBase::ERROR);
    EXPECT_EQ(node->getStateReason().rfind("Connection failed: Bad", 0), 0u) << node->getStateReason();
    EXPECT_FALSE(node->isStatePermanent());

    relay.setOpen(true);
    ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::OPERATIONAL; }, 30));
    ASSERT_TRUE(cap->waitName("cnt", 30000));

    // A restart: every connection drops; the node connects again and values
    // come over the new connection. An attempt that a loaded server answers
    // late times out and is retried, one connection at a time; the values
    // come back over the first one that holds. The node read everything of
    // the old connection before it saw it end, so a value sent after the
    // first new connection came over a new one.
    const int before = relay.relayed();
    relay.cut();
    ASSERT_TRUE(eventually([&] { return relay.relayed() > before; }, 30));
    const double reconnected = relay.relayedAt()[size_t(before)];
    ASSERT_TRUE(eventually([&] {
        const std::vector<double> sent = cap->sentAt();
        return !sent.empty() && sent.back() > reconnected;
    }, 30));
    const std::vector<double> sent = cap->sentAt();
    const double back = *std::upper_bound(sent.begin(), sent.end(), reconnected) - relay.cutAt();
    RecordProperty("values_back_after_restart_s", std::to_string(back));
    RecordProperty("attempts_after_restart", std::to_string(relay.relayed() - before));
    EXPECT_LT(reconnected - relay.cutAt(), hang) << "the first attempt after the loss";
    EXPECT_LT(back, hang) << "the values back after the loss";
    EXPECT_EQ(relay.live(), 1) << "every attempt but the one the values came over was given up before the next";
}

// Reads that inputs ask for while the server goes away and comes back, ten
// times: the one the client takes as the server dies is made first on the
// next connection, and every read comes out once, in order.
TEST_F(OpcNodeTest, NoInputReadIsLostWhenTheServerRestarts)
{
    opctest::Relay relay(m_port);
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED","wires":[[{"node":"o","targetPort":0}]]})");
    makeAs<NodeOpc>(opcNode("o", "opc_in", relay.port(), "onRequest", {}));
    CaptureNode* cap = capture();
    deploy();
    int n = 0;
    auto ask = [&] {
        ++n;
        feed->out().clear();
        feed->out()["IdType"] = int32_t(0);
        feed->out()["Id"] = int32_t(1003);
        feed->out()["VarName"] = "r" + std::to_string(n);
        feed->send(&feed->out(), 0);
    };
    for (int outage = 0; outage < 10; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        ask();
        ASSERT_TRUE(cap->waitName("r" + std::to_string(n), 30000)) << "read " << n;
        // The server dies as the next read reaches it, and stays down until
        // the client has found it down.
        relay.setOpen(false);
        relay.cutAtNextRead();
        const int refused = relay.refused();
        ask();
        ASSERT_TRUE(eventually([&] { return relay.refused() > refused; }, 30));
        ask();
        relay.setOpen(true);
    }
    ASSERT_TRUE(cap->waitName("r" + std::to_string(n), 30000)) << "read " << n;
    // The node's output keeps the values it sent before: each message adds
    // the value of one read.
    std::vector<std::string> added, asked;
    std::set<std::string> seen;
    for (const Message& m : cap->messages()) {
        std::string names;
        for (const auto& e : m)
            if (seen.insert(e.first).second)
                names += (names.empty() ? "" : " ") + e.first;
        added.push_back(names);
    }
    for (int k = 1; k <= n; ++k)
        asked.push_back("r" + std::to_string(k));
    EXPECT_EQ(added, asked);
}

TEST_F(OpcNodeTest, AnIdleOnRequestNodeReadsAfterItsChannelWasRenewed)
{
    RecordingNode* feed = make(R"({"id":"f","type":"feed","name":"FEED","wires":[[{"node":"o","targetPort":0}]]})");
    auto* node = makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "onRequest", {}));
    CaptureNode* cap = capture();
    deploy();
    ASSERT_TRUE(eventually([&] { return node->getState() == NodeBase::OPERATIONAL; }, 30));
    // Over two lifetimes of 2.5 s without a request: the channel must have
    // been renewed meanwhile (three times) for the read to work.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    feed->out()["IdType"] = int32_t(0);
    feed->out()["Id"] = int32_t(1003);
    feed->out()["VarName"] = std::string("late");
    feed->send(&feed->out(), 0);
    ASSERT_TRUE(cap->waitName("late", 5000));
    EXPECT_EQ(node->getState(), NodeBase::OPERATIONAL);
}

TEST_F(OpcNodeTest, StoppingEndsWithinASecond)
{
    makeAs<NodeOpc>(opcNode("o", "opc_in", m_port, "onRequest", {item(0, "2253", "cnt", 10)}));
    auto* sub = makeAs<NodeOpc>(R"({"id":"p","type":"opc_out","name":"SUB","revision":12,"url":")" +
                                opctest::url(m_port) + R"(","namespaceindex":1,"items":[)" +
                                item(0, "2253", "cnt") + R"(],"wires":[[{"node":"c","targetPort":0}]]})");
    CaptureNode* cap = capture();
    deploy();
    ASSERT_TRUE(cap->waitFor([](const std::vector<Message>& ms) { return ms.size() >= 3; }, 30000));
    ASSERT_TRUE(eventually([&] { return sub->getState() == NodeBase::OPERATIONAL; }, 30));
    auto start = std::chrono::steady_clock::now();
    NodeBase::stop();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 1.0);
}
