// H5000Client against a python3-websockets processor on loopback: the
// requests it writes, the values and units it hands its owner, and its
// reconnections after silence and after a close by the processor.

#include "protocols/BandG/H5000Client.h"
#include "tests/common/protocols/QtClientTestEnv.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/utils/network/NetTestSupport.h"
#include "utils/JsonInput.h"

#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qtclient;

namespace {

// The processor. argv: port, mode. Describes the identifiers 1 to 5 (1 and 5
// share a long name) in the order of LIST. After a subscription it sends the
// script of the connection, then, by mode, on the first connection:
//   silence: nothing more (the connection stays open);
//   close:   closes the connection;
//   infos:   300 descriptions of new identifiers, back to back;
//   empty:   (the list is empty; every request is answered with nothing known)
// and otherwise a value every 200 ms.
// Prints CONNECT n t, RECV n {"raw": text} for each request, CLOSED n t,
// CLOSING n t (t: CLOCK_MONOTONIC seconds).
const char* const PROCESSOR = R"(
import asyncio, json, sys, time, websockets
port, mode = int(sys.argv[1]), sys.argv[2]
DESC = {1: ('Boat Speed', 'kn'), 2: ('Heading', '&deg;T'), 3: ('Wind Speed', 'kts'),
        4: ('Baro', 'hPa'), 5: ('Boat Speed', 'kn')}
LIST = [] if mode == 'empty' else [4, 1, 2, 3, 5]
SCRIPT = {
  1: [{'Data': [{'id': 1, 'valid': True, 'val': 6.5}, {'id': 2, 'valid': True, 'val': 123.25},
                {'id': 3, 'valid': 1, 'val': 99}, {'id': 4, 'valid': True, 'val': 1013.5}]},
      {'Data': [{'id': 3, 'val': 42}]},
      {'Data': [{'id': 3, 'valid': True, 'val': 12}]},
      {'Data': [{'id': 5, 'valid': True, 'val': 7.25}], 'DataInfo': [{'id': 5, 'lname': 'Renamed', 'unit': 'm'}]},
      {'Data': [{'id': 3, 'valid': True}]},
      'not json', {'Other': 1}],
  2: [{'Data': [{'id': 2, 'valid': True, 'val': 200}]}],
}
count = 0
def out(*a):
    print(*a, flush=True)
async def feed(ws, n):
    for m in SCRIPT.get(n, []):
        await ws.send(m if isinstance(m, str) else json.dumps(m))
        await asyncio.sleep(0.02)
    if n == 1 and mode == 'silence':
        return
    if n == 1 and mode == 'close':
        out('CLOSING', n, time.monotonic())
        await ws.close()
        return
    if n == 1 and mode == 'infos':
        for k in range(300):
            await ws.send(json.dumps({'DataInfo': [{'id': 100 + k, 'lname': 'V%d' % k, 'unit': 'kn'}]}))
        out('INFOS', n)
    try:
        while True:
            await ws.send(json.dumps({'Data': [{'id': 1, 'valid': True, 'val': 10 + n}]}))
            await asyncio.sleep(0.2)
    except websockets.ConnectionClosed:
        pass
async def handler(ws, path=None):
    global count
    count += 1
    n = count
    out('CONNECT', n, time.monotonic())
    try:
        async for text in ws:
            out('RECV', n, json.dumps({'raw': text}))
            msg = json.loads(text)
            if isinstance(msg, dict) and 'DataListReq' in msg:
                await ws.send(json.dumps({'DataList': {'list': LIST}}))
            elif isinstance(msg, dict) and 'DataInfoReq' in msg:
                ids = [i for i in msg['DataInfoReq'] if i in DESC]
                await ws.send(json.dumps({'DataInfo': [{'id': i, 'lname': DESC[i][0], 'unit': DESC[i][1]} for i in ids]}))
            elif msg is None and mode == 'empty':
                await ws.send(json.dumps({'DataInfo': []}))
            elif isinstance(msg, dict) and 'DataReq' in msg:
                asyncio.ensure_future(feed(ws, n))
    except websockets.ConnectionClosed:
        pass
    out('CLOSED', n, time.monotonic())
async def main():
    async with websockets.serve(handler, '127.0.0.1', port):
        out('READY')
        await asyncio.Future()
asyncio.run(main())
)";

struct Line {
    std::string kind;
    int connection = 0;
    std::string rest;
};

class H5000ClientTest : public QtClientTest
{
protected:
    // Starts the processor; false when python3-websockets cannot serve.
    bool startProcessor(const std::string& mode)
    {
        m_port = nettest::freePort();
        m_peer.reset(new nettest::PeerProcess(PROCESSOR, {std::to_string(m_port), mode}));
        return m_peer->running() && m_peer->readLine(15000) == "READY";
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_port); }

    // Collects the processor's lines that have arrived.
    void collect()
    {
        for (const std::string& l : m_peer->readAvailableLines()) {
            Line line;
            std::istringstream s(l);
            s >> line.kind >> line.connection;
            std::getline(s >> std::ws, line.rest);
            m_lines.push_back(line);
        }
    }
    bool waitLine(const std::string& kind, int connection, int ms)
    {
        return spin([&] { return findLine(kind, connection) != nullptr; }, ms, [this] { collect(); });
    }
    const Line* findLine(const std::string& kind, int connection) const
    {
        for (const Line& l : m_lines)
            if (l.kind == kind && l.connection == connection)
                return &l;
        return nullptr;
    }
    // The requests of one connection, each as its raw text.
    std::vector<std::string> requests(int connection) const
    {
        std::vector<std::string> out;
        for (const Line& l : m_lines) {
            if (l.kind != "RECV" || l.connection != connection)
                continue;
            Json::Value v;
            std::string errors;
            EXPECT_TRUE(JsonInput::parse(l.rest, v, errors)) << l.rest;
            out.push_back(v["raw"].asString());
        }
        return out;
    }
    static Json::Value parsed(const std::string& text)
    {
        Json::Value v;
        std::string errors;
        EXPECT_TRUE(JsonInput::parse(text, v, errors)) << text;
        return v;
    }

    uint16_t m_port = 0;
    std::unique_ptr<nettest::PeerProcess> m_peer;
    std::vector<Line> m_lines;
};

void expectSample(const Snapshot& s, const std::string& name, double value, PhysicalUnit::UNIT unit)
{
    auto it = s.find(name);
    ASSERT_NE(it, s.end()) << name;
    EXPECT_EQ(it->second.type, DataValue::Float) << name;
    EXPECT_DOUBLE_EQ(it->second.value, value) << name;
    EXPECT_EQ(it->second.unit, unit) << name;
}

} // namespace

TEST(H5000ClientTables, UnitTextsAreExactAndStateNamesCoverTheList)
{
    const std::vector<std::pair<std::string, PhysicalUnit::UNIT>> units = {
        {"kn", PhysicalUnit::NAUTICAL_KNOTS}, {"&deg;T", PhysicalUnit::ANGULAR_DEGREES_360},
        {"&deg;", PhysicalUnit::ANGULAR_DEGREES_360}, {"&deg;/sec", PhysicalUnit::ANGULAR_DEGREES_PER_SECOND},
        {"hPa", PhysicalUnit::PASCAL}, {"hrs", PhysicalUnit::HOURS},
        {"kts", PhysicalUnit::UNSET}, {"KN", PhysicalUnit::UNSET}, {"hpa", PhysicalUnit::UNSET},
        {"kn ", PhysicalUnit::UNSET}, {"", PhysicalUnit::UNSET},
    };
    for (const auto& u : units)
        EXPECT_EQ(H5000Client::h5000UnitToPhysicalUnit(u.first), u.second) << "'" << u.first << "'";
    EXPECT_EQ(H5000Client::h5000StateName(H5000Client::LISTING_VARS), "LISTING_VARS");
    EXPECT_EQ(H5000Client::h5000StateName(H5000Client::State(11)), "Unknown 11");
}

// One connection through its whole script, then 2 s of silence: the node
// goes to ERROR, a new socket subscribes again, and the values start again
// from 0.0.
TEST_F(H5000ClientTest, RequestsValuesAndReconnectionAfterSilence)
{
    if (!startProcessor("silence"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    H5000Client client(url(), m_owner, false);
    for (uint32_t id : {2u, 1u, 2u, 3u, 9u, 5u, 4u})
        client.listenVarId(id);
    testsupport::StderrCapture capture;
    client.start();

    ASSERT_TRUE(spin([&] { return m_owner->sendCount() >= 5; }, 15000, [this] { collect(); }));
    EXPECT_EQ(client.getClientState(), H5000Client::OPERATIONAL);
    EXPECT_EQ(m_owner->getState(), NodeBase::OPERATIONAL);

    // The requests, in order, as the processor read them.
    const std::vector<std::string> req = requests(1);
    ASSERT_EQ(req.size(), 3u);
    EXPECT_LT(req[0].find('\n'), req[0].size() - 1) << "written on several lines: " << req[0];
    EXPECT_EQ(parsed(req[0]), parsed(R"({"DataListReq":[{"group":1}]})"));
    EXPECT_EQ(parsed(req[1]), parsed(R"({"DataInfoReq":[4,1,2,3,5]})"));
    EXPECT_EQ(parsed(req[2]), parsed(R"({"DataReq":[{"repeat":true,"id":2},{"repeat":true,"id":1},
        {"repeat":true,"id":2},{"repeat":true,"id":3},{"repeat":true,"id":5},{"repeat":true,"id":4}]})"));

    // One send per "Data" message, whatever it held; the others send nothing.
    runFor(300, [this] { collect(); });
    const std::vector<Snapshot> sends = m_owner->sends();
    ASSERT_EQ(sends.size(), 5u);
    expectSample(sends[0], "Boat Speed", 6.5, PhysicalUnit::NAUTICAL_KNOTS);
    expectSample(sends[0], "Heading", 123.25, PhysicalUnit::ANGULAR_DEGREES_360);
    expectSample(sends[0], "Wind Speed", 0.0, PhysicalUnit::UNSET);  // "valid": 1 is not true
    expectSample(sends[0], "Baro", 1013.5, PhysicalUnit::PASCAL);
    expectSample(sends[1], "Wind Speed", 0.0, PhysicalUnit::UNSET);  // no "valid"
    expectSample(sends[2], "Wind Speed", 12.0, PhysicalUnit::UNSET);
    expectSample(sends[3], "Boat Speed", 7.25, PhysicalUnit::NAUTICAL_KNOTS); // data, not description
    EXPECT_EQ(sends[3].count("Renamed"), 0u);
    expectSample(sends[4], "Wind Speed", 0.0, PhysicalUnit::UNSET);  // valid without "val"
    EXPECT_EQ(sends[4].size(), 4u) << "no value for the identifier the processor does not describe";

    const H5000Client::KnownVariables known = client.getKnownVariables();
    ASSERT_EQ(known.size(), 5u);
    EXPECT_EQ(known.at(5).name, "Boat Speed");
    EXPECT_EQ(known.at(3).unit, PhysicalUnit::UNSET);

    // Silence: after 2 s the node is in ERROR and a new socket subscribes.
    ASSERT_TRUE(waitLine("CONNECT", 2, 10000));
    EXPECT_TRUE(m_owner->sawState(NodeBase::ERROR, "Connection lost, reconnecting ..."));
    ASSERT_TRUE(spin([&] { return m_owner->sendCount() >= 6; }, 10000, [this] { collect(); }));
    const std::vector<std::string> again = requests(2);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(parsed(again[2]), parsed(req[2]));
    const Snapshot first = m_owner->sends()[5];
    expectSample(first, "Heading", 200.0, PhysicalUnit::ANGULAR_DEGREES_360);
    expectSample(first, "Boat Speed", 0.0, PhysicalUnit::NAUTICAL_KNOTS);
    expectSample(first, "Baro", 0.0, PhysicalUnit::PASCAL);
    ASSERT_TRUE(spin([&] { return m_owner->getState() == NodeBase::OPERATIONAL; }, 5000));
    ASSERT_FALSE(m_owner->states().empty());
    EXPECT_EQ(m_owner->states().back().state, NodeBase::OPERATIONAL);

    client.stop();
    EXPECT_EQ(client.getClientState(), H5000Client::STOP);
    capture.restore();
    const std::string log = capture.text();
    EXPECT_NE(log.find("Error, variable ID 9 is not a H5000 variable "), std::string::npos);
}

// A close by the processor: the next attempt comes one second later, and
// the event loop keeps running meanwhile.
TEST_F(H5000ClientTest, CloseByThePeerReconnectsAfterOneSecondWithoutHoldingTheLoop)
{
    if (!startProcessor("close"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    H5000Client client(url(), m_owner, false);
    client.listenVarId(1);
    std::vector<double> ticks;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        ticks.push_back(t.tv_sec + t.tv_nsec * 1e-9);
    });
    ticker.start(100);
    client.start();
    ASSERT_TRUE(waitLine("CLOSING", 1, 15000));
    ASSERT_TRUE(waitLine("CONNECT", 2, 10000));
    const double closing = std::stod(findLine("CLOSING", 1)->rest);
    const double reconnect = std::stod(findLine("CONNECT", 2)->rest);
    EXPECT_GE(reconnect - closing, 0.95);
    int during = 0;
    for (double t : ticks)
        during += t > closing && t < reconnect;
    EXPECT_GE(during, 4) << "the 100 ms timer stood still while the client waited";
    EXPECT_TRUE(m_owner->sawState(NodeBase::ERROR, "Connection lost, reconnecting ..."));
    ASSERT_TRUE(spin([&] { return client.getClientState() == H5000Client::OPERATIONAL; }, 10000,
                     [this] { collect(); }));
    client.stop();
}

TEST_F(H5000ClientTest, AnEmptyListSubscribesToNothingWithTheJsonNull)
{
    if (!startProcessor("empty"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    H5000Client client(url(), m_owner, false);
    client.listenVarId(1);
    client.start();
    ASSERT_TRUE(spin([&] { return requests(1).size() >= 3; }, 15000, [this] { collect(); }));
    const std::vector<std::string> req = requests(1);
    EXPECT_EQ(parsed(req[1]), Json::Value());
    EXPECT_EQ(parsed(req[2]), Json::Value());
    EXPECT_EQ(client.getClientState(), H5000Client::OPERATIONAL);
    EXPECT_EQ(m_owner->getState(), NodeBase::OPERATIONAL);
    EXPECT_TRUE(client.getKnownVariables().empty());
    client.stop();
}

TEST_F(H5000ClientTest, StopBeforeStartEndsInStop)
{
    H5000Client client("ws://127.0.0.1:1", m_owner, false);
    client.stop();
    EXPECT_EQ(client.getClientState(), H5000Client::STOP);
    runFor(100);
    EXPECT_EQ(m_owner->sendCount(), 0u);
}

// The web server's workers copy the table while descriptions keep arriving.
TEST_F(H5000ClientTest, KnownVariablesAreCopiedSafelyFromAnotherThread)
{
    if (!startProcessor("infos"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    H5000Client client(url(), m_owner, false);
    client.listenVarId(1);
    std::atomic<bool> done{false};
    std::atomic<size_t> copies{0}, largest{0};
    std::thread reader([&] {
        while (!done) {
            const H5000Client::KnownVariables k = client.getKnownVariables();
            size_t named = 0;
            for (const auto& v : k)
                named += v.first == v.second.id && !v.second.name.empty();
            EXPECT_EQ(named, k.size());
            largest = std::max(largest.load(), k.size());
            ++copies;
        }
    });
    client.start();
    // Until the reader has copied at least once too, which a loaded machine
    // may put off.
    const bool all = spin([&] { return client.getKnownVariables().size() == 305 && copies.load() > 0; }, 20000,
                          [this] { collect(); });
    done = true;
    reader.join();
    ASSERT_TRUE(all);
    EXPECT_GT(copies.load(), 0u);
    EXPECT_EQ(client.getKnownVariables().at(399).name, "V299");
    client.stop();
}
