// The websocket event server against real websocket clients on loopback:
// subscriptions, the events and their JSON, the publishing turns, malformed
// client messages, and a browser that stops reading.
#include "WsTestEnv.h"

#include "Configuration.h"
#include "ThreadCycle.h"
#include "nodes/NodeDataValueAdd.h"
#include "utils/system/EngineRunFlag.h"
#include "web/LiveCurves.h"
#include "nodes/probe/NodeProbe.h"
#include "utils/system/MutexAttr.h"
#include "web/WSClient.h"
#include "web/WebRequest.h"
#include "tests/common/support/JsonText.h"

#include <gmock/gmock.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <thread>

using namespace wstest;
using deploytest::node;
using testing::HasSubstr;

namespace {

// The unit's system monitor is on a disabled page. Where it runs, its first
// run (two seconds after the start, on its own timer) creates its values: a
// "data-created" for each, and their descriptions ("data-changed") to every
// value subscriber at the next turn. The cases count what a client gets, so
// the graph changes only what a case changes, whenever its steps run.
const char* TOPOLOGY = R"([
  {"id":"a","type":"tube","name":"a"},
  {"id":"b","type":"tube","name":"b"},
  {"id":"p","type":"probe","name":"p"},
  {"id":"q","type":"probe","name":"q"},
  {"id":"sys","type":"system","name":"SYSTEM","z":"off"},
  {"id":"off","type":"tab","label":"Off","disabled":true}
])";

inline constexpr auto& parse = testsupport::parseJson;

std::string compactLine(const Json::Value& v) { return WSJson::compact(v) + "\n"; }

VarId idOf(const std::string& nodeId, const std::string& name)
{
    return node(nodeId)->getOutput(0)->get(name).getVarId();
}

// Sets v0..v999 to 0..999 on node a's first output `out`; the JSON array of
// their identifiers.
std::string setThousandValues(NodeData* out)
{
    std::string ids = "[";
    for (int i = 0; i < 1000; ++i) {
        (*out)["v" + std::to_string(i)] = float(i);
        ids += (i ? "," : "") + std::to_string(idOf("a", "v" + std::to_string(i)));
    }
    return ids + "]";
}

} // namespace

TEST_F(WsTest, DiscreteEventsReachOnlyReadySubscribersWithTheirJson)
{
    start(TOPOLOGY);
    WsTestClient& on = client();
    WsTestClient& off = client();
    struct Case {
        const char* event;
        const char* payload;
    };
    const Case cases[] = {
        {"alarm-changed", R"({"varName":"x","groupName":"a","enabled":true})"},
        {"alarm-deleted", R"({"varName":"x","groupName":"a"})"},
        {"data-created", R"({"name":"x","id":3})"},
        {"graphpage-created", R"({"duration":10,"name":"p1","graphs":[]})"},
        {"graphpage-deleted", R"("p1")"},
        {"graphpage-updated", R"({"name":"p1","duration":5})"},
        {"decimals-changed", R"({"display":3})"},
    };
    for (const Case& c : cases)
        send(on, std::string(R"({"subscribe":")") + c.event + "\"}");
    send(on, R"({"subscribe":"status-changed"})");

    WSServer::threadDataLoggerStatusChangeHandler(true);
    std::string m;
    ASSERT_TRUE(on.recv(m));
    EXPECT_EQ(m, "{\"status-changed\":{\"recording\":true}}\n");
    for (const Case& c : cases) {
        WSServer::publish(c.event, parse(c.payload));
        ASSERT_TRUE(on.recv(m)) << c.event;
        EXPECT_EQ(m, "{\"" + std::string(c.event) + "\":" + WSJson::compact(parse(c.payload)) + "}\n");
    }
    EXPECT_TRUE(off.drain(200).empty()) << "nothing without a subscription";

    send(on, R"({"unsubscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":1})"));
    WSServer::publish("alarm-deleted", parse(R"({"varName":"y","groupName":"b"})"));
    ASSERT_TRUE(on.recv(m));
    EXPECT_THAT(m, HasSubstr("alarm-deleted")) << "the unsubscribed event is skipped, the next one arrives";

    std::string log = logOf([] { WSServer::publish("no-such-event", Json::Value(1)); });
    EXPECT_THAT(log, HasSubstr("Publish unsupported websocket event no-such-event"));
}

TEST_F(WsTest, ANewValueOnAnOutputIsAnnouncedAtOnce)
{
    start(TOPOLOGY);
    WsTestClient& c = client();
    send(c, R"({"subscribe":"data-created"})");
    (*node("b")->getOutput(0))["born"] = 4.0f;
    std::string m;
    ASSERT_TRUE(c.recv(m));
    Json::Value v = parse(m)["data-created"];
    EXPECT_EQ(v["name"].asString(), "born");
    EXPECT_EQ(v["group"].asString(), node("b")->getOutput(0)->getName());

    WSServer::stop();
    (*node("b")->getOutput(0))["late"] = 1.0f;
    EXPECT_TRUE(c.drain(200).empty()) << "nothing is published once the server is stopped";
}

// An independent websocket implementation as the browser.
TEST_F(WsTest, APythonWebsocketsClientSubscribesAndReceives)
{
    start(TOPOLOGY);
    std::string script = m_dir.write("client.py", R"(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect("ws://127.0.0.1:%s/api/v1/dataloggersock" % port) as ws:
        await ws.send('{"subscribe":"status-changed"}')
        print("READY", flush=True)
        print(await asyncio.wait_for(ws.recv(), 10), end="", flush=True)
asyncio.run(main(sys.argv[1]))
)");
    uint64_t before = WSServer::nbMessagesHandled();
    FILE* py = popen(("/usr/bin/python3 " + script + " " + std::to_string(m_port)).c_str(), "r");
    ASSERT_NE(py, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), py), nullptr);
    EXPECT_STREQ(line, "READY\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return WSServer::nbMessagesHandled() > before; }, 10000));
    WSServer::threadDataLoggerStatusChangeHandler(true);
    std::string got;
    while (fgets(line, sizeof(line), py))
        got += line;
    EXPECT_EQ(pclose(py), 0);
    EXPECT_EQ(got, "{\"status-changed\":{\"recording\":true}}\n");
}

TEST_F(WsTest, ValueChangesArriveOncePerTurnForWatchedValuesInIdOrder)
{
    start(TOPOLOGY);
    NodeData* out = node("a")->getOutput(0);
    (*out)["x"] = 1.5f;
    (*out)["y"] = int32_t(7);
    (*out)["z"] = 3.0f;
    turn(); // creations consumed before anyone listens

    WsTestClient& watcher = client();
    WsTestClient& idsOnly = client();
    send(watcher, "{\"subsc-data-value-changed\":[" + std::to_string(idOf("a", "y")) + "," +
                      std::to_string(idOf("a", "x")) + "]}");
    send(watcher, R"({"subscribe":"data-value-changed"})");
    send(idsOnly, "{\"subsc-data-value-changed\":[" + std::to_string(idOf("a", "x")) + "]}");

    for (int i = 0; i < 5; ++i) {
        (*out)["x"] = 2.0f + float(i);
        (*out)["z"] = 4.0f;
    }
    (*out)["y"] = int32_t(8);
    turn();

    std::string m;
    ASSERT_TRUE(watcher.recv(m));
    Json::Value expected(Json::objectValue);
    expected["data-value-changed"].append(NodeData::getVarJson(std::min(idOf("a", "x"), idOf("a", "y")), true, false));
    expected["data-value-changed"].append(NodeData::getVarJson(std::max(idOf("a", "x"), idOf("a", "y")), true, false));
    EXPECT_EQ(m, compactLine(expected)) << "one message, ascending ids, newest values, z left out";
    EXPECT_THAT(m, HasSubstr("6"));
    EXPECT_TRUE(watcher.drain(200).empty()) << "five changes of x make one message";
    EXPECT_TRUE(idsOnly.drain(100).empty()) << "watching ids without the event bit sends nothing";

    send(watcher, "{\"unsubsc-data-value-changed\":[" + std::to_string(idOf("a", "x")) + "]}");
    (*out)["x"] = 100.0f;
    turn();
    EXPECT_THAT(watcher.drain(200), testing::IsEmpty());
    (*out)["y"] = int32_t(9);
    turn();
    ASSERT_TRUE(watcher.recv(m));
    EXPECT_THAT(m, HasSubstr("data-value-changed"));
    EXPECT_EQ(parse(m)["data-value-changed"].size(), 1u);

    send(watcher, R"({"unsubscribe":"data-value-changed"})");
    (*out)["y"] = int32_t(10);
    turn();
    EXPECT_THAT(watcher.drain(200), testing::IsEmpty()) << "unsubscribing the event stops it";
}

TEST_F(WsTest, DefinitionChangesGoToEveryValueSubscriberAsDataChanged)
{
    start(TOPOLOGY);
    WsTestClient& c = client();
    send(c, R"({"subscribe":"data-value-changed"})");
    NodeData* out = node("b")->getOutput(0);
    (*out)["fresh"] = 1.0f; // a new value is a definition change
    turn();
    std::string m;
    ASSERT_TRUE(c.recv(m));
    Json::Value v = parse(m);
    ASSERT_TRUE(v.isMember("data-changed")) << m;
    bool found = false;
    for (const Json::Value& e : v["data-changed"])
        found = found || WSJson::compact(e) == WSJson::compact(NodeData::getVarJson(idOf("b", "fresh"), false, false));
    EXPECT_TRUE(found) << "full form of a value the client does not watch: " << m;
}

TEST_F(WsTest, IdentifierArraysKeepSixteenBitsAndSkipWhatIsOutOfRange)
{
    start(TOPOLOGY);
    // Enough values (over several groups) that identifier 4469 exists.
    std::vector<std::unique_ptr<NodeData>> groups;
    VarId last = 0;
    for (int g = 0; last < 4469; ++g) {
        groups.emplace_back(new NodeData);
        groups.back()->setGroup("bulk" + std::to_string(g));
        for (int i = 0; i < 1000; ++i) {
            NodeDataValue& v = (*groups.back())["v" + std::to_string(i)];
            v = float(i);
            last = v.getVarId();
        }
    }
    turn();
    WsTestClient& c = client();
    send(c, R"({"subsc-data-value-changed":[70005, 25000, -3, "7", 1.5]})");
    send(c, R"({"subscribe":"data-value-changed"})");
    for (auto& g : groups)
        for (int i = 0; i < 1000; ++i)
            (*g)["v" + std::to_string(i)] = float(i) + 0.5f;
    turn();
    std::string m;
    ASSERT_TRUE(c.recv(m));
    Json::Value v = parse(m)["data-value-changed"];
    ASSERT_EQ(v.size(), 1u) << m.substr(0, 300);
    EXPECT_EQ(WSJson::compact(v[0]), WSJson::compact(NodeData::getVarJson(4469, true, false)));
}

TEST_F(WsTest, GroupChangesArriveForWatchedGroups)
{
    start(TOPOLOGY);
    NodeData* a = node("a")->getOutput(0);
    NodeData* b = node("b")->getOutput(0);
    (*a)["x"] = 1.0f;
    (*b)["x"] = 1.0f;
    turn();
    WsTestClient& c = client();
    send(c, "{\"subsc-nodes-changed\":[" + std::to_string(b->getGroupId()) + "]}");
    send(c, R"({"subscribe":"nodedata-changed"})");
    a->notifyNodeDataChanged();
    b->notifyNodeDataChanged();
    turn();
    std::string m;
    ASSERT_TRUE(c.recv(m));
    Json::Value expected(Json::objectValue);
    expected["nodedata-changed"].append(NodeData::getGroupJson(b->getGroupId(), false));
    EXPECT_EQ(m, compactLine(expected));
}

TEST_F(WsTest, NodeStateChangesOfASubscribedNodeCarryTheEditorId)
{
    start(TOPOLOGY);
    WsTestClient& c = client();
    send(c, R"({"subsc-node-state":{"kalvo_id":"p","red_id":"editor-p"}})");
    node("p")->setState(NodeBase::ERROR, "boom", false);
    std::string m = c.waitFor("\"ERROR\"");
    ASSERT_FALSE(m.empty());
    Json::Value v = parse(m)["node-state-changed"];
    EXPECT_EQ(v["id"].asString(), "editor-p");
    EXPECT_EQ(v["state"].asString(), "ERROR");
    EXPECT_EQ(v["stateReason"].asString(), "boom");
    EXPECT_GT(v["stateDate"].asUInt64(), 1600000000000ull);

    node("p")->setState(NodeBase::OPERATIONAL, "", false);
    m = c.waitFor("OPERATIONAL");
    ASSERT_FALSE(m.empty());
    EXPECT_FALSE(parse(m)["node-state-changed"].isMember("stateReason")) << "no reason member when empty";

    std::string log = logOf([&] { send(c, R"({"subsc-node-state":{"kalvo_id":"nope","red_id":"r"}})"); });
    EXPECT_THAT(log, HasSubstr("subscribeNodeStates: unknown node nope"));
}

TEST_F(WsTest, CurveChangesAreNamedOncePerTurnForNodesWithCurves)
{
    LiveCurves::create();
    start(TOPOLOGY);
    LiveCurves::declareLiveCurves(node("a"));
    LiveCurves::declareLiveCurves(node("b"));
    WsTestClient& c = client();
    send(c, R"({"subsc-curve-changed":"a"})");
    send(c, R"({"subscribe":"curve-changed"})");
    LiveCurves::notifyChanged(node("a"));
    LiveCurves::notifyChanged(node("b"));
    LiveCurves::notifyChanged(node("a"));
    turn();
    std::vector<std::string> got = c.drain(300);
    EXPECT_EQ(got, (std::vector<std::string>{"{\"curve-changed\":\"b\"}\n", "{\"curve-changed\":\"a\"}\n"}));

    // Each on a connection of its own: a connection's first fault is logged.
    WsTestClient& other = client();
    std::string log = logOf([&] {
        send(c, R"({"subsc-curve-changed":"ghost"})");
        send(other, R"({"subsc-curve-changed":"p"})");
    });
    EXPECT_THAT(log, HasSubstr("Node is not known"));
    EXPECT_THAT(log, HasSubstr("Node has no curves declared"));
    LiveCurves::destroy();
}

// A client's malformed or unknown message is logged (the first of its
// connection) and the connection stays; legal ones log nothing.
TEST_F(WsTest, MalformedClientMessagesAreLoggedAndTheConnectionStays)
{
    start(TOPOLOGY);
    WsTestClient& c = client();
    struct Case {
        std::string frame;
        const char* logged; // null: nothing logged
    };
    const Case cases[] = {
        {"PING 1", nullptr},
        {"keepalive", nullptr},
        {"{}", nullptr},
        {std::string("\x03\xe8", 2), "WSServer::handleData: Failed to parse: not a Json object"},
        {"", "WSServer::handleData: Failed to parse: not a Json object"},
        {"hello", "WSServer::handleData: Failed to parse: not a Json object"},
        {"{\"subscribe\":", "WSServer::handleData: Failed to parse: ("},
        {R"({"what":1})", "Client received unsupported websocket data: {\"what\":1}"},
        {R"({"subscribe":"nope"})", "Subscribe to unsupported websocket event nope"},
        {R"({"unsubscribe":"nope"})", "Unsubscribe to unsupported websocket event nope"},
        {R"({"subsc-nodes-changed":5})", "Event data must be an datavalue id array 5"},
        {R"({"subscribe":5})", "Client received unsupported websocket data"},
        {R"({"unsubsc-probe":"nope"})", "unsubscribeProbe:Unknown probe ID nope"},
        {R"({"subsc-probe":{"kalvo_id":"nope","red_id":"r"}})", "Unknown probe ID nope"},
        {R"({"subsc-hyperion-spectrum":{"kalvo_id":"a"}})", "subscribeHyperionSpectrum: unknown node a"},
    };
    for (const Case& k : cases) {
        // Each on a connection of its own: a connection's first fault is
        // logged, the others only counted.
        WsTestClient fresh;
        ASSERT_TRUE(fresh.connect(m_port));
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 2; }));
        std::string log = logOf([&] { send(fresh, k.frame); });
        if (k.logged)
            EXPECT_THAT(log, HasSubstr(k.logged)) << k.frame;
        else
            EXPECT_THAT(log, testing::Not(testing::AnyOf(HasSubstr("WSServer"), HasSubstr("ERROR"))))
                << k.frame; // other threads may log their start meanwhile
        if (k.logged) {
            log = logOf([&] { send(fresh, k.frame); });
            EXPECT_THAT(log, testing::Not(HasSubstr(k.logged))) << k.frame << ": logged once a connection";
        }
        EXPECT_FALSE(fresh.closed());
        fresh.close();
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients() == 1; }));
    }
    // Only the first matching key of a message is acted upon.
    send(c, R"({"subscribe":"status-changed","subsc-probe":{"kalvo_id":"p","red_id":"r"}})");
    WSServer::threadDataLoggerStatusChangeHandler(false);
    std::string m;
    ASSERT_TRUE(c.recv(m));
    EXPECT_EQ(m, "{\"status-changed\":{\"recording\":false}}\n");
    EXPECT_EQ(node("p")->getRedID(), "");
    EXPECT_FALSE(c.closed());
}

TEST_F(WsTest, ProbeTracesReachSubscribersUntilTheProbeIsUnsubscribed)
{
    start(TOPOLOGY);
    NodeProbe* p = dynamic_cast<NodeProbe*>(node("p"));
    NodeProbe* q = dynamic_cast<NodeProbe*>(node("q"));
    WsTestClient& c = client();
    WsTestClient& other = client();
    send(c, R"({"subsc-probe":{"kalvo_id":"p","red_id":"rp"}})");
    send(c, R"({"subsc-probe":{"kalvo_id":"q","red_id":"rq"}})");
    NodeData msg;
    msg.setGroup("probed");
    msg["v"] = 1.0f;
    auto feedAndPublish = [&](NodeProbe* probe) {
        {
            MutexLock lock(*probe->getNodeMutex());
            probe->onInput(&msg, 0, 0);
        }
        probe->publish();
    };
    feedAndPublish(p);
    std::string m;
    ASSERT_TRUE(c.recv(m));
    Json::Value v = parse(m)["probe"];
    EXPECT_EQ(v["kalvo_id"].asString(), "p");
    EXPECT_EQ(v["red_id"].asString(), "rp");
    EXPECT_EQ(v["msg"]["name"].asString(), "probed");
    EXPECT_EQ(v["msg"]["values"]["v"].asString(), "1.0");

    // Unsubscribing one probe stops its traces only.
    send(c, R"({"unsubsc-probe":"p"})");
    feedAndPublish(p);
    feedAndPublish(q);
    std::vector<std::string> got = c.drain(300);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("\"kalvo_id\":\"q\""));
    EXPECT_TRUE(other.drain(100).empty());
}

TEST_F(WsTest, WithAnApiKeyOnlyKeyHoldersMayChangeNodes)
{
    Json::Value conf(Json::objectValue);
    conf["ApiKey"] = "s3cret";
    Configuration::updateFeatureConfOf("WebServer", conf);
    start(TOPOLOGY);
    WsTestClient& anonymous = client();
    m_clients.emplace_back(new WsTestClient);
    WsTestClient& holder = *m_clients.back();
    ASSERT_TRUE(holder.connect(m_port, 0, WSServer::ROUTE, "x-api-key: s3cret\r\n"));
    ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 2; }));

    std::string log = logOf([&] {
        send(anonymous, R"({"subsc-probe":{"kalvo_id":"p","red_id":"intruder"}})");
        send(anonymous, R"({"subsc-node-state":{"kalvo_id":"a","red_id":"intruder"}})");
    });
    EXPECT_THAT(log, HasSubstr("subsc-probe refused"));
    EXPECT_THAT(log, HasSubstr("missing or wrong API key"));
    EXPECT_THAT(log, testing::Not(HasSubstr("s3cret"))) << "the key is never logged";
    EXPECT_EQ(node("p")->getRedID(), "");
    EXPECT_EQ(node("a")->getRedID(), "");

    // Watching events changes nothing and stays open to everyone.
    send(anonymous, R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":2})"));
    std::string m;
    EXPECT_TRUE(anonymous.recv(m));

    send(holder, R"({"subsc-probe":{"kalvo_id":"p","red_id":"editor"}})");
    EXPECT_EQ(node("p")->getRedID(), "editor");
}

// While a browser is behind, its value messages are merged into one that
// carries the newest state of every value it still has to hear about.
TEST_F(WsTest, ABehindClientGetsTheNewestValuesInOneMergedMessage)
{
    WSClient::setLimits(256u * 1024u * 1024u, 600000);
    // The server as the unit runs it: it gives a write up once the
    // connection has taken nothing for the request time-out.
    listen(int(Web::REQUEST_TIMEOUT_MS));
    start(TOPOLOGY);
    NodeData* out = node("a")->getOutput(0);
    const std::string all = setThousandValues(out);
    turn();
    // "v<i>" by identifier; the bytes of a message of every value but one,
    // at least (the values only grow).
    std::map<VarId, int> index;
    size_t smallest = 0, largest = 0;
    for (int i = 0; i < 1000; ++i) {
        const VarId id = idOf("a", "v" + std::to_string(i));
        index[id] = i;
        const size_t size = WSJson::compact(NodeData::getVarJson(id, true, false)).size();
        smallest += size;
        largest = std::max(largest, size);
    }
    smallest -= largest;
    // What the connection takes while the browser reads nothing: the
    // server's send buffer, which the kernel sizes up to the maximum of
    // net.ipv4.tcp_wmem, the browser's small receive buffer, and a margin.
    size_t wmem[3] = {};
    std::ifstream("/proc/sys/net/ipv4/tcp_wmem") >> wmem[0] >> wmem[1] >> wmem[2];
    ASSERT_GT(wmem[2], 0u);
    const size_t holds = wmem[2] + 1024 * 1024;
    // The value messages a browser behind gets: those the connection took
    // before the writer stalled (each of `smallest` bytes at least), the one
    // it stalled on, and one for every turn since, merged; with a margin of
    // one.
    const size_t mergeAllows = holds / smallest + 2;
    const size_t atMost = mergeAllows + 1;

    WsTestClient& slow = client(4096);
    send(slow, "{\"subsc-data-value-changed\":" + all + "}");
    send(slow, R"({"subscribe":"data-value-changed"})");
    // Turn t sets every value but v<t % 1000> to t * 1000 + i: a message of
    // two turns or more holds all of them. The browser reads nothing while
    // the turns go on until they are more than the messages the merge allows
    // and three have come since the write the writer stalls on had lasted
    // twice the server's request time-out (a browser that stalls is behind,
    // not gone): every turn from then on waits in one merged message.
    const int enough = int(atMost) + 2;
    int turns = 0, stalledAt = 0;
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            ++turns;
            for (int i = 0; i < 1000; ++i)
                if (i != turns % 1000)
                    (*out)["v" + std::to_string(i)] = float(turns * 1000 + i);
            turn();
            if (!stalledAt && WSServer::longestWriteMs() > 2 * Web::REQUEST_TIMEOUT_MS)
                stalledAt = turns;
            return logged("dropped, ") || (turns >= enough && stalledAt && turns >= stalledAt + 3);
        },
        60000));
    ASSERT_FALSE(logged("dropped, ")) << log();

    // Each value message holds the state after one turn (the newest of its
    // values): every value changed since the turn of the message before,
    // each as that turn left it. The last one is the newest state.
    auto after = [](int i, int t) { return i != t % 1000 ? t * 1000 + i : t > 1 ? (t - 1) * 1000 + i : i; };
    std::vector<int> asOf;
    std::string m;
    while (asOf.empty() || asOf.back() < turns) {
        ASSERT_TRUE(slow.recv(m, 10000)) << asOf.size() << " value messages, the last of turn "
                                         << (asOf.empty() ? 0 : asOf.back()) << " of " << turns;
        const Json::Value msg = parse(m);
        if (!msg.isMember("data-value-changed"))
            continue; // variable descriptions
        std::map<int, long long> got;
        int t = 0;
        for (const Json::Value& e : msg["data-value-changed"]) {
            const auto it = index.find(VarId(e["id"].asUInt()));
            ASSERT_NE(it, index.end()) << e;
            const long long x = std::llround(std::stod(e["value"].asString()));
            ASSERT_EQ(x % 1000, it->second) << e;
            got[it->second] = x;
            t = std::max(t, int(x / 1000));
        }
        const int previous = asOf.empty() ? 0 : asOf.back();
        ASSERT_GT(t, previous) << "a message older than the one before";
        std::string wrong;
        for (int i = 0; i < 1000 && wrong.empty(); ++i) {
            const auto g = got.find(i);
            if (g == got.end() && (t - previous > 1 || i != t % 1000))
                wrong = "v" + std::to_string(i) + " missing";
            else if (g != got.end() && g->second != after(i, t))
                wrong = "v" + std::to_string(i) + " is " + std::to_string(g->second);
        }
        EXPECT_EQ(wrong, "") << "the message of turn " << t << ", after one of turn " << previous;
        asOf.push_back(t);
    }
    EXPECT_LE(asOf.size(), atMost) << "the turns of a browser behind merge: " << turns << " turns";
    EXPECT_EQ(std::count_if(asOf.begin(), asOf.end(), [&](int t) { return t >= stalledAt; }), 1)
        << "turns " << stalledAt << " to " << turns << ", all after the writer stalled, merge into one message";
    // Variable descriptions may still come; no value message does.
    for (const std::string& later : slow.drain(200))
        EXPECT_FALSE(parse(later).isMember("data-value-changed")) << "nothing follows the newest state: " << later;
}

// A browser that stops reading must not hold up the cycle clock nor the
// other browsers; once it stays too far behind it is dropped.
namespace {
std::atomic<uint64_t> g_lastTickMs{0};
std::atomic<uint64_t> g_maxTickGapMs{0};
std::atomic<int> g_ticks{0};
void busyTick()
{
    uint64_t now = testsupport::nowMs();
    uint64_t last = g_lastTickMs.exchange(now);
    if (last && now - last > g_maxTickGapMs.load())
        g_maxTickGapMs.store(now - last);
    int n = ++g_ticks;
    // What node threads do every cycle: values change, states change (a
    // state change publishes at once from this thread).
    NodeData* out = node("a")->getOutput(0);
    for (int i = 0; i < 1000; ++i)
        (*out)["v" + std::to_string(i)] = float(n * 1000 + i);
    node("p")->setState(n % 2 ? NodeBase::WARNING : NodeBase::OPERATIONAL, "tick " + std::to_string(n), false);
    WSServer::publish("decimals-changed", Json::Value(n));
}
} // namespace

TEST_F(WsTest, AStalledClientDoesNotSlowTheCycleNorOtherClientsAndIsDropped)
{
    WSClient::setLimits(64u * 1024u * 1024u, 2000);
    start(TOPOLOGY);
    NodeData* out = node("a")->getOutput(0);
    const std::string all = setThousandValues(out);
    const char* subscriptions[] = {R"({"subscribe":"data-value-changed"})", R"({"subscribe":"decimals-changed"})",
                                   R"({"subsc-node-state":{"kalvo_id":"p","red_id":"rp"}})"};
    std::vector<WsTestClient*> live;
    // Every client the server takes: the stalled one makes the last.
    for (size_t i = 0; i + 1 < WSServer::MAX_CLIENTS; ++i) {
        live.push_back(&client());
        send(*live.back(), "{\"subsc-data-value-changed\":" + all + "}");
        for (const char* s : subscriptions)
            send(*live.back(), s);
    }
    // Connected last: the server's keep-alive closes a connection that
    // answers no ping for about 12 s, which must not come before its queue
    // is too far behind (its small buffers fill within the first turns).
    WsTestClient& stalled = client(4096);
    send(stalled, "{\"subsc-data-value-changed\":" + all + "}");
    for (const char* s : subscriptions)
        send(stalled, s);

    // The web server's publishing turns.
    std::atomic<bool> running{true};
    std::thread web([&] {
        while (running.load()) {
            usleep(50000);
            turn();
        }
    });
    // The live browsers read everything on their own threads.
    std::vector<int> received(live.size(), 0);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < live.size(); ++i)
        readers.emplace_back([&, i] {
            std::string m;
            while (running.load())
                if (live[i]->recv(m, 200) && m.find("data-value-changed") != std::string::npos)
                    ++received[i];
        });

    EngineRunFlag::set(true);
    ThreadCycle::setCycleTickHook(&busyTick);
    ThreadCycle::create();
    EXPECT_TRUE(testsupport::waitFor([] { return g_ticks.load() >= 30; }, 30000));
    // Dropped once it has been stuck past the lag limit.
    EXPECT_TRUE(testsupport::waitFor([&] { return logged("dropped, too far behind"); }, 30000));
    EXPECT_TRUE(testsupport::waitFor([] { return g_ticks.load() >= 60; }, 30000));
    ThreadCycle::destroy();
    ThreadCycle::setCycleTickHook(nullptr);
    running.store(false);
    web.join();
    for (std::thread& t : readers)
        t.join();

    RecordProperty("maxTickGapMs", std::to_string(g_maxTickGapMs.load()));
    // Nominal 100 ms; a blocking write would have held a tick for seconds.
    EXPECT_LT(g_maxTickGapMs.load(), 1500u);
    for (size_t i = 0; i < live.size(); ++i)
        EXPECT_GT(received[i], 10) << "live client " << i;
    EXPECT_THAT(log(), HasSubstr("dropped, too far behind"));
}
