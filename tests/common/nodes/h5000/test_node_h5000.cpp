// The "h5000-ws" node deployed against a python3-websockets H5000 processor
// on loopback: what it subscribes, the values and units on /api/v1/data,
// the variable list on /api/v1/h5000, and its recovery from a silent
// processor.
#include "../InstrumentDeployTest.h"

#include "nodes/h5000/NodeH5000Ws.h"
#include "tests/common/utils/network/NetTestSupport.h"

#include <algorithm>
#include <set>

using namespace nodetest;

namespace {

// The processor. argv: port. Describes 1 to 9 below (3 and 7 share a long
// name) and lists them. On the first connection, after the subscription,
// it sends a few value messages, prints FED and then stays silent with the
// connection open; later connections get a value every 100 ms.
// Prints CONNECT n and DATAREQ n <ids> (the subscribed identifiers).
const char* const PROCESSOR = R"(
import asyncio, json, sys, websockets
port = int(sys.argv[1])
DESC = {1: ('Boat Speed', 'kn'), 2: ('True Wind Angle', '&deg;'), 3: ('Wind Speed', 'kn'),
        7: ('Wind Speed', 'kn'), 9: ('Heading', '&deg;T')}
FIRST = [
  {'Data': [{'id': 1, 'valid': True, 'val': 6.5}, {'id': 2, 'valid': True, 'val': 45},
            {'id': 3, 'valid': True, 'val': 10.25}]},
  {'Data': [{'id': 1, 'valid': False, 'val': 99}, {'id': 7, 'valid': True, 'val': 11.5},
            {'id': 2, 'valid': True, 'val': 'x'}, {'id': 42, 'valid': True, 'val': 1}]},
  {'Data': []},
]
count = 0
def out(*a):
    print(*a, flush=True)
async def feed(ws, n):
    if n == 1:
        for m in FIRST:
            await ws.send(json.dumps(m))
            await asyncio.sleep(0.02)
        out('FED', n)
        return
    try:
        while True:
            await ws.send(json.dumps({'Data': [{'id': 1, 'valid': True, 'val': 8.0}]}))
            await asyncio.sleep(0.1)
    except websockets.ConnectionClosed:
        pass
async def handler(ws, path=None):
    global count
    count += 1
    n = count
    out('CONNECT', n)
    try:
        async for text in ws:
            msg = json.loads(text)
            if isinstance(msg, dict) and 'DataListReq' in msg:
                await ws.send(json.dumps({'DataList': {'list': list(DESC)}}))
            elif isinstance(msg, dict) and 'DataInfoReq' in msg:
                ids = [i for i in msg['DataInfoReq'] if i in DESC]
                await ws.send(json.dumps({'DataInfo': [{'id': i, 'lname': DESC[i][0], 'unit': DESC[i][1]}
                                                       for i in ids]}))
            elif isinstance(msg, dict) and 'DataReq' in msg:
                out('DATAREQ', n, ','.join(str(r['id']) for r in msg['DataReq']))
                asyncio.ensure_future(feed(ws, n))
    except websockets.ConnectionClosed:
        pass
async def main():
    async with websockets.serve(handler, '127.0.0.1', port):
        out('READY')
        await asyncio.Future()
asyncio.run(main())
)";

class H5000NodeTest : public InstrumentDeployTest
{
protected:
    void SetUp() override
    {
        InstrumentDeployTest::SetUp();
        m_wsPort = nettest::freePort();
        m_peer.reset(new nettest::PeerProcess(PROCESSOR, {std::to_string(m_wsPort)}));
        if (!m_peer->running() || m_peer->readLine(15000) != "READY")
            GTEST_SKIP() << "python3-websockets cannot serve";
        startWebServer();
    }
    void TearDown() override
    {
        InstrumentDeployTest::TearDown();
        m_peer.reset();
    }
    std::string topology(const std::string& vars)
    {
        return R"([{"id":"h","type":"h5000-ws","name":"H5000","ip":"127.0.0.1","port":")" +
               std::to_string(m_wsPort) + R"(","revision":1,"vars":)" + vars +
               R"(,"wires":[[{"node":"cap","targetPort":0}]]},
                  {"id":"cap","type":"capture","name":"cap"}])";
    }
    // Collects the processor's lines.
    void collect()
    {
        for (const std::string& l : m_peer->readAvailableLines())
            m_lines.push_back(l);
    }
    bool seen(const std::string& line) const
    {
        return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
    }
    NodeH5000Ws* h5000() { return dynamic_cast<NodeH5000Ws*>(deploytest::node("h")); }

    int m_wsPort = 0;
    std::unique_ptr<nettest::PeerProcess> m_peer;
    std::vector<std::string> m_lines;
};

} // namespace

TEST_F(H5000NodeTest, SubscribedValuesAndUnitsTheFullListAndARecoveryFromSilence)
{
    ASSERT_TRUE(start(topology(R"([{"id":"1"},{"id":"1"},{"id":"2"},{"id":"3"},{"id":"7"},{"id":"42"},
                                    {"id":"abc"}])")));
    ASSERT_NE(h5000(), nullptr);
    EXPECT_EQ(h5000()->getUrl(), "ws://127.0.0.1:" + std::to_string(m_wsPort));

    ASSERT_TRUE(spin([&] { return seen("FED 1") && capture()->count() >= 3; }, 15000, [&] { collect(); }))
        << log();
    // Duplicates kept, identifiers the processor does not describe left out.
    EXPECT_TRUE(seen("DATAREQ 1 1,1,2,3,7"));
    EXPECT_TRUE(logged("Error, variable ID 42 is not a H5000 variable ")) << log();
    EXPECT_TRUE(logged("Error, variable ID 0 is not a H5000 variable ")) << log();
    EXPECT_EQ(h5000()->getState(), NodeBase::OPERATIONAL);

    // One output value per long name; an invalid sample and a text leave
    // the value as it was; a message without values is still sent.
    const std::vector<Captured> sent = capture()->captured();
    const Captured& last = sent.back();
    EXPECT_EQ(last.types.size(), 3u);
    EXPECT_EQ(last.number("Boat Speed"), 6.5f);
    EXPECT_EQ(last.number("True Wind Angle"), 45.0f);
    EXPECT_EQ(last.number("Wind Speed"), 11.5f);
    EXPECT_EQ(sent[sent.size() - 2].number("Wind Speed"), 11.5f);

    const Json::Value bsp = dataEntry("H5000", "Boat Speed");
    ASSERT_TRUE(bsp.isObject()) << get("/api/v1/data").second;
    EXPECT_EQ(strtod(bsp["value"].asCString(), nullptr), 6.5);
    EXPECT_EQ(bsp["unitSym"].asString(), PhysicalUnit::_unitSym(PhysicalUnit::NAUTICAL_KNOTS));
    EXPECT_EQ(dataEntry("H5000", "True Wind Angle")["unit"].asUInt(), unsigned(PhysicalUnit::ANGULAR_DEGREES_360));
    EXPECT_TRUE(dataEntry("H5000", "Heading").isNull()) << "not subscribed";

    // Every variable described, subscribed or not.
    const Json::Value list = getJson("/api/v1/h5000?name=H5000");
    ASSERT_TRUE(list.isArray());
    std::set<std::string> listed;
    for (const Json::Value& v : list)
        listed.insert(std::to_string(v["id"].asUInt()) + " " + v["name"].asString() + " " + v["unit"].asString());
    const std::string kn = PhysicalUnit::_unitSym(PhysicalUnit::NAUTICAL_KNOTS);
    const std::string deg = PhysicalUnit::_unitSym(PhysicalUnit::ANGULAR_DEGREES_360);
    EXPECT_EQ(listed, (std::set<std::string>{"1 Boat Speed " + kn, "2 True Wind Angle " + deg, "3 Wind Speed " + kn,
                                             "7 Wind Speed " + kn, "9 Heading " + deg}));
    EXPECT_NE(get("/api/v1/h5000?name=nobody").first.find("409"), std::string::npos);
    EXPECT_NE(get("/api/v1/h5000").first.find("400"), std::string::npos);

    // The processor has gone silent: after 2 s the node reports the loss,
    // reconnects, subscribes again and takes the new values.
    ASSERT_TRUE(spin([&] { return capture()->count() > sent.size() && capture()->captured().back().number(
                                                                            "Boat Speed") == 8.0f; },
                     15000, [&] { collect(); }))
        << log();
    EXPECT_TRUE(seen("DATAREQ 2 1,1,2,3,7"));
    EXPECT_EQ(statesLogged("H5000", "ERROR", "Connection lost, reconnecting ..."), 1u) << log();
    EXPECT_TRUE(spin([&] { return statesLogged("H5000", "OPERATIONAL") == 2; })) << log();
    EXPECT_EQ(h5000()->getState(), NodeBase::OPERATIONAL);
}

TEST_F(H5000NodeTest, WithoutVarsTheListIsOfferedAndNothingIsSubscribed)
{
    EXPECT_NE(get("/api/v1/h5000?name=H5000").first.find("409"), std::string::npos) << "no such node yet";
    ASSERT_TRUE(start(topology("[]")));
    EXPECT_EQ(get("/api/v1/h5000?name=H5000").second, "[]");
    ASSERT_TRUE(spin([&] { return h5000()->getState() == NodeBase::OPERATIONAL; }, 15000)) << log();
    EXPECT_EQ(getJson("/api/v1/h5000?name=H5000").size(), 5u);
    EXPECT_EQ(capture()->count(), 0u) << "output 0 holds nothing";
}
