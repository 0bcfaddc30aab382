// The websocket server on the real web server thread: its route, its
// publishing turns, the web queue for probe traces, and the REST routes'
// events.
#include "WebTestEnv.h"
#include "tests/common/web/WsTestClient.h"

#include "nodes/probe/NodeProbe.h"
#include "utils/system/MutexAttr.h"
#include "web/GraphsPages.h"
#include "web/ThreadWebServer.h"
#include "web/WebRequest.h"
#include "web/WSServer.h"

#include <gmock/gmock.h>

#include <algorithm>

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

TEST_F(WsWebTest, ProbeTracesCrossTheWebQueueAndLongOnesAreCut)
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
    m = m_client.waitFor("xxxx", 5000);
    EXPECT_EQ(m.size(), 65535u);
    EXPECT_EQ(m.substr(0, 19), "{\"probe\":{\"text\":\"x");
}
