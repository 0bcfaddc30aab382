// The "sailnet_in" node deployed against an NKE processor on 127.0.0.71:
// the kernel answers its ICMP probes (a scripted socket can hide the
// answers), python3-pyftpdlib serves Variables.csv to "root", and a python3
// UDP peer on the processor's address receives the synchronisation and
// sends the values the test gives it.
#include "../InstrumentDeployTest.h"

#include "nodes/sailnet/NodeSailnetIn.h"
#include "nodes/udp/ThreadUdp.h"
#include "tests/common/protocols/FtpPeer.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

using namespace nodetest;

namespace {

const char* const PROCESSOR_ADDRESS = "127.0.0.71";

const char* const CSV = "NumVar;Chan;Name;Unit;a;b;c;d;Group;e;f;Kind;Format;g;h;i;j;k;l\n"
                        "21;x;Boat Speed;Nd;x;x;x;x;BASE;x;x;x;%4.2f;x;x;x;x;x;x\n"
                        "22;x;Log;M;x;x;x;x;NAV;x;x;x;%5.3f;x;x;x;x;x;x\n"
                        "300;x;Heading;;x;x;x;x;NAV;x;x;DEG;%4.1f;x;x;x;x;x;x\n"
                        "600;x;Battery;V;x;x;x;x;ENERGY;x;x;x;%4.1f;x;x;x;x;x;x\n";

// The processor's UDP side. argv: address, its port, the node's port.
// Prints PORT <control port>, then SYNC <hex> <source port> for every
// datagram the node sends it; sends to the node's port, from its own,
// every datagram the test writes to the control port.
const char* const PEER = R"(
import select, socket, sys
addr, remote, local = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
data.bind((addr, remote))
ctl = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
ctl.bind(('127.0.0.1', 0))
print('PORT', ctl.getsockname()[1], flush=True)
while True:
    ready, _, _ = select.select([data, ctl], [], [])
    if data in ready:
        b, src = data.recvfrom(2048)
        print('SYNC', b.hex(), src[1], flush=True)
    if ctl in ready:
        b, _ = ctl.recvfrom(2048)
        data.sendto(b, ('127.0.0.1', local))
)";

std::string record(uint16_t number, float value)
{
    uint32_t bits;
    memcpy(&bits, &value, sizeof bits);
    std::string r;
    r += char(number & 0xFF);
    r += char(number >> 8);
    for (int i = 0; i < 4; ++i)
        r += char((bits >> (8 * i)) & 0xFF);
    return r;
}

// A value datagram: two header bytes, then `records` (and whatever follows).
std::string datagram(const std::string& records) { return std::string("\x55\x01", 2) + records; }

// The raw ICMP socket of the probes, whose answers the test can hide; it
// counts the probes made.
struct PingScript {
    std::atomic<bool> silent{false};
    std::atomic<int> probes{0};
};

class HidingSocket : public PingSocket
{
public:
    HidingSocket(std::unique_ptr<PingSocket> real, PingScript& script) : m_real(std::move(real)), m_script(script) {}
    bool setTtl(int ttl) override { return m_real->setTtl(ttl); }
    ssize_t sendTo(const void* bytes, size_t len, const sockaddr_in& to) override
    {
        ++m_script.probes;
        return m_real->sendTo(bytes, len, to);
    }
    ssize_t receiveFrom(void* bytes, size_t len, sockaddr_in& from) override
    {
        const ssize_t n = m_real->receiveFrom(bytes, len, from);
        return m_script.silent ? -1 : n;
    }
    bool close() override { return m_real->close(); }

private:
    std::unique_ptr<PingSocket> m_real;
    PingScript& m_script;
};

class SailnetNodeTest : public InstrumentDeployTest
{
protected:
    void SetUp() override
    {
        InstrumentDeployTest::SetUp();
        usePing(200, 150);
        m_localPort = nettest::freePort();
        m_remotePort = nettest::freePort();
        m_files.write("mnt/flash/processor/SailNet/Variables.csv", CSV);
    }
    void TearDown() override
    {
        InstrumentDeployTest::TearDown();
        if (m_socket >= 0)
            close(m_socket);
        m_peer.reset();
        m_ftp.reset();
    }
    void usePing(uint32_t periodMs, uint32_t replyWaitMs)
    {
        NodeSailnetIn::PingOptions options;
        options.periodMs = periodMs;
        options.replyWaitMs = replyWaitMs;
        PingScript* script = &m_ping;
        options.socketFactory = [script]() -> std::unique_ptr<PingSocket> {
            std::unique_ptr<PingSocket> real = ThreadPing::rawSocket();
            if (!real)
                return nullptr;
            return std::unique_ptr<PingSocket>(new HidingSocket(std::move(real), *script));
        };
        NodeSailnetIn::setPingOptions(options);
    }
    bool startProcessor()
    {
        if (!ftppeer::available())
            return false;
        m_ftp = ftppeer::start(PROCESSOR_ADDRESS, m_files.path(), "root", "kivu");
        if (!m_ftp)
            return false;
        m_peer.reset(new nettest::PeerProcess(
            PEER, {PROCESSOR_ADDRESS, std::to_string(m_remotePort), std::to_string(m_localPort)}));
        const std::string port = m_peer->waitFor("PORT ", 15000);
        if (port.empty())
            return false;
        m_control = testsupport::loopback(uint16_t(std::stoi(port)));
        m_socket = testsupport::udpSocket();
        return m_socket >= 0;
    }
    std::string topology(const std::string& settings = R"("vars":[{"id":"21"},{"id":"300"},{"id":"22"}])")
    {
        return R"([{"id":"n","type":"sailnet_in","name":"NKE","ip":")" + std::string(PROCESSOR_ADDRESS) +
               R"(","localport":")" + std::to_string(m_localPort) + R"(","remoteport":")" +
               std::to_string(m_remotePort) + R"(",)" + settings + R"(,"wires":[[{"node":"cap","targetPort":0}]]},
                  {"id":"cap","type":"capture","name":"cap"}])";
    }
    // The processor sends `d` to the node.
    void send(const std::string& d)
    {
        sendto(m_socket, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&m_control), sizeof m_control);
    }
    void collect()
    {
        if (m_peer)
            for (const std::string& l : m_peer->readAvailableLines())
                if (l.compare(0, 5, "SYNC ") == 0)
                    m_syncs.push_back(l.substr(5));
    }
    // The synchronisation datagram with counter `n`, from the local port.
    std::string sync(int n) const
    {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", n);
        return std::string(hex) + "00010000000000 " + std::to_string(m_localPort);
    }
    // Runs the loop until the node is in INIT_DONE and the peer has seen `syncs`.
    bool initialised(size_t syncs)
    {
        return spin([&] { return node()->getNkeState() == NodeSailnetIn::INIT_DONE && m_syncs.size() >= syncs; },
                    20000, [&] { collect(); });
    }
    NodeSailnetIn* node() { return dynamic_cast<NodeSailnetIn*>(deploytest::node("n")); }
    // Sends `d` and waits for the message it makes; its index.
    long deliver(const std::string& d)
    {
        const size_t before = capture()->count();
        send(d);
        return spin([&] { return capture()->count() > before; }) ? long(capture()->count()) - 1 : -1;
    }

    PingScript m_ping;
    uint16_t m_localPort = 0, m_remotePort = 0;
    testsupport::TempDir m_files;
    std::unique_ptr<nettest::PeerProcess> m_ftp, m_peer;
    sockaddr_in m_control{};
    int m_socket = -1;
    std::vector<std::string> m_syncs;
};

} // namespace

TEST_F(SailnetNodeTest, TableSynchronisationAndTheRecordsOfEachDatagram)
{
    ASSERT_TRUE(startProcessor()) << "python3-pyftpdlib serving on " << PROCESSOR_ADDRESS << ":21";
    startWebServer();
    ASSERT_TRUE(start(topology()));
    ASSERT_NE(node()->getPingThread(), nullptr);
    EXPECT_EQ(node()->getPingThread()->getName(), "Ping-NKE");
    EXPECT_EQ(node()->getUdpThread()->getName(), "Udp-NKE");
    EXPECT_EQ(get("/api/v1/nke?name=NKE").second, "[]");

    ASSERT_TRUE(initialised(2)) << log();
    EXPECT_EQ(m_syncs, (std::vector<std::string>{sync(1), sync(2)}));
    EXPECT_EQ(node()->getState(), NodeBase::OPERATIONAL);
    EXPECT_TRUE(logged("NodeSailnetIn goes to internal state CONNECTED"));
    EXPECT_TRUE(logged("NodeSailnetIn goes to internal state INIT_DONE"));
    EXPECT_FALSE(logged("kivu")) << "the password stays out of the log";

    // The whole table, asked or not.
    std::set<std::string> listed;
    for (const Json::Value& v : getJson("/api/v1/nke?name=NKE"))
        listed.insert(std::to_string(v["id"].asInt()) + " " + v["name"].asString() + " " + v["unit"].asString() +
                      " " + std::to_string(v["group"].asInt()));
    const auto sym = [](PhysicalUnit::UNIT u) { return std::string(PhysicalUnit::_unitSym(u)); };
    EXPECT_EQ(listed, (std::set<std::string>{"21 BoatSpeed " + sym(PhysicalUnit::NAUTICAL_KNOTS) + " 1",
                                             "22 Log " + sym(PhysicalUnit::NAUTICAL_MILES) + " 4",
                                             "300 Heading " + sym(PhysicalUnit::ANGULAR_DEGREES) + " 4",
                                             "600 Battery " + sym(PhysicalUnit::VOLTS) + " 8"}));

    // 7 bytes: nothing; 8: one record; 13: one (five bytes left over); 20:
    // three, of which one unknown number and one not asked for; a record
    // not asked for alone still sends.
    send(datagram(record(21, 1.0f)).substr(0, 7));
    const long eight = deliver(datagram(record(21, 5.25f)));
    ASSERT_GE(eight, 0);
    EXPECT_EQ(eight, 0) << "the 7-byte datagram sent nothing";
    const long thirteen = deliver(datagram(record(300, 90.5f) + "\x01\x02\x03\x04\x05"));
    const long twenty = deliver(datagram(record(999, 1.0f) + record(22, 3.125f) + record(600, 12.5f)));
    const long unasked = deliver(datagram(record(600, 13.0f)));
    ASSERT_EQ(unasked, 3);
    const std::vector<Captured> c = capture()->captured();
    EXPECT_EQ(c[eight].types.size(), 1u);
    EXPECT_EQ(c[eight].number("BoatSpeed"), 5.25f);
    EXPECT_EQ(c[eight].units.at("BoatSpeed"), PhysicalUnit::NAUTICAL_KNOTS);
    EXPECT_EQ(c[thirteen].number("Heading"), 90.5f);
    EXPECT_EQ(c[thirteen].units.at("Heading"), PhysicalUnit::ANGULAR_DEGREES);
    EXPECT_EQ(c[twenty].types.size(), 3u);
    EXPECT_EQ(c[twenty].number("Log"), 3.125f);
    EXPECT_EQ(c[unasked].types.size(), 3u);
    EXPECT_FALSE(c[unasked].has("Battery"));

    const Json::Value bsp = dataEntry("NKE", "BoatSpeed");
    EXPECT_EQ(bsp["value"].asString(), "5.25");
    EXPECT_EQ(bsp["decimalsDisplay"].asInt(), 2);
    EXPECT_EQ(dataEntry("NKE", "Log")["value"].asString(), "3.125");
    EXPECT_EQ(dataEntry("NKE", "Heading")["decimalsDisplay"].asInt(), 1);

    // Another sender's datagram changes nothing.
    const int stranger = testsupport::udpSocket("127.0.0.1");
    const std::string d = datagram(record(21, 77.0f));
    const sockaddr_in to = testsupport::loopback(m_localPort);
    sendto(stranger, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(stranger);
    ASSERT_TRUE(spin([&] { return logged("NKE: datagrams of 127.0.0.1 ignored"); })) << log();
    EXPECT_EQ(deliver(datagram(record(21, 6.0f))), 4);
}

TEST_F(SailnetNodeTest, ALostProcessorIsFoundAgainAndSynchronisedWithTheNextCounters)
{
    ASSERT_TRUE(startProcessor()) << "python3-pyftpdlib serving on " << PROCESSOR_ADDRESS << ":21";
    ASSERT_TRUE(start(topology()));
    ASSERT_TRUE(initialised(2)) << log();
    // Values before the loss; then the processor stops answering.
    ASSERT_EQ(deliver(datagram(record(21, 5.0f))), 0);
    m_ping.silent = true;
    ASSERT_TRUE(spin([&] { return node()->getState() == NodeBase::ERROR; })) << log();
    EXPECT_EQ(node()->getStateReason(), "Connection with NKE system lost");
    EXPECT_EQ(node()->getNkeState(), NodeSailnetIn::NKEERROR);
    EXPECT_TRUE(logged("NodeSailnetIn error: Connection with NKE system lost"));
    EXPECT_EQ(node()->getKnownVariables(), Json::Value(Json::arrayValue)) << "only in INIT_DONE";

    m_ping.silent = false;
    ASSERT_TRUE(initialised(4)) << log();
    EXPECT_EQ(m_syncs, (std::vector<std::string>{sync(1), sync(2), sync(3), sync(4)}));
    EXPECT_EQ(node()->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(node()->getKnownVariables().size(), 4u);
}

TEST_F(SailnetNodeTest, AProcessorThatNeverAnswersIsLostAfterTwoProbesUntilADatagramComes)
{
    ASSERT_TRUE(startProcessor()) << "python3-pyftpdlib serving on " << PROCESSOR_ADDRESS << ":21";
    // A long pause: a third probe cannot come before the second is judged.
    usePing(2000, 100);
    m_ping.silent = true;
    ASSERT_TRUE(start(topology()));
    ASSERT_TRUE(spin([&] { return node()->getState() == NodeBase::ERROR; })) << log();
    EXPECT_EQ(m_ping.probes.load(), 2);
    EXPECT_EQ(node()->getStateReason(), "Connection with NKE system lost");
    EXPECT_EQ(node()->getNkeState(), NodeSailnetIn::NKEERROR);

    // A datagram of the processor: OPERATIONAL, but nothing to publish.
    send(datagram(record(21, 5.0f)));
    ASSERT_TRUE(spin([&] { return node()->getState() == NodeBase::OPERATIONAL; })) << log();
    EXPECT_EQ(node()->getNkeState(), NodeSailnetIn::NKEERROR);
    EXPECT_EQ(capture()->count(), 0u);
    collect();
    EXPECT_TRUE(m_syncs.empty());
}

// The table replaced on the main thread again and again while datagrams
// flow on the UDP thread and the web server's side lists the table: every
// thread takes the node mutex, so the sanitizers see nothing.
TEST_F(SailnetNodeTest, TablesReplacedWhileDatagramsFlowAndTheListIsRead)
{
    ASSERT_TRUE(startProcessor()) << "python3-pyftpdlib serving on " << PROCESSOR_ADDRESS << ":21";
    ASSERT_TRUE(start(topology()));
    ASSERT_TRUE(initialised(2)) << log();

    NkeVars tables[2];
    for (int t = 0; t < 2; ++t)
        for (uint16_t n = 21; n < 21 + 40; ++n) {
            NkeVar v;
            v.number = n;
            v.name = "V" + std::to_string(n) + (t ? "b" : "a");
            v.decimals = uint8_t(t + 1);
            v.unit = t ? PhysicalUnit::NAUTICAL_KNOTS : PhysicalUnit::METERS;
            tables[t][n] = v;
        }
    NodeSailnetIn* nke = node();
    std::atomic<bool> done{false};
    std::atomic<int> listed{0};
    std::thread sender([&] {
        const int fd = testsupport::udpSocket(PROCESSOR_ADDRESS);
        std::string records;
        for (uint16_t n = 21; n < 21 + 40; ++n)
            records += record(n, float(n));
        const std::string d = datagram(records);
        const sockaddr_in to = testsupport::loopback(m_localPort);
        for (int i = 0; !done; ++i) {
            sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            if (i % 50 == 0)
                usleep(1000);
        }
        close(fd);
    });
    std::thread lister([&] {
        while (!done)
            if (nke->getKnownVariables().size() == 40)
                ++listed;
    });
    const size_t before = capture()->count();
    for (int i = 0; i < 400; ++i) {
        NkeVars copy = tables[i % 2];
        NodeSailnetIn::ftpSuccessCallback(nke, copy);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    // Datagrams flow, and the list is read, until both are seen: a loaded
    // machine may hold the lister or the sender back until the replacements
    // are over.
    EXPECT_TRUE(spin([&] { return capture()->count() > before + 100 && listed.load() > 0; }, 10000));
    done = true;
    sender.join();
    lister.join();
    EXPECT_GT(listed.load(), 0);
    EXPECT_EQ(node()->getNkeState(), NodeSailnetIn::INIT_DONE);
    // The asked numbers (21 and 22 of these tables) under the names of one
    // of the two tables.
    const Captured last = capture()->captured().back();
    EXPECT_TRUE(last.number("V21a") == 21.0f || last.number("V21b") == 21.0f);
    EXPECT_TRUE(last.number("V22a") == 22.0f || last.number("V22b") == 22.0f);
}

// "localport" and "remoteport" are required: each bad form is a permanent
// ERROR naming the key, and the node makes no thread.
TEST_F(SailnetNodeTest, AMissingOrBadPortIsAPermanentErrorNamingIt)
{
    struct Row {
        const char* settings;
        const char* key;
    } rows[] = {
        {R"("remoteport":"5000")", "localport"},
        {R"("localport":"x","remoteport":"5000")", "localport"},
        {R"("localport":"5000")", "remoteport"},
        {R"("localport":"5000","remoteport":"70000")", "remoteport"},
        {R"("localport":"5000","remoteport":"0")", "remoteport"},
    };
    std::string t = "[";
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i)
        t += std::string(i ? "," : "") + R"({"id":"s)" + std::to_string(i) + R"(","type":"sailnet_in","name":"S)" +
             std::to_string(i) + R"(","ip":"127.0.0.71",)" + rows[i].settings + R"(,"wires":[[]]})";
    ASSERT_TRUE(start(t + "]"));
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        auto* n = dynamic_cast<NodeSailnetIn*>(deploytest::node("s" + std::to_string(i)));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << rows[i].settings;
        EXPECT_TRUE(n->isStatePermanent());
        EXPECT_NE(n->getStateReason().find(std::string("\"") + rows[i].key + "\""), std::string::npos)
            << n->getStateReason();
        EXPECT_EQ(n->getPingThread(), nullptr);
        EXPECT_EQ(n->getUdpThread(), nullptr);
    }
}
