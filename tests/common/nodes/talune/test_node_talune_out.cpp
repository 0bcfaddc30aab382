// "talune_out" deployed after a tube, against the python3 receiver of
// talune_peer.py on loopback: hellos, definitions and values as the
// receiver decodes them, the change rules, the link time-out, the table
// limit and the settings that are refused.
#include "../CaptureDeployTest.h"
#include "TalunePeer.h"

#include "Decimals.h"
#include "nodes/talune/NodeTaluneOut.h"
#include "nodes/talune/ThreadTalune.h"

#include <cmath>
#include <functional>
#include <map>
#include <set>

using namespace taluneTest;

namespace {

// Puts the node between a tube and a peer and judges it by what the peer decodes. A test calls
// startLink(), feeds the tube, waits in definitions() until the sender's table has the names, then
// calls establish(), which fills m_ids. upToMarker() and names() look identifiers up in m_ids, so
// they are of no use before that. Hellos and the link time-out advance with NodeBase::cycleTick(),
// which the tests call themselves, while values leave in the sender's regular pass.
class TaluneOutTest : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        m_unitPort = quietUdpPort();
        m_peerPort = quietUdpPort();
    }
    void TearDown() override
    {
        // The base goes first, while the peer is still there. A test that never started a peer
        // leaves m_peer null, and the reset then does nothing.
        CaptureDeployTest::TearDown();
        m_peer.reset();
    }
    std::string topology(const std::string& settings = R"("frequency":"50")", const std::string& more = "")
    {
        // `more` is spliced between the two nodes, so it must be empty or end with a comma, while
        // `settings` must have no comma at either end. The tube's name, GPS, comes back as the
        // group of its definitions.
        return R"([{"id":"src","type":"tube","name":"GPS","wires":[[{"node":"out","targetPort":0}]]},)" + more +
               R"({"id":"out","type":"talune_out","name":"link","localport":")" + std::to_string(m_unitPort) +
               R"(","remoteport":")" + std::to_string(m_peerPort) + R"(","remoteip":"127.0.0.1",)" + settings +
               R"(,"wires":[[]]}])";
    }
    bool startLink(const std::string& topo)
    {
        // The ports are crossed: the node's remoteport is the peer's own port, given first, and
        // its localport is the peer's target. The peer is created before the deployment, and when
        // it is not ok() nothing is deployed.
        m_peer.reset(new TalunePeer(m_peerPort, m_unitPort));
        return m_peer->ok() && start(topo);
    }
    NodeTaluneOut* out() { return dynamic_cast<NodeTaluneOut*>(deploytest::node("out")); }
    // Null for a node whose settings were refused, so only a test with a valid topology may go
    // through it.
    ThreadTalune* sender() { return out()->getSenderThread(); }
    bool definitions(size_t n)
    {
        // The table may still be filling when feed() returns, hence the polling. A request for
        // every definition sent too early could be answered with part of them.
        return testsupport::waitFor([&] { return sender()->definitionCount() >= n; }, 10000);
    }
    // Writes `set` on the output of tube `id` and sends it.
    template <typename Fn>
    void feed(Fn set, const std::string& id = "src")
    {
        // `set` works on the output's own data, where the names of earlier calls remain. After
        // firstMessage a step therefore writes only what it changes.
        Node* n = deploytest::node(id);
        set(*n->getOutput(0));
        n->send(n->getOutput(0), 0);
    }
    // Writes nine names, but Blob is opaque and gets no definition, so tests that feed this wait
    // for eight.
    static void firstMessage(NodeData& d)
    {
        d["Fix"] = true;
        d["Sats"] = int32_t(9);
        d["SOG"] = 6.5f;
        d["SOG"].setUnit(PhysicalUnit::NAUTICAL_KNOTS);
        d["Lat"].setDouble(47.1234567);
        d["Lat"].setUnit(PhysicalUnit::ANGULAR_DEGREES);
        d["Name"] = std::string("Corvane");
        can_frame cf{};
        // The extended-frame flag is bit 31 and crosses the link as part of the identifier:
        // 0x18FF0102 becomes 0x98FF0102.
        cf.can_id = 0x18FF0102u | CAN_EFF_FLAG;
        cf.can_dlc = 3;
        cf.data[0] = 1;
        cf.data[1] = 2;
        cf.data[2] = 3;
        d["Frame"] = cf;
        // 999999 ns is not a whole number of microseconds, so the stamp shows how the remainder is
        // dropped.
        d["KLV_TS"] = timespec{10, 999999};
        // Markers given to upToMarker() must start at 1: a second 0 would be no change and would
        // not be sent.
        d["Marker"] = int32_t(0);
        d["Blob"].setOpaque("\x01\x02", 2); // never crosses the link
    }
    // Asks for every definition and gives them by name.
    std::map<std::string, Json::Value> establish()
    {
        // The identifier -1 stands for all of them; on the wire it is four 0xFF bytes.
        m_peer->sendJson(R"({"defrq":[-1]})");
        std::map<std::string, Json::Value> defs;
        // One datagram is read, and it holds 25 definitions at most. That is enough for the eight
        // of firstMessage, but not for a large table.
        const Json::Value d = m_peer->nextOf('2');
        for (const Json::Value& def : d["defs"])
            defs[def["name"].asString()] = def;
        m_ids.clear();
        for (const auto& e : defs)
            m_ids[e.first] = e.second["id"].asUInt();
        return defs;
    }
    // Sends marker `n` and gives the datagrams up to the one carrying it.
    std::vector<Json::Value> upToMarker(int n)
    {
        // The marker is a message of its own, written after the change under test. Once it
        // arrives, whatever the change caused has arrived too, so a missing value is proved
        // without waiting for a time-out. `n` must differ from the marker before it.
        feed([n](NodeData& d) { d["Marker"] = int32_t(n); });
        std::vector<Json::Value> got;
        // A null from next() means that nothing more came. The loop then ends in a failure, and
        // the datagrams read so far are still returned.
        for (Json::Value d = m_peer->next(); !d.isNull(); d = m_peer->next()) {
            got.push_back(d);
            for (const Json::Value& v : d["values"])
                if (v["id"].asUInt() == m_ids["Marker"] && v["value"].asInt() == n)
                    return got;
        }
        ADD_FAILURE() << "marker " << n << " never came";
        return got;
    }
    // The names of the values and of the definitions in `datagrams`, the
    // marker left out.
    std::pair<std::set<std::string>, std::set<std::string>> names(const std::vector<Json::Value>& datagrams)
    {
        // An identifier absent from m_ids gets an empty name from operator[]. It still enters the
        // set, so a stray value makes the comparison fail instead of vanishing.
        std::map<uint32_t, std::string> byId;
        for (const auto& e : m_ids)
            byId[e.second] = e.first;
        std::set<std::string> values, defs;
        for (const Json::Value& d : datagrams) {
            for (const Json::Value& v : d["values"])
                if (byId[v["id"].asUInt()] != "Marker")
                    values.insert(byId[v["id"].asUInt()]);
            // Definitions carry their own name and need no lookup. Marker is not filtered here, so
            // a needless definition of it would show.
            for (const Json::Value& v : d["defs"])
                defs.insert(v["name"].asString());
        }
        return {values, defs};
    }

    uint16_t m_unitPort = 0, m_peerPort = 0;
    std::unique_ptr<TalunePeer> m_peer;
    std::map<std::string, uint32_t> m_ids;
};

} // namespace

TEST_F(TaluneOutTest, HelloThenDefinitionsAndValuesAsTheReceiverReadsThem)
{
    ASSERT_TRUE(startLink(topology()));
    NodeBase::cycleTick();
    Json::Value hello = m_peer->next();
    // '#', type '0', version '3', '*', then the XOR of those four bytes: 23^30=13, 13^33=20,
    // 20^2A=0A.
    EXPECT_EQ(hello["hex"].asString(), "2330332a0a");

    feed(firstMessage);
    // No cycle is ticked from here to the drain, so no hello is due and an empty drain means no
    // value or definition left early.
    ASSERT_TRUE(definitions(8));
    // Nothing is sent on its own before the receiver asks.
    EXPECT_TRUE(m_peer->drain().empty());

    std::map<std::string, Json::Value> defs = establish();
    ASSERT_EQ(defs.size(), 8u);
    const struct {
        const char* name;
        int type;
        int unit;
    } expected[] = {{"Fix", 1, 0},
                    {"Sats", 2, 0},
                    {"SOG", 3, PhysicalUnit::NAUTICAL_KNOTS},
                    {"Lat", 10, PhysicalUnit::ANGULAR_DEGREES},
                    {"Name", 4, 0},
                    {"Frame", 5, 0},
                    {"KLV_TS", 9, 0},
                    {"Marker", 2, 0}};
    for (const auto& e : expected) {
        const Json::Value& d = defs[e.name];
        EXPECT_EQ(d["group"].asString(), "GPS") << e.name;
        EXPECT_EQ(d["type"].asInt(), e.type) << e.name;
        EXPECT_EQ(d["unit"].asInt(), e.unit) << e.name;
        EXPECT_EQ(d["acq"].asInt(), 5);
        EXPECT_EQ(d["dec"].asInt(), Decimals::getDefaultDecDisplay());
        EXPECT_FALSE(d["fullPrec"].asBool());
        // The group is the upper half of the identifier and the variable the lower: group 2,
        // variable 5 is 131077, and 131077 >> 16 is 2.
        EXPECT_EQ(d["id"].asUInt() >> 16, deploytest::node("src")->getOutput(0)->getGroupId());
    }

    // The regular pass then sends every value once.
    Json::Value values = m_peer->nextOf('4');
    EXPECT_TRUE(values["ok"].asBool());
    // Two opening bytes, eight records, then the star and the checksum: 125 in all. A record is
    // one type byte, four of identifier and its payload, so Fix takes 5+1=6, SOG and Lat 5+8=13,
    // and Name 5+32=37.
    EXPECT_EQ(values["len"].asUInt(), 2u + 6 + 9 + 13 + 13 + 37 + 21 + 13 + 9 + 2);
    std::map<uint32_t, Json::Value> byId;
    for (const Json::Value& v : values["values"])
        byId[v["id"].asUInt()] = v;
    EXPECT_EQ(byId[m_ids["Fix"]]["value"].asBool(), true);
    EXPECT_EQ(byId[m_ids["Sats"]]["value"].asInt(), 9);
    EXPECT_EQ(byId[m_ids["SOG"]]["value"].asDouble(), 6.5);
    // Lat is defined as type 10 but its record has type 3. Both floating types share that record,
    // whose eight-byte payload keeps the double exact.
    EXPECT_EQ(byId[m_ids["Lat"]]["type"].asInt(), 3);
    EXPECT_EQ(byId[m_ids["Lat"]]["value"].asDouble(), 47.1234567);
    EXPECT_EQ(byId[m_ids["Name"]]["value"].asString(), "Corvane");
    EXPECT_EQ(byId[m_ids["Frame"]]["value"][0].asUInt(), 0x18FF0102u | CAN_EFF_FLAG);
    EXPECT_EQ(byId[m_ids["Frame"]]["value"][1].asUInt(), 3u);
    EXPECT_EQ(byId[m_ids["Frame"]]["value"][2].asString(), "0102030000000000");
    // Microseconds: 10 s give 10000000, and 999999 ns are cut, not rounded, to 999.
    EXPECT_EQ(byId[m_ids["KLV_TS"]]["value"].asUInt64(), 10000999u);

    // One identifier: that record alone, also when nothing is pending.
    const struct {
        const char* name;
        unsigned len;
    } single[] = {{"Fix", 10}, {"Sats", 13}, {"SOG", 17}, {"Name", 41}, {"Frame", 25}, {"KLV_TS", 17}, {"Lat", 17}};
    // Each length is the record plus the four framing bytes, such as 6+4=10 for Fix and 37+4=41
    // for Name. The regular pass has already sent these values, so the answers show that a request
    // does not depend on a pending change.
    for (const auto& s : single) {
        Json::Value rq;
        rq["valrq"].append(Json::Int(m_ids[s.name]));
        m_peer->send(rq);
        Json::Value d = m_peer->nextOf('4');
        EXPECT_EQ(d["len"].asUInt(), s.len) << s.name;
        EXPECT_TRUE(d["ok"].asBool());
        ASSERT_EQ(d["values"].size(), 1u);
        EXPECT_EQ(d["values"][0]["id"].asUInt(), m_ids[s.name]);
    }
    Json::Value rq;
    rq["defrq"].append(Json::Int(m_ids["SOG"]));
    m_peer->send(rq);
    Json::Value one = m_peer->nextOf('2');
    // Two opening bytes, one record of 79 and two closing bytes.
    EXPECT_EQ(one["len"].asUInt(), 83u);
    EXPECT_EQ(one["defs"][0]["name"].asString(), "SOG");
}

TEST_F(TaluneOutTest, OnlyChangesCrossTheLink)
{
    ASSERT_TRUE(startLink(topology()));
    feed(firstMessage);
    ASSERT_TRUE(definitions(8));
    ASSERT_EQ(establish().size(), 8u);
    // The request for every definition cleared their pending flags: the
    // first regular pass sends the values alone.
    EXPECT_EQ(m_peer->next()["type"].asString(), "4");

    typedef std::set<std::string> Names;
    // The steps run in order on one link and build on each other. The new unit of Sats stays
    // unsent through two steps, then leaves together with the value 10. Moving or removing a step
    // can change what later ones must expect.
    const struct {
        const char* what;
        std::function<void(NodeData&)> change;
        Names values, defs;
    } steps[] = {
        {"the same message again", firstMessage, {}, {}},
        {"one value changed", [](NodeData& d) { d["SOG"] = 7.0f; }, {"SOG"}, {}},
        {"number and unit changed",
         [](NodeData& d) {
             // 7 knots are about 3.6 m/s, so the speed hardly moves. The number and the unit are
             // what count, and both the value and its definition must cross.
             d["SOG"] = 3.6f;
             d["SOG"].setUnit(PhysicalUnit::METERS_PER_SECOND);
         },
         {"SOG"},
         {"SOG"}},
        {"unit alone changed", [](NodeData& d) { d["Sats"].setUnit(PhysicalUnit::PERCENT); }, {}, {}},
        {"Integer to an equal Float", [](NodeData& d) { d["Sats"] = 9.0f; }, {}, {}},
        {"the unit change goes with the next value",
         [](NodeData& d) { d["Sats"] = int32_t(10); },
         {"Sats"},
         {"Sats"}},
        {"a Float turns NaN", [](NodeData& d) { d["SOG"] = NAN; }, {"SOG"}, {}},
        {"a Float stays NaN", [](NodeData& d) { d["SOG"] = NAN; }, {}, {}},
        {"a text changed", [](NodeData& d) { d["Name"] = std::string("Other"); }, {"Name"}, {}},
        {"a stamp changed", [](NodeData& d) { d["KLV_TS"] = timespec{11, 0}; }, {"KLV_TS"}, {}},
        {"a Double changed", [](NodeData& d) { d["Lat"].setDouble(47.1234568); }, {"Lat"}, {}},
    };
    int marker = 0;
    for (const auto& step : steps) {
        // Two steps need special care in the comparison. NaN differs from itself, so a plain test
        // for inequality would send SOG again when it stays NaN. The two latitudes round to the
        // same float, so Lat must be compared as a double.
        feed(step.change);
        const auto got = names(upToMarker(++marker));
        EXPECT_EQ(got.first, step.values) << step.what;
        EXPECT_EQ(got.second, step.defs) << step.what;
    }
}

// Counts cycles exactly: hellos leave at cycles 1 and 11, stop while the link is established, and
// the link drops at the 100th cycle without a datagram from the receiver.
TEST_F(TaluneOutTest, HellosEverySecondAndTheLinkTimesOut)
{
    ASSERT_TRUE(startLink(topology()));
    auto hellos = [&] {
        size_t n = 0;
        // Draining also discards definitions and values, so this suits only tests that no longer
        // need them.
        for (const Json::Value& d : m_peer->drain())
            n += d["type"].asString() == "0";
        return n;
    };
    NodeBase::cycleTick();
    EXPECT_EQ(hellos(), 1u); // at the first cycle
    for (int i = 0; i < 9; ++i)
        NodeBase::cycleTick();
    EXPECT_EQ(hellos(), 0u);
    NodeBase::cycleTick();
    EXPECT_EQ(hellos(), 1u);

    feed(firstMessage);
    ASSERT_TRUE(definitions(8));
    establish();
    EXPECT_TRUE(out()->communicationEstablished());
    // establish() sent the last request, so the count of silent cycles runs from there: 99 are
    // tolerated and the next one ends the link, for the node and its sender alike.
    for (int i = 0; i < 99; ++i)
        NodeBase::cycleTick();
    EXPECT_TRUE(out()->communicationEstablished());
    EXPECT_EQ(hellos(), 0u);
    NodeBase::cycleTick();
    EXPECT_FALSE(out()->communicationEstablished());
    EXPECT_FALSE(sender()->communicationEstablished());
    EXPECT_EQ(out()->getState(), NodeBase::ERROR);
    EXPECT_EQ(out()->getStateReason(), "Disconnected");
    // Hellos resume at the very next cycle after the time-out, not ten cycles later.
    NodeBase::cycleTick();
    EXPECT_EQ(hellos(), 1u);
}

TEST_F(TaluneOutTest, TheThousandTwentyFourthDefinitionFillsTheTable)
{
    // A second tube brings identifiers of another group: the limit applies to the node's whole
    // table, not to each group.
    const std::string second = R"({"id":"src2","type":"tube","name":"MORE","wires":[[{"node":"out","targetPort":0}]]},)";
    ASSERT_TRUE(startLink(topology(R"("frequency":"50")", second)));
    feed([](NodeData& d) {
        for (int i = 0; i < 1000; ++i)
            d["v" + std::to_string(i)] = int32_t(i);
    });
    ASSERT_TRUE(definitions(1000));
    EXPECT_NE(out()->getState(), NodeBase::WARNING);
    feed(
        [](NodeData& d) {
            for (int i = 0; i < 30; ++i)
                d["w" + std::to_string(i)] = int32_t(i);
        },
        "src2");
    // 1000 names are in the table, so 24 of the 30 new ones fit and six are dropped.
    ASSERT_TRUE(testsupport::waitFor([&] { return out()->getState() == NodeBase::WARNING; }));
    EXPECT_EQ(out()->getStateReason(), "Too many data on input");
    EXPECT_TRUE(out()->isStatePermanent());
    EXPECT_EQ(sender()->definitionCount(), 1024u);

    // Every definition kept goes out, 25 to a datagram; every value too.
    m_peer->sendJson(R"({"defrq":[-1]})");
    size_t defs = 0, datagrams = 0, values = 0;
    std::set<uint32_t> valueIds;
    // Values are not bound by the table: all 1030 identifiers must arrive, including the six
    // without a definition. Definitions and values may be interleaved, so the loop runs until both
    // totals are reached.
    while (defs < 1024 || valueIds.size() < 1030) {
        Json::Value d = m_peer->next();
        ASSERT_FALSE(d.isNull()) << defs << " definitions, " << valueIds.size() << " values";
        EXPECT_TRUE(d["ok"].asBool());
        EXPECT_LE(d["len"].asUInt(), 2048u);
        if (d["type"].asString() == "2") {
            defs += d["defs"].size();
            ++datagrams;
        }
        for (const Json::Value& v : d["values"]) {
            valueIds.insert(v["id"].asUInt());
            ++values;
        }
    }
    EXPECT_EQ(defs, 1024u);
    // 40 full datagrams of 25 make 1000 definitions, and a 41st carries the last 24.
    EXPECT_EQ(datagrams, 41u);
}

TEST_F(TaluneOutTest, RequestsFromElsewhereAndBrokenRequests)
{
    ASSERT_TRUE(startLink(topology()));
    feed(firstMessage);
    ASSERT_TRUE(definitions(8));
    // A full request from another address is not answered.
    int other = testsupport::udpSocket("127.0.0.2");
    ASSERT_GE(other, 0);
    // Well formed, so only its sender's address can get it refused: the four 0xFF bytes cancel in
    // the XOR, and 23^31^2A is 38.
    const char all[] = {'#', '1', '\xff', '\xff', '\xff', '\xff', '*', '\x38'};
    const sockaddr_in to = testsupport::loopback(m_unitPort);
    sendto(other, all, sizeof all, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(other);
    // A broken one from the partner is logged, and changes the state only.
    m_peer->sendJson(R"({"raw":"2331ffffffff2a39"})");
    m_peer->sendJson(R"({"raw":"23342a1b"})"); // the receiver's own type
    Json::Value rq;
    // The identifier is built from the tube's output because establish(), which fills m_ids, would
    // itself ask for every definition.
    rq["defrq"].append(Json::Int(ID(deploytest::node("src")->getOutput(0)->getGroupId(),
                                    deploytest::node("src")->getOutput(0)->get("SOG").getVarId())
                                     .raw));
    m_peer->send(rq);
    Json::Value d = m_peer->next();
    EXPECT_EQ(d["len"].asUInt(), 83u) << d.toStyledString();
    EXPECT_TRUE(testsupport::waitFor([&] { return logged("Invalid Talune request received : 23 34 2A 1B"); }));
    // No wait is needed: this datagram was sent before the one just found in the log.
    EXPECT_TRUE(logged("Invalid Talune request received : 23 31 FF FF FF FF 2A 39"));
    EXPECT_EQ(out()->getState(), NodeBase::OPERATIONAL);
}

TEST_F(TaluneOutTest, SettingsThatCannotWorkAreRefused)
{
    const std::string ports = R"("localport":"5000","remoteport":"5001","remoteip":"127.0.0.1")";
    const std::vector<std::string> refused = {
        ports + R"(,"frequency":"0")",   ports,
        ports + R"(,"frequency":"1001")", ports + R"(,"frequency":"2.5")",
        ports + R"(,"frequency":"x")",   ports + R"(,"frequency":"-3")",
        R"("remoteport":"5001","remoteip":"127.0.0.1","frequency":"5")",
        R"("localport":"5000","remoteport":"5001","remoteip":"unit","frequency":"5")",
    };
    // Each entry leaves a trailing comma, and the last one is overwritten by the closing bracket.
    std::string topo = "[";
    for (size_t i = 0; i < refused.size(); ++i)
        topo += R"({"id":"n)" + std::to_string(i) + R"(","type":"talune_out",)" + refused[i] + R"(,"wires":[[]]},)";
    topo.back() = ']';
    // A refused node does not fail the deployment. It exists in a permanent error state and has no
    // sender.
    ASSERT_TRUE(start(topo));
    for (size_t i = 0; i < refused.size(); ++i) {
        NodeTaluneOut* n = dynamic_cast<NodeTaluneOut*>(deploytest::node("n" + std::to_string(i)));
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->getState(), NodeBase::ERROR) << refused[i];
        EXPECT_TRUE(n->isStatePermanent()) << refused[i];
        EXPECT_EQ(n->getStateReason().rfind("Configuration error: ", 0), 0u) << n->getStateReason();
        EXPECT_EQ(n->getSenderThread(), nullptr) << refused[i];
    }
}

// Integer division, so 3 gives 333. Beyond 1000 the result would be 0, which is why the settings
// test expects 1001 to be refused.
TEST(TaluneSenderPeriod, IsAThousandDividedByTheFrequency)
{
    const struct {
        uint16_t frequency;
        uint32_t periodMs;
    } cases[] = {{1, 1000}, {3, 333}, {4, 250}, {1000, 1}};
    for (const auto& c : cases) {
        ThreadTalune t("Tal-period", nullptr, c.frequency);
        EXPECT_EQ(t.getPeriodMs(), c.periodMs) << c.frequency;
        t.stop();
        t.join();
    }
}
