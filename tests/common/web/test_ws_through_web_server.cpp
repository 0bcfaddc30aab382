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
#include <functional>
#include <future>

using namespace webtest;
using testing::HasSubstr;

namespace {

// The log line of a client dropped by the rule on clients behind.
std::string droppedLine(const wstest::WsTestClient& client)
{
    return "WSServer: client 127.0.0.1:" + std::to_string(client.localPort()) + " dropped, too far behind (";
}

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

    // A node of `outputs` outputs holding `values` values each, all watched
    // by `slow`, which connects with a small receive buffer after the
    // fixture's client; `feed(round)` changes every value.
    void watchedFeed(wstest::WsTestClient& slow, int outputs, int values, std::function<void(int)>& feed)
    {
        ValueNode* n = addNode("feed", "feed", outputs);
        feed = [=](int round) {
            for (int o = 0; o < outputs; ++o)
                for (int i = 0; i < values; ++i)
                    n->out(uint8_t(o))["value" + std::to_string(i)] = float(round * values + i);
        };
        feed(0);
        std::string ids = "[";
        for (int o = 0; o < outputs; ++o)
            for (int i = 0; i < values; ++i)
                ids += (ids.size() > 1 ? "," : "") +
                       std::to_string(n->out(uint8_t(o)).get("value" + std::to_string(i)).getVarId());
        ids += "]";
        startAll();
        ASSERT_TRUE(slow.connect(m_port, 4096));
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 2; }));
        ASSERT_TRUE(slow.sendText("{\"subsc-data-value-changed\":" + ids + "}"));
        ASSERT_TRUE(slow.sendText(R"({"subscribe":"data-value-changed"})"));
        ASSERT_TRUE(slow.sync());
    }

    // Until `slow` is logged dropped in `capture`, or `ms` have passed:
    // each round changes every value and `slow` says keepalive, while the
    // fixture's client reads.
    bool feedUntilDropped(wstest::WsTestClient& slow, const std::function<void(int)>& feed,
                          testsupport::StderrCapture& capture, int ms)
    {
        int round = 0;
        return testsupport::waitFor(
            [&] {
                feed(++round);
                EXPECT_TRUE(slow.sendText("keepalive"));
                EXPECT_TRUE(m_client.sync());
                return capture.text().find(droppedLine(slow)) != std::string::npos;
            },
            ms);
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

namespace {

// The ways to the websocket route: the web port, through the front (the
// server's own port on loopback opens no websocket, see
// RefusedHandshakesAreAnsweredInHttp).
std::vector<std::pair<std::string, int>> websocketPorts(int webPort)
{
    return {{"through the front", webPort}};
}

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A websocket client on `port`, its handshake completed by the server, which
// then has `clients` of them.
void connectClient(wstest::WsTestClient& client, int port, size_t clients)
{
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(testsupport::waitFor([&] { return WSServer::nbClients(true) == clients; }));
}

// The status of a close frame's payload; 0 without one.
unsigned closeStatus(const std::string& payload)
{
    return payload.size() < 2 ? 0 : (unsigned(uint8_t(payload[0])) << 8) | uint8_t(payload[1]);
}

// The frames of a connection that the unit closed: the last one is its close
// frame with `status`, and the unit sent no control frame over 125 bytes.
void expectClosedWith(const std::vector<wstest::WsTestClient::Frame>& frames, unsigned status)
{
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().opcode, 0x8);
    EXPECT_EQ(closeStatus(frames.back().payload), status) << frames.back().payload;
    for (const wstest::WsTestClient::Frame& f : frames)
        if (f.opcode >= 0x8)
            EXPECT_LE(f.payload.size(), 125u) << "opcode " << int(f.opcode);
}

// Once a connection has ended, its client is gone from the server and its
// relay from the front: `clients` websockets are left.
void waitReleased(size_t clients)
{
    ASSERT_TRUE(testsupport::waitFor([&] { return WSServer::nbClients(false) == clients; }));
    ASSERT_TRUE(testsupport::waitFor([&] { return WebFront::inFlightCount() == clients; }));
}

} // namespace

// A close frame, with a status or without (what a browser's close() sends),
// of any code, with a reason or not, is answered with exactly one close frame
// echoing its status, after which nothing is sent and the connection ends;
// nothing is logged. A status no close frame may carry is answered as a
// protocol error (1002).
TEST_F(WsWebTest, AClosingFrameIsAnsweredOnceEchoingItsStatus)
{
    startAll();
    struct Case {
        std::string payload;
        std::string echoed;
    };
    const Case cases[] = {
        {"", ""},
        {std::string("\x03\xe8", 2), std::string("\x03\xe8", 2)}, // 1000
        {std::string("\x03\xe9", 2) + "going away", std::string("\x03\xe9", 2)},
        {std::string("\x0b\xb8", 2), std::string("\x0b\xb8", 2)}, // 3000
        {std::string("\x0f\xa0", 2), std::string("\x0f\xa0", 2)}, // 4000
        {std::string("\x0f\xa0", 2) + "bye", std::string("\x0f\xa0", 2)},
        {std::string("\x03\xed", 2), std::string("\x03\xea", 2)}, // 1005 is never sent
        {std::string("\x03", 1), std::string("\x03\xea", 2)},
        {std::string("\x03\xe8", 2) + "Normal connection closure", std::string("\x03\xe8", 2)},
    };
    for (const auto& port : websocketPorts(m_port)) {
        for (const Case& c : cases) {
            SCOPED_TRACE(port.first + ", close " + testing::PrintToString(c.payload));
            // A client that reads slowly, with events on their way to it:
            // they stop at the close.
            wstest::WsTestClient client;
            ASSERT_TRUE(client.connect(port.second, 4096));
            ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 2; }));
            ASSERT_TRUE(client.sendText(R"({"subscribe":"decimals-changed"})"));
            ASSERT_TRUE(client.sync());
            testsupport::StderrCapture capture;
            Json::Value bulky(Json::objectValue);
            bulky["display"] = std::string(4096, 'x');
            for (int i = 0; i < 200; ++i)
                WSServer::publish("decimals-changed", bulky);
            ASSERT_TRUE(client.sendFrame(0x8, c.payload));
            std::vector<wstest::WsTestClient::Frame> frames;
            ASSERT_TRUE(client.framesToEnd(frames));
            ASSERT_FALSE(frames.empty());
            ASSERT_EQ(frames.back().opcode, 0x8);
            EXPECT_EQ(frames.back().payload, c.echoed);
            EXPECT_EQ(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.opcode == 0x8; }), 1);
            ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
            capture.restore();
            const std::string log = capture.text();
            EXPECT_THAT(log, testing::Not(HasSubstr("ERROR"))) << log;
            if (c.payload.size() > 2 && c.payload.compare(2, std::string::npos, "Normal connection closure") == 0)
                EXPECT_THAT(log, HasSubstr("WSServer::handleData: Normal connection closure"));
            else
                EXPECT_THAT(log, testing::Not(HasSubstr("WSServer"))) << log;
        }
    }
    EXPECT_FALSE(m_client.closed());
}

// An independent client (python3-websockets) through both ways: a message
// sent in three frames subscribes, and its close with code 4000 and a reason
// is answered at once with the same code, a clean close.
TEST_F(WsWebTest, APythonClientsFramedMessageAndCloseHandshakeComplete)
{
    startAll();
    const char* const PEER = R"(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect('ws://127.0.0.1:%s/api/v1/dataloggersock' % port, ping_interval=None) as ws:
        await ws.send(['{"subscribe": ', '"decimals-', 'changed"}'])
        # The pong comes once the server has read what was sent before.
        await asyncio.wait_for(await ws.ping(), 30)
        print('READY', flush=True)
        print('EVENT', await asyncio.wait_for(ws.recv(), 30), end='', flush=True)
        await asyncio.wait_for(ws.close(code=4000, reason='bye'), 30)
        print('CLOSED', ws.close_code, flush=True)
asyncio.run(main(sys.argv[1]))
)";
    for (const auto& port : websocketPorts(m_port)) {
        SCOPED_TRACE(port.first);
        testsupport::StderrCapture capture;
        nettest::PeerProcess peer(PEER, {std::to_string(port.second)});
        ASSERT_EQ(peer.waitFor("READY", 30000), "");
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 2; }));
        WSServer::publish("decimals-changed", parse(R"({"display":3})"));
        EXPECT_EQ(peer.waitFor("EVENT ", 30000), "{\"decimals-changed\":{\"display\":3}}");
        EXPECT_EQ(peer.waitFor("CLOSED ", 30000), "4000");
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
        capture.restore();
        EXPECT_THAT(capture.text(), testing::Not(testing::AnyOf(HasSubstr("WSServer"), HasSubstr("ERROR"))))
            << capture.text();
    }
}

// The frames of a message, control frames between them, are joined before
// it is read. A message up to the size limit is taken however it is framed;
// a longer one fails the connection with 1009 as soon as the head of one of
// its frames announces more, before that frame goes to the server; logged.
TEST_F(WsWebTest, FramesOfAMessageAreJoinedUpToTheSizeLimit)
{
    startAll();
    // {"subscribe":"<event>"} grown with blanks to `size` bytes.
    const auto subscription = [](const std::string& event, size_t size) {
        const std::string head = "{\"subscribe\":\"" + event + "\"";
        return head + std::string(size - head.size() - 1, ' ') + "}";
    };
    // `text` in frames of these sizes (the last takes the rest).
    const auto sendInFrames = [](wstest::WsTestClient& c, const std::string& text, std::vector<size_t> sizes) {
        size_t at = 0;
        for (size_t i = 0; i <= sizes.size(); ++i) {
            const size_t n = i < sizes.size() ? sizes[i] : text.size() - at;
            ASSERT_TRUE(c.sendFrame(i ? 0x0 : 0x1, text.substr(at, n), i == sizes.size()));
            at += n;
        }
    };
    const size_t limit = WSServer::MAX_MESSAGE_BYTES;
    testsupport::StderrCapture capture;
    wstest::WsTestClient c;
    connectClient(c, m_port, 2);
    ASSERT_TRUE(c.sendFrame(0x1, "{\"subscribe\": ", false));
    ASSERT_TRUE(c.sendFrame(0x9, "between")); // answered in the middle of the message
    ASSERT_TRUE(c.sendFrame(0x0, "\"decimals-", false));
    ASSERT_TRUE(c.sendFrame(0x0, "changed\"}", true));
    ASSERT_TRUE(c.sync());
    WSServer::publish("decimals-changed", parse(R"({"display":3})"));
    EXPECT_EQ(c.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":3}}\n");

    // The limit exactly, in frames and in one: taken.
    sendInFrames(c, subscription("alarm-deleted", limit), {10, limit - 20});
    ASSERT_TRUE(c.sendText(subscription("alarm-changed", limit)));
    ASSERT_TRUE(c.sync());
    for (const char* event : {"alarm-deleted", "alarm-changed"})
        WSServer::publish(event, Json::Value(1));
    std::vector<std::string> got;
    std::string m;
    while (got.size() < 2 && c.recv(m))
        got.push_back(m.substr(0, m.find(':')));
    EXPECT_EQ(got, (std::vector<std::string>{"{\"alarm-deleted\"", "{\"alarm-changed\""}));

    // One byte more, in frames (the connection above) or in one.
    const uint64_t handled = WSServer::nbMessagesHandled();
    sendInFrames(c, subscription("graphpage-deleted", limit + 1), {limit / 2, limit / 2});
    std::vector<wstest::WsTestClient::Frame> frames;
    ASSERT_TRUE(c.framesToEnd(frames));
    expectClosedWith(frames, 1009);
    EXPECT_EQ(frames.back().payload.substr(2), "message over " + std::to_string(limit) + " bytes");
    waitReleased(1);
    wstest::WsTestClient one;
    connectClient(one, m_port, 2);
    ASSERT_TRUE(one.sendText(subscription("graphpage-created", limit + 1)));
    frames.clear();
    ASSERT_TRUE(one.framesToEnd(frames));
    expectClosedWith(frames, 1009);
    waitReleased(1);
    // Neither reached the server whole.
    EXPECT_EQ(WSServer::nbMessagesHandled(), handled);
    capture.restore();
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("WebServer: websocket from 127.0.0.1:"));
    EXPECT_THAT(log, HasSubstr(" failed: 1009 message over " + std::to_string(limit) + " bytes")) << log;
    EXPECT_THAT(log, testing::Not(testing::AnyOf(HasSubstr("ERROR"), HasSubstr("WSServer")))) << log;
    EXPECT_FALSE(m_client.closed());
}

// A frame that RFC 6455 says fails the connection does so before the server
// reads it: the client gets a close frame with the status that says why
// (1002 a protocol error, 1007 a text or close reason not in UTF-8, 1009 a
// message over the limit, from the head that announces it), then the end of
// the connection; the server acts on nothing of it and releases its client;
// the front logs it as the client's fault. The other client goes on.
TEST_F(WsWebTest, FramesTheProtocolForbidsFailTheConnectionBeforeTheServerReadsThem)
{
    startAll();
    using wstest::WsTestClient;
    const std::string subscribe = R"({"subscribe":"decimals-changed"})";
    // A subscription whose text holds `bytes`.
    const auto with = [](const std::string& bytes) { return "{\"subscribe\":\"decimals-changed\",\"x\":\"" + bytes + "\"}"; };
    const auto frame = [](uint8_t first, const std::string& payload) { return WsTestClient::frame(first, payload); };
    // A masked frame whose length takes the 16-bit (`lengthBytes` 2) or
    // the 64-bit (8) form, whatever it is.
    const auto inForm = [](uint8_t first, const std::string& payload, int lengthBytes) {
        std::string f(1, char(first));
        f += char(0x80 | (lengthBytes == 2 ? 126 : 127));
        for (int i = lengthBytes - 1; i >= 0; --i)
            f += char((uint64_t(payload.size()) >> (8 * i)) & 0xff);
        const std::string shortest = WsTestClient::frame(first, payload);
        return f + shortest.substr(shortest.size() - payload.size() - 4);
    };
    struct Case {
        std::string what;
        std::string bytes;
        unsigned status;
        std::string reason = ""; // checked when given
    };
    std::vector<Case> cases = {
        {"an unmasked frame", WsTestClient::frame(0x81, subscribe, false), 1002},
        {"reserved bit 1", frame(0xc1, subscribe), 1002},
        {"reserved bit 2", frame(0xa1, subscribe), 1002},
        {"reserved bit 3", frame(0x91, subscribe), 1002},
        {"a ping of 126 bytes", frame(0x89, std::string(126, 'p')), 1002, "control frame over 125 bytes"},
        {"a ping of 200 bytes", frame(0x89, std::string(200, 'p')), 1002},
        {"a fragmented ping", frame(0x09, "pi") + frame(0x80, "ng"), 1002},
        {"a close of 126 bytes", frame(0x88, "\x03\xe8" + std::string(124, 'r')), 1002},
        {"a continuation without a message", frame(0x80, subscribe), 1002},
        {"a message begun inside another", frame(0x01, "{\"subscribe\":") + frame(0x81, subscribe), 1002},
        {"a length beyond 63 bits", WsTestClient::frame(0x81, "", true, uint64_t(1) << 63), 1002},
        {"a byte no UTF-8 text holds", frame(0x81, with("\xff")), 1007},
        {"a longer form than needed", frame(0x81, with("\xc0\xaf")), 1007},
        {"a surrogate", frame(0x81, with("\xed\xa0\x80")), 1007},
        {"beyond U+10FFFF", frame(0x81, with("\xf4\x90\x80\x80")), 1007},
        {"a character cut at the message's end", frame(0x81, subscribe + "\xe2\x82"), 1007},
        {"a later fragment not in UTF-8", frame(0x01, "{\"subscribe\":\"decimals-") + frame(0x80, "chang\xff" "ed\"}"),
         1007},
        {"a close reason not in UTF-8", frame(0x88, "\x03\xe8" "bye\xff"), 1007},
        {"a message over the limit in one frame's head", WsTestClient::frame(0x81, "", true, uint64_t(100) << 20),
         1009},
        {"a message over the limit across frames",
         frame(0x01, std::string(200000, ' ')) + WsTestClient::frame(0x80, "", true, 100000), 1009},
        {"10 bytes in the 16-bit form", inForm(0x81, std::string(10, ' '), 2), 1002, "length not in its shortest form"},
        {"10 bytes in the 64-bit form", inForm(0x81, std::string(10, ' '), 8), 1002, "length not in its shortest form"},
        {"300 bytes in the 64-bit form", inForm(0x81, std::string(300, ' '), 8), 1002,
         "length not in its shortest form"},
        {"a ping of 5 bytes in the 16-bit form", inForm(0x89, "hello", 2), 1002, "length not in its shortest form"},
    };
    for (uint8_t opcode : {3, 4, 5, 6, 7, 11, 12, 13, 14, 15})
        cases.push_back({"opcode " + std::to_string(opcode), frame(uint8_t(0x80 | opcode), subscribe), 1002});
    testsupport::StderrCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WsTestClient client;
        connectClient(client, m_port, 2);
        ASSERT_TRUE(client.sync());
        const uint64_t handled = WSServer::nbMessagesHandled();
        ASSERT_TRUE(client.sendRaw(c.bytes));
        std::vector<WsTestClient::Frame> frames;
        ASSERT_TRUE(client.framesToEnd(frames));
        expectClosedWith(frames, c.status);
        if (!c.reason.empty() && !frames.empty())
            EXPECT_EQ(frames.back().payload.substr(2), c.reason);
        waitReleased(1);
        EXPECT_EQ(WSServer::nbMessagesHandled(), handled);
    }
    capture.restore();
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr("WebServer: websocket from 127.0.0.1:"));
    EXPECT_THAT(log, HasSubstr(" failed: 1002 unmasked frame")) << log;
    EXPECT_THAT(log, testing::Not(testing::AnyOf(HasSubstr("ERROR"), HasSubstr("WSServer")))) << log;
    send(subscribe);
    WSServer::publish("decimals-changed", parse(R"({"display":3})"));
    EXPECT_FALSE(m_client.waitFor("decimals-changed").empty());
}

// What the protocol allows still passes: a text message cut into one-byte
// fragments (its characters split between them) with pings between, sent a
// byte at a time, and a close whose reason is in UTF-8.
TEST_F(WsWebTest, FramingsTheProtocolAllowsStillPass)
{
    startAll();
    wstest::WsTestClient c;
    connectClient(c, m_port, 2);
    const std::string text = "{\"subscribe\":\"decimals-changed\",\"note\":\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\"}";
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        bytes += wstest::WsTestClient::frame(uint8_t((i + 1 == text.size() ? 0x80 : 0) | (i ? 0x0 : 0x1)),
                                             text.substr(i, 1));
        if (i % 8 == 0)
            bytes += wstest::WsTestClient::frame(0x89, "");
    }
    for (char b : bytes)
        ASSERT_TRUE(c.sendRaw(std::string(1, b)));
    ASSERT_TRUE(c.sync());
    WSServer::publish("decimals-changed", parse(R"({"display":3})"));
    EXPECT_EQ(c.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":3}}\n");
    ASSERT_TRUE(c.sendFrame(0x8, "\x03\xe8" "au revoir \xc3\xa9t\xc3\xa9"));
    std::vector<wstest::WsTestClient::Frame> frames;
    ASSERT_TRUE(c.framesToEnd(frames));
    expectClosedWith(frames, 1000);
    waitReleased(1);
}

// A client that announces a frame of 100 MiB is refused from its head: the
// close (1009) comes before any of the payload was sent. An independent client (python3-websockets) that
// sends 300,000 bytes in one message is told the same.
TEST_F(WsWebTest, AHugeAnnouncedFrameIsRefusedBeforeItsPayload)
{
    startAll();
    wstest::WsTestClient c;
    connectClient(c, m_port, 2);
    const uint64_t handled = WSServer::nbMessagesHandled();
    ASSERT_TRUE(c.sendRaw(wstest::WsTestClient::frame(0x81, "", true, uint64_t(100) << 20)));
    std::vector<wstest::WsTestClient::Frame> frames;
    ASSERT_TRUE(c.framesToEnd(frames));
    expectClosedWith(frames, 1009);
    waitReleased(1);
    EXPECT_EQ(WSServer::nbMessagesHandled(), handled);

    const char* const PEER = R"(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect('ws://127.0.0.1:%s/api/v1/dataloggersock' % port, ping_interval=None) as ws:
        await ws.send('{"subscribe": "decimals-changed"}' + ' ' * 300000)
        try:
            await asyncio.wait_for(ws.recv(), 30)
            print('OPEN', flush=True)
        except websockets.exceptions.ConnectionClosed as e:
            print('CLOSED', e.rcvd.code if e.rcvd else None, e.rcvd.reason if e.rcvd else '', flush=True)
asyncio.run(main(sys.argv[1]))
)";
    nettest::PeerProcess peer(PEER, {std::to_string(m_port)});
    EXPECT_EQ(peer.waitFor("CLOSED ", 30000),
              "1009 message over " + std::to_string(WSServer::MAX_MESSAGE_BYTES) + " bytes");
    waitReleased(1);
    EXPECT_EQ(WSServer::nbMessagesHandled(), handled);
    EXPECT_FALSE(m_client.closed());
}

// Legal messages log nothing: an empty object, a keepalive, a subscription,
// a close with code 4000 and a reason. A client's malformed or unknown
// messages are logged once per connection, the first one with the Part's
// text, and the others counted when it closes.
TEST_F(WsWebTest, LegalMessagesLogNothingAndAClientsFaultsOnceAConnection)
{
    startAll();
    for (const auto& port : websocketPorts(m_port)) {
        SCOPED_TRACE(port.first);
        wstest::WsTestClient c;
        connectClient(c, port.second, 2);
        testsupport::StderrCapture capture;
        for (const char* legal : {"{}", "keepalive", R"({"subscribe":"decimals-changed"})"})
            ASSERT_TRUE(c.sendText(legal));
        ASSERT_TRUE(c.sync());
        EXPECT_THAT(capture.text(), testing::Not(testing::AnyOf(HasSubstr("WSServer"), HasSubstr("ERROR"))))
            << capture.text();
        for (const char* faulty : {"hello", R"({"what":1})", R"({"subscribe":"nope"})", "{\"subscribe\":"})
            ASSERT_TRUE(c.sendText(faulty));
        ASSERT_TRUE(c.sync());
        ASSERT_TRUE(c.sendFrame(0x8, std::string("\x0f\xa0", 2) + "done"));
        std::vector<wstest::WsTestClient::Frame> frames;
        ASSERT_TRUE(c.framesToEnd(frames));
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
        capture.restore();
        const std::string log = capture.text();
        EXPECT_EQ(countOf(log, "WSServer::handleData: Failed to parse: not a Json object [127.0.0.1:"), 1u) << log;
        // That line and the count at the close, nothing of the others.
        EXPECT_EQ(countOf(log, "WSServer"), 2u) << log;
        EXPECT_THAT(log, HasSubstr(" closed, 3 more faulty messages of it not logged")) << log;
        EXPECT_THAT(log, testing::Not(HasSubstr("ERROR"))) << log;
    }
}

namespace {

// The longest text of `head`, items separated by commas, and `tail` that
// the unit takes as one message; `item(i)` is the i-th item.
std::string largestMessage(const std::string& head, const std::function<std::string(size_t)>& item,
                           const std::string& tail)
{
    std::string text = head;
    for (size_t i = 0;; ++i) {
        const std::string next = (i ? "," : "") + item(i);
        if (text.size() + next.size() + tail.size() > WSServer::MAX_MESSAGE_BYTES)
            break;
        text += next;
    }
    return text + tail;
}

} // namespace

// Messages of the largest size taken, of every shape: those that cannot be
// a command are refused as such (logged showing only their start), commands
// beside large members run, an identifier list of that size is read whole;
// the connection goes on serving after each.
TEST_F(WsWebTest, TheLargestMessagesOfEveryShapeAreReadAndTheConnectionGoesOn)
{
    NodeProbe* probe = addProbe("pr");
    startAll();
    const auto zero = [](size_t) { return std::string("0"); };
    const std::string zeros = largestMessage("[", zero, "]");
    const std::string unsupported = "WSServer::handleData: Client received unsupported websocket data: ";
    struct Case {
        const char* what;
        std::string text;
        std::string logged; // empty: nothing logged
    };
    const Case cases[] = {
        {"an array of numbers", zeros, unsupported + zeros.substr(0, 200)},
        {"an array of texts", largestMessage("[", [](size_t) { return std::string("\"abc\""); }, "]"),
         unsupported + "[\"abc\",\"abc\""},
        {"an array of objects", largestMessage("[", [](size_t) { return std::string("{\"a\":[{}]}"); }, "]"),
         unsupported + "[{\"a\":[{}]},"},
        {"an object of many members",
         largestMessage("{", [](size_t i) { return "\"k" + std::to_string(i) + "\":[0]"; }, "}"),
         unsupported + "{\"k0\":[0],\"k1\":[0],"},
        {"a text", "\"" + std::string(WSServer::MAX_MESSAGE_BYTES - 2, 'x') + "\"",
         "WSServer::handleData: Failed to parse: not a Json object"},
        {"a command's object with a large member",
         largestMessage(R"({"subsc-probe":{"kalvo_id":"pr","red_id":"r","more":[)", zero, "]}}"),
         unsupported + R"({"subsc-probe":{"kalvo_id":"pr","red_id":"r","more":[0,0,)"},
        {"a command beside a large member",
         largestMessage(R"({"subscribe":"decimals-changed","more":[)", zero, "]}"), ""},
        {"a command of a large text", "{\"subscribe\":\"" + std::string(WSServer::MAX_MESSAGE_BYTES - 20, 'x') + "\"}",
         "Subscribe to unsupported websocket event xxx"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.text.size(), WSServer::MAX_MESSAGE_BYTES);
        ASSERT_GT(c.text.size(), WSServer::MAX_MESSAGE_BYTES - 20);
        // Each on a connection of its own: a connection's first fault is
        // logged.
        wstest::WsTestClient fresh;
        connectClient(fresh, m_port, 2);
        testsupport::StderrCapture capture;
        ASSERT_TRUE(fresh.sendText(c.text));
        ASSERT_TRUE(fresh.sync());
        capture.restore();
        const std::string log = capture.text();
        if (c.logged.empty()) {
            EXPECT_THAT(log, testing::Not(testing::AnyOf(HasSubstr("WSServer"), HasSubstr("ERROR")))) << log;
        } else {
            EXPECT_THAT(log, HasSubstr(c.logged));
            EXPECT_EQ(countOf(log, ", further faults of this connection are not logged]"), 1u);
            // A log line shows the start of a refused text, not the text.
            EXPECT_LT(log.size(), 2048u);
        }
        EXPECT_THAT(log, testing::Not(HasSubstr("ERROR")));
        // The refused object command changed nothing.
        EXPECT_EQ(probe->getRedID(), "");
        // The connection serves on.
        EXPECT_FALSE(fresh.closed());
        ASSERT_TRUE(fresh.sendText(R"({"subscribe":"decimals-changed"})"));
        ASSERT_TRUE(fresh.sync());
        WSServer::publish("decimals-changed", parse(R"({"display":3})"));
        EXPECT_EQ(fresh.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":3}}\n");
        fresh.close();
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
    }
}

// An identifier list as long as a message may be is read whole: its last
// identifier is watched. A number beyond the 16 bits of an identifier is out
// of range and skipped, never read as the identifier of its low bits.
TEST_F(WsWebTest, ALongIdentifierListIsReadWholeAndItsIdsKeptInSixteenBits)
{
    ValueNode* n = addNode("n1", "n1");
    n->out(0)["c"] = 1.0f;
    n->out(0)["a"] = 1.0f;
    n->out(0)["b"] = 1.0f;
    startAll();
    const VarId a = n->out(0).get("a").getVarId();
    const VarId b = n->out(0).get("b").getVarId();
    const VarId c = n->out(0).get("c").getVarId();
    // a only as 65536 + a (its low 16 bits), c nowhere, b only at the end.
    const std::string list = largestMessage("{\"subsc-data-value-changed\":[" + std::to_string(65536 + a) + ",",
                                            [](size_t) { return std::string("65535"); },
                                            "," + std::to_string(b) + "]}");
    testsupport::StderrCapture capture;
    ASSERT_TRUE(m_client.sendText(list));
    ASSERT_TRUE(m_client.sendText(R"({"subscribe":"data-value-changed"})"));
    ASSERT_TRUE(m_client.sync());
    capture.restore();
    EXPECT_THAT(capture.text(), testing::Not(testing::AnyOf(HasSubstr("WSServer"), HasSubstr("ERROR"))))
        << capture.text();
    // a and c change first: a watched one comes in the turn of b's change
    // or before.
    n->out(0)["a"] = 2.0f;
    n->out(0)["c"] = 2.0f;
    n->out(0)["b"] = 3.0f;
    std::vector<VarId> seen;
    for (bool bSeen = false; !bSeen;) {
        const std::string m = m_client.waitFor("data-value-changed", 5000);
        ASSERT_FALSE(m.empty()) << "b's change never came";
        const Json::Value changed = parse(m)["data-value-changed"];
        for (const Json::Value& v : changed) {
            // The event names a value by its group and variable.
            seen.push_back(VarId(v["id"].asUInt() & 0xffff));
            bSeen = bSeen || seen.back() == b;
        }
    }
    std::string ids;
    for (VarId id : seen)
        ids += " " + std::to_string(id);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), a), 1) << "a (" << a << ") was asked for as 65536 + a:" << ids;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), c), 0) << "c (" << c << ") was never asked for:" << ids;
}

// A websocket handshake the route cannot take is refused with an HTTP reply
// (the server library would write a bare text): another protocol version
// gets 426 naming version 13, a handshake without key 400, and a websocket
// asked where there is no websocket route 404, one in HTTP/1.0 400. Through the front and
// straight to the server alike. A proper handshake opens through the front
// only: the server's own port takes none (403), as only the front checks a
// websocket's frames.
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
        std::string method = "GET";
        std::string version = "HTTP/1.1";
    };
    const Case cases[] = {
        {WSServer::ROUTE, upgrade + key + "Sec-WebSocket-Version: 13\r\n",
         "HTTP/1.1 405 Method Not Allowed \r\nAllow: GET\r\nAccess-Control-Allow-Origin: *\r\n"
         "Content-Type: text/plain\r\nConnection: close\r\n\r\n",
         "PUT"},
        {WSServer::ROUTE, upgrade + key + "Sec-WebSocket-Version: 8\r\n", upgradeRequired},
        {WSServer::ROUTE, upgrade + key + "Sec-WebSocket-Version: 13, 8\r\n", upgradeRequired},
        {WSServer::ROUTE, upgrade + key, upgradeRequired},
        {WSServer::ROUTE, upgrade + "Sec-WebSocket-Version: 13\r\n", refusal(400, "Malformed websocket request")},
        {std::string(WSServer::ROUTE) + "x", upgrade + key + "Sec-WebSocket-Version: 13\r\n", refusal(404, "Not Found")},
        {"/api/v1/version", upgrade + key + "Sec-WebSocket-Version: 13\r\n", refusal(404, "Not Found")},
        {WSServer::ROUTE, "", refusal(404, "Not Found")},
        // The upgrade is an HTTP/1.1 mechanism.
        {WSServer::ROUTE, upgrade + key + "Sec-WebSocket-Version: 13\r\n",
         refusal(400, "Bad request: a websocket handshake needs HTTP/1.1"), "GET", "HTTP/1.0"},
    };
    const int server = ThreadWebServer::serverPort();
    const std::pair<std::string, int> ports[] = {{"through the front", m_port}, {"straight to the server", server}};
    for (const auto& port : ports) {
        for (const Case& c : cases) {
            SCOPED_TRACE(port.first + " " + c.path + "\n" + c.headers);
            EXPECT_EQ(testsupport::httpExchange(port.second, c.method + " " + c.path + " " + c.version +
                                                                 "\r\nHost: x\r\n" + c.headers + "\r\n"),
                      c.reply);
        }
    }
    wstest::WsTestClient opened;
    connectClient(opened, m_port, 2);
    opened.close();
    ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
    EXPECT_EQ(testsupport::httpExchange(server, "GET " + std::string(WSServer::ROUTE) + " HTTP/1.1\r\nHost: x\r\n" +
                                                    upgrade + key + "Sec-WebSocket-Version: 13\r\n\r\n"),
              refusal(403, "Forbidden: websockets are served on the web port"));
    EXPECT_EQ(WSServer::nbClients(false), 1u);
    // The fixture's own client, open all along, is still open and served.
    EXPECT_FALSE(m_client.closed());
    ASSERT_TRUE(m_client.sync());
    send(R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":3})"));
    EXPECT_EQ(m_client.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":3}}\n");
}

// Deep nesting on the websocket and in every JSON body of the REST API is
// refused as malformed, on the server's own worker threads.
TEST_F(WsWebTest, DeeplyNestedTextsAreRefusedAndTheServerGoesOn)
{
    startAll();
    testsupport::StderrCapture capture;
    for (size_t depth : {64u, 65u, 220u, 300u, 1000u, 100000u}) {
        SCOPED_TRACE(depth);
        // Each on a connection of its own: a connection's first fault is
        // logged.
        wstest::WsTestClient deep;
        connectClient(deep, m_port, 2);
        ASSERT_TRUE(deep.sendText(std::string(depth, '[')));
        ASSERT_TRUE(deep.sendText("{\"subscribe\":" + std::string(depth, '{')));
        ASSERT_TRUE(deep.sync());
        deep.close();
        ASSERT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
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


// A browser that stops reading answers no ping: six unanswered pings (14 s
// without a word from it) drop it, logged with its address, and it is told
// why with a close frame of status 1008 before its connection ends. It used
// to be cut without a close frame or a log line. The browser that reads is
// served on.
TEST_F(WsWebTest, ABrowserThatStopsReadingIsDroppedOnceItAnswersNoPing)
{
    startAll();
    wstest::WsTestClient silent;
    connectClient(silent, m_port, 2);
    ASSERT_TRUE(silent.sendText(R"({"subscribe":"decimals-changed"})"));
    ASSERT_TRUE(silent.sync());
    testsupport::StderrCapture capture;
    // Meanwhile the fixture's client reads, and so answers every ping.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            EXPECT_TRUE(m_client.sync());
            return capture.text().find(droppedLine(silent)) != std::string::npos;
        },
        120000))
        << capture.text();
    std::vector<wstest::WsTestClient::Frame> frames;
    ASSERT_TRUE(silent.framesToEnd(frames, 30000));
    capture.restore();
    const std::string log = capture.text();
    EXPECT_THAT(log, HasSubstr(droppedLine(silent) + "no answer to the pings)\n"));
    EXPECT_EQ(countOf(log, " dropped, "), 1u) << log;
    ASSERT_EQ(frames.size(), 7u);
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        EXPECT_EQ(frames[i].opcode, 0x9) << i;
    EXPECT_EQ(frames.back().opcode, 0x8);
    EXPECT_EQ(frames.back().payload, std::string("\x03\xf0too far behind"));

    EXPECT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
    send(R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":4})"));
    EXPECT_EQ(m_client.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":4}}\n");
}

// A browser that reads nothing while it goes on talking (its "keepalive"
// texts answer for it) falls behind a fast feed of values: once a message
// has waited for it 10 s in the unit (after what the connection holds) it is
// dropped, logged with its address and how far behind it was, and its
// connection ends. The browser that reads is served on.
TEST_F(WsWebTest, ABrowserThatStopsReadingBehindAFastFeedIsDroppedAfter10s)
{
    // Sixteen thousand values (a thousand on each of sixteen outputs), all
    // watched, all changed between two turns: half a megabyte a turn.
    wstest::WsTestClient slow;
    std::function<void(int)> feed;
    ASSERT_NO_FATAL_FAILURE(watchedFeed(slow, 16, 1000, feed));

    testsupport::StderrCapture capture;
    ASSERT_TRUE(feedUntilDropped(slow, feed, capture, 180000)) << capture.text();
    // Its next word ends the connection; a close frame, if any, says why.
    ASSERT_TRUE(slow.sendText("keepalive"));
    std::vector<wstest::WsTestClient::Frame> frames;
    ASSERT_TRUE(slow.framesToEnd(frames, 60000));
    capture.restore();
    const std::string log = capture.text();
    const size_t at = log.find(droppedLine(slow));
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const size_t ms = line.rfind(" bytes, ");
    ASSERT_NE(ms, std::string::npos) << line;
    EXPECT_GE(std::stoul(line.substr(ms + 8)), 10000u) << line;
    EXPECT_EQ(line.substr(line.size() - 4), " ms)") << line;
    EXPECT_EQ(countOf(log, " dropped, "), 1u) << log;
    for (const auto& f : frames) {
        if (f.opcode == 0x8) {
            EXPECT_EQ(f.payload, std::string("\x03\xf0too far behind"));
        }
    }

    EXPECT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 1; }));
    send(R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":5})"));
    EXPECT_EQ(m_client.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":5}}\n");
}

// A client that stops inside a frame (its head sent and part of its
// payload) can answer no ping, and the server, waiting for the payload,
// sends none: 14 s after its last byte it is dropped, logged with its
// address, and told why with a close frame of status 1008. Such clients
// holding every websocket place locked every browser out for good; once
// they are gone a browser is served again. The client that answers the
// pings is served all along.
TEST_F(WsWebTest, ClientsStalledInsideAFrameAreDroppedAndBrowsersServedAgain)
{
    startAll();
    const size_t stalled = WSServer::MAX_CLIENTS - 1;
    std::vector<std::unique_ptr<wstest::WsTestClient>> clients;
    for (size_t i = 0; i < stalled; ++i) {
        clients.push_back(std::make_unique<wstest::WsTestClient>());
        connectClient(*clients.back(), m_port, i + 2);
    }
    testsupport::StderrCapture capture;
    for (size_t i = 0; i < stalled; ++i) {
        // A text frame of 20 bytes of which 3 come, or one of 200 KiB of
        // which half comes.
        const size_t size = i % 2 ? 200 * 1024 : 20;
        const std::string frame = wstest::WsTestClient::frame(0x81, std::string(size, ' '));
        ASSERT_TRUE(clients[i]->sendRaw(frame.substr(0, frame.size() - size + (i % 2 ? size / 2 : 3))));
    }
    wstest::WsTestClient refused;
    EXPECT_FALSE(refused.connect(m_port));
    EXPECT_EQ(refused.status(), "HTTP/1.1 503 Too many websocket clients");

    ASSERT_TRUE(testsupport::waitFor(
        [&] {
            EXPECT_TRUE(m_client.sync());
            return countOf(capture.text(), " dropped, ") >= stalled;
        },
        120000))
        << capture.text();
    const std::string log = capture.text();
    for (size_t i = 0; i < stalled; ++i) {
        SCOPED_TRACE(i);
        const std::string dropped = droppedLine(*clients[i]) + "stalled inside a frame, nothing for ";
        const size_t at = log.find(dropped);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_GE(std::stoul(log.substr(at + dropped.size())), uint64_t(WSServer::SILENT_MS));
        std::vector<wstest::WsTestClient::Frame> frames;
        ASSERT_TRUE(clients[i]->framesToEnd(frames, 30000));
        expectClosedWith(frames, 1008);
        EXPECT_EQ(frames.back().payload, std::string("\x03\xf0too far behind"));
    }
    waitReleased(1);
    wstest::WsTestClient browser;
    connectClient(browser, m_port, 2);
    ASSERT_TRUE(browser.sendText(R"({"subscribe":"decimals-changed"})"));
    ASSERT_TRUE(browser.sync());
    send(R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":4})"));
    EXPECT_EQ(browser.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":4}}\n");
    EXPECT_EQ(m_client.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":4}}\n");
    capture.restore();
    EXPECT_EQ(countOf(capture.text(), " dropped, "), stalled) << capture.text();
}

// A browser that talks (a keepalive all the time) but reads nothing, fed
// a few kilobytes a second: the unit's socket takes what it is sent for
// minutes, and none of it waits in the unit's queue. What it has not taken
// waits all the same: once some of it has waited 10 s the client is
// dropped, logged with how far behind it was, and told why in a close frame
// of status 1008 after what it was sent. The browser that reads goes on.
TEST_F(WsWebTest, ABrowserThatTalksButNeverReadsIsDroppedOnceWhatItLeftWaited10s)
{
    wstest::WsTestClient slow;
    std::function<void(int)> feed;
    ASSERT_NO_FATAL_FAILURE(watchedFeed(slow, 1, 16, feed));

    testsupport::StderrCapture capture;
    ASSERT_TRUE(feedUntilDropped(slow, feed, capture, 120000)) << capture.text();
    std::vector<wstest::WsTestClient::Frame> frames;
    ASSERT_TRUE(slow.framesToEnd(frames, 60000));
    expectClosedWith(frames, 1008);
    EXPECT_EQ(frames.back().payload, std::string("\x03\xf0too far behind"));
    for (size_t i = 0; i + 1 < frames.size(); ++i)
        EXPECT_TRUE(frames[i].opcode == 0x1 || frames[i].opcode == 0x9) << i << " " << int(frames[i].opcode);
    waitReleased(1);
    capture.restore();
    const std::string log = capture.text();
    const size_t at = log.find(droppedLine(slow));
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // "(<n> messages, <bytes> bytes, <ms> ms)"
    unsigned long messages = 0, bytes = 0, ms = 0;
    ASSERT_EQ(sscanf(line.c_str() + droppedLine(slow).size(), "%lu messages, %lu bytes, %lu ms)", &messages, &bytes,
                     &ms),
              3)
        << line;
    EXPECT_GT(messages, 0u) << line;
    EXPECT_GT(bytes, 0u) << line;
    EXPECT_GT(ms, 10000u) << line;
    EXPECT_EQ(countOf(log, " dropped, "), 1u) << log;

    send(R"({"subscribe":"decimals-changed"})");
    WSServer::publish("decimals-changed", parse(R"({"display":5})"));
    EXPECT_EQ(m_client.waitFor("decimals-changed"), "{\"decimals-changed\":{\"display\":5}}\n");
}
