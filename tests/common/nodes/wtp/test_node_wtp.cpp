// The "wtp" node deployed with its listener joined on the loopback
// interface: a python3 sender multicasts the processor's datagrams from
// 127.0.0.72, where python3-pyftpdlib serves the processor's tables (or a
// server that never answers stands).
#include "../InstrumentDeployTest.h"

#include "nodes/wtp/NodeWtp.h"
#include "protocols/BandG/WtpUdpMulticast.h"
#include "tests/common/protocols/BandG/WtpDatagram.h"
#include "tests/common/protocols/BandG/WtpPeers.h"
#include "tests/common/protocols/FtpPeer.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <set>

#if defined(CORVANE_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

using namespace nodetest;
using namespace wtpdatagram;

namespace {

const char* const PROCESSOR_ADDRESS = "127.0.0.72";

// Accepts FTP connections on port 21 and never says a word.
const char* const MUTE_FTP = R"(
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 21))
s.listen(8)
print('READY', flush=True)
kept, n = [], 0
while True:
    c, _ = s.accept()
    kept.append(c)
    n += 1
    print('ACCEPT', n, flush=True)
)";

class WtpNodeTest : public InstrumentDeployTest
{
protected:
    void SetUp() override
    {
        InstrumentDeployTest::SetUp();
        // The processor network is the loopback interface here.
        WtpUdpMulticast::setDefaultInterfaceName("lo");
        m_udpPort = nettest::freePort();
        m_group = "239.255.70." + std::to_string(1 + getpid() % 250);
        ASSERT_TRUE(m_sender.start(m_group, m_udpPort, "127.0.0.1", PROCESSOR_ADDRESS));
        wtppeers::writeTables(m_dir);
    }
    void TearDown() override
    {
        InstrumentDeployTest::TearDown();
        m_ftp.reset();
    }
    std::string topology(const std::string& settings)
    {
        return R"([{"id":"w","type":"wtp","name":"WTP","ip":")" + m_group + R"(",)" + settings +
               R"(,"wires":[[{"node":"cap","targetPort":0}]]},
                  {"id":"cap","type":"capture","name":"cap"}])";
    }
    std::string portSetting() const { return R"("port":")" + std::to_string(m_udpPort) + R"(")"; }
    bool startFtp()
    {
        if (!ftppeer::available())
            return false;
        m_ftp = ftppeer::start(PROCESSOR_ADDRESS, m_dir.path());
        return m_ftp != nullptr;
    }
    void send(const std::string& d) { m_sender.send(d); }
    // Runs the loop, the stream flowing (one datagram every 100 ms), until
    // `done` holds or `ms` pass. The node's loop is this thread's: it runs
    // between two datagrams, taking the FTP replies as they come (the node
    // gives a download 2 s); a datagram due is sent before the loop runs
    // again, which reads it before it looks at its stream time-out, however
    // long a loaded machine paused this thread.
    bool stream(const std::function<bool()>& done, int ms, const std::string& d)
    {
        const uint64_t end = testsupport::nowMs() + uint64_t(ms);
        for (;;) {
            send(d);
            QEventLoop loop;
            QTimer::singleShot(100, &loop, &QEventLoop::quit);
            loop.exec();
            collectFtp();
            if (done())
                return true;
            if (testsupport::nowMs() >= end)
                return false;
        }
    }
    // Whether the node gave a download up (a python server on a loaded
    // machine may outlast its 2 s) or lost the stream: it fetches the tables
    // again then.
    bool fetchAgainLogged() const
    {
        return logged("Timeout in FTP download of configuration files") ||
               logged("WtpUdpMulticast communication timeout");
    }
    void collectFtp()
    {
        if (m_ftp)
            for (const std::string& l : m_ftp->readAvailableLines())
                m_ftpLines.push_back(l);
    }
    size_t downloads() const { return size_t(std::count(m_ftpLines.begin(), m_ftpLines.end(), "SENT /wtp_config.d")); }
    NodeWtp* wtp() { return dynamic_cast<NodeWtp*>(deploytest::node("w")); }
    // The index of the first message captured with this boat speed; -1 when none.
    long indexOf(float bsp)
    {
        const std::vector<Captured> c = capture()->captured();
        for (size_t i = 0; i < c.size(); ++i)
            if (c[i].number("Boatspeed") == bsp)
                return long(i);
        return -1;
    }

    uint16_t m_udpPort = 0;
    std::string m_group;
    wtppeers::Sender m_sender;
    std::unique_ptr<nettest::PeerProcess> m_ftp;
    std::vector<std::string> m_ftpLines;
};

} // namespace

TEST_F(WtpNodeTest, ValuesWithTheirDecimalsThePositionAndTheTables)
{
    ASSERT_TRUE(startFtp()) << "python3-pyftpdlib serving on " << PROCESSOR_ADDRESS << ":21";
    startWebServer();
    ASSERT_TRUE(start(topology(portSetting() + R"(,"revision":2,"vars":[{"id":"12"},{"id":"20"},{"id":"99"}])")));
    // The position exists before any datagram; nothing is sent before the tables.
    EXPECT_TRUE(wtp()->getOutput(0)->has("GPS1_lat"));
    EXPECT_TRUE(wtp()->getOutput(0)->has("GPS1_long"));
    EXPECT_EQ(get("/api/v1/wtp?name=WTP").second, "[]");

    const std::string d = datagram(record(12, 6.5f) + record(20, 123.25f) + record(30, 12.5f) +
                                   position(47.1234567, -3.2512345));
    ASSERT_TRUE(stream([&] { return capture()->count() >= 2; }, 20000, d)) << log();
    EXPECT_EQ(wtp()->getState(), NodeBase::OPERATIONAL);
    // The tables once, not at every datagram.
    if (!fetchAgainLogged())
        EXPECT_EQ(downloads(), 1u) << log();

    const Json::Value bsp = dataEntry("WTP", "Boatspeed");
    ASSERT_TRUE(bsp.isObject()) << get("/api/v1/data").second;
    EXPECT_EQ(bsp["value"].asString(), "6.50");
    EXPECT_EQ(bsp["decimalsDisplay"].asInt(), 2);
    const Json::Value hdg = dataEntry("WTP", "Heading");
    EXPECT_EQ(hdg["decimalsDisplay"].asInt(), 1);
    EXPECT_NEAR(strtod(hdg["value"].asCString(), nullptr), 123.25, 0.051);
    EXPECT_EQ(hdg["unit"].asUInt(), unsigned(PhysicalUnit::ANGULAR_DEGREES_360));
    // The position at full precision (a Double).
    const Json::Value lat = dataEntry("WTP", "GPS1_lat");
    EXPECT_EQ(lat["type"].asUInt(), unsigned(DataValue::Double)) << lat;
    EXPECT_EQ(lat["unit"].asUInt(), unsigned(PhysicalUnit::ANGULAR_DEGREES));
    EXPECT_FALSE(dataEntry("WTP", "GPS1_long").isNull());
    const Captured sent = capture()->captured().back();
    // The stream's resolution is 1/360000 degree, kept whole by the Double.
    EXPECT_NEAR(sent.value("GPS1_lat").asDouble(), std::lround(47.1234567 * 360000.0) / 360000.0, 1e-12);
    EXPECT_NEAR(sent.value("GPS1_long").asDouble(), std::lround(-3.2512345 * 360000.0) / 360000.0, 1e-12);
    EXPECT_TRUE(dataEntry("WTP", "Volts").isNull()) << "not asked for";
    EXPECT_EQ(sent.types.size(), 4u);

    // The whole table for the web page, asked or not.
    std::set<std::string> listed;
    for (const Json::Value& v : getJson("/api/v1/wtp?name=WTP"))
        listed.insert(std::to_string(v["id"].asInt()) + " " + v["name"].asString() + " " + v["unit"].asString());
    EXPECT_EQ(listed, (std::set<std::string>{
                          "12 Boatspeed ",
                          "20 Heading " + std::string(PhysicalUnit::_unitSym(PhysicalUnit::ANGULAR_DEGREES_360)),
                          "30 Volts " + std::string(PhysicalUnit::_unitSym(PhysicalUnit::VOLTS)),
                          "40 MyVar " + std::string(PhysicalUnit::_unitSym(PhysicalUnit::ANGULAR_DEGREES_180))}));
}

TEST_F(WtpNodeTest, BadDatagramsChangeNothingAndAPausedStreamStartsOver)
{
    ASSERT_TRUE(startFtp()) << "python3-pyftpdlib serving on " << PROCESSOR_ADDRESS << ":21";
    ASSERT_TRUE(start(topology(portSetting() + R"(,"vars":[{"id":"12"}])")));
    ASSERT_TRUE(stream([&] { return capture()->count() >= 1; }, 20000, datagram(record(12, 1.0f)))) << log();

    // Markers, then the bad ones and a good one back to back: the good one
    // is the very next message after the markers. The stream flows
    // meanwhile (markers, then good ones), as the node's messages reach the
    // capture on another thread, which a loaded machine may hold longer
    // than the stream's 500 ms.
    ASSERT_TRUE(stream([&] { return indexOf(2.0f) >= 0; }, 10000, datagram(record(12, 2.0f))));
    std::string wrongLength = datagram(record(12, 9.0f));
    wrongLength[4] = char(wrongLength[4] + 1);
    std::string badCrc = datagram(record(12, 9.0f));
    badCrc[12] = char(badCrc[12] ^ 0x10);
    send(datagram(record(12, 9.0f)).substr(0, 9));
    send(wrongLength);
    send(badCrc);
    ASSERT_TRUE(stream([&] { return indexOf(3.0f) >= 0; }, 10000, datagram(record(12, 3.0f))));
    const long good = indexOf(3.0f);
    ASSERT_GT(good, indexOf(2.0f));
    for (long i = indexOf(2.0f); i < good; ++i)
        EXPECT_EQ(capture()->captured()[size_t(i)].number("Boatspeed"), 2.0f) << i;
    EXPECT_EQ(indexOf(9.0f), -1);
    EXPECT_TRUE(logged("WtpUdpMulticast:: too small packet"));
    EXPECT_TRUE(logged("Wrong packet size"));
    EXPECT_TRUE(logged("CRC error"));
    EXPECT_EQ(wtp()->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(statesLogged("WTP", "ERROR", "Communication timeout (no UDP stream)"), 0u) << log();

    // 0.6 s without datagrams: an error, then a new download when the
    // stream is back, then values again.
    ASSERT_TRUE(spin([&] { return wtp()->getState() == NodeBase::ERROR; }, 5000));
    EXPECT_EQ(wtp()->getStateReason(), "Communication timeout (no UDP stream)");
    collectFtp();
    const size_t before = capture()->count(), fetched = downloads();
    ASSERT_TRUE(stream([&] { return downloads() > fetched && capture()->count() > before; }, 20000,
                       datagram(record(12, 4.0f))))
        << log();
    EXPECT_EQ(wtp()->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(capture()->captured().back().number("Boatspeed"), 4.0f);
}

TEST_F(WtpNodeTest, AnFtpServerThatNeverAnswersIsATimeoutTwoSecondsAfterTheFirstDatagram)
{
#if defined(CORVANE_SANITIZE)
    // Qt 5's FTP access keeps, after an abort, the connection object of a
    // server that never said a word (it waits for the goodbye that never
    // comes); the leak checker is told to pass over what Qt allocates in
    // this test only.
    __lsan::ScopedDisabler qtFtpKeepsMuteConnections;
#endif
    ASSERT_TRUE(testsupport::holdFixedPort(PROCESSOR_ADDRESS, 21));
    m_ftp.reset(new nettest::PeerProcess(MUTE_FTP, {PROCESSOR_ADDRESS}));
    ASSERT_EQ(m_ftp->readLine(15000), "READY");
    ASSERT_TRUE(start(topology(portSetting() + R"(,"vars":[{"id":"12"}])")));
    // The stream flows from the first datagram on.
    const uint64_t first = testsupport::nowMs();
    ASSERT_TRUE(stream([&] { return wtp()->getStateReason() == "Timeout in FTP download of configuration files"; },
                       10000, datagram(record(12, 1.0f))))
        << log();
    EXPECT_GE(testsupport::nowMs() - first, 1900u);
    EXPECT_EQ(wtp()->getState(), NodeBase::ERROR);
    // The next datagram tries again.
    ASSERT_TRUE(stream([&] { return std::count(m_ftpLines.begin(), m_ftpLines.end(), "ACCEPT 2") == 1; }, 10000,
                       datagram(record(12, 1.0f))));
    EXPECT_EQ(capture()->count(), 0u);
    // Its connections end with it (the tear-down waits for the sessions to end).
    m_ftp.reset();
}

// "port" is required: each bad form leaves the node in a permanent ERROR
// naming it, without a listener; the position values still exist.
TEST_F(WtpNodeTest, AMissingOrBadPortIsAPermanentError)
{
    struct Row {
        const char* what;
        const char* setting;
    } rows[] = {
        {"missing", R"("other":"1")"},      {"empty", R"("port":"")"},       {"text", R"("port":"abc")"},
        {"trailing text", R"("port":"12x")"}, {"zero", R"("port":"0")"},    {"negative", R"("port":"-5")"},
        {"too big", R"("port":"65536")"},   {"an object", R"("port":{})"},
    };
    std::string t = "[";
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        t += std::string(i ? "," : "") + R"({"id":"w)" + std::to_string(i) + R"(","type":"wtp","name":"W)" +
             std::to_string(i) + R"(","ip":"239.255.70.1",)" + rows[i].setting + R"(,"wires":[[]]})";
    ASSERT_TRUE(start(t + "]"));
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        auto* n = dynamic_cast<NodeWtp*>(deploytest::node("w" + std::to_string(i)));
        ASSERT_NE(n, nullptr) << rows[i].what;
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << rows[i].what;
        EXPECT_TRUE(n->isStatePermanent()) << rows[i].what;
        EXPECT_NE(n->getStateReason().find("\"port\""), std::string::npos) << n->getStateReason();
        EXPECT_EQ(n->getListener(), nullptr) << rows[i].what;
        EXPECT_TRUE(n->getOutput(0)->has("GPS1_lat")) << rows[i].what;
        EXPECT_EQ(n->getKnownVariables(), Json::Value(Json::arrayValue));
    }
}
