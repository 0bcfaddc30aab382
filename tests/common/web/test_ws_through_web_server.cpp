// The websocket server on the real web server thread: its route, its
// publishing turns, the web queue for probe traces, and the REST routes'
// events.
#include "WebTestEnv.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/utils/network/NetTestSupport.h"
#include "tests/common/web/WsTestClient.h"

#include "nodes/probe/NodeProbe.h"
#include "utils/system/MutexAttr.h"
#include "web/GraphsPages.h"
#include "web/ThreadWebServer.h"
#include "web/WebFront.h"
#include "web/WebRequest.h"
#include "web/WSServer.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <future>

using namespace webtest;
using testing::HasSubstr;

namespace {

class WsWebTest : public WebTest
{
protected:
    void SetUp() override
    {
        WebTest::SetUp();
    }
    void TearDown() override
    {
        WSServer::stop();
        m_client.close();
        WebTest::TearDown();
        WSServer::destroy();
        GraphsPages::destroy();
        delete m_probe;
    }
    // As the application starts them: pages, web server, then the
    // websocket server on its route.
    void startAll()
    {
        startServer();
        GraphsPages::create();
        WSServer::create();
        ASSERT_TRUE(m_client.connect(m_port));
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 1; }));
    }
    void send(const std::string& text)
    {
        uint64_t before = WSServer::nbMessagesHandled();
        ASSERT_TRUE(m_client.sendText(text));
        ASSERT_TRUE(testsupport::waitFor([&] { return WSServer::nbMessagesHandled() > before; }));
    }
    NodeProbe* addProbe(const std::string& id)
    {
        Json::Value v;
        v["id"] = id;
        v["type"] = "probe";
        v["name"] = id;
        v["wires"] = Json::Value(Json::arrayValue);
        m_probe = new NodeProbe(v);
        NodeBase::registerNode(m_probe);
        return m_probe;
    }

    wstest::WsTestClient m_client;
    NodeProbe* m_probe = nullptr;
};

} // namespace

TEST_F(WsWebTest, ValueChangesArriveThroughThePublishingTurns)
{
    ValueNode* n = addNode("n1", "n1");
    n->out(0)["speed"] = 1.0f;
    startAll();
    VarId id = n->out(0).get("speed").getVarId();
    send("{\"subsc-data-value-changed\":[" + std::to_string(id) + "]}");
    send(R"({"subscribe":"data-value-changed"})");
    n->out(0)["speed"] = 7.5f;
    std::string m = m_client.waitFor("data-value-changed", 5000);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(parse(m)["data-value-changed"][0]["value"].asString(), "7.5");
}

TEST_F(WsWebTest, DashboardValueChangesArriveForWatchedOnes)
{
    ValueNode* n = addNode("u", "u", 1, true);
    startAll();
    send("{\"subsc-ucdata-changed\":[" + std::to_string(n->m_count->getId()) + "]}");
    send(R"({"subscribe":"ucdata-changed"})");
    ASSERT_TRUE(n->m_flag->setVal(true));
    ASSERT_TRUE(n->m_count->setVal(7));
    std::string m = m_client.waitFor("ucdata-changed", 5000);
    ASSERT_FALSE(m.empty());
    Json::Value v = parse(m)["ucdata-changed"];
    ASSERT_EQ(v.size(), 1u) << m << " (the flag is not watched)";
    EXPECT_EQ(v[0], parse(Web::compactJson(UcDataValueHolder::getUcDataValueJson(n->m_count->getId(), false))));
}

TEST_F(WsWebTest, GraphPageRoutesAnnounceTheirChanges)
{
    startAll();
    for (const char* e : {"graphpage-created", "graphpage-updated", "graphpage-deleted"})
        send(std::string(R"({"subscribe":")") + e + "\"}");
    EXPECT_EQ(request("POST", "/api/v1/graphpage", R"({"name":"p1","duration":10})").status.find("200") !=
                  std::string::npos,
              true);
    std::string m;
    ASSERT_TRUE(m_client.recv(m));
    EXPECT_EQ(m, "{\"graphpage-created\":{\"duration\":10,\"graphs\":[],\"name\":\"p1\"}}\n");
    request("PUT", "/api/v1/graphpage", R"({"name":"p1","duration":60})");
    ASSERT_TRUE(m_client.recv(m));
    EXPECT_THAT(m, HasSubstr("graphpage-updated"));
    request("DELETE", "/api/v1/graphpage?name=p1");
    ASSERT_TRUE(m_client.recv(m));
    EXPECT_EQ(m, "{\"graphpage-deleted\":\"p1\"}\n");
    std::vector<uint32_t> minutes;
    for (const Json::Value& d : parse(get("/api/v1/graphdurations").body))
        minutes.push_back(d.asUInt());
    std::sort(minutes.begin(), minutes.end());
    EXPECT_EQ(minutes, (std::vector<uint32_t>{1, 5, 10, 30, 60, 720, 1440}));
}

TEST_F(WsWebTest, ProbeTracesCrossTheWebQueueAndLongOnesAreDropped)
{
    NodeProbe* p = addProbe("pr");
    startAll();
    send(R"({"subsc-probe":{"kalvo_id":"pr","red_id":"r"}})");
    NodeData msg;
    msg.setGroup("g");
    msg["v"] = 2.0f;
    {
        ::MutexLock lock(*p->getNodeMutex());
        p->onInput(&msg, 0, 0);
    }
    p->publish();
    std::string m = m_client.waitFor("\"probe\"", 5000);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(parse(m)["probe"]["msg"]["name"].asString(), "g");

    Json::Value big(Json::objectValue);
    big["text"] = std::string(70000, 'x');
    ThreadWebServer::pushProbe(big);
    Json::Value after(Json::objectValue);
    after["text"] = "after";
    ThreadWebServer::pushProbe(after);
    // Nothing of the long one comes before the next probe: no cut text.
    m = m_client.waitFor("\"probe\"", 5000);
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(parse(m)["probe"]["text"].asString(), "after") << m.size() << " bytes";
}

namespace {

// One value of each JSON type.
const char* const EACH_TYPE[] = {"null", "true", "false", "7", "-3", "2.5", "1e300", "\"p\"", "\"\"",
                                 "[]", "[1,\"a\",null,{}]", "{}", "{\"kalvo_id\":\"p\"}"};

struct WsCommand {
    const char* name;
    // The members it reads from an object, with a well-formed value each.
    std::vector<std::pair<const char*, const char*>> members;
};

// Every command a client may send.
const WsCommand WS_COMMANDS[] = {
    {"subscribe", {}},
    {"unsubscribe", {}},
    {"subsc-data-value-changed", {}},
    {"unsubsc-data-value-changed", {}},
    {"subsc-node-state", {{"kalvo_id", "\"pr\""}, {"red_id", "\"r\""}}},
    {"unsubsc-node-state", {{"kalvo_id", "\"pr\""}}},
    {"subsc-probe", {{"kalvo_id", "\"pr\""}, {"red_id", "\"r\""}}},
    {"unsubsc-probe", {}},
    {"subsc-hyperion-spectrum", {{"kalvo_id", "\"pr\""}}},
    {"unsubsc-hyperion-spectrum", {{"kalvo_id", "\"pr\""}}},
    {"subsc-nodes-changed", {}},
    {"unsubsc-nodes-changed", {}},
    {"subsc-ucdata-changed", {}},
    {"unsubsc-ucdata-changed", {}},
    {"subsc-curve-changed", {}},
    {"unsubsc-curve-changed", {}},
};

// The texts of the fuzz: each command given each type, each member of an
// object command given each type, each type inside an identifier list.
std::vector<std::string> wsFuzzTexts()
{
    std::vector<std::string> texts;
    for (const WsCommand& c : WS_COMMANDS) {
        const std::string head = std::string("{\"") + c.name + "\":";
        for (const char* t : EACH_TYPE) {
            texts.push_back(head + t + "}");
            texts.push_back(head + "[" + t + "]}");
        }
        for (const auto& member : c.members) {
            for (const char* t : EACH_TYPE) {
                std::string object = "{";
                for (const auto& other : c.members)
                    object += std::string(object.size() > 1 ? "," : "") + "\"" + other.first + "\":" +
                              (other.first == member.first ? t : other.second);
                texts.push_back(head + object + "}}");
            }
        }
    }
    return texts;
}

} // namespace

// Whatever type each member of each command has, the message is handled or
// ignored, the process goes on and the connection keeps working.
TEST_F(WsWebTest, EveryCommandWithEveryMemberOfEveryTypeKeepsTheServerSound)
{
    addProbe("pr");
    startAll();
    testsupport::StderrCapture capture;
    const std::vector<std::string> texts = wsFuzzTexts();
    ASSERT_GT(texts.size(), 400u);
    for (const std::string& text : texts)
        send(text);
    capture.restore();
    // Members were checked: no command needed the exception fence.
    EXPECT_EQ(capture.text().find("ERROR, WSServer"), std::string::npos) << capture.text();
    EXPECT_FALSE(m_client.closed());
    EXPECT_EQ(WSServer::nbClients(true), 1u);
    send(R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":3})"));
    EXPECT_FALSE(m_client.waitFor("decimals-changed").empty());
}

// A close frame may carry no status code, and a browser's close() sends
// none: like one with a normal code, it closes without a log line. An empty
// text frame is still refused as too short.
TEST_F(WsWebTest, AClosingFrameWithoutStatusCodeIsANormalClose)
{
    startAll();
    struct Case {
        uint8_t opcode;
        std::string payload;
        const char* logged; // null: nothing logged
    };
    const Case cases[] = {
        {0x8, "", nullptr},
        {0x8, std::string("\x03\xe8", 2), nullptr},
        {0x8, "", nullptr}, // each time, not only the first
        {0x1, "", "ERROR: WSServer::handleData: data_len <= 2"},
    };
    for (const Case& c : cases) {
        wstest::WsTestClient client;
        ASSERT_TRUE(client.connect(m_port));
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 2; }));
        testsupport::StderrCapture capture;
        const uint64_t before = WSServer::nbMessagesHandled();
        ASSERT_TRUE(client.sendFrame(c.opcode, c.payload));
        ASSERT_TRUE(testsupport::waitFor([&] { return WSServer::nbMessagesHandled() > before; }));
        if (c.opcode == 0x8) {
            // The server answers the close and lets the client go.
            ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
            EXPECT_TRUE(testsupport::waitFor([&] {
                std::string m;
                client.recv(m, 100);
                return client.closed();
            }));
        }
        capture.restore();
        if (c.logged)
            EXPECT_THAT(capture.text(), HasSubstr(c.logged));
        else
            EXPECT_THAT(capture.text(), testing::Not(testing::AnyOf(HasSubstr("WSServer"), HasSubstr("ERROR"))))
                << int(c.opcode) << " " << c.payload.size();
        client.close();
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
    }
    EXPECT_FALSE(m_client.closed());
}

namespace {

// The two ways to the websocket route: the web port, through the front, and
// the server's own port on loopback.
std::vector<std::pair<std::string, int>> websocketPorts(int webPort)
{
    return {{"through the front", webPort}, {"straight to the server", int(ThreadWebServer::serverPort())}};
}

// A websocket client on `port`, its handshake completed by the server, which
// then has `clients` of them.
void connectClient(wstest::WsTestClient& client, int port, size_t clients)
{
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(testsupport::waitFor([&] { return WSServer::nbClients(true) == clients; }));
}

} // namespace

// A websocket handshake the route cannot take is refused with an HTTP reply
// (the server library would write a bare text): another protocol version
// gets 426 naming version 13, a handshake without key 400, and a websocket
// asked where there is no websocket route 404. Through the front and
// straight to the server alike; a proper handshake still opens.
TEST_F(WsWebTest, RefusedHandshakesAreAnsweredInHttp)
{
    startAll();
    const std::string upgrade = "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string upgradeRequired = "HTTP/1.1 426 Upgrade Required \r\nSec-WebSocket-Version: 13\r\n"
                                        "Access-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                                        "Connection: close\r\n\r\n";
    struct Case {
        std::string path;
        std::string headers;
        std::string reply;
    };
    const Case cases[] = {
        {WSServer::ROUTE, upgrade + key + "Sec-WebSocket-Version: 8\r\n", upgradeRequired},
        {WSServer::ROUTE, upgrade + key + "Sec-WebSocket-Version: 13, 8\r\n", upgradeRequired},
        {WSServer::ROUTE, upgrade + key, upgradeRequired},
        {WSServer::ROUTE, upgrade + "Sec-WebSocket-Version: 13\r\n", refusal(400, "Malformed websocket request")},
        {std::string(WSServer::ROUTE) + "x", upgrade + key + "Sec-WebSocket-Version: 13\r\n", refusal(404, "Not Found")},
        {"/api/v1/version", upgrade + key + "Sec-WebSocket-Version: 13\r\n", refusal(404, "Not Found")},
        {WSServer::ROUTE, "", refusal(404, "Not Found")},
    };
    for (const auto& port : websocketPorts(m_port)) {
        for (const Case& c : cases) {
            SCOPED_TRACE(port.first + " " + c.path + "\n" + c.headers);
            EXPECT_EQ(testsupport::httpExchange(port.second, "GET " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.headers +
                                                                 "\r\n"),
                      c.reply);
        }
        wstest::WsTestClient opened;
        connectClient(opened, port.second, 2);
        opened.close();
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
    }
}

// Deep nesting on the websocket and in every JSON body of the REST API is
// refused as malformed, on the server's own worker threads.
TEST_F(WsWebTest, DeeplyNestedTextsAreRefusedAndTheServerGoesOn)
{
    startAll();
    testsupport::StderrCapture capture;
    for (size_t depth : {64u, 65u, 220u, 300u, 1000u, 100000u}) {
        SCOPED_TRACE(depth);
        send(std::string(depth, '['));
        send("{\"subscribe\":" + std::string(depth, '{'));
    }
    struct Route {
        const char* method;
        const char* path;
        const char* prefix;
    };
    const Route routes[] = {
        {"POST", "/api/v1/data", "DataHandler"},         {"POST", "/api/v1/alarms", "AlarmsHandler"},
        {"DELETE", "/api/v1/alarms", "AlarmsHandler"},   {"PUT", "/api/v1/decimals", "DecimalsHandler"},
        {"POST", "/api/v1/graphpage", "GraphPageHandler"}, {"PUT", "/api/v1/graphpage", "GraphPageHandler"},
        {"DELETE", "/api/v1/graphpage", "GraphPageHandler"}, {"POST", "/api/v1/currecnote", "CurrentRecNote"},
    };
    for (const Route& r : routes) {
        for (size_t depth : {65u, 220u, 1000u}) {
            SCOPED_TRACE(std::string(r.method) + " " + r.path + " " + std::to_string(depth));
            for (const std::string& body : {std::string(depth, '['), "{\"a\":" + std::string(depth, '[')}) {
                const Reply reply = request(r.method, r.path, body);
                EXPECT_EQ(reply.status, std::string("HTTP/1.1 400 ") + r.prefix +
                                            ": Failed to parse Json data: nesting deeper than 64 levels ");
            }
        }
        // Beyond the body size a route reads, the usual refusal.
        EXPECT_EQ(request(r.method, r.path, std::string(100000, '[')).status, "HTTP/1.1 400 Too big body ");
    }
    capture.restore();
    EXPECT_NE(capture.text().find("Failed to parse: (300 bytes)"), std::string::npos);
    // A refused text shows only its start.
    EXPECT_EQ(capture.text().find(std::string(300, '[')), std::string::npos);
    EXPECT_NE(capture.text().find(std::string(256, '[')), std::string::npos);
    EXPECT_NE(capture.text().find("nesting deeper than 64 levels"), std::string::npos);
    EXPECT_FALSE(m_client.closed());
    EXPECT_EQ(get("/api/v1/version").status, "HTTP/1.1 200 OK ");
    send(R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":3})"));
    EXPECT_FALSE(m_client.waitFor("decimals-changed").empty());
}

namespace {

// Real clients that try to take every worker of the server (python3 with
// python3-websockets, which answers the server's pings). Arguments: port,
// websockets, idle connections, stalled header blocks, stalled bodies, and
// the value id the websockets watch.
// - the websockets are opened together and kept; those opened watch the
//   value. Prints "WS <open> <refused with 503> <failed otherwise>".
// - idle connections send nothing; stalled header blocks send the start of
//   one ("GET / HTTP/1.1\r\nHost: x\r\n") and nothing more. Each opens again
//   as soon as the server drops it.
// - stalled bodies are POSTs that announce 100 bytes, send 2 and stall;
//   each prints "STALLED <reply status line>" when it ends.
// Prints "READY" once every connection is open, then "ROUND <k> <fewest
// events a websocket got in the round>" each time the idle connections
// have been dropped as many times again as there are of them.
const char* const FLOOD_PEER = R"(
import asyncio, json, sys, websockets
port, nws, nidle, nhead, nbody, varid = map(int, sys.argv[1:7])
events = {}
drops = 0
opened = 0
async def ws():
    try:
        return await websockets.connect('ws://127.0.0.1:%d/api/v1/dataloggersock' % port,
                                        open_timeout=60, ping_interval=None)
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code
    except Exception as e:
        return repr(e)
async def watch(k, c):
    events[k] = 0
    await c.send(json.dumps({'subsc-data-value-changed': [varid]}))
    await c.send(json.dumps({'subscribe': 'data-value-changed'}))
    async for m in c:
        if 'data-value-changed' in m:
            events[k] += 1
async def slow(start, idle):
    global drops, opened
    first = True
    while True:
        try:
            r, w = await asyncio.open_connection('127.0.0.1', port)
        except OSError:
            await asyncio.sleep(0.05)
            continue
        if start:
            w.write(start)
            await w.drain()
        if first:
            opened += 1
            first = False
        try:
            await r.read()
        except OSError:
            pass
        w.close()
        if idle:
            drops += 1
async def stall():
    r, w = await asyncio.open_connection('127.0.0.1', port)
    w.write(b'POST /api/v1/data HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"')
    await w.drain()
    global opened
    opened += 1
    line = await r.readline()
    print('STALLED', line.decode().strip(), flush=True)
async def main():
    got = await asyncio.gather(*[ws() for _ in range(nws)])
    socks = [g for g in got if not isinstance(g, (int, str))]
    print('WS', len(socks), got.count(503), [g for g in got if isinstance(g, str)][:3], flush=True)
    tasks = [asyncio.create_task(watch(k, c)) for k, c in enumerate(socks)]
    tasks += [asyncio.create_task(slow(b'', True)) for _ in range(nidle)]
    tasks += [asyncio.create_task(slow(b'GET / HTTP/1.1\r\nHost: x\r\n', False)) for _ in range(nhead)]
    tasks += [asyncio.create_task(stall()) for _ in range(nbody)]
    while opened < nidle + nhead + nbody:
        await asyncio.sleep(0.01)
    print('READY', flush=True)
    rounds = 0
    while True:
        for k in events:
            events[k] = 0
        while drops < (rounds + 1) * nidle:
            await asyncio.sleep(0.05)
        rounds += 1
        print('ROUND', rounds, min(events.values()) if events else -1, flush=True)
asyncio.run(main())
)";

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

} // namespace

// Browsers that stay open, connections that never send a request and
// clients that stall inside their request: none of them holds one of the
// server's workers, so the REST API answers and the websockets get their
// events all along. Websockets beyond the cap are refused at once (one log
// line for the burst); a connection whose header block is incomplete is
// dropped after the request time-out, and a stalled body is refused then.
TEST_F(WsWebTest, IdleAndStalledConnectionsLeaveTheApiAndTheWebsocketsServing)
{
    ValueNode* n = addNode("n1", "n1");
    n->out(0)["speed"] = 1.0f;
    startServer();
    GraphsPages::create();
    WSServer::create();
    const VarId id = n->out(0).get("speed").getVarId();
    testsupport::StderrCapture capture;
    const int websockets = 60, idle = 200, headers = 30, bodies = 30;
    const uint64_t handedBefore = WebFront::handedCount();
    nettest::PeerProcess flood(FLOOD_PEER, {std::to_string(m_port), std::to_string(websockets), std::to_string(idle),
                                            std::to_string(headers), std::to_string(bodies), std::to_string(id)});
    const std::string ws = flood.waitFor("WS ", 120000);
    EXPECT_EQ(ws, std::to_string(WSServer::MAX_CLIENTS) + " " + std::to_string(websockets - WSServer::MAX_CLIENTS) +
                      " []");
    EXPECT_EQ(WSServer::nbClients(), WSServer::MAX_CLIENTS);
    ASSERT_EQ(flood.waitFor("READY", 120000), "");

    // Until every idle connection has been dropped (and opened again) twice,
    // the API is asked and the watched value changes all along.
    int gets = 0, rounds = 0, stalledGivenUp = 0;
    float speed = 1.0f;
    while (rounds < 2) {
        n->out(0)["speed"] = (speed += 1.0f);
        for (const char* target : {"/api/v1/version", "/api/v1/data"}) {
            EXPECT_EQ(get(target).status, "HTTP/1.1 200 OK ") << target;
            ++gets;
        }
        for (const std::string& line : flood.readAvailableLines()) {
            if (line.rfind("STALLED ", 0) == 0) {
                EXPECT_EQ(line, "STALLED HTTP/1.1 400 Failed to read all body data");
                ++stalledGivenUp;
            } else if (line.rfind("ROUND ", 0) == 0) {
                ++rounds;
                // Each websocket got events in each round.
                EXPECT_GT(std::stoi(line.substr(line.rfind(' ') + 1)), 0) << line;
            }
        }
        ASSERT_TRUE(flood.running());
    }
    for (; stalledGivenUp < bodies; ++stalledGivenUp)
        ASSERT_EQ(flood.waitFor("STALLED ", 30000), "HTTP/1.1 400 Failed to read all body data");
    EXPECT_EQ(WSServer::nbClients(true), WSServer::MAX_CLIENTS);

    // The server's workers only ever got whole requests: the websockets'
    // handshakes, the GETs, and the stalled bodies once given up. None of the
    // idle or stalled header blocks, however often they came again.
    flood.stop();
    ASSERT_TRUE(testsupport::waitFor([] { return WebFront::waitingCount() == 0; }, 30000));
    EXPECT_EQ(WebFront::handedCount() - handedBefore, uint64_t(websockets + gets + bodies));
    EXPECT_TRUE(testsupport::waitFor([] { return WSServer::nbClients() == 0; }, 30000));
    EXPECT_EQ(get("/api/v1/version").status, "HTTP/1.1 200 OK ");

    capture.restore();
    const std::string log = capture.text();
    EXPECT_EQ(countOf(log, "websocket from 127.0.0.1:"), 1u) << log;
    EXPECT_EQ(countOf(log, "refused, 10 clients connected already"), 1u) << log;
    EXPECT_EQ(countOf(log, "WebServer: request body from 127.0.0.1 to /api/v1/data given up after 2 of 100 bytes"), 1u)
        << log;
    EXPECT_THAT(log, HasSubstr("given up, its header block incomplete after 2000 ms"));
}
