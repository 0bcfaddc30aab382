// The real corvane binary with an "oscar" camera client against
// python3-websockets detection servers on loopback: the "Port" dashboard
// value moves the connection to another server, and the process ends
// promptly with its normal status however the server behaves, also when the
// deployment fails after the node was built (the node's client thread would
// otherwise end the process through std::terminate).
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "tests/common/nodes/oscar/OscarServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>

using testsupport::CorvaneProcess;
using testsupport::waitFor;

namespace {

std::string topology(int port, const std::string& after = "")
{
    return R"([{"id":"o","type":"oscar","name":"cam","revision":30,"ip":"127.0.0.1","port":")" +
           std::to_string(port) + R"(","distancelimit":"100","wires":[[],[]]})" + after + "]";
}

class CorvaneOscar : public ::testing::Test
{
protected:
    void SetUp() override { m_port = testsupport::freePort(); }
    // Starts the unit on `topo`; false when it did not start.
    bool run(const std::string& topo)
    {
        m_unit.reset(new CorvaneProcess({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topo)));
        return m_unit->waitErr("APPLICATION STARTED");
    }
    // The node's own share of a stop: from `from` to `to` in the log (the
    // nth occurrence of `to`), at most 1.5 s, which a closing handshake
    // (1 s at most) fits; the unit then ends with `status`. The whole exit
    // also waits for the web server and the supervisor, which take seconds
    // on a loaded machine, so it gets a looser bound.
    void endsPromptly(int status, const char* from, const char* to, size_t nth)
    {
        EXPECT_EQ(m_unit->wait(10000), status) << m_unit->err();
        const std::string log = m_unit->err();
        const long long start = testsupport::stampMs(log, from), end = testsupport::stampMs(log, to, nth);
        ASSERT_GE(start, 0) << log;
        ASSERT_GE(end, start) << log;
        EXPECT_LT(end - start, 1500) << log;
    }
    void interruptEndsPromptly()
    {
        m_unit->signal(SIGINT);
        endsPromptly(0, "- Stopping all nodes", "Node STOPPED: cam", 1);
    }

    testsupport::TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<CorvaneProcess> m_unit;
};

} // namespace

TEST_F(CorvaneOscar, PortChangedOnTheDashboardReachesTheNewServer)
{
    oscartest::Server first("serve"), second("serve");
    if (!first.ready() || !second.ready())
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(run(topology(first.port()))) << m_unit->err();
    ASSERT_TRUE(first.waitLines("OPEN ", 1)) << m_unit->err();

    Json::Value port;
    ASSERT_TRUE(waitFor([&] {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (v.isObject() && v["node"].asString() == "cam" && v["name"].asString() == "Port")
                port = v;
        return port.isObject();
    })) << m_unit->err();
    const std::string reply = testsupport::httpExchange(
        m_port, "POST /api/v1/ucdata?id=" + std::to_string(port["id"].asUInt()) + "&value=" +
                    std::to_string(second.port()) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;

    // The URI is checked every 20 cycles (2 s); the move itself is at once.
    EXPECT_TRUE(second.waitLines("OPEN 1 /detection/interface/detections", 1, 5000)) << m_unit->err();
    EXPECT_TRUE(first.waitLines("CLOSED 1 1000 IP or port changed", 1)) << m_unit->err();
    EXPECT_NE(m_unit->err().find("cam, WS URI changed to: ws://127.0.0.1:" + std::to_string(second.port())),
              std::string::npos);
    // The connection the node closed itself is not retried on the old port.
    EXPECT_EQ(first.count("OPEN "), 1u);

    interruptEndsPromptly();
    EXPECT_TRUE(second.waitLines("CLOSED 1 1001 Bye", 1)) << m_unit->err();
}

TEST_F(CorvaneOscar, InterruptWhileTheHandshakeStalls)
{
    oscartest::Server stalled("stall");
    if (!stalled.ready())
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(run(topology(stalled.port()))) << m_unit->err();
    ASSERT_TRUE(stalled.waitLines("ACCEPT ", 1)) << m_unit->err();
    interruptEndsPromptly();
}

TEST_F(CorvaneOscar, ADeploymentFailingAfterTheNodeEndsWithStatusTwo)
{
    oscartest::Server server("serve");
    if (!server.ready())
        GTEST_SKIP() << "python3-websockets cannot serve";
    // One unsupervised process, so that its status is the run's own.
    m_unit.reset(new CorvaneProcess(
        {"--debug", "--console"},
        testsupport::unitEnvironment(m_dir, m_port,
                                     topology(server.port(), R"(,{"id":"x","type":"no_such_kind","wires":[]})"))));
    endsPromptly(2, "failed to instantiate type no_such_kind", "Undeployer: all nodes deleted", 0);
    EXPECT_NE(m_unit->err().find("delete cam"), std::string::npos) << m_unit->err();
}
