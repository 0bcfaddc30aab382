// The "webapp" setting of the UDP and TCP nodes: the dashboard values
// "LocalPort", "RemoteIp" and "RemotePort" move the sockets of a running node
// (real sockets on loopback, cycle ticks given by hand), refuse what is no
// port or address, and come back after a restart from corvane.conf.

#include "../ByteCaptureNode.h"
#include "../NodeTestEnv.h"
#include "../ConfTestEnv.h"
#include "../../support/StderrCapture.h"
#include "../../support/TestSupport.h"
#include "../../utils/network/NetTestSupport.h"
#include "Configuration.h"
#include "nodes/UcDataValue.h"
#include "nodes/tcp/NodeTcp.h"
#include "nodes/tcp/ThreadTcp.h"
#include "nodes/udp/NodeUdp.h"
#include "nodes/udp/ThreadUdp.h"

using namespace nodetest;
using testsupport::TempDir;

namespace {

// Enough cycle ticks for one dashboard check whatever the node's index.
void checkTicks()
{
    for (int i = 0; i < 20; ++i)
        NodeBase::cycleTick();
}

std::string endpoint(const sockaddr_in& a)
{
    return SocketUtils::endpointToString(a);
}

// The next connection on a listening socket within timeoutMs, or -1.
int acceptWithin(int listener, int timeoutMs)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Whether nothing is bound to the UDP port any more.
bool udpPortFree(uint16_t port)
{
    int fd = nettest::udpSocket("0.0.0.0", port);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

class WebappTest : public ConfNodeTest
{
protected:
    // A node whose output 0 feeds node `id` (see feed()).
    void feedTo(const std::string& id) { m_feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo(id) + "}"); }
    // Sends a message holding `text` to the fed node.
    void feed(const std::string& text)
    {
        m_feed->out()["s"] = text;
        m_feed->send(&m_feed->out(), 0);
    }
    // A "udp_out" node "UOUT" with "webapp" aimed at 127.0.0.1:port, fed.
    NodeUdp* udpOutTo(uint16_t port)
    {
        feedTo("o");
        return makeAs<NodeUdp>(R"({"id":"o","type":"udp_out","name":"UOUT","webapp":true,)"
                               R"("serverip":"127.0.0.1","serverport":")" + std::to_string(port) + R"("})");
    }
    RecordingNode* m_feed = nullptr;
};

} // namespace

TEST_F(WebappTest, UdpInMovesToTheDashboardPort)
{
    uint16_t first = nettest::freePort(), second = nettest::freePort();
    auto* in = makeAs<NodeUdp>(R"({"id":"u","type":"udp_in","name":"UIN","webapp":true,"localport":")" +
                               std::to_string(first) + R"(",)" + wireTo("c") + "}");
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"c","type":"capture","name":"CAP"})");
    deploy();
    UcDataValue* port = in->findUcDataValue("LocalPort");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->asInteger(), first);
    EXPECT_EQ(in->getThread()->getBoundPort(), first);

    ASSERT_TRUE(port->setVal(int(second)));
    checkTicks();
    ASSERT_TRUE(eventually([&] { return in->getThread()->getBoundPort() == second; }));
    EXPECT_TRUE(udpPortFree(first));
    int peer = nettest::udpSocket();
    sockaddr_in to = nettest::loopback(second);
    ASSERT_EQ(sendto(peer, "moved", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
    ASSERT_TRUE(cap->waitCount(1));
    EXPECT_EQ(cap->captures()[0].data, "moved");
    close(peer);
}

TEST_F(WebappTest, UdpOutAimsAtTheDashboardPeer)
{
    int oldPeer = nettest::udpSocket("127.0.0.1"), newPeer = nettest::udpSocket("127.0.0.2");
    NodeUdp* out = udpOutTo(nettest::portOf(oldPeer));
    deploy();
    UcDataValue* ip = out->findUcDataValue("RemoteIp");
    UcDataValue* port = out->findUcDataValue("RemotePort");
    ASSERT_TRUE(ip && port);
    EXPECT_EQ(ip->asString(), "127.0.0.1");
    EXPECT_EQ(port->asInteger(), nettest::portOf(oldPeer));
    EXPECT_EQ(out->findUcDataValue("LocalPort"), nullptr);

    ASSERT_TRUE(ip->setVal("127.0.0.2"));
    ASSERT_TRUE(port->setVal(int(nettest::portOf(newPeer))));
    checkTicks();
    EXPECT_EQ(endpoint(out->getThread()->getServerAddress()),
              "127.0.0.2:" + std::to_string(nettest::portOf(newPeer)));
    feed("$GPHDT,1");
    bool got;
    EXPECT_EQ(nettest::recvDatagram(newPeer, 5000, &got), "$GPHDT,1");
    nettest::recvDatagram(oldPeer, 100, &got);
    EXPECT_FALSE(got);
    close(oldPeer);
    close(newPeer);
}

TEST_F(WebappTest, TcpServerMovesToTheDashboardPortAndDropsItsClient)
{
    uint16_t first = nettest::freePort(), second = nettest::freePort();
    feedTo("t");
    auto* srv = makeAs<NodeTcp>(R"({"id":"t","type":"tcp_out","name":"TSRV","webapp":true,"localport":")" +
                                std::to_string(first) + R"("})");
    deploy();
    UcDataValue* port = srv->findUcDataValue("LocalPort");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(srv->findUcDataValue("RemoteIp"), nullptr);

    int c1 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a1 = nettest::loopback(first);
    ASSERT_EQ(::connect(c1, reinterpret_cast<sockaddr*>(&a1), sizeof a1), 0);
    ASSERT_TRUE(eventually([&] { return srv->getThread()->isConnected(); }));

    ASSERT_TRUE(port->setVal(int(second)));
    checkTicks();
    ASSERT_TRUE(eventually([&] { return srv->getThread()->getBoundPort() == second; }));
    // The old connection is closed by the node.
    char b;
    pollfd p{c1, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_LE(read(c1, &b, 1), 0);
    close(c1);

    int c2 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a2 = nettest::loopback(second);
    ASSERT_EQ(::connect(c2, reinterpret_cast<sockaddr*>(&a2), sizeof a2), 0);
    ASSERT_TRUE(eventually([&] { return srv->getThread()->isConnected(); }));
    feed("$IIMTW,1");
    char buf[16] = {};
    pollfd p2{c2, POLLIN, 0};
    ASSERT_EQ(poll(&p2, 1, 5000), 1);
    EXPECT_EQ(std::string(buf, size_t(read(c2, buf, sizeof buf))), "$IIMTW,1");
    close(c2);
}

TEST_F(WebappTest, TcpClientFollowsTheDashboardPeer)
{
    int oldSrv = testsupport::tcpListener("127.0.0.1"), newSrv = testsupport::tcpListener("127.0.0.2");
    ASSERT_GE(oldSrv, 0);
    ASSERT_GE(newSrv, 0);
    auto* cli = makeAs<NodeTcp>(R"({"id":"t","type":"tcp_in","name":"TCLI","webapp":true,"serverip":"127.0.0.1",)"
                                R"("serverport":")" + std::to_string(nettest::portOf(oldSrv)) + R"(",)" +
                                wireTo("c") + "}");
    auto* cap = makeAs<ByteCaptureNode>(R"({"id":"c","type":"capture","name":"CAP"})");
    deploy();
    EXPECT_EQ(cli->findUcDataValue("LocalPort"), nullptr);
    int conn1 = acceptWithin(oldSrv, 10000);
    ASSERT_GE(conn1, 0);

    ASSERT_TRUE(cli->findUcDataValue("RemoteIp")->setVal("127.0.0.2"));
    ASSERT_TRUE(cli->findUcDataValue("RemotePort")->setVal(int(nettest::portOf(newSrv))));
    checkTicks();
    int conn2 = acceptWithin(newSrv, 10000);
    ASSERT_GE(conn2, 0);
    ASSERT_EQ(write(conn2, "$WIMWV,9", 8), 8);
    ASSERT_TRUE(eventually([&] { return cap->stream() == "$WIMWV,9"; }));
    char b;
    pollfd p{conn1, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_LE(read(conn1, &b, 1), 0) << "the old connection is closed";
    for (int fd : {conn1, conn2, oldSrv, newSrv})
        close(fd);
}

// A dashboard port that another program holds: the node says it cannot open
// its socket, and takes the port once it is free.
TEST_F(WebappTest, BusyDashboardPortIsAnErrorUntilItFrees)
{
    // A port reserved for this test, so that no other takes it between the
    // holders' close and the nodes' next attempt.
    uint16_t busy = nettest::freePort();
    int holder = nettest::udpSocket("0.0.0.0", busy);
    int tcpHolder = testsupport::tcpListener("0.0.0.0", busy);
    ASSERT_GE(holder, 0);
    ASSERT_GE(tcpHolder, 0);
    auto* udp = makeAs<NodeUdp>(R"({"id":"u","type":"udp_in","name":"UIN","webapp":true,"localport":"0"})");
    auto* tcp = makeAs<NodeTcp>(R"({"id":"t","type":"tcp_out","name":"TSRV","webapp":true,"localport":"0"})");
    deploy();
    for (Node* n : std::initializer_list<Node*>{udp, tcp})
        ASSERT_TRUE(n->findUcDataValue("LocalPort")->setVal(int(busy)));
    checkTicks();
    for (Node* n : std::initializer_list<Node*>{udp, tcp}) {
        EXPECT_TRUE(eventually([&] { return n->getState() == NodeBase::ERROR; })) << n->getName();
        EXPECT_EQ(n->getStateReason(), "Failed to open socket") << n->getName();
    }
    close(holder);
    close(tcpHolder);
    EXPECT_TRUE(eventually([&] { return udp->getThread()->getBoundPort() == busy; }));
    EXPECT_TRUE(eventually([&] { return tcp->getThread()->getBoundPort() == busy; }));
}

// What is no address or port never reaches the socket: the node keeps its
// peer, says why, and the dashboard shows the setting in use again.
TEST_F(WebappTest, BadPeerValuesAreRefusedAndTheSettingInUseStays)
{
    struct Case {
        const char* ip;
        int port; // -1: unchanged
        const char* log;
    };
    const Case cases[] = {
        {"boat.local", -1, "Refused RemoteIp \"boat.local\" is not an IPv4 address"},
        {"10.0.0.300", -1, "Refused RemoteIp \"10.0.0.300\" is not an IPv4 address"},
        {"", -1, "Refused RemoteIp \"\" is not an IPv4 address"},
        {"127.0.0", -1, "Refused RemoteIp \"127.0.0\" is not an IPv4 address"},
        // A good port with a bad address is not taken alone.
        {"127.0.0.1 ", 4000, "Refused RemoteIp \"127.0.0.1 \" is not an IPv4 address"},
    };
    int peer = nettest::udpSocket();
    std::string port = std::to_string(nettest::portOf(peer));
    NodeUdp* out = udpOutTo(nettest::portOf(peer));
    deploy();
    UcDataValue* ip = out->findUcDataValue("RemoteIp");
    UcDataValue* rport = out->findUcDataValue("RemotePort");
    ASSERT_TRUE(ip && rport);
    // The value's own bounds refuse a port out of range.
    EXPECT_FALSE(rport->setVal(70000));
    EXPECT_FALSE(rport->setVal(-1));
    EXPECT_EQ(rport->asInteger(), nettest::portOf(peer));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        testsupport::StderrCapture log;
        ASSERT_TRUE(ip->setVal(c.ip));
        if (c.port >= 0) {
            ASSERT_TRUE(rport->setVal(c.port));
        }
        checkTicks();
        log.restore();
        EXPECT_NE(log.text().find("ERROR, UOUT: " + std::string(c.log)), std::string::npos) << log.text();
        EXPECT_EQ(out->getState(), NodeBase::WARNING);
        EXPECT_EQ(out->getStateReason(), std::string(c.log) + ", kept the setting in use");
        EXPECT_EQ(ip->asString(), "127.0.0.1");
        EXPECT_EQ(rport->asInteger(), nettest::portOf(peer));
        EXPECT_EQ(endpoint(out->getThread()->getServerAddress()), "127.0.0.1:" + port);

        feed("still");
        bool got;
        EXPECT_EQ(nettest::recvDatagram(peer, 5000, &got), "still");
        // The send's OPERATIONAL may come after the peer has the datagram:
        // let it land before the next case sets its warning.
        EXPECT_TRUE(eventually([&] { return out->getState() == NodeBase::OPERATIONAL; }));
    }
    close(peer);
}

// A bad address saved in corvane.conf (edited by hand, or from an older
// release) does not win over the topology at deployment.
TEST_F(WebappTest, BadSavedAddressLosesToTheTopology)
{
    Json::Value saved(Json::arrayValue);
    saved[0]["RemoteIp"]["value"] = "192.168.1.";
    saved[1]["RemotePort"]["value"] = "2000";
    Configuration::updateConfOf("TCLI", Configuration::UCDATA_FIELD_NAME, saved);
    testsupport::StderrCapture log;
    auto* cli = makeAs<NodeTcp>(R"({"id":"t","type":"tcp_in","name":"TCLI","webapp":true,"serverip":"127.0.0.1",)"
                                R"("serverport":"1"})");
    deploy();
    log.restore();
    EXPECT_NE(log.text().find("ERROR, TCLI: Refused RemoteIp \"192.168.1.\" is not an IPv4 address"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(endpoint(cli->getThread()->getServerAddress()), "127.0.0.1:1");
    EXPECT_EQ(cli->findUcDataValue("RemoteIp")->asString(), "127.0.0.1");
    EXPECT_EQ(cli->findUcDataValue("RemotePort")->asInteger(), 1);
}

namespace {

template <typename T>
T* nodeOf(const char* id)
{
    return dynamic_cast<T*>(NodeBase::getNodeBaseByID(id));
}

} // namespace

TEST(WebappRestart, DashboardPortsAndPeerSurviveARestart)
{
    TempDir dir;
    mkdir((dir.path() + "/var").c_str(), 0755);
    mkdir((dir.path() + "/var/log").c_str(), 0755);
    uint16_t first = nettest::freePort(), second = nettest::freePort();
    dir.write("corvane.json", R"([
        {"id":"u","type":"udp_in","name":"UIN","webapp":true,"localport":")" + std::to_string(first) + R"(",
         "wires":[[]]},
        {"id":"t","type":"tcp_in","name":"TCLI","webapp":true,"serverip":"127.0.0.1","serverport":"1","wires":[[]]}
    ])");

    int changed = runUnit(dir.path(), [second] {
        auto* u = nodeOf<NodeUdp>("u");
        auto* t = nodeOf<NodeTcp>("t");
        if (!u || !t)
            return 1;
        bool ok = u->findUcDataValue("LocalPort")->setVal(int(second)) &&
                  t->findUcDataValue("RemoteIp")->setVal("127.0.0.3") &&
                  t->findUcDataValue("RemotePort")->setVal(4242);
        if (!ok)
            return 2;
        checkTicks();
        return eventually([&] { return u->getThread()->getBoundPort() == second; }) ? 0 : 3;
    });
    ASSERT_EQ(changed, 0);

    int restarted = runUnit(dir.path(), [second] {
        auto* u = nodeOf<NodeUdp>("u");
        auto* t = nodeOf<NodeTcp>("t");
        if (!u || !t)
            return 1;
        int rc = 0;
        // Bound by the start itself, before any tick.
        if (u->getThread()->getBoundPort() != second)
            rc |= 2;
        if (endpoint(t->getThread()->getServerAddress()) != "127.0.0.3:4242")
            rc |= 4;
        if (u->findUcDataValue("LocalPort")->asInteger() != second)
            rc |= 8;
        return rc;
    });
    EXPECT_EQ(restarted, 0);
    Json::Value conf = parse(dir.read("corvane.conf"));
    EXPECT_EQ(conf["UIN"][Configuration::UCDATA_FIELD_NAME][0]["LocalPort"]["value"].asString(),
              std::to_string(second));
    EXPECT_EQ(conf["TCLI"][Configuration::UCDATA_FIELD_NAME][0]["RemoteIp"]["value"].asString(), "127.0.0.3");
    EXPECT_EQ(conf["TCLI"][Configuration::UCDATA_FIELD_NAME][1]["RemotePort"]["value"].asString(), "4242");
}
