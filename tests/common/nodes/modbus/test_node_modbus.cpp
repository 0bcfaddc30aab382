// "modbus_in" and "modbus_out" nodes against python3-pymodbus slaves and
// mbpoll masters, over TCP on loopback and RTU on a socat pseudo-terminal
// pair.

#include "ModbusPeers.h"
#include "nodes/NodeTestEnv.h"
#include "nodes/serial/SocatPty.h"
#include "support/StderrCapture.h"
#include "support/TcpRelay.h"
#include "utils/network/NetTestSupport.h"

#include "nodes/modbus/NodeModbus.h"
#include "nodes/serial/NodeSerialPort.h"
#include "utils/system/EngineRunFlag.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <thread>
#include <vector>

using namespace nodetest;
using modbustest::SLAVE_PEER;
using nettest::PeerProcess;
using testsupport::TcpRelay;

namespace {

std::string wireTo(const std::string& id) { return R"("wires":[[{"node":")" + id + R"(","targetPort":0}]])"; }

// Value `name` of output 0 of `n`, -1 when absent.
int32_t outInt(Node* n, const std::string& name)
{
    NodeData* out = n->getOutput(0);
    return out->has(name) ? out->get(name).asInteger() : -1;
}

std::string masterIn(uint16_t port, const std::string& items, const std::string& extra = "")
{
    return R"({"id":"m","type":"modbus_in","name":"MIN","revision":"12","context":"TCP","serverip":"127.0.0.1",)"
           R"("serverport":")" + std::to_string(port) + R"(","slaveid":"1","items":[)" + items + "]" + extra + "}";
}

std::string outMaster(uint16_t port)
{
    return R"({"id":"o","type":"modbus_out","name":"MOUT","revision":"10","context":"TCP","master":true,)"
           R"("serverip":"127.0.0.1","serverport":")" + std::to_string(port) + R"(","slaveid":"1"})";
}

std::string item(int fct, int addr, int nbr, int period)
{
    return R"({"fct":")" + std::to_string(fct) + R"(","addr":")" + std::to_string(addr) + R"(","nbr":")" +
           std::to_string(nbr) + R"(","period":")" + std::to_string(period) + R"("})";
}

// Output of a command, with its exit status.
std::string run(const std::string& cmd, int* status = nullptr)
{
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    int st = pclose(p);
    if (status)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// The reads of holding register 7 among a master's bytes, for a relay to
// date. Modbus TCP: a header of seven bytes (transaction, protocol, the count
// of the bytes after the count, big-endian, unit), then the function code and
// for a read the first address (big-endian).
long cutModbusTcp(const uint8_t* m, size_t size, bool& read)
{
    if (size < 8)
        return 0;
    const long length = long(m[4]) << 8 | long(m[5]);
    if (length < 2)
        return -1;
    read = m[7] == 3 && length >= 4 && size >= 10 && (unsigned(m[8]) << 8 | m[9]) == 7;
    return 6 + length;
}

// The longest a periodic read may wait before it goes out: the read before
// it, up to the master's response time-out of a second, with a margin for a
// loaded machine.
constexpr double REQUEST_WAIT_S = 1.5;

// A slave that a test kills and starts again on its port (python3-pymodbus,
// its lines naming the connection of each request), and the numbers that one
// kind of request carried to it over all its lives, in the order they came:
// writes of holding register 0 ("SET hr 0 <n>") or reads of holding register
// n ("GET hr <n> 1").
class RestartedSlave
{
public:
    explicit RestartedSlave(bool writes) : m_port(nettest::freePort()), m_writes(writes) {}

    uint16_t port() const { return m_port; }
    void start()
    {
        ++m_life;
        m_peer.reset(new PeerProcess(SLAVE_PEER, {std::to_string(m_port), "conn"}));
    }
    // Killed once what it printed is read: its connections die with it.
    void kill()
    {
        take();
        m_peer->stop();
    }
    // Whether number n has come, waiting for it a while.
    bool received(int n)
    {
        return eventually([&] {
            take();
            return std::find(m_numbers.begin(), m_numbers.end(), n) != m_numbers.end();
        }, 30);
    }
    // Every number from 1 to last came, each after the ones before it, and
    // none twice on one connection: a request whose sending failed may come
    // again, first on the next connection.
    void expectAllInOrder(int last)
    {
        take();
        std::vector<int> firsts;
        for (int n : m_numbers)
            if (std::find(firsts.begin(), firsts.end(), n) == firsts.end())
                firsts.push_back(n);
        std::vector<int> all(static_cast<size_t>(last));
        std::iota(all.begin(), all.end(), 1);
        EXPECT_EQ(firsts, all);
        for (size_t k = 1; k < m_numbers.size(); ++k) {
            EXPECT_GE(m_numbers[k], m_numbers[k - 1]) << "arrival " << k;
            for (size_t j = 0; j < k; ++j)
                EXPECT_FALSE(m_numbers[j] == m_numbers[k] && m_connections[j] == m_connections[k])
                    << m_numbers[k] << " twice on connection " << m_connections[k];
        }
    }

private:
    // Records the numbers among the lines printed so far.
    void take()
    {
        for (const std::string& line : m_peer->readAvailableLines()) {
            std::istringstream words(line);
            std::string kind, table, a, b, via;
            if (!(words >> kind >> table >> a >> b >> via) || table != "hr")
                continue;
            if (m_writes && kind == "SET" && a == "0")
                m_numbers.push_back(std::stoi(b));
            else if (!m_writes && kind == "GET" && b == "1")
                m_numbers.push_back(std::stoi(a));
            else
                continue;
            m_connections.push_back(std::to_string(m_life) + via);
        }
    }

    uint16_t m_port;
    bool m_writes;
    int m_life = 0;
    std::unique_ptr<PeerProcess> m_peer;
    std::vector<int> m_numbers;
    std::vector<std::string> m_connections;
};

class ModbusTest : public NodeTest
{
protected:
    // Timers run while the engine runs, as the deployer has it once the
    // graph is started.
    void SetUp() override
    {
        NodeTest::SetUp();
        EngineRunFlag::set(true);
    }
    void TearDown() override
    {
        EngineRunFlag::set(false);
        NodeTest::TearDown();
    }
    // A pymodbus slave on a free port, serving.
    void startSlave()
    {
        m_port = nettest::freePort();
        m_slave.reset(new PeerProcess(SLAVE_PEER, {std::to_string(m_port)}));
        ASSERT_EQ(m_slave->waitFor("READY"), "");
    }
    // A "modbus_in" TCP slave "SIN" listening on a free port (m_port), with
    // holding register 0 in its map.
    NodeModbus* deploySlave()
    {
        m_port = nettest::freePort();
        auto* in = makeAs<NodeModbus>(
            R"({"id":"i","type":"modbus_in","name":"SIN","revision":"11","context":"TCP","master":false,)"
            R"("localport":")" + std::to_string(m_port) +
            R"(","slaveid":"1","maps":[{"varname":"","type":"2","addr":"0"}]})");
        deploy();
        EXPECT_TRUE(eventually([&] { return in->getThread()->getListenPort() == m_port; }));
        return in;
    }
    // A "modbus_out" master "MOUT" fed by "FEED", on a free port (m_port)
    // where no slave is up yet: deployed, and failing to connect.
    NodeModbus* deployOutMasterAlone(RecordingNode*& feed)
    {
        m_port = nettest::freePort();
        feed = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
        auto* o = makeAs<NodeModbus>(outMaster(m_port));
        deploy();
        EXPECT_TRUE(eventually([&] { return o->getStateReason() == "Connection failed: Connection refused"; }));
        return o;
    }
    // The slave comes up on m_port. Not waiting for its READY: the master,
    // trying every 500 ms, may connect before the slave's own check does,
    // and the lines of the writes served then would come before it, where
    // a wait for READY would drop them; nextSet() skips READY instead.
    void slaveUp() { m_slave.reset(new PeerProcess(SLAVE_PEER, {std::to_string(m_port)})); }
    // Messages of the feed node `f`, one per call: clears then fills.
    void feedSend(RecordingNode* f, const std::function<void(NodeData&)>& fill)
    {
        f->out().clear();
        fill(f->out());
        f->send(&f->out(), 0);
    }

    // Serial-port nodes "p1" (COM1) and "p2" (COM2), kept for Modbus RTU at
    // 19200 bauds, on the ends A of two pty pairs.
    void makeModbusLines(const SocatPty& line1, const SocatPty& line2)
    {
        const std::string portOpts =
            R"(","baudrate":"19200","databits":"8","stopbits":"1","parity":"None","flowcontrol":"None","mode":"RS232","modbus":true})";
        makeAs<NodeSerialPort>(R"({"id":"p1","type":"serial-port","name":"P1","serialport":"COM1","device":")" +
                               line1.deviceA() + portOpts);
        makeAs<NodeSerialPort>(R"({"id":"p2","type":"serial-port","name":"P2","serialport":"COM2","device":")" +
                               line2.deviceA() + portOpts);
    }

    // The slave's next write line without "SET ", reads skipped.
    std::string nextSet()
    {
        for (std::string l = m_slave->readLine(); !l.empty(); l = m_slave->readLine())
            if (l.rfind("SET ", 0) == 0)
                return l.substr(4);
        return "";
    }

    uint16_t m_port = 0;
    std::unique_ptr<PeerProcess> m_slave;
};

} // namespace

TEST_F(ModbusTest, TcpMasterReadsTheFourTablesPeriodically)
{
    startSlave();
    auto* m = makeAs<NodeModbus>(masterIn(m_port, item(1, 10, 2, 100) + "," + item(2, 10, 2, 100) + "," +
                                                       item(3, 10, 2, 100) + "," + item(4, 100, 150, 100)));
    deploy();
    ASSERT_NE(m->getThread(), nullptr);
    EXPECT_EQ(m->getThread()->getName(), "Modbus-MIN_Master");
    ASSERT_TRUE(eventually([&] { return outInt(m, "inputRegister_199") == 2199 && outInt(m, "bit_11") >= 0; }));
    EXPECT_EQ(outInt(m, "bit_10"), 0);
    EXPECT_EQ(outInt(m, "bit_11"), 1);
    ASSERT_TRUE(eventually([&] { return outInt(m, "inputBit_10") >= 0 && outInt(m, "register_11") >= 0; }));
    EXPECT_EQ(outInt(m, "inputBit_10"), 1);
    EXPECT_EQ(outInt(m, "inputBit_11"), 0);
    EXPECT_EQ(outInt(m, "register_10"), 1010);
    EXPECT_EQ(outInt(m, "register_11"), 1011);
    // 150 asked, 100 read (the read buffer's size).
    EXPECT_EQ(outInt(m, "inputRegister_100"), 2100);
    EXPECT_FALSE(m->getOutput(0)->has("inputRegister_200"));
    EXPECT_EQ(m->getPeriodicRqst(3).nbr, 100);
    EXPECT_EQ(m->getState(), NodeBase::OPERATIONAL);
}

TEST_F(ModbusTest, PeriodOf25msGives50RequestsPerSecond)
{
    startSlave();
    makeAs<NodeModbus>(masterIn(m_port, item(3, 0, 1, 25)));
    deploy();
    // The mean interval of 250 requests (5 s) as the slave's lines arrive.
    // Lines wait in the pipe while a loaded machine holds the slave or this
    // thread back, and then come bunched: single intervals, and most of them
    // on a busy machine, say little, but the bunches move only the first and
    // last request, by far less than the 5 s. A period passes without a read
    // only when the read before it still waits for its turn, a whole period
    // later: a few such reads hardly move the mean. The mean still tells the
    // 20 ms of two timer ticks from 25 or 30 ms.
    using clock = std::chrono::steady_clock;
    constexpr int REQUESTS = 250;
    ASSERT_EQ(m_slave->waitFor("GET hr"), " 0 1");
    const clock::time_point first = clock::now();
    for (int i = 0; i < REQUESTS; ++i)
        ASSERT_EQ(m_slave->waitFor("GET hr"), " 0 1");
    const double meanMs = std::chrono::duration<double, std::milli>(clock::now() - first).count() / REQUESTS;
    EXPECT_GT(meanMs, 17.0);
    EXPECT_LT(meanMs, 23.0);
}

TEST_F(ModbusTest, ExceptionIsAnErrorAndPollingGoesOn)
{
    startSlave();
    auto* m = makeAs<NodeModbus>(masterIn(m_port, item(3, 400, 2, 50) + "," + item(3, 5, 1, 50)));
    deploy();
    ASSERT_TRUE(eventually([&] { return m->getStateReason() == "Bad request or invalid response: Illegal data address"; }));
    EXPECT_EQ(m->getState(), NodeBase::ERROR);
    EXPECT_FALSE(m->isStatePermanent());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(m_slave->waitFor("GET hr"), " 5 1");
    EXPECT_EQ(outInt(m, "register_5"), 1005);
}

// Node names are free text: two "modbus_out" masters both named "MOUT", each
// with a slave of its own, keep their requests apart.
TEST_F(ModbusTest, TwoOutMastersOfOneNameWriteEachToItsOwnSlave)
{
    startSlave();
    const uint16_t port2 = nettest::freePort();
    PeerProcess slave2(SLAVE_PEER, {std::to_string(port2)});
    ASSERT_EQ(slave2.waitFor("READY"), "");
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    makeAs<NodeModbus>(outMaster(m_port));
    std::string other = outMaster(port2);
    other.replace(other.find(R"("id":"o")"), 8, R"("id":"o2")");
    makeAs<NodeModbus>(other);
    deploy();
    for (int i = 0; i < 10; ++i) {
        feedSend(f, [&](NodeData& d) {
            d["functionCode"] = int32_t(6);
            d["address"] = int32_t(i);
            d["data"] = int32_t(100 + i);
        });
        ASSERT_EQ(m_slave->waitFor("SET hr"), " " + std::to_string(i) + " " + std::to_string(100 + i));
    }
    for (const std::string& line : slave2.readAvailableLines())
        EXPECT_NE(line.rfind("SET ", 0), 0u) << line;
}

TEST_F(ModbusTest, OutMasterWritesAndReadsBack)
{
    startSlave();
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    auto* o = makeAs<NodeModbus>(outMaster(m_port));
    deploy();
    EXPECT_EQ(o->getThread()->getName(), "Modbus-MOUT_Master");
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(5);
        d["address"] = int32_t(3);
        d["data"] = true;
    });
    EXPECT_EQ(m_slave->waitFor("SET co"), " 3 1");
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = 6.0f;
        d["address"] = int32_t(10);
        d["data"] = 1234.5f;
    });
    EXPECT_EQ(m_slave->waitFor("SET hr"), " 10 1235");
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(15);
        d["address"] = int32_t(20);
        const char bits[] = {1, 0, 1, 1};
        d["data"].setOpaque(bits, 4);
    });
    EXPECT_EQ(m_slave->waitFor("SET co"), " 20 1,0,1,1");
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(16);
        d["address"] = int32_t(30);
        const float regs[] = {1.4f, 2.5f, -3.0f, 70000.0f, NAN};
        d["data"].setFloatArray(regs, 5);
    });
    EXPECT_EQ(m_slave->waitFor("SET hr"), " 30 1,3,0,65535,0");
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(23);
        d["address"] = int32_t(40);
        d["data"] = int32_t(7);
        d["read_addr"] = int32_t(0);
        d["read_nb"] = int32_t(150);
    });
    EXPECT_EQ(m_slave->waitFor("SET hr"), " 40 7");
    ASSERT_TRUE(eventually([&] { return outInt(o, "register_99") == 1099; }));
    EXPECT_EQ(outInt(o, "register_40"), 7);
    EXPECT_FALSE(o->getOutput(0)->has("register_100"));
    EXPECT_EQ(o->getState(), NodeBase::WARNING);
    EXPECT_EQ(o->getStateReason(), "Data number should be under 100");
}

TEST_F(ModbusTest, OutMasterRefusesBadInputs)
{
    startSlave();
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    auto* o = makeAs<NodeModbus>(outMaster(m_port));
    deploy();
    ASSERT_TRUE(eventually([&] { return o->getState() == NodeBase::OPERATIONAL; }));
    std::string big(1968, '\1');
    std::vector<float> many(124, 1.0f);
    struct Case {
        std::function<void(NodeData&)> fill;
        const char* reason;
    } cases[] = {
        {[](NodeData& d) { d["address"] = int32_t(1); }, "Function code required on input"},
        {[](NodeData& d) { d["functionCode"] = int32_t(6); d["data"] = int32_t(1); }, "Address required on input"},
        {[](NodeData& d) { d["functionCode"] = int32_t(6); d["address"] = int32_t(1); d["data"] = "x"; },
         "Data required on input"},
        // More coils than a request carries: refused, nothing copied.
        {[&](NodeData& d) { d["functionCode"] = int32_t(15); d["address"] = int32_t(0);
                            d["data"].setOpaque(big.data(), uint16_t(big.size())); }, "Too many data to write"},
        {[&](NodeData& d) { d["functionCode"] = int32_t(15); d["address"] = int32_t(0);
                            d["data"].setOpaque(big.data(), 247); }, "Too many data to write"},
        {[&](NodeData& d) { d["functionCode"] = int32_t(16); d["address"] = int32_t(0);
                            d["data"].setFloatArray(many.data(), 124); }, "Too many data to write"},
        {[](NodeData& d) { d["functionCode"] = int32_t(3); d["address"] = int32_t(0); d["data"] = int32_t(1); },
         "Unsupported function code received"},
        {[](NodeData& d) { d["functionCode"] = int32_t(23); d["address"] = int32_t(0); d["data"] = int32_t(1); },
         "Address to read required on input"},
        {[](NodeData& d) { d["functionCode"] = int32_t(23); d["address"] = int32_t(0); d["data"] = int32_t(1);
                           d["read_addr"] = int32_t(0); }, "Data number to read required on input"},
    };
    for (const Case& c : cases) {
        feedSend(f, c.fill);
        ASSERT_TRUE(eventually([&] { return o->getStateReason() == c.reason; })) << c.reason;
        EXPECT_EQ(o->getState(), NodeBase::WARNING);
        // Back to a known state before the next case.
        feedSend(f, [](NodeData& d) { d["functionCode"] = int32_t(6); d["address"] = int32_t(2);
                                      d["data"] = int32_t(1); });
        // Nothing was written for the refused message.
        ASSERT_EQ(nextSet(), "hr 2 1") << c.reason;
        feedSend(f, [](NodeData& d) { d["functionCode"] = int32_t(99); d["address"] = int32_t(2);
                                      d["data"] = int32_t(1); });
        ASSERT_TRUE(eventually([&] { return o->getStateReason() == "Unsupported function code received"; }));
    }
    // The largest coil write that fits goes through whole.
    feedSend(f, [&](NodeData& d) { d["functionCode"] = int32_t(15); d["address"] = int32_t(0);
                                   d["data"].setOpaque(big.data(), 246); });
    std::string set = nextSet();
    EXPECT_EQ(set.rfind("co 0 1,1,", 0), 0u) << set;
    EXPECT_EQ(std::count(set.begin(), set.end(), ','), 245) << set;
}

TEST_F(ModbusTest, InMasterOnDemandReads)
{
    startSlave();
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("m") + "}");
    auto* m = makeAs<NodeModbus>(masterIn(m_port, "", R"(,"wires":[])"));
    deploy();
    EXPECT_EQ(m->getThread()->getName(), "Modbus-MIN_Master");
    // Connected first: the connection's OPERATIONAL would otherwise replace the
    // warning of a request queued before it.
    ASSERT_TRUE(eventually([&] { return m->getState() == NodeBase::OPERATIONAL; }));
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(4);
        d["address"] = 60.0f;
        d["number"] = 300.0f;
    });
    ASSERT_TRUE(eventually([&] { return outInt(m, "inputRegister_159") == 2159; }));
    EXPECT_FALSE(m->getOutput(0)->has("inputRegister_160"));
    EXPECT_EQ(m->getStateReason(), "Data number should be under 100");
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(6);
        d["address"] = int32_t(0);
        d["number"] = int32_t(1);
    });
    ASSERT_TRUE(eventually([&] { return m->getStateReason() == "Unsupported function code received"; }));
}

TEST_F(ModbusTest, NoServerThenServerAndAFullQueue)
{
    uint16_t port = nettest::freePort();
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("m") + "}");
    auto* m = makeAs<NodeModbus>(masterIn(port, item(3, 0, 1, 100), R"(,"wires":[])"));
    testsupport::StderrCapture log;
    deploy();
    ASSERT_TRUE(eventually([&] { return m->getStateReason() == "Connection failed: Connection refused"; }));
    EXPECT_EQ(m->getState(), NodeBase::ERROR);
    EXPECT_FALSE(m->isStatePermanent());
    // Requests pile up while the link is down: 256 are kept, the loss of the
    // others is logged, and the outage's ERROR stays.
    for (int i = 0; i < 300; ++i)
        feedSend(f, [](NodeData& d) {
            d["functionCode"] = int32_t(3);
            d["address"] = int32_t(1);
            d["number"] = int32_t(1);
        });
    ASSERT_TRUE(eventually([&] {
        return log.text().find("MIN: WARNING, Request FIFO probably full (the slave cannot be reached)") !=
               std::string::npos;
    }));
    EXPECT_EQ(m->getStateReason(), "Connection failed: Connection refused");

    m_port = port;
    m_slave.reset(new PeerProcess(SLAVE_PEER, {std::to_string(port)}));
    ASSERT_EQ(m_slave->waitFor("READY"), "");
    ASSERT_TRUE(eventually([&] { return outInt(m, "register_1") == 1001 && outInt(m, "register_0") == 1000; }));
}

// A slave that starts late: the periods that pass while it cannot be
// reached leave nothing that is read in a burst once it is up, not even one
// read of a period that has passed. The reads are dated by the system as they
// reach the relay in front of the slave, so a relay or a test that a loaded
// machine holds up sees them late but the dates stay.
TEST_F(ModbusTest, ReadsAfterALateSlaveKeepTheirPeriod)
{
    startSlave();
    // Longer than a request's wait: two reads less than a period apart show,
    // however long a loaded slave makes a request wait.
    const double period = 3.0;
    const uint16_t port = nettest::freePort();
    auto* m = makeAs<NodeModbus>(masterIn(port, item(3, 7, 1, 3000)));
    const auto started = std::chrono::steady_clock::now();
    deploy();
    ASSERT_TRUE(eventually([&] { return m->getStateReason() == "Connection failed: Connection refused"; }));
    // The slave comes up 5.2 s after the start and the next attempt (500 ms
    // apart) connects, late in the second period, long after the first one
    // asked (3 s), before the second one asks (6 s): a read of the first
    // period's request once connected, then the second period's, would come
    // less than a period less a request's wait apart.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(5200));
    TcpRelay relay(m_port, cutModbusTcp, port);
    ASSERT_EQ(relay.port(), port);
    const size_t reads = 3;
    ASSERT_TRUE(eventually([&] { return relay.readsAt().size() >= reads; }, 60));
    const std::vector<double> at = relay.readsAt();
    testsupport::expectPaced(at, period, REQUEST_WAIT_S);
    EXPECT_TRUE(eventually([&] { return outInt(m, "register_7") == 1007; }));
}

// A slave that answers each read later than the item's period (within the
// response time-out) for a while, then promptly again: the periods that came
// while a read waited leave nothing that is read in a burst afterwards.
TEST_F(ModbusTest, ReadsAfterASlowSlaveKeepTheirPeriod)
{
    startSlave();
    const double period = 0.2;
    TcpRelay relay(m_port, cutModbusTcp);
    makeAs<NodeModbus>(masterIn(relay.port(), item(3, 7, 1, 200)));
    deploy();
    ASSERT_TRUE(eventually([&] { return !relay.readsAt().empty(); }, 30));
    // Each answer comes 0.6 s late, three periods: while ten reads wait so,
    // some twenty periods more pass than are read, far more than a request's
    // wait hides.
    const size_t reads = 12;
    const std::vector<double> at = relay.readsAfterASlowSpell(0.6, 10, reads);
    ASSERT_GE(at.size(), reads);
    testsupport::expectPaced(at, period, REQUEST_WAIT_S);
}

// Unlike periodic reads, the writes that inputs asked while the slave could
// not be reached are all kept: they go out, in order, once it is up.
TEST_F(ModbusTest, WritesAskedWhileTheSlaveIsDownGoOutOnceItIsUp)
{
    testsupport::StderrCapture log;
    RecordingNode* f = nullptr;
    deployOutMasterAlone(f);
    for (int i = 0; i < 5; ++i)
        feedSend(f, [&](NodeData& d) {
            d["functionCode"] = int32_t(6);
            d["address"] = int32_t(i);
            d["data"] = int32_t(100 + i);
        });
    // The node takes its inputs in order: once it has refused this one (in
    // the log, the outage's ERROR staying), the writes are queued.
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(99);
        d["address"] = int32_t(0);
        d["data"] = int32_t(0);
    });
    ASSERT_TRUE(eventually([&] {
        return log.text().find("MOUT: WARNING, Unsupported function code received (the slave cannot be reached)") !=
               std::string::npos;
    }));
    slaveUp();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(nextSet(), "hr " + std::to_string(i) + " " + std::to_string(100 + i));
}

// One outage, one state: writes that keep coming while the slave cannot be
// reached, past what the request queue holds, leave the node in the
// outage's ERROR across its attempts to connect (one each 500 ms), logged
// once, and the lost writes are logged once; the end of the outage is
// logged once, and the writes held through it go out in order, once each.
TEST_F(ModbusTest, AnOutageIsOneStateLoggedOnceAndOnceWhenItEnds)
{
    testsupport::StderrCapture log;
    RecordingNode* f = nullptr;
    NodeModbus* o = deployOutMasterAlone(f);
    auto write = [&](int value) {
        feedSend(f, [&](NodeData& d) {
            d["functionCode"] = int32_t(6);
            d["address"] = int32_t(0);
            d["data"] = int32_t(value);
        });
    };
    const int held = int(ThreadModbus::QUEUE_SIZE);
    for (int i = 0; i < held; ++i)
        write(i);
    // Spread over several attempts to connect, each of which used to put the
    // ERROR back in place of the full queue's WARNING.
    for (int i = 0; i < 30; ++i) {
        write(1000 + i);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    slaveUp();
    for (int i = 0; i < held; ++i)
        ASSERT_EQ(nextSet(), "hr 0 " + std::to_string(i));
    // The next write after them is the next one the slave gets.
    write(9999);
    ASSERT_EQ(nextSet(), "hr 0 9999");
    EXPECT_EQ(o->getState(), NodeBase::OPERATIONAL);
    log.restore();
    const std::string text = log.text();
    EXPECT_EQ(testsupport::occurrences(text, "Node ERROR: MOUT = Connection failed: Connection refused"), 1u) << text;
    EXPECT_EQ(testsupport::occurrences(text, "Node WARNING: MOUT"), 0u) << text;
    EXPECT_EQ(testsupport::occurrences(
                  text, "MOUT: WARNING, Request FIFO probably full (the slave cannot be reached)"),
              1u)
        << text;
    EXPECT_EQ(testsupport::occurrences(text, "Node OPERATIONAL: MOUT"), 1u) << text;
}

// Writes and reads that inputs ask for while the slave is killed and started
// again, ten times: the one each master takes as it finds its link dead goes
// out first on the next connection, and all of them reach the slave in
// order.
TEST_F(ModbusTest, NoRequestOfAnInputIsLostWhenTheSlaveRestarts)
{
    RestartedSlave writes(true), reads(false);
    RecordingNode* fw = make(R"({"id":"fw","type":"feed","name":"FEEDW",)" + wireTo("o") + "}");
    RecordingNode* fr = make(R"({"id":"fr","type":"feed","name":"FEEDR",)" + wireTo("m") + "}");
    auto* o = makeAs<NodeModbus>(outMaster(writes.port()));
    auto* m = makeAs<NodeModbus>(masterIn(reads.port(), "", R"(,"wires":[])"));
    writes.start();
    reads.start();
    deploy();
    int n = 0;
    auto ask = [&] {
        ++n;
        feedSend(fw, [&](NodeData& d) {
            d["functionCode"] = int32_t(6);
            d["address"] = int32_t(0);
            d["data"] = int32_t(n);
        });
        feedSend(fr, [&](NodeData& d) {
            d["functionCode"] = int32_t(3);
            d["address"] = int32_t(n);
            d["number"] = int32_t(1);
        });
    };
    const std::string refused = "Connection failed: Connection refused";
    for (int outage = 0; outage < 10; ++outage) {
        SCOPED_TRACE("outage " + std::to_string(outage));
        ask();
        ASSERT_TRUE(writes.received(n) && reads.received(n)) << "request " << n;
        writes.kill();
        reads.kill();
        // Each master learns of the loss with this request, and then finds
        // the slave refusing.
        ask();
        ASSERT_TRUE(eventually([&] { return o->getStateReason() == refused && m->getStateReason() == refused; }, 30));
        ask();
        writes.start();
        reads.start();
    }
    ASSERT_TRUE(writes.received(n) && reads.received(n)) << "request " << n;
    writes.expectAllInOrder(n);
    reads.expectAllInOrder(n);
    for (int k = 1; k <= n; ++k)
        EXPECT_EQ(outInt(m, "register_" + std::to_string(k)), 1000 + k);
}

// A slave that drops the link at every request (a closed relay): the write
// is tried again at once on a new connection, then at the pace of a refused
// connection, never in a tight loop of connections; it still goes out once
// the slave answers. The relay dates each connection by its handshake.
TEST_F(ModbusTest, AWriteThatEveryLinkFailsIsTriedAgainAtTheRetryPace)
{
    m_port = nettest::freePort();
    TcpRelay relay(m_port, cutModbusTcp);
    relay.setOpen(false);
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    makeAs<NodeModbus>(outMaster(relay.port()));
    deploy();
    ASSERT_TRUE(eventually([&] { return relay.refused() >= 1; }));
    feedSend(f, [](NodeData& d) {
        d["functionCode"] = int32_t(6);
        d["address"] = int32_t(0);
        d["data"] = int32_t(7);
    });
    // The connection made at the start fails the write; the next one, made
    // at once, fails it again; each retry waits from then on.
    ASSERT_TRUE(eventually([&] { return relay.refused() >= 6; }, 30));
    const std::vector<double> at = relay.refusedAt();
    RecordProperty("connection_spacings_s", testsupport::spacings(at));
    for (size_t k = 2; k < at.size(); ++k)
        EXPECT_GE(at[k] - at[k - 1], 0.45) << "connection " << k;
    m_slave.reset(new PeerProcess(SLAVE_PEER, {std::to_string(m_port)}));
    relay.setOpen(true);
    EXPECT_EQ(nextSet(), "hr 0 7");
}

TEST_F(ModbusTest, ReadsResumeAfterTheSlaveWasPaused)
{
    startSlave();
    auto* m = makeAs<NodeModbus>(masterIn(m_port, item(3, 7, 1, 50)));
    deploy();
    ASSERT_EQ(m_slave->waitFor("GET hr"), " 7 1");
    // A slave that stops answering: the requests time out, the link is
    // closed and opened again (its host still accepts), the slave out of
    // reach all the while; once it answers, reads go on.
    ASSERT_EQ(kill(m_slave->pid(), SIGSTOP), 0);
    usleep(2500 * 1000);
    EXPECT_TRUE(eventually([&] { return m->getStateReason() == "Connection failed: Connection timed out"; }));
    EXPECT_EQ(m->getState(), NodeBase::ERROR);
    ASSERT_EQ(kill(m_slave->pid(), SIGCONT), 0);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(m_slave->waitFor("GET hr", 5000), " 7 1");
    ASSERT_TRUE(eventually([&] { return m->getState() == NodeBase::OPERATIONAL; }));
}

TEST_F(ModbusTest, SlavesServeMbpoll)
{
    uint16_t inPort = nettest::freePort(), outPort = nettest::freePort();
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    auto* in = makeAs<NodeModbus>(
        R"({"id":"i","type":"modbus_in","name":"SIN","revision":"11","context":"TCP","master":false,"localport":")" +
        std::to_string(inPort) +
        R"(","slaveid":"1","maps":[{"varname":"","type":"2","addr":"40"},{"varname":"pump","type":"0","addr":"5"}]})");
    auto* o = makeAs<NodeModbus>(
        R"({"id":"o","type":"modbus_out","name":"SOUT","revision":"11","context":"TCP","localport":")" +
        std::to_string(outPort) +
        R"(","slaveid":"1","items":[{"varname":"speed","type":"3","addr":"7"},{"varname":"flag","type":"1","addr":"2"},)"
        R"({"varname":"speed","type":"2","addr":"9"}]})");
    deploy();
    EXPECT_FALSE(o->isMaster());
    EXPECT_EQ(in->getThread()->getName(), "Modbus-SIN_Slave");
    // The map is output once at start.
    ASSERT_TRUE(eventually([&] { return outInt(in, "register_40") == 0; }));
    ASSERT_TRUE(eventually([&] { return in->getThread()->getListenPort() == inPort; }));

    int st;
    std::string r = run("mbpoll -m tcp -a 1 -0 -1 -t 4 -r 40 -p " + std::to_string(inPort) + " 127.0.0.1 1234", &st);
    EXPECT_EQ(st, 0) << r;
    r = run("mbpoll -m tcp -a 1 -0 -1 -t 0 -r 5 -p " + std::to_string(inPort) + " 127.0.0.1 1", &st);
    EXPECT_EQ(st, 0) << r;
    ASSERT_TRUE(eventually([&] { return outInt(in, "register_40") == 1234 && outInt(in, "pump") == 1; }));
    EXPECT_EQ(in->getState(), NodeBase::OPERATIONAL);

    feedSend(f, [](NodeData& d) {
        d["speed"] = 12.6f;
        d["flag"] = true;
    });
    ASSERT_TRUE(eventually([&] {
        std::string t = run("mbpoll -m tcp -a 1 -0 -1 -t 3 -r 7 -p " + std::to_string(outPort) + " 127.0.0.1");
        return t.find("[7]: \t13") != std::string::npos;
    }));
    r = run("mbpoll -m tcp -a 1 -0 -1 -t 1 -r 2 -p " + std::to_string(outPort) + " 127.0.0.1");
    EXPECT_NE(r.find("[2]: \t1"), std::string::npos) << r;
    r = run("mbpoll -m tcp -a 1 -0 -1 -t 4 -r 9 -p " + std::to_string(outPort) + " 127.0.0.1");
    EXPECT_NE(r.find("[9]: \t13"), std::string::npos) << r;
    // Outside the map: an exception, and the slave goes on.
    r = run("mbpoll -m tcp -a 1 -0 -1 -t 3 -r 8 -p " + std::to_string(outPort) + " 127.0.0.1");
    EXPECT_NE(r.find("Illegal data address"), std::string::npos) << r;
}

TEST_F(ModbusTest, TcpSlaveClosesTheEleventhClient)
{
    testsupport::StderrCapture cap;
    NodeModbus* in = deploySlave();
    const uint16_t port = m_port;
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(testsupport::connectTo(port));
        ASSERT_GE(clients.back(), 0);
    }
    auto accepted = [&] {
        std::string t = cap.text();
        size_t n = 0;
        for (size_t at = t.find("New connection"); at != std::string::npos; at = t.find("New connection", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return accepted() == 10; }));
    int eleventh = testsupport::connectTo(port);
    ASSERT_GE(eleventh, 0);
    pollfd p{eleventh, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char c;
    EXPECT_EQ(read(eleventh, &c, 1), 0) << "closed by the slave";
    ASSERT_TRUE(eventually([&] { return cap.text().find("SIN_Slave: Too many connections") != std::string::npos; }));
    close(eleventh);
    // A place frees when a client leaves: a master is served again.
    close(clients.back());
    clients.pop_back();
    int st;
    std::string r;
    ASSERT_TRUE(eventually([&] {
        r = run("mbpoll -m tcp -a 1 -0 -1 -t 4 -r 0 -p " + std::to_string(port) + " 127.0.0.1 77", &st);
        return st == 0;
    })) << r;
    ASSERT_TRUE(eventually([&] { return outInt(in, "register_0") == 77; }));
    for (int fd : clients)
        close(fd);
}

TEST_F(ModbusTest, RtuMasterAndSlaveOverAPtyPair)
{
    setenv("HARDWARE_TYPE", "REAL", 1);
    SocatPty masterLine, slaveLine;
    makeModbusLines(masterLine, slaveLine);
    auto* m = makeAs<NodeModbus>(R"({"id":"m","type":"modbus_in","name":"RM","revision":"10","context":"RTU",)"
                                 R"("port":"p1","slaveid":"1","items":[{"fct":"3","addr":"3","nbr":"2","period":"100"}]})");
    auto* s = makeAs<NodeModbus>(R"({"id":"s","type":"modbus_in","name":"RS","revision":"10","context":"RTU",)"
                                 R"("master":false,"port":"p2","slaveid":"5","maps":[{"varname":"","type":"2","addr":"12"}]})");
    PeerProcess peer(SLAVE_PEER, {"rtu", masterLine.deviceB()});
    ASSERT_EQ(peer.waitFor("READY"), "");
    deploy();
    ASSERT_TRUE(eventually([&] { return outInt(m, "register_4") == 1004; }));
    EXPECT_EQ(outInt(m, "register_3"), 1003);

    ASSERT_TRUE(eventually([&] { return s->getState() == NodeBase::OPERATIONAL; }));
    int st;
    std::string r = run("mbpoll -m rtu -b 19200 -P none -a 5 -0 -1 -t 4 -r 12 " + slaveLine.deviceB() + " 4321", &st);
    EXPECT_EQ(st, 0) << r;
    ASSERT_TRUE(eventually([&] { return outInt(s, "register_12") == 4321; }));
}

namespace {

// The request frames (eight bytes each: a read or a single write) a master
// sends to the far end `fd` of its line, read until `frames` have come.
bool framesCome(int fd, size_t frames)
{
    size_t bytes = 0;
    return eventually([&] {
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        if (poll(&p, 1, 100) == 1) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0)
                bytes += size_t(n);
        }
        return bytes >= frames * 8;
    }, 30);
}

} // namespace

// A serial slave that does not answer: the line opens again after each
// time-out whether or not anything is on the bus, so that says nothing of the
// slave. The masters (reads and writes, each on a line of its own) stay in
// the outage's ERROR, logged once, across their attempts (each frame at the
// far end of a line is one, on a line opened again), until the slave answers:
// OPERATIONAL then, logged once, and the writes asked meanwhile go out in
// order.
TEST_F(ModbusTest, ASilentSerialSlaveIsAnOutageUntilItAnswers)
{
    setenv("HARDWARE_TYPE", "REAL", 1);
    testsupport::StderrCapture log;
    SocatPty readLine, writeLine;
    makeModbusLines(readLine, writeLine);
    RecordingNode* f = make(R"({"id":"f","type":"feed","name":"FEED",)" + wireTo("o") + "}");
    auto* m = makeAs<NodeModbus>(R"({"id":"m","type":"modbus_in","name":"RM","revision":"10","context":"RTU",)"
                                 R"("port":"p1","slaveid":"1","items":[{"fct":"3","addr":"3","nbr":"1","period":"100"}]})");
    auto* o = makeAs<NodeModbus>(R"({"id":"o","type":"modbus_out","name":"RO","revision":"10","context":"RTU",)"
                                 R"("master":true,"port":"p2","slaveid":"1"})");
    // The far ends, held open and never answering.
    const int readEnd = readLine.openB(O_NONBLOCK), writeEnd = writeLine.openB(O_NONBLOCK);
    ASSERT_GE(readEnd, 0);
    ASSERT_GE(writeEnd, 0);
    deploy();
    for (int i = 1; i <= 3; ++i)
        feedSend(f, [&](NodeData& d) {
            d["functionCode"] = int32_t(6);
            d["address"] = int32_t(0);
            d["data"] = int32_t(i);
        });
    const std::string silent = "Connection failed: Connection timed out";
    ASSERT_TRUE(eventually([&] { return m->getStateReason() == silent && o->getStateReason() == silent; }, 30));
    ASSERT_TRUE(framesCome(readEnd, 4));
    ASSERT_TRUE(framesCome(writeEnd, 4));
    EXPECT_EQ(m->getState(), NodeBase::ERROR);
    EXPECT_EQ(o->getState(), NodeBase::ERROR);

    // The slaves come up; the test's ends close once theirs are open.
    PeerProcess reads(SLAVE_PEER, {"rtu", readLine.deviceB()});
    m_slave.reset(new PeerProcess(SLAVE_PEER, {"rtu", writeLine.deviceB()}));
    ASSERT_EQ(reads.waitFor("READY"), "");
    close(readEnd);
    // A write whose answer came after the time-out may come again.
    std::vector<std::string> sets;
    while (sets.size() < 3) {
        const std::string set = nextSet();
        ASSERT_FALSE(set.empty()) << "after " << sets.size() << " writes";
        if (sets.empty() || sets.back() != set)
            sets.push_back(set);
    }
    close(writeEnd);
    EXPECT_EQ(sets, (std::vector<std::string>{"hr 0 1", "hr 0 2", "hr 0 3"}));
    ASSERT_TRUE(eventually([&] { return outInt(m, "register_3") == 1003; }, 30));
    ASSERT_TRUE(eventually([&] {
        return m->getState() == NodeBase::OPERATIONAL && o->getState() == NodeBase::OPERATIONAL;
    }));
    log.restore();
    const std::string text = log.text();
    for (const std::string name : {"RM", "RO"}) {
        const std::string error = "Node ERROR: " + name + " = " + silent;
        EXPECT_EQ(testsupport::occurrences(text, error), 1u) << text;
        const size_t at = text.find(error);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(testsupport::occurrences(text.substr(at), "Node OPERATIONAL: " + name), 1u) << text;
        EXPECT_EQ(testsupport::occurrences(text.substr(at), "Node WARNING: " + name), 0u) << text;
    }
}

TEST_F(ModbusTest, ConfigurationErrorsAreClearAndNoThreadRuns)
{
    setenv("HARDWARE_TYPE", "REAL", 1);
    SocatPty pty;
    std::string many;
    for (int i = 0; i < 101; ++i)
        many += (i ? "," : "") + item(3, i, 1, 100);
    const std::string tcp = R"("context":"TCP","serverip":"127.0.0.1","serverport":"1",)";
    struct Case {
        std::string json;
        const char* reason;
    } cases[] = {
        {R"({"id":"a","type":"modbus_in","name":"A",)" + tcp + R"("items":[]})",
         "Node revision mismatch, please replace this box"},
        {R"({"id":"b","type":"modbus_in","name":"B","revision":"300",)" + tcp + R"("items":[]})",
         "Node revision mismatch, please replace this box"},
        {R"({"id":"c","type":"modbus_in","name":"C","revision":"12",)" + tcp + R"("items":[)" + many + "]}",
         "Configuration error: Maximum number of settings is reached (max 100)."},
        {R"({"id":"d","type":"modbus_out","name":"D","revision":"12","context":"TCP","localport":"0",)"
         R"("items":[{"varname":"x","type":"7","addr":"1"}]})",
         "Configuration error: \"type\" must be 0 to 3: 7"},
        {R"({"id":"e","type":"modbus_in","name":"E","revision":"12","context":"RTU","port":"nothing"})",
         "Failed to get serial port config"},
        {R"({"id":"g","type":"modbus_in","name":"G","revision":"12","context":"RTU","port":"p"})",
         "Error detected in serial port configuration"},
    };
    makeAs<NodeSerialPort>(R"({"id":"p","type":"serial-port","name":"P","serialport":"COM1","device":")" +
                           pty.deviceA() + R"(","baudrate":"19200","databits":"8","stopbits":"1","parity":"None"})");
    std::vector<NodeModbus*> nodes;
    for (const Case& c : cases)
        nodes.push_back(makeAs<NodeModbus>(c.json));
    // 266 is 10 modulo 256.
    auto* ok = makeAs<NodeModbus>(R"({"id":"h","type":"modbus_in","name":"H","revision":"266",)" + tcp +
                                  R"("items":[)" + item(3, 0, 1, 700000) + "]}");
    deploy();
    for (size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i]->getState(), NodeBase::ERROR) << cases[i].json;
        EXPECT_EQ(nodes[i]->getStateReason(), cases[i].reason);
        EXPECT_TRUE(nodes[i]->isStatePermanent());
        EXPECT_EQ(nodes[i]->getThread(), nullptr);
    }
    EXPECT_NE(ok->getThread(), nullptr);
    EXPECT_TRUE(ok->isMaster());
    // 700 s in 10 ms ticks saturates instead of wrapping.
    EXPECT_EQ(ok->getPeriodicRqst(0).period, 65535);

    setenv("HARDWARE_TYPE", "VM", 1);
    auto* vm = makeAs<NodeModbus>(R"({"id":"v","type":"modbus_in","name":"V","revision":"12","context":"RTU","port":"p"})");
    EXPECT_EQ(vm->getStateReason(), "Can only run on real hardware");
}

// One thread serves every master of a TCP slave: a client that sends its
// request a byte at a time is dropped at the first pause (logged), and the
// other masters are served meanwhile.
TEST_F(ModbusTest, TcpSlaveDropsAClientThatTricklesItsRequest)
{
    testsupport::StderrCapture cap;
    deploySlave();
    const uint16_t port = m_port;

    // Read holding register 0: transaction 1, protocol 0, length 6, unit 1.
    const unsigned char request[] = {0, 1, 0, 0, 0, 6, 1, 3, 0, 0, 0, 1};
    int slow = testsupport::connectTo(port);
    ASSERT_GE(slow, 0);
    // A byte every 400 ms, until the slave closes the connection.
    std::atomic<size_t> trickled{0};
    std::thread trickler([&] {
        for (unsigned char b : request) {
            if (send(slow, &b, 1, MSG_NOSIGNAL) != 1)
                return;
            ++trickled;
            pollfd p{slow, POLLIN, 0};
            if (poll(&p, 1, 400) == 1)
                return; // closed (or answered)
        }
    });
    ASSERT_TRUE(eventually([&] { return trickled >= 1; }));

    int fast = testsupport::connectTo(port);
    ASSERT_GE(fast, 0);
    ASSERT_EQ(send(fast, request, sizeof request, MSG_NOSIGNAL), ssize_t(sizeof request));
    unsigned char answer[11];
    size_t got = 0;
    while (got < sizeof answer) {
        pollfd p{fast, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        ssize_t n = read(fast, answer + got, sizeof answer - got);
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    // Served while the trickling request was still under way.
    EXPECT_LT(trickled.load(), sizeof request);
    trickler.join();
    EXPECT_EQ(answer[7], 3);
    EXPECT_EQ(answer[8], 2);
    char c;
    EXPECT_EQ(read(slow, &c, 1), 0) << "closed by the slave without an answer";
    close(slow);
    close(fast);
    ASSERT_TRUE(eventually([&] {
        return cap.text().find("Modbus-SIN_Slave: request too slow on socket") != std::string::npos;
    })) << cap.text();
    EXPECT_NE(cap.text().find("(no byte for 100 ms), connection closed"), std::string::npos);
}
