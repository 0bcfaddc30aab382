// "oscar" deployed against a python3-websockets detection server on
// loopback: the objects and the tracker slots it sends, the messages it
// refuses without losing the connection, its pace against a server that
// closes at once, and its settings checks.
#include "../CaptureDeployTest.h"
#include "../CycleTicks.h"
#include "../SchemeTestText.h"
#include "../SettingsPatch.h"
#include "OscarServer.h"

#include "nodes/oscar/NodeOscar.h"

#include <cmath>

using namespace deploytest;
using nodetest::Captured;
using nodetest::capturedOn;
using testsupport::waitFor;

namespace {

std::string topology(int port, const std::string& changes = "{}")
{
    Json::Value o = patchedSettings(R"({"revision":31,"ip":"127.0.0.1","distancelimit":"50"})", changes);
    o["id"] = "o";
    o["type"] = "oscar";
    o["name"] = "cam";
    if (!o.isMember("port"))
        o["port"] = std::to_string(port);
    o["wires"][0].append(parseJson(wire("cap", 0)));
    o["wires"][1].append(parseJson(wire("cap", 1)));
    return "[" + writeJson(o) + R"(,{"id":"cap","type":"capture","name":"cap","wires":[]}])";
}

// One proposal: tracker `id` at `distance` metres (none when negative).
std::string proposal(int id, double distance, const std::string& more = "")
{
    std::string p = "{\"trackerId\":" + std::to_string(id);
    if (distance >= 0)
        p += ",\"distance\":{\"value\":" + std::to_string(distance) + "}";
    return p + more + "}";
}

std::string message(const std::vector<std::string>& proposals)
{
    std::string m = R"({"proposals":[)";
    for (size_t i = 0; i < proposals.size(); ++i)
        m += (i ? "," : "") + proposals[i];
    return m + "]}";
}

class OscarNode : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
    }
    // Deploys against a server in `mode`; false when the server cannot run.
    bool startWith(const std::string& mode, const std::string& changes = "{}")
    {
        m_server.reset(new oscartest::Server(mode));
        if (!m_server->ready())
            return false;
        return start(topology(m_server->port(), changes));
    }
    bool connected()
    {
        return waitFor([&] { return node("o")->getState() == NodeBase::OPERATIONAL; }) &&
               m_server->waitLines("OPEN ", 1);
    }
    // Sends `json` and waits for the slot table it causes.
    bool exchange(const std::string& json)
    {
        const size_t before = capturedOn(1).size();
        if (m_server->send(json) && waitFor([&] { return capturedOn(1).size() > before; }))
            return true;
        ADD_FAILURE() << json << "\n" << log();
        return false;
    }
    // Slot `i` of the last table: its tracker id.
    static float slotId(const Captured& table, int i) { return table.number("TrackerId_" + std::to_string(i)); }

    std::unique_ptr<oscartest::Server> m_server;
};

} // namespace

TEST_F(OscarNode, ObjectsWithinTheLimitAndTheirTrackerSlots)
{
    if (!startWith("serve"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(connected()) << log();
    EXPECT_EQ(oscartest::Server::withoutStamp(m_server->lines("OPEN ")[0]), "OPEN 1 /detection/interface/detections");

    // 49.9 m is sent, 50 m is not (the limit is strict), nor an object
    // without distance; velocity y and z change sign.
    ASSERT_TRUE(exchange(message({proposal(7, 10, R"(,"detectionCount":4,"angle":{"value":30},"size":{"value":2},)"
                                                   R"("velocity":{"values":[1,2,3]})"),
                                  proposal(9, 49.9), proposal(8, 50), proposal(11, -1)})));
    std::vector<Captured> objects = capturedOn(0);
    ASSERT_EQ(objects.size(), 2u);
    const Captured& first = objects[0];
    EXPECT_EQ(first.number("TrackerId"), 7);
    EXPECT_EQ(first.number("DetectionCount"), 4);
    EXPECT_EQ(first.number("NbObjectsProcessed"), 2);
    EXPECT_FLOAT_EQ(first.number("Distance"), 10);
    EXPECT_FLOAT_EQ(first.number("Angle"), 30);
    EXPECT_FLOAT_EQ(first.number("Size"), 2);
    EXPECT_FLOAT_EQ(first.number("Velocity_x"), 1);
    EXPECT_FLOAT_EQ(first.number("Velocity_y"), -2);
    EXPECT_FLOAT_EQ(first.number("Velocity_z"), -3);
    EXPECT_EQ(first.types.at("KLV_TS"), DataValue::TimeStamp);
    EXPECT_EQ(first.units.at("Distance"), PhysicalUnit::METERS);
    EXPECT_EQ(first.units.at("Angle"), PhysicalUnit::ANGULAR_DEGREES_180);
    EXPECT_EQ(first.units.at("Velocity_z"), PhysicalUnit::METERS_PER_SECOND);
    // Absent measures are NaN, a present one without "value" reads 0.
    EXPECT_EQ(objects[1].number("TrackerId"), 9);
    EXPECT_TRUE(std::isnan(objects[1].number("Angle")));
    EXPECT_TRUE(std::isnan(objects[1].number("Velocity_x")));
    EXPECT_EQ(objects[1].number("DetectionCount"), 0);

    Captured table = capturedOn(1).back();
    EXPECT_EQ(table.number("NbObjectsProcessed"), 2);
    EXPECT_EQ(slotId(table, 0), 7);
    EXPECT_EQ(slotId(table, 1), 9);
    EXPECT_EQ(slotId(table, 2), -1);
    EXPECT_FLOAT_EQ(table.number("Velocity_y_0"), -2);
    EXPECT_FLOAT_EQ(table.number("Distance_1"), 49.9f);
    EXPECT_TRUE(std::isnan(table.number("Distance_2")));

    // Tracker 7 unreported: its slot survives two messages and is freed
    // while the third is handled; a message without "proposals" ages the
    // slots too but sends nothing.
    ASSERT_TRUE(exchange(message({proposal(9, 20, R"(,"angle":{})")}))) << log();
    EXPECT_EQ(capturedOn(0).back().number("Angle"), 0);
    ASSERT_TRUE(m_server->send(R"({"other":1})")) << log();
    ASSERT_TRUE(exchange(message({proposal(9, 20)})));
    EXPECT_EQ(capturedOn(1).size(), 3u);
    EXPECT_EQ(capturedOn(0).size(), 4u);
    table = capturedOn(1).back();
    EXPECT_EQ(slotId(table, 0), -1);
    EXPECT_TRUE(std::isnan(table.number("Distance_0")));
    EXPECT_EQ(table.number("DetectionCount_0"), 0);
    EXPECT_EQ(slotId(table, 1), 9);

    // An empty list frees every slot and sends the initial object.
    ASSERT_TRUE(exchange(R"({"proposals":[]})"));
    const Captured none = capturedOn(0).back();
    EXPECT_EQ(none.number("TrackerId"), -1);
    EXPECT_EQ(none.number("DetectionCount"), 0);
    EXPECT_EQ(none.number("NbObjectsProcessed"), 0);
    EXPECT_TRUE(std::isnan(none.number("Distance")));
    EXPECT_EQ(slotId(capturedOn(1).back(), 1), -1);

    // Eleven trackers at once: all sent, the eleventh without a slot.
    std::vector<std::string> many;
    for (int id = 100; id <= 110; ++id)
        many.push_back(proposal(id, 5));
    const size_t before = capturedOn(0).size();
    ASSERT_TRUE(exchange(message(many)));
    objects = capturedOn(0);
    ASSERT_EQ(objects.size(), before + 11);
    EXPECT_EQ(objects.back().number("TrackerId"), 110);
    table = capturedOn(1).back();
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(slotId(table, i), 100 + i) << i;

    // Stopped while connected: the server is told goodbye.
    finish();
    EXPECT_TRUE(m_server->waitLines("CLOSED 1 1001 Bye", 1)) << m_server->count("CLOSED");
}

TEST_F(OscarNode, MalformedMessagesAreRefusedWholeAndTheConnectionStays)
{
    if (!startWith("serve"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(connected()) << log();
    ASSERT_TRUE(exchange(message({proposal(5, 10)})));
    const size_t objects = capturedOn(0).size();

    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"hello", "NodeOscar: Failed to parse Json data: not a Json object"},
        {"{\"proposals\":[", "NodeOscar: Failed to parse Json data: "},
        {"[1,2]", "NodeOscar: Failed to parse Json data: not a Json object"},
        {R"({"proposals":[{"trackerId":"7","distance":{"value":5}}]})", "\"trackerId\" is not an unsigned integer"},
        {R"({"proposals":[{"trackerId":-3,"distance":{"value":5}}]})", "\"trackerId\" is not an unsigned integer"},
        {R"({"proposals":{"trackerId":1}})", "\"proposals\" is not an array"},
        {R"({"proposals":[{"distance":{"value":"near"}}]})", "\"distance\".\"value\" is not a number"},
        {R"({"proposals":[{"distance":5}]})", "\"distance\" is not an object"},
        {R"({"proposals":[{"distance":{"value":5},"velocity":{"values":[1,"x",3]}}]})", "holds something else"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_server->send(c.text)) << c.text;
        EXPECT_TRUE(waitFor([&] { return logged(c.logged); })) << c.text << "\n" << log();
    }
    // Binary frames are not read at all.
    ASSERT_TRUE(m_server->command(R"(BIN {"proposals":[]})"));

    // Nothing was sent and no slot aged: tracker 5 keeps slot 0 although
    // more than two messages went by without it.
    ASSERT_TRUE(exchange(message({proposal(6, 10)})));
    EXPECT_EQ(capturedOn(0).size(), objects + 1);
    EXPECT_EQ(capturedOn(1).size(), 2u);
    EXPECT_EQ(slotId(capturedOn(1).back(), 0), 5);
    EXPECT_EQ(slotId(capturedOn(1).back(), 1), 6);
    EXPECT_EQ(node("o")->getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(m_server->count("OPEN "), 1u);
    EXPECT_EQ(m_server->count("CLOSED "), 0u);
}

TEST_F(OscarNode, AServerThatClosesAtOnceIsRetriedEveryHalfSecond)
{
    if (!startWith("close"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(m_server->waitLines("OPEN ", 4));
    // A pause of 500 ms at least before each new connection, on the
    // server's clock: each one ended after the server took it in.
    const std::vector<std::string> opens = m_server->lines("OPEN ");
    for (size_t i = 1; i < 4; ++i)
        EXPECT_GE(oscartest::Server::stampMs(opens[i]) - oscartest::Server::stampMs(opens[i - 1]), 500u)
            << opens[i - 1] << "\n" << opens[i];
    EXPECT_TRUE(waitFor([&] { return logged("cam connection closed, code: 1000 (Normal close), reason: "); }))
        << log();
}

TEST_F(OscarNode, SettingsThatStopTheNode)
{
    const struct {
        const char* changes;
        const char* reason;
    } cases[] = {
        {R"({"revision":21})", "Node revision mismatch, please replace this box"},
        {R"({"revision":null})", "Node revision mismatch, please replace this box"},
        {R"({"distancelimit":"70000"})", "Configuration error: \"distancelimit\" is not a whole number from 0 to 65535"},
        {R"({"port":"80x"})", "Configuration error: \"port\" is not a whole number from 0 to 65535"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(start(topology(1, c.changes))) << c.changes;
        Node* o = node("o");
        EXPECT_EQ(o->getState(), NodeBase::ERROR) << c.changes;
        EXPECT_TRUE(o->isStatePermanent()) << c.changes;
        EXPECT_EQ(o->getStateReason(), c.reason);
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
    }
}

TEST_F(OscarNode, StopsWhileTheHandshakeStalls)
{
    if (!startWith("stall"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(m_server->waitLines("ACCEPT ", 1));
    // A stalled handshake never holds the stop (the ctest time-out would).
    finish();
    EXPECT_EQ(m_server->count("OPEN "), 0u);
}

TEST_F(OscarNode, AnAddressMendedAfterARefusedRequestConnects)
{
    if (!startWith("serve", R"({"ip":"["})"))
        GTEST_SKIP() << "python3-websockets cannot serve";
    Node* o = node("o");
    ASSERT_TRUE(waitFor([&] { return o->getStateReason() == "Connection request failed"; })) << log();
    EXPECT_TRUE(logged("cam, error at get_connection(): ")) << log();
    EXPECT_EQ(o->getState(), NodeBase::ERROR);

    // No attempt waits, so the new address starts one at the next check.
    ASSERT_TRUE(o->findUcDataValue("IP")->setVal("127.0.0.1"));
    EXPECT_TRUE(tickUntil([&] { return m_server->count("OPEN ") == 1; }, 40)) << log();
    EXPECT_TRUE(waitFor([&] { return o->getState() == NodeBase::OPERATIONAL; })) << log();
    EXPECT_TRUE(logged("cam, WS URI changed to: ws://127.0.0.1:" + std::to_string(m_server->port()))) << log();
}
