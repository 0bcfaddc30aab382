#pragma once
// Deployment tests of the instrument processor inputs, whose clients live
// on the main thread's Qt event loop: a QCoreApplication on the test's
// thread, which runs the loop while it waits; optionally the process's web
// server on a free port, for the data and node-kind routes.

#include "CaptureDeployTest.h"
#include "tests/common/support/OwnSockets.h"

#include "Configuration.h"
#include "Decimals.h"
#include "tests/common/support/HttpClient.h"
#include "tests/common/support/JsonText.h"
#include "web/ThreadWebServer.h"

#include <QCoreApplication>

#include <functional>
#include <json/json.h>
#include <memory>
#include <string>
#include <utility>

namespace nodetest {

class InstrumentDeployTest : public CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        static int argc = 1;
        static char arg0[] = "corvane-test";
        static char* argv[] = {arg0, nullptr};
        m_app.reset(new QCoreApplication(argc, argv));
    }
    void TearDown() override
    {
        runFor(100);
        finish();
        // FTP sessions that Qt closes with their servers are freed once the
        // server answers, which on a loaded machine takes its time: the loop
        // runs until none is left (the servers must still be up).
        spin([] { return testsupport::ownTcpConnectionsTo(21) == 0; }, 20000);
        // What the clients left to the loop (sockets handed to deleteLater).
        drain(200);
        if (m_web) {
            ThreadWebServer::destroy();
            Decimals::destroy();
            Configuration::destroy();
        }
        m_app.reset();
    }

    // The web server of the process, answering on m_port.
    void startWebServer()
    {
        m_port = testsupport::freePort();
        m_dir.write("corvane.conf", R"({"WebServer":{"Port":")" + std::to_string(m_port) + R"("}})");
        Configuration::setConfDir(m_dir.path());
        Configuration::create();
        ASSERT_TRUE(Configuration::parse());
        Decimals::create();
        ThreadWebServer::create();
        m_web = true;
        ASSERT_TRUE(ThreadWebServer::serving());
        ASSERT_TRUE(testsupport::waitFor([&] { return get("/api/v1/version").first == "HTTP/1.1 200 OK "; }));
    }
    // Status line and body of a GET.
    std::pair<std::string, std::string> get(const std::string& target)
    {
        const std::string raw =
            testsupport::httpExchange(m_port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n", 5000);
        const size_t eol = raw.find("\r\n"), end = raw.find("\r\n\r\n");
        return {raw.substr(0, eol), end == std::string::npos ? "" : raw.substr(end + 4)};
    }
    Json::Value getJson(const std::string& target) { return testsupport::parseJson(get(target).second); }
    // The entry of value `name` of group `group` on /api/v1/data; null when absent.
    Json::Value dataEntry(const std::string& group, const std::string& name)
    {
        for (const Json::Value& v : getJson("/api/v1/data"))
            if (v.isObject() && v["group"].asString() == group && v["name"].asString() == name)
                return v;
        return Json::Value();
    }

    // Runs Qt's events until `done` holds (true) or `ms` pass (false);
    // `each` runs at every turn.
    bool spin(const std::function<bool()>& done, int ms = 10000, const std::function<void()>& each = {})
    {
        return testsupport::waitFor(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                if (each)
                    each();
                return done();
            },
            ms);
    }
    // Runs the loop for `ms`, deleting what was handed to deleteLater
    // (which processEvents alone leaves for an exec() that never runs here).
    void drain(int ms)
    {
        runFor(ms, [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); });
    }
    void runFor(int ms, const std::function<void()>& each = {})
    {
        spin([] { return false; }, ms, each);
    }

    // How many times the node named `name` published `state` ("ERROR",
    // "OPERATIONAL"...) with `reason` (its log lines).
    size_t statesLogged(const std::string& name, const std::string& state, const std::string& reason = "")
    {
        std::string line = "Node " + state + ": " + name + (reason.empty() ? "" : " = " + reason) + "\n";
        const std::string text = log();
        size_t n = 0;
        for (size_t p = text.find(line); p != std::string::npos; p = text.find(line, p + 1))
            ++n;
        return n;
    }

    std::unique_ptr<QCoreApplication> m_app;
    int m_port = 0;
    bool m_web = false;
};

} // namespace nodetest
