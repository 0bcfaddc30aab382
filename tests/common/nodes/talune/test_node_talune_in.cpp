// "talune_in" deployed before a capture, against the python3 emitter of
// talune_peer.py on loopback: the conversation after a hello, values of
// every type on the output and on /api/v1/data, the refused versions, the
// emitter's restart, keep-alives and silence, and datagrams that must not
// harm it.
#include "../InstrumentDeployTest.h"
#include "TalunePeer.h"

#include "nodes/talune/NodeTaluneIn.h"

#include <cmath>
#include <cstring>

using namespace taluneTest;

namespace {

Json::Value def(uint32_t id, const std::string& name, int type, int unit, const std::string& group = "GPS")
{
    Json::Value d;
    d["id"] = id;
    d["group"] = group;
    d["name"] = name;
    d["type"] = type;
    d["unit"] = unit;
    return d;
}

Json::Value value(int type, uint32_t id, const Json::Value& v)
{
    Json::Value r;
    r["type"] = type;
    r["id"] = id;
    r["value"] = v;
    return r;
}

Json::Value command(const char* key, const std::vector<Json::Value>& items)
{
    Json::Value c;
    c[key] = Json::Value(Json::arrayValue);
    for (const Json::Value& i : items)
        c[key].append(i);
    return c;
}

// A closed datagram of `type` around `body`, as hexadecimal text.
std::string closedHex(char type, const std::string& body)
{
    std::string d = std::string("#") + type + body + "*";
    d += char(Talune::checksum(reinterpret_cast<const uint8_t*>(d.data()), d.size()));
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : d) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string intRecord(uint32_t id, int32_t v)
{
    std::string r(1, char(Talune::WIRE_INTEGER));
    r.append(reinterpret_cast<const char*>(&id), 4);
    r.append(reinterpret_cast<const char*>(&v), 4);
    return r;
}

class TaluneInTest : public nodetest::InstrumentDeployTest
{
protected:
    void SetUp() override
    {
        InstrumentDeployTest::SetUp();
        m_unitPort = quietUdpPort();
        m_peerPort = quietUdpPort();
    }
    void TearDown() override
    {
        InstrumentDeployTest::TearDown();
        m_peer.reset();
    }
    bool startLink()
    {
        m_peer.reset(new TalunePeer(m_peerPort, m_unitPort));
        return m_peer->ok() &&
               start(R"([{"id":"in","type":"talune_in","name":"link","localport":")" + std::to_string(m_unitPort) +
                     R"(","remoteport":")" + std::to_string(m_peerPort) +
                     R"(","remoteip":"127.0.0.1","wires":[[{"node":"cap","targetPort":0}]]},
                        {"id":"cap","type":"capture","name":"cap"}])");
    }
    NodeTaluneIn* in() { return dynamic_cast<NodeTaluneIn*>(deploytest::node("in")); }
    // Hello, the request for every definition, definitions of A (Integer)
    // and B (Integer), the request for every value.
    void establish()
    {
        m_peer->sendJson(R"({"hello":"3"})");
        ASSERT_EQ(m_peer->next()["hex"].asString(), "2331ffffffff2a38");
        m_peer->send(command("defs", {def(1, "A", 2, 0), def(2, "B", 2, 0)}));
        ASSERT_EQ(m_peer->next()["hex"].asString(), "2333ffffffff2a3a");
    }
    // Sends B = n and waits for the message that carries it; the messages
    // captured from `from` on up to it.
    std::vector<nodetest::Captured> upToMarker(size_t from, int n)
    {
        m_peer->send(command("values", {value(2, 2, n)}));
        std::vector<nodetest::Captured> got;
        EXPECT_TRUE(spin([&] {
            got = nodetest::capture()->capturedFrom(from);
            return !got.empty() && got.back().number("GPS_B") == float(n);
        })) << "marker " << n;
        return got;
    }

    // The keep-alives the unit has sent since the last call.
    size_t keepAlives()
    {
        size_t n = 0;
        for (const Json::Value& d : m_peer->drain())
            n += d["hex"].asString() == "23352a3c";
        return n;
    }

    uint16_t m_unitPort = 0, m_peerPort = 0;
    std::unique_ptr<TalunePeer> m_peer;
};

} // namespace

TEST_F(TaluneInTest, ConversationAndValuesOfEveryType)
{
    startWebServer();
    ASSERT_TRUE(startLink());
    m_peer->sendJson(R"({"hello":"3"})");
    Json::Value rq = m_peer->next();
    EXPECT_EQ(rq["len"].asUInt(), 8u);
    EXPECT_EQ(rq["hex"].asString(), "2331ffffffff2a38");

    // Definitions in two datagrams: the values are asked for after the
    // first only.
    std::vector<Json::Value> filler;
    for (uint32_t i = 0; i < 25; ++i)
        filler.push_back(def(100 + i, "F" + std::to_string(i), 3, 0));
    m_peer->send(command("defs", filler));
    EXPECT_EQ(m_peer->next()["hex"].asString(), "2333ffffffff2a3a");
    m_peer->send(command("defs", {def(1, "Fix", 1, 0), def(2, "Sats", 2, PhysicalUnit::PERCENT),
                                  def(3, "SOG", 3, PhysicalUnit::NAUTICAL_KNOTS),
                                  def(4, "Lat", 10, PhysicalUnit::ANGULAR_DEGREES), def(5, "Name", 4, 0),
                                  def(6, "Frame", 5, 0), def(7, "Stamp", 9, 0),
                                  def(8, "Odd", 3, 5000) /* no such unit */}));

    Json::Value frame(Json::arrayValue);
    frame.append(0x98FF0102u);
    frame.append(3);
    frame.append("0102030000000000");
    const double tenth = double(0.1f);
    m_peer->send(command("values", {value(1, 1, true), value(2, 2, 87), value(3, 3, tenth),
                                    value(3, 999, 1.0) /* unknown */, value(3, 4, 47.1234567),
                                    value(4, 5, "Corvane"), value(5, 6, frame),
                                    value(9, 7, Json::UInt64(10000999)), value(3, 8, 2.0)}));
    // The unknown identifier is asked for alone; nothing else was sent
    // after the second definitions.
    Json::Value ask = m_peer->next();
    EXPECT_EQ(ask["type"].asString(), "1");
    EXPECT_EQ(ask["len"].asUInt(), 8u);
    EXPECT_EQ(ask["ids"], testsupport::parseJson("[999]"));

    ASSERT_TRUE(spin([] { return nodetest::capture()->count() >= 1; }));
    const nodetest::Captured m = nodetest::capture()->captured().front();
    EXPECT_EQ(m.types.size(), 8u);
    EXPECT_EQ(m.types.at("GPS_Fix"), DataValue::Boolean);
    EXPECT_EQ(m.number("GPS_Fix"), 1.0f);
    EXPECT_EQ(m.types.at("GPS_Sats"), DataValue::Integer);
    EXPECT_EQ(m.value("GPS_Sats").asInteger(), 87);
    EXPECT_EQ(m.units.at("GPS_Sats"), PhysicalUnit::PERCENT);
    EXPECT_EQ(m.types.at("GPS_SOG"), DataValue::Float);
    EXPECT_EQ(m.value("GPS_SOG").asFloat(), 0.1f);
    EXPECT_EQ(m.units.at("GPS_SOG"), PhysicalUnit::NAUTICAL_KNOTS);
    EXPECT_EQ(m.types.at("GPS_Lat"), DataValue::Double);
    EXPECT_EQ(m.value("GPS_Lat").asDouble(), 47.1234567);
    EXPECT_EQ(m.texts.at("GPS_Name"), "Corvane");
    can_frame cf{};
    ASSERT_TRUE(m.value("GPS_Frame").asCanFrame(cf));
    EXPECT_EQ(cf.can_id, 0x98FF0102u);
    EXPECT_EQ(cf.can_dlc, 3);
    EXPECT_EQ(cf.data[2], 3);
    const timespec ts = m.value("GPS_Stamp").asTimeStamp();
    EXPECT_EQ(ts.tv_sec, 10);
    EXPECT_EQ(ts.tv_nsec, 999000);
    EXPECT_EQ(m.units.at("GPS_Odd"), PhysicalUnit::UNSET);

    const Json::Value sog = dataEntry("link", "GPS_SOG");
    ASSERT_TRUE(sog.isObject()) << get("/api/v1/data").second;
    EXPECT_EQ(sog["unitSym"].asString(), PhysicalUnit::_unitSym(PhysicalUnit::NAUTICAL_KNOTS)) << sog.toStyledString();
    EXPECT_TRUE(dataEntry("link", "GPS_Lat").isObject());
    EXPECT_EQ(in()->getState(), NodeBase::OPERATIONAL);
}

TEST_F(TaluneInTest, AHelloOfAnotherVersionIsRefusedForGood)
{
    ASSERT_TRUE(startLink());
    m_peer->sendJson(R"({"hello":"2"})");
    ASSERT_TRUE(spin([&] { return in()->getState() == NodeBase::ERROR; }));
    EXPECT_EQ(in()->getStateReason(), "Connexion try with mismatched version");
    EXPECT_TRUE(in()->isStatePermanent());
    EXPECT_TRUE(m_peer->drain().empty());
    // An emitter of the right version is still served.
    establish();
    EXPECT_EQ(in()->getStateReason(), "Connexion try with mismatched version");
}

TEST_F(TaluneInTest, ASecondHelloForgetsTheDefinitions)
{
    ASSERT_TRUE(startLink());
    establish();
    upToMarker(0, 1);
    m_peer->sendJson(R"({"hello":"3"})");
    EXPECT_EQ(m_peer->next()["hex"].asString(), "2331ffffffff2a38");
    EXPECT_EQ(in()->getState(), NodeBase::WARNING);
    EXPECT_EQ(in()->getStateReason(), "Emitter restart, potential data out of date");
    EXPECT_TRUE(in()->isStatePermanent());
    // A value of a definition known before is now asked for.
    m_peer->send(command("values", {value(2, 1, 5)}));
    EXPECT_EQ(m_peer->next()["ids"], testsupport::parseJson("[1]"));
    // The next definitions bring the request for every value again.
    m_peer->send(command("defs", {def(1, "A", 2, 0)}));
    EXPECT_EQ(m_peer->next()["hex"].asString(), "2333ffffffff2a3a");
}

TEST_F(TaluneInTest, AValuesDatagramThatEndsBadlyIsNotSent)
{
    ASSERT_TRUE(startLink());
    establish();
    upToMarker(0, 1);
    const struct {
        const char* what;
        std::string tail;
    } cases[] = {
        {"unknown type byte", std::string(1, '\x07') + std::string(8, '\0')},
        {"record cut by the star", intRecord(2, 9).substr(0, 6)},
    };
    int marker = 1;
    for (const auto& c : cases) {
        const size_t before = nodetest::capture()->count();
        Json::Value raw;
        raw["raw"] = closedHex('4', intRecord(1, 40 + marker) + c.tail);
        m_peer->send(raw);
        const auto got = upToMarker(before, ++marker);
        ASSERT_EQ(got.size(), 1u) << c.what;
        // The first record was applied, but only the next datagram sent it.
        EXPECT_EQ(got[0].value("GPS_A").asInteger(), 40 + marker - 1) << c.what;
    }
}

TEST_F(TaluneInTest, KeepAlivesWhileTheEmitterTalks)
{
    ASSERT_TRUE(startLink());
    establish();
    for (int i = 0; i < 49; ++i)
        NodeBase::cycleTick();
    EXPECT_EQ(keepAlives(), 0u);
    NodeBase::cycleTick();
    EXPECT_EQ(keepAlives(), 1u);
    for (int i = 0; i < 50; ++i)
        NodeBase::cycleTick();
    // The 100th silent cycle: its keep-alive leaves, then the silence.
    EXPECT_EQ(keepAlives(), 1u);
    EXPECT_EQ(in()->getState(), NodeBase::ERROR);
    EXPECT_EQ(in()->getStateReason(), "Disconnected");
    for (int i = 0; i < 60; ++i)
        NodeBase::cycleTick();
    EXPECT_EQ(keepAlives(), 0u);
    // Any datagram of the emitter ends the silence.
    m_peer->send(command("values", {}));
    ASSERT_TRUE(spin([&] { return in()->getState() == NodeBase::OPERATIONAL; }));
    NodeBase::cycleTick();
    EXPECT_EQ(keepAlives(), 1u);
}

// Only an accepted hello, definitions or values datagram shows the emitter
// alive: datagrams the receiver refuses (bad checksum, a type it does not
// take, too short) leave it silent, without keep-alives.
TEST_F(TaluneInTest, RefusedDatagramsDoNotEndTheSilence)
{
    ASSERT_TRUE(startLink());
    establish();
    for (int i = 0; i < 100; ++i)
        NodeBase::cycleTick();
    ASSERT_EQ(in()->getStateReason(), "Disconnected");
    keepAlives();
    std::string badSum = closedHex('4', intRecord(2, 9));
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    const std::string refused[] = {badSum, closedHex('5', ""), closedHex('1', std::string(4, '\xFF')), "2334"};
    for (const std::string& hex : refused) {
        SCOPED_TRACE(hex);
        // Any datagram of the emitter sets OPERATIONAL: from another state,
        // that tells it was handled.
        in()->setState(NodeBase::ERROR, "Disconnected", false);
        Json::Value raw;
        raw["raw"] = hex;
        m_peer->send(raw);
        ASSERT_TRUE(spin([&] { return in()->getState() == NodeBase::OPERATIONAL; }));
        for (int i = 0; i < 60; ++i)
            NodeBase::cycleTick();
        EXPECT_EQ(keepAlives(), 0u);
    }
    // An accepted values datagram ends the silence.
    upToMarker(nodetest::capture()->count(), 5);
    for (int i = 0; i < 50; ++i)
        NodeBase::cycleTick();
    EXPECT_EQ(keepAlives(), 1u);
}

TEST_F(TaluneInTest, JunkAndEndlessNewIdentifiersDoNoHarm)
{
    ASSERT_TRUE(startLink());
    establish();
    // 3000 new identifiers defined; at most 1024 are kept.
    for (uint32_t first = 10; first < 3010; first += 25) {
        std::vector<Json::Value> defs;
        for (uint32_t i = first; i < first + 25; ++i)
            defs.push_back(def(i, std::string(40, 'N') /* no NUL within 32 bytes */, 3, 0, std::string(32, 'G')));
        m_peer->send(command("defs", defs));
        m_peer->discardAvailable();
    }
    // Junk of every kind from the emitter's address.
    unsigned seed = 7;
    for (int i = 0; i < 300; ++i) {
        std::string body;
        const size_t n = size_t(rand_r(&seed) % 120);
        for (size_t k = 0; k < n; ++k)
            body += char(rand_r(&seed) & 0xFF);
        const char type = "0245"[i % 4];
        Json::Value raw;
        raw["raw"] = closedHex(type, body);
        m_peer->send(raw);
        raw["raw"] = closedHex(type, body).substr(0, 2 * (n / 2));
        m_peer->send(raw);
        m_peer->discardAvailable();
    }
    // Values of 3000 unknown identifiers are each asked for.
    for (uint32_t first = 100000; first < 103000; first += 100) {
        std::vector<Json::Value> values;
        for (uint32_t i = first; i < first + 100; ++i)
            values.push_back(value(3, i, 1.5));
        m_peer->send(command("values", values));
        m_peer->discardAvailable();
    }
    // A junk hello may have restarted the link: A and B defined again.
    m_peer->send(command("defs", {def(1, "A", 2, 0), def(2, "B", 2, 0)}));
    const size_t before = nodetest::capture()->count();
    m_peer->send(command("values", {value(2, 2, 77)}));
    int turns = 0;
    ASSERT_TRUE(spin(
        [&] {
            const auto got = nodetest::capture()->capturedFrom(before);
            return !got.empty() && got.back().number("GPS_B") == 77.0f;
        },
        20000, [&] {
            m_peer->discardAvailable();
            // A datagram dropped by a full socket buffer is sent again.
            if (++turns % 25 == 0) {
                m_peer->send(command("defs", {def(1, "A", 2, 0), def(2, "B", 2, 0)}));
                m_peer->send(command("values", {value(2, 2, 77)}));
            }
        }));
    EXPECT_LE(in()->definitionCount(), 1024u);
    const std::string text = log();
    const size_t first = text.find("the definitions of further identifiers are dropped");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("the definitions of further identifiers are dropped", first + 1), std::string::npos);
}
