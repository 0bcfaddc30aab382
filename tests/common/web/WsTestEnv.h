#pragma once
// A deployed graph, an HTTP server on a free loopback port with the websocket
// server on its route, and helpers to run publishing turns as the web server
// thread does.

#include "tests/common/nodes/DeployTestEnv.h"
#include "nodes/Node.h"
#include "nodes/ThreadInputData.h"
#include "tests/common/support/TestSupport.h"
#include "tests/common/web/WsTestClient.h"
#include "web/WSJson.h"
#include "web/WSServer.h"

#include <CivetServer.h>

#include <iterator>
#include <memory>
#include <regex>

namespace wstest {

class WsTest : public deploytest::DeployTest
{
protected:
    void SetUp() override
    {
        DeployTest::SetUp();
        listen(5000);
    }

    // (Re)starts the HTTP server on a free port; `requestTimeoutMs` also
    // bounds how long one websocket write may block.
    void listen(int requestTimeoutMs)
    {
        m_server.reset();
        std::vector<std::string> options = {"listening_ports",    "127.0.0.1:0", "request_timeout_ms",
                                            std::to_string(requestTimeoutMs), "websocket_timeout_ms", "2000",
                                            "enable_websocket_ping_pong", "yes", "linger_timeout_ms",
                                            "1000",               "num_threads", "25"};
        m_server.reset(new CivetServer(options));
        std::vector<int> ports = m_server->getListeningPorts();
        ASSERT_FALSE(ports.empty());
        m_port = ports[0];
        g_server = m_server.get();
        WSServer::WebServerLink link;
        link.attach = [](WSServer* ws) { g_server->addWebSocketHandler(WSServer::ROUTE, ws); };
        link.detach = [] { g_server->removeWebSocketHandler(WSServer::ROUTE); };
        link.pushProbe = [](const Json::Value& json) {
            Json::Value wrapped(Json::objectValue);
            wrapped["probe"] = json;
            WSServer::probePublish(WSJson::compact(wrapped) + "\n");
        };
        WSServer::setWebServerLink(link);
    }
    void TearDown() override
    {
        WSServer::stop();
        m_clients.clear();
        m_server.reset();
        WSServer::destroy();
        g_server = nullptr;
        DeployTest::TearDown();
    }

    // Deploys `topology` and starts the websocket server on it.
    void start(const std::string& topology)
    {
        ASSERT_TRUE(deploy(topology));
        Deployer::getInstance()->start();
        // The nodes' input threads log their start from their own threads:
        // let them have done so, or their lines fall into what a test reads
        // as logged by one of its steps.
        EXPECT_TRUE(testsupport::waitFor([] {
            for (const auto& entry : NodeBase::getGenNodeList()) {
                Node* n = dynamic_cast<Node*>(entry.second);
                ThreadInputData* input = n ? n->getInputThread() : nullptr;
                if (input && !input->hasStarted())
                    return false;
            }
            return true;
        }));
        WSServer::create();
    }

    // A connected client whose handshake the server has completed.
    WsTestClient& client(int rcvBuf = 0)
    {
        size_t before = WSServer::nbClients(true);
        size_t writers = writersStarted();
        m_clients.emplace_back(new WsTestClient);
        EXPECT_TRUE(m_clients.back()->connect(m_port, rcvBuf));
        EXPECT_TRUE(testsupport::waitFor([&] { return WSServer::nbClients(true) > before; }));
        // The client's writer thread logs its start from its own thread: let
        // it have done so, or the lines fall into what a test reads as logged
        // by one of its steps.
        if (m_log) {
            EXPECT_TRUE(testsupport::waitFor([&] { return writersStarted() > writers; }));
        }
        return *m_clients.back();
    }

    // How many client writer threads logged their start.
    size_t writersStarted() const
    {
        static const std::regex started("WsClient-[0-9]+ started\\.");
        std::string text = log();
        return size_t(std::distance(std::sregex_iterator(text.begin(), text.end(), started), std::sregex_iterator()));
    }

    // Sends `text` and waits until the server has handled it: the answer to
    // a ping on this connection says so (the server's count of handled
    // messages would not: every connection moves it, a closing frame of an
    // earlier case's client too).
    static void send(WsTestClient& c, const std::string& text)
    {
        ASSERT_TRUE(c.sendText(text));
        ASSERT_TRUE(c.sync());
    }

    // What `fn` logged.
    template <typename F>
    std::string logOf(F fn)
    {
        size_t before = log().size();
        fn();
        return log().substr(before);
    }

    static void turn()
    {
        WSServer::publishVarChanged();
        WSServer::publishNodeDataChanged();
        WSServer::publishUCDataChanged();
        WSServer::publishCurveChanged();
    }

    int m_port = 0;
    std::unique_ptr<CivetServer> m_server;
    std::vector<std::unique_ptr<WsTestClient>> m_clients;
    static CivetServer* g_server;
};

inline CivetServer* WsTest::g_server = nullptr;

} // namespace wstest
