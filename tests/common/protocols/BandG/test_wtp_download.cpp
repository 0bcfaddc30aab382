// The WTP tables downloaded from python3-pyftpdlib, and the multicast
// listener fed by a python3 sender that multicasts through eth0's address
// (looped back to this host) with the tables served on that address.

#include "nodes/NodeDataValueAdd.h"
#include "protocols/BandG/WtpFtp.h"
#include "protocols/BandG/WtpUdpMulticast.h"
#include "tests/common/protocols/BandG/WtpDatagram.h"
#include "tests/common/protocols/FtpPeer.h"
#include "tests/common/protocols/QtClientTestEnv.h"
#include "tests/common/support/StderrCapture.h"

#include <QNetworkInterface>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(CORVANE_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

using namespace qtclient;
using namespace wtpdatagram;

namespace {

// The processor's files: configuration, built-in table, user table (which
// sits beside the user directory's name).
void writeTables(const testsupport::TempDir& dir)
{
    dir.write("wtp_config.d", "# WTP configuration\r\nVersion 2\r\ndir User 1\r\n");
    dir.write("User1/bg_vars.d", "[general]\nx=1\n[variables]\n"
                                 "12 Boatspeed BSP 2 0 0 boat speed\n"
                                 "20 Heading HDG 1 0 2 heading\n"
                                 "30 Volts BAT 2 0 5 battery\n");
    dir.write("User1user_vars.d", "[variables]\n40 MyVar MV 3 0 1 user\n");
}

std::vector<std::string> sentFiles(nettest::PeerProcess& ftp, std::vector<std::string>& seen)
{
    for (const std::string& l : ftp.readAvailableLines())
        if (l.compare(0, 5, "SENT ") == 0)
            seen.push_back(l.substr(5));
    return seen;
}

class WtpFtpTest : public QtClientTest
{
protected:
    testsupport::TempDir m_dir;
    // Outlives TearDown, which lets Qt close its connections with it.
    std::unique_ptr<nettest::PeerProcess> m_ftp;
};

// Multicasts every datagram it receives on its loopback control port to
// the group, out of the interface of the given address, looped back.
const char* const SENDER = R"(
import socket, sys
group, port, iface = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.bind(('127.0.0.1', 0))
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(iface))
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
print('PORT', ctl.getsockname()[1], flush=True)
while True:
    out.sendto(ctl.recv(65536), (group, port))
)";

std::string eth0Address()
{
    const QNetworkInterface eth0 = QNetworkInterface::interfaceFromName("eth0");
    if (!eth0.isValid() || !(eth0.flags() & QNetworkInterface::IsUp))
        return "";
    for (const QNetworkAddressEntry& e : eth0.addressEntries())
        if (e.ip().protocol() == QAbstractSocket::IPv4Protocol)
            return e.ip().toString().toStdString();
    return "";
}

class WtpListenerTest : public QtClientTest
{
protected:
    void SetUp() override
    {
        QtClientTest::SetUp();
        m_address = eth0Address();
        if (m_address.empty())
            GTEST_SKIP() << "no eth0 with an IPv4 address to multicast through";
        if (!ftppeer::available())
            GTEST_SKIP() << "python3-pyftpdlib missing";
        m_port = uint16_t(20000 + getpid() % 20000);
        m_group = "239.255.42." + std::to_string(1 + getpid() % 250);
        m_sender.reset(new nettest::PeerProcess(SENDER, {m_group, std::to_string(m_port), m_address}));
        const std::string port = m_sender->waitFor("PORT ", 15000);
        ASSERT_FALSE(port.empty());
        m_control = testsupport::loopback(uint16_t(std::stoi(port)));
        m_socket = testsupport::udpSocket();
        ASSERT_GE(m_socket, 0);
        writeTables(m_dir);
    }
    void TearDown() override
    {
        if (m_socket >= 0)
            close(m_socket);
        QtClientTest::TearDown();
    }
    void send(const std::string& d)
    {
        sendto(m_socket, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_control), sizeof m_control);
    }
    void startFtp()
    {
        m_ftp = ftppeer::start(m_address, m_dir.path());
        ASSERT_NE(m_ftp, nullptr) << "no FTP server on " << m_address << ":21";
    }
    std::unique_ptr<WtpUdpMulticast> listener(const std::vector<uint32_t>& asked)
    {
        std::unique_ptr<WtpUdpMulticast> l(new WtpUdpMulticast(m_group, m_port, m_owner));
        for (uint32_t id : asked)
            l->listenVarId(id);
        return l;
    }
    // Runs the loop, the stream flowing (one datagram every 100 ms), until
    // `done` holds.
    bool stream(const std::function<bool()>& done, int ms, const std::string& d)
    {
        uint64_t next = 0;
        return spin(done, ms, [&] {
            if (testsupport::nowMs() >= next) {
                send(d);
                next = testsupport::nowMs() + 100;
            }
            if (m_ftp)
                sentFiles(*m_ftp, m_sent);
        });
    }
    size_t downloads() const { return size_t(std::count(m_sent.begin(), m_sent.end(), "/wtp_config.d")); }

    std::string m_address, m_group;
    uint16_t m_port = 0;
    sockaddr_in m_control{};
    int m_socket = -1;
    testsupport::TempDir m_dir;
    std::unique_ptr<nettest::PeerProcess> m_sender, m_ftp;
    std::vector<std::string> m_sent;
};

const Sample* find(const Snapshot& s, const std::string& name)
{
    auto it = s.find(name);
    return it == s.end() ? nullptr : &it->second;
}

} // namespace

// The three files in order (no "/" before the user table), the user's
// table added to the processor's; a server that is gone logs its error once.
TEST_F(WtpFtpTest, DownloadsTheThreeFilesAndStaysQuietWhileTheServerIsGone)
{
    if (!ftppeer::available())
        GTEST_SKIP() << "python3-pyftpdlib missing";
#if defined(CORVANE_SANITIZE)
    // The server is stopped under a logged-in session and downloads are
    // aborted against it: Qt 5's FTP access frees such a session only once
    // the connection says goodbye, which on a loaded machine can come after
    // the test process ends. The leak checker passes over what Qt allocates
    // in this test only.
    __lsan::ScopedDisabler qtFtpKeepsAbortedSessions;
#endif
    writeTables(m_dir);
    // A user line of over 255 characters: its rest is read as the next line.
    m_dir.write("User1user_vars.d", "[variables]\n40 MyVar MV 3 0 1 " + std::string(237, 'u') + "41 Tail TL 1 0 2 x\n");
    m_ftp = ftppeer::start("127.0.0.31", m_dir.path());
    ASSERT_NE(m_ftp, nullptr);
    QObject parent;
    WtpFtp downloader(&parent);
    BgVars vars;
    vars[7].name = "Kept";
    downloader.execute(QUrl("127.0.0.31"), &vars);
    ASSERT_TRUE(spin([&] { return downloader.complete(); }, 20000));
    std::vector<std::string> sent;
    ASSERT_TRUE(spin([&] { return sentFiles(*m_ftp, sent).size() >= 3; }, 5000));
    EXPECT_EQ(sent, (std::vector<std::string>{"/wtp_config.d", "/User1/bg_vars.d", "/User1user_vars.d"}));
    ASSERT_EQ(vars.size(), 6u);
    EXPECT_EQ(vars.at(7).name, "Kept");
    EXPECT_EQ(vars.at(12).shortName, "BSP");
    EXPECT_EQ(vars.at(20).type, DEGREES_360);
    EXPECT_EQ(vars.at(40).decimals, 3);
    EXPECT_EQ(vars.at(41).name, "Tail");
    EXPECT_EQ(vars.at(41).type, DEGREES_360);

    m_ftp->stop();
    testsupport::StderrCapture capture;
    for (int i = 0; i < 3; ++i) {
        downloader.cancel();
        downloader.execute(QUrl("127.0.0.31"), &vars);
        runFor(300);
        EXPECT_EQ(downloader.getState(), WtpFtp::GET_USER_DIR);
    }
    m_ftp = ftppeer::start("127.0.0.31", m_dir.path());
    ASSERT_NE(m_ftp, nullptr);
    downloader.cancel();
    downloader.execute(QUrl("127.0.0.31"), &vars);
    ASSERT_TRUE(spin([&] { return downloader.complete(); }, 20000));
    capture.restore();
    const std::string log = capture.text();
    size_t errors = 0;
    for (size_t at = 0; (at = log.find("Download error :", at)) != std::string::npos; ++at)
        ++errors;
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_NE(log.find("WtpFtp goes to mute state"), std::string::npos);
    EXPECT_NE(log.find("WtpFtp goes to unmute state"), std::string::npos);
}

TEST_F(WtpListenerTest, SilenceAfterStartIsAnErrorWithin500Ms)
{
    auto l = listener({});
    const uint64_t start = testsupport::nowMs();
    l->start();
    ASSERT_TRUE(spin([&] { return m_owner->getState() == NodeBase::ERROR; }, 5000));
    EXPECT_GE(testsupport::nowMs() - start, 450u);
    EXPECT_EQ(m_owner->getStateReason(), "Communication timeout (no UDP stream)");
    EXPECT_EQ(m_owner->sendCount(), 0u);
    l->stop();
}

// Values and the position from the stream once the tables are in: only the
// asked variables, with their table's unit and decimals; the whole table
// for the web page.
TEST_F(WtpListenerTest, ValuesOfTheAskedVariablesAndThePosition)
{
    startFtp();
    auto l = listener({12, 20, 99});
    l->start();
    const std::string d = datagram(record(12, 6.25f) + record(20, 271.5f) + record(30, 12.5f) +
                                   position(-33.8688, 151.2093));
    ASSERT_TRUE(stream([&] { return m_owner->sendCount() >= 2; }, 20000, d));
    EXPECT_EQ(m_owner->getState(), NodeBase::OPERATIONAL);
    const Snapshot s = m_owner->sends().back();
    EXPECT_EQ(s.size(), 4u) << "GPS1_lat, GPS1_long, Boatspeed, Heading";
    ASSERT_NE(find(s, "Boatspeed"), nullptr);
    EXPECT_EQ(find(s, "Boatspeed")->type, DataValue::Float);
    EXPECT_EQ(find(s, "Boatspeed")->value, 6.25);
    EXPECT_EQ(find(s, "Boatspeed")->unit, PhysicalUnit::UNSET);
    ASSERT_NE(find(s, "Heading"), nullptr);
    EXPECT_EQ(find(s, "Heading")->value, 271.5);
    EXPECT_EQ(find(s, "Heading")->unit, PhysicalUnit::ANGULAR_DEGREES_360);
    ASSERT_NE(find(s, "GPS1_long"), nullptr);
    EXPECT_EQ(find(s, "GPS1_long")->type, DataValue::Double);
    EXPECT_NEAR(find(s, "GPS1_long")->value, 151.2093, 1e-7);
    EXPECT_NEAR(find(s, "GPS1_lat")->value, -33.8688, 1e-7);
    EXPECT_EQ(find(s, "GPS1_lat")->unit, PhysicalUnit::ANGULAR_DEGREES);
    NodeDataValueAdd* add = (*m_owner->getOutput(0))["Boatspeed"].getAdd();
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->getDevicePreferedDecimals(), 2);
    EXPECT_EQ((*m_owner->getOutput(0))["Heading"].getAdd()->getDevicePreferedDecimals(), 1);

    const BgVars known = l->getKnownVariables();
    EXPECT_EQ(known.size(), 4u);
    EXPECT_EQ(known.at(40).name, "MyVar");

    // Another sender's datagrams (to the port, from 127.0.0.1) are not
    // read while the stream of the tables' processor flows.
    const size_t before = m_owner->sendCount();
    const sockaddr_in direct = testsupport::loopback(m_port);
    const std::string other = datagram(record(12, 99.0f));
    ASSERT_TRUE(stream([&] {
        sendto(m_socket, other.data(), other.size(), 0, reinterpret_cast<const sockaddr*>(&direct), sizeof direct);
        return m_owner->sendCount() >= before + 5;
    }, 10000, d));
    for (const Snapshot& sent : m_owner->sends())
        EXPECT_NE(sent.at("Boatspeed").value, 99.0);
    l->stop();
}

// Datagrams checked and walked once the tables are in (after stop, so the
// stream's timers stay out of the way): each row either sends the output
// or is refused with its log line.
TEST_F(WtpListenerTest, DatagramTable)
{
    startFtp();
    auto l = listener({12, 20});
    l->start();
    ASSERT_TRUE(stream([&] { return m_owner->sendCount() >= 1; }, 20000, datagram(record(12, 1.0f))));
    l->stop();

    std::string tooLong = datagram(record(12, 2.0f));
    tooLong[4] = char(tooLong[4] + 1);
    std::string badCrc = datagram(record(12, 2.0f));
    badCrc[12] = char(badCrc[12] ^ 0x10);
    struct Row {
        const char* what;
        std::string bytes;
        const char* log;     // refused with this line, or sent (null)
        double bsp, hdg;     // then the values sent
        double lat, lon;
    } rows[] = {
        {"header only", datagram(""), nullptr, 1.0, 0.0, NAN, NAN},
        {"length one too long", tooLong, "Wrong packet size", 0, 0, NAN, NAN},
        {"flipped CRC bit", badCrc, "CRC error", 0, 0, NAN, NAN},
        {"nine bytes", datagram("").substr(0, 9), "WtpUdpMulticast:: too small packet", 0, 0, NAN, NAN},
        {"45 degrees", datagram(position(45.0, 151.2093)), nullptr, 1.0, 0.0, 45.0, 151.2093},
        {"south west", datagram(position(-33.8688, -70.6483)), nullptr, 1.0, 0.0, -33.8688, -70.6483},
        {"record 253 skipped whole", datagram(std::string("\xfd\x00", 2) + "\x11\x22\x33\x44\x55\x66\x77\x88" +
                                              record(12, 5.5f)), nullptr, 5.5, 0.0, NAN, NAN},
        {"unknown numbers", datagram(record(77, 9.0f) + record(30, 8.0f) + record(20, 90.5f)), nullptr, 5.5, 90.5,
         NAN, NAN},
        {"trailing part", datagram(record(12, 3.25f) + std::string("\x14\x00\x01\x02", 4)), nullptr, 3.25, 90.5,
         NAN, NAN},
        {"position cut short", datagram(record(20, 1.5f) + position(10, 10).substr(0, 8)), nullptr, 3.25, 1.5, NAN,
         NAN},
    };
    double lat = NAN, lon = NAN;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const size_t before = m_owner->sendCount();
        testsupport::StderrCapture capture;
        l->decodeData(reinterpret_cast<const uint8_t*>(r.bytes.data()), r.bytes.size());
        capture.restore();
        if (r.log) {
            EXPECT_EQ(m_owner->sendCount(), before);
            EXPECT_NE(capture.text().find(r.log), std::string::npos) << capture.text();
            continue;
        }
        ASSERT_EQ(m_owner->sendCount(), before + 1);
        const Snapshot s = m_owner->sends().back();
        EXPECT_EQ(find(s, "Boatspeed")->value, r.bsp);
        EXPECT_EQ(find(s, "Heading")->value, r.hdg);
        if (!std::isnan(r.lat)) {
            lat = r.lat;
            lon = r.lon;
        }
        if (!std::isnan(lat)) {
            EXPECT_NEAR(find(s, "GPS1_lat")->value, lat, 1e-7);
            EXPECT_NEAR(find(s, "GPS1_long")->value, lon, 1e-7);
        }
    }
}

// No server at first: the download times out after 2 s; once the server
// is up the next datagram fetches the tables.
TEST_F(WtpListenerTest, DownloadTimeoutThenOperationalOnceTheServerServes)
{
    auto l = listener({12});
    l->start();
    const std::string d = datagram(record(12, 4.0f));
    const uint64_t start = testsupport::nowMs();
    ASSERT_TRUE(stream([&] { return m_owner->sawState(NodeBase::ERROR, "Timeout in FTP download of configuration files"); },
                       15000, d));
    EXPECT_GE(testsupport::nowMs() - start, 1900u);
    EXPECT_EQ(m_owner->sendCount(), 0u);
    startFtp();
    ASSERT_TRUE(stream([&] { return m_owner->getState() == NodeBase::OPERATIONAL; }, 20000, d));
    ASSERT_TRUE(stream([&] { return m_owner->sendCount() > 0; }, 5000, d));
    EXPECT_EQ(m_owner->sends().back().at("Boatspeed").value, 4.0);
    l->stop();
}

// A pause of the stream: ERROR, and when it comes back, the tables again.
TEST_F(WtpListenerTest, StreamPauseDownloadsTheTablesAgain)
{
    startFtp();
    auto l = listener({12});
    l->start();
    const std::string d = datagram(record(12, 4.0f));
    ASSERT_TRUE(stream([&] { return m_owner->getState() == NodeBase::OPERATIONAL && downloads() == 1; }, 20000, d));
    ASSERT_TRUE(spin([&] { return m_owner->getState() == NodeBase::ERROR; }, 5000));
    EXPECT_EQ(m_owner->getStateReason(), "Communication timeout (no UDP stream)");
    runFor(200);
    const size_t before = m_owner->sendCount();
    EXPECT_EQ(l->getListenerState(), WtpUdpMulticast::STARTED);
    ASSERT_TRUE(stream([&] { return m_owner->getState() == NodeBase::OPERATIONAL && downloads() == 2; }, 20000, d));
    ASSERT_TRUE(stream([&] { return m_owner->sendCount() > before; }, 5000, d));
    l->stop();
}

// The stream stops while the tables are still being fetched: the node
// reports the stream, not the download.
TEST_F(WtpListenerTest, StreamLostDuringTheDownloadIsReportedAsSuch)
{
    auto l = listener({12});
    l->start();
    ASSERT_TRUE(stream([&] { return l->getListenerState() == WtpUdpMulticast::FTP_LAUNCHED; }, 10000,
                       datagram(record(12, 4.0f))));
    runFor(2600);
    EXPECT_EQ(m_owner->getStateReason(), "Communication timeout (no UDP stream)");
    EXPECT_FALSE(m_owner->sawState(NodeBase::ERROR, "Timeout in FTP download of configuration files"));
    l->stop();
}
