// The "wtp" node deployed with its listener joined on the loopback
// interface: a thread of the test multicasts the processor's stream from
// 127.0.0.72, where python3-pyftpdlib serves the processor's tables (or a
// server that never answers stands).
#include "../InstrumentDeployTest.h"

#include "nodes/wtp/NodeWtp.h"
#include "protocols/BandG/WtpUdpMulticast.h"
#include "tests/common/protocols/BandG/WtpDatagram.h"
#include "tests/common/protocols/BandG/WtpPeers.h"
#include "tests/common/protocols/FtpPeer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <set>
#include <vector>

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
        m_stream.stop();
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
    // The processor streams `d`, one every 100 ms, until told otherwise.
    void play(const std::string& d)
    {
        m_stream.play([d] { return std::vector<std::string>{d}; });
    }
    // Runs the node's loop (this thread's) until `done` holds or `ms` pass,
    // taking the FTP server's lines as they come.
    bool await(const std::function<bool()>& done, int ms)
    {
        return spin(done, ms, [this] { collectFtp(); });
    }
    void collectFtp()
    {
        if (m_ftp)
            for (const std::string& l : m_ftp->readAvailableLines())
                m_ftpLines.push_back(l);
    }
    size_t downloads() const { return size_t(std::count(m_ftpLines.begin(), m_ftpLines.end(), "SENT /wtp_config.d")); }
    NodeWtp* wtp() { return dynamic_cast<NodeWtp*>(deploytest::node("w")); }
    // The next good datagram of variable 12, the boat speed: one more than
    // the last one's (m_sent, the stream's while it plays).
    std::string good()
    {
        m_sent.push_back(float(m_sent.size() + 1));
        return datagram(record(12, m_sent.back()));
    }
    // The boat speed of each message captured, in order.
    std::vector<float> speeds()
    {
        std::vector<float> v;
        for (const Captured& c : capture()->captured())
            v.push_back(c.number("Boatspeed"));
        return v;
    }

    uint16_t m_udpPort = 0;
    std::string m_group;
    wtppeers::Sender m_sender;
    wtppeers::Stream m_stream{m_sender};
    std::unique_ptr<nettest::PeerProcess> m_ftp;
    std::vector<std::string> m_ftpLines;
    std::vector<float> m_sent;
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
    // Values over twice the stream's time-out (a datagram every 100 ms): a
    // stream that flows without a pause leaves the node no reason to fetch
    // the tables again.
    play(d);
    const size_t values = 2 * WtpUdpMulticast::STREAM_TIMEOUT_MS / 100 + 1;
    ASSERT_TRUE(await([&] { return capture()->count() >= values; }, 20000)) << log();
    m_stream.stop();
    EXPECT_EQ(wtp()->getState(), NodeBase::OPERATIONAL);
    // The tables once, not at every datagram nor at a time-out.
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
    // Each good datagram carries a boat speed of its own: once the tables
    // are in, every one is a message, in order, so that a message lost or
    // sent twice shows.
    m_stream.play([this] { return std::vector<std::string>{good()}; });
    ASSERT_TRUE(await([&] { return capture()->count() >= 1; }, 20000)) << log();

    // The bad ones, with a speed that no good one has, go out back to back
    // with the next good one, the stream flowing before and after them.
    std::string wrongLength = datagram(record(12, -1.0f));
    wrongLength[4] = char(wrongLength[4] + 1);
    std::string badCrc = datagram(record(12, -1.0f));
    badCrc[12] = char(badCrc[12] ^ 0x10);
    const std::vector<std::string> bad = {datagram(record(12, -1.0f)).substr(0, 9), wrongLength, badCrc};
    // The speed of the good one sent with them, once sent.
    const auto afterBad = std::make_shared<std::atomic<float>>(0.0f);
    m_stream.play([this, bad, afterBad] {
        const bool first = afterBad->load() == 0.0f;
        std::vector<std::string> d = first ? bad : std::vector<std::string>();
        d.push_back(good());
        if (first)
            *afterBad = m_sent.back();
        return d;
    });
    ASSERT_TRUE(await([&] { return afterBad->load() > 0.0f && speeds().back() > afterBad->load(); }, 10000))
        << log();
    m_stream.stop();
    const std::vector<float> got = speeds();
    const auto first = std::find(m_sent.begin(), m_sent.end(), got.front());
    ASSERT_NE(first, m_sent.end()) << got.front();
    EXPECT_EQ(got, std::vector<float>(first, first + std::min<long>(long(got.size()), m_sent.end() - first)))
        << "every good datagram once, the one after the bad ones (" << afterBad->load() << ") next to the one before";
    EXPECT_TRUE(logged("WtpUdpMulticast:: too small packet"));
    EXPECT_TRUE(logged("Wrong packet size"));
    EXPECT_TRUE(logged("CRC error"));
    EXPECT_EQ(wtp()->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(statesLogged("WTP", "ERROR", "Communication timeout (no UDP stream)"), 0u) << log();

    // 0.6 s without datagrams: an error, then a new download when the
    // stream is back, then values again.
    ASSERT_TRUE(await([&] { return wtp()->getState() == NodeBase::ERROR; }, 5000));
    EXPECT_EQ(wtp()->getStateReason(), "Communication timeout (no UDP stream)");
    const size_t fetched = downloads();
    const float paused = m_sent.back();
    m_stream.play([this] { return std::vector<std::string>{good()}; });
    ASSERT_TRUE(await([&] { return downloads() > fetched && speeds().back() > paused; }, 20000)) << log();
    m_stream.stop();
    EXPECT_EQ(wtp()->getState(), NodeBase::OPERATIONAL);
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
    play(datagram(record(12, 1.0f)));
    ASSERT_TRUE(await([&] { return wtp()->getStateReason() == "Timeout in FTP download of configuration files"; },
                      10000))
        << log();
    EXPECT_GE(testsupport::nowMs() - first, 1900u);
    EXPECT_EQ(wtp()->getState(), NodeBase::ERROR);
    // The next datagram tries again.
    ASSERT_TRUE(await([&] { return std::count(m_ftpLines.begin(), m_ftpLines.end(), "ACCEPT 2") == 1; }, 10000));
    m_stream.stop();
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
