#pragma once
// Set-up of the web server tests: a temporary configuration directory and
// device root, a small graph of nodes with values and dashboard values, the
// server on a free loopback port, and a raw-socket HTTP client.

#include "Application.h"
#include "Configuration.h"
#include "Decimals.h"
#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"
#include "nodes/UcDataValue.h"
#include "tests/common/support/HttpClient.h"
#include "tests/common/support/TestSupport.h"
#include "web/ThreadWebServer.h"
#include "web/WebHooks.h"
#include "tests/common/support/JsonText.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace webtest {

inline constexpr auto& parse = testsupport::parseJson;

// A free TCP port on loopback (bound, read back, released).
using testsupport::connectTo;
using testsupport::freePort;
using testsupport::httpExchange;

struct Reply {
    std::string raw;
    std::string status; // the status line without CR LF
    std::string body;
};

inline Reply splitReply(const std::string& raw)
{
    Reply r;
    r.raw = raw;
    size_t eol = raw.find("\r\n");
    r.status = raw.substr(0, eol);
    size_t end = raw.find("\r\n\r\n");
    if (end != std::string::npos)
        r.body = raw.substr(end + 4);
    return r;
}

// A node with three outputs whose values and dashboard values the tests read
// and change.
class ValueNode : public Node
{
public:
    explicit ValueNode(const Json::Value& v) : Node(v)
    {
        if (v.isMember("withUc")) {
            m_flag = declareBooleanUcDataValue("Flag", false, false);
            m_count = declareScalarUcDataValue("Count", false, 5, 0, 10, 1, {});
            m_label = declareStringUcDataValue("Label", "abc", false);
            m_gain = declareScalarUcDataValue("Gain", false, 2, 1.5f, 0.f, 100.f, 0.5f, {});
            m_table = declareTableUcDataValue("Table", false, TABLE, 2, 2);
        }
    }
    ~ValueNode() override
    {
        delete m_flag;
        delete m_count;
        delete m_label;
        delete m_gain;
        delete m_table;
    }
    void onInput(const NodeData*, uint8_t, uint8_t) override {}
    NodeData& out(uint8_t i) { return m_nodeData[i]; }

    static constexpr float TABLE[4] = {1, 2, 3, 4};
    UcDataValue* m_flag = nullptr;
    UcDataValue* m_count = nullptr;
    UcDataValue* m_label = nullptr;
    UcDataValue* m_gain = nullptr;
    UcDataValue* m_table = nullptr;
};

class WebTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mkdir((m_dir.path() + "/var").c_str(), 0755);
        mkdir((m_dir.path() + "/var/log").c_str(), 0755);
        mkdir((m_dir.path() + "/dev").c_str(), 0755);
        m_dir.write("dev/ttyprintk", "");
        setenv("CORVANE_DEVICE_ROOT", m_dir.path().c_str(), 1);
        unsetenv("CORVANEAPP_PORT");
        Application::setEnd(false);
        m_port = freePort();
    }
    void TearDown() override
    {
        stopServer();
        for (NodeBase* n : m_made)
            delete n;
        m_made.clear();
        NodeBase::clearRegistries();
        // Group and value identifiers are process-wide: the next test
        // numbers its values from 0 again.
        NodeData::resetRegistries();
        Decimals::destroy();
        Configuration::destroy();
        Application::setEnd(false);
    }

    // Writes `text` as the unit's configuration file and reads it in.
    bool loadConfiguration(const std::string& text)
    {
        m_dir.write("corvane.conf", text);
        Configuration::setConfDir(m_dir.path());
        Configuration::create();
        return Configuration::parse();
    }

    // Writes the configuration (its "WebServer" section takes the test's
    // port unless `webServer` gives one) and starts the server. The test's
    // port was free when picked, but another process may have bound it
    // since: the server then starts again on another free port (also when
    // the environment names the test's port).
    void startServer(const Json::Value& conf = Json::Value(Json::objectValue), bool withPort = true)
    {
        for (int attempt = 1;; ++attempt) {
            Json::Value c = conf;
            if (withPort && !c["WebServer"].isMember("Port"))
                c["WebServer"]["Port"] = std::to_string(m_port);
            ASSERT_TRUE(loadConfiguration(c.toStyledString()));
            Decimals::create();
            ThreadWebServer::create();
            const char* env = getenv("CORVANEAPP_PORT");
            const bool envPort = env && std::to_string(m_port) == env;
            const bool ownPort = ThreadWebServer::choosePort() == std::to_string(m_port) &&
                                 ((withPort && !conf["WebServer"].isMember("Port")) || envPort);
            if (ThreadWebServer::serving() || !ownPort || attempt == 5)
                break;
            stopServer();
            Decimals::destroy();
            Configuration::destroy();
            m_port = freePort();
            if (envPort)
                setenv("CORVANEAPP_PORT", std::to_string(m_port).c_str(), 1);
        }
        ASSERT_TRUE(ThreadWebServer::serving());
        ASSERT_TRUE(testsupport::waitFor([&] { return get("/api/v1/version").status.find("200") != std::string::npos; },
                                         10000));
    }
    void stopServer() { ThreadWebServer::destroy(); }

    // A processing node named `name` with `outputs` outputs, registered.
    ValueNode* addNode(const std::string& id, const std::string& name, int outputs = 1, bool withUc = false)
    {
        Json::Value v;
        v["id"] = id;
        v["type"] = "webtest";
        v["name"] = name;
        v["wires"] = Json::Value(Json::arrayValue);
        for (int i = 0; i < outputs; ++i)
            v["wires"].append(Json::Value(Json::arrayValue));
        if (withUc)
            v["withUc"] = true;
        auto* n = new ValueNode(v);
        NodeBase::registerNode(n);
        m_made.push_back(n);
        return n;
    }

    Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& extraHeaders = "", bool withLength = true)
    {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
        if (withLength && (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE"))
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        return splitReply(httpExchange(m_port, req));
    }
    Reply get(const std::string& path) { return request("GET", path); }

    testsupport::TempDir m_dir;
    int m_port = 0;
    std::vector<NodeBase*> m_made;
};

// Everything the server writes until it closes (or stays silent for 30 s);
// closes `fd`.
inline std::string readToClose(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1)
            break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    close(fd);
    return out;
}

inline const std::string OK_HEADER =
    "HTTP/1.1 200 OK \r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

inline std::string refusal(int code, const std::string& text)
{
    return "HTTP/1.1 " + std::to_string(code) + " " + text +
           " \r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";
}

} // namespace webtest
