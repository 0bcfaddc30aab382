// The real corvane binary with an "oscar" camera client against
// python3-websockets detection servers on loopback: the "Port" dashboard
// value moves the connection to another server, and the process ends
// promptly with its normal status however the server behaves, also when the
// deployment fails after the node was built (the node's client thread would
// otherwise end the process through std::terminate). Its detections of a
// still object, noisy as oscar_detections.py (numpy) makes them, give the
// "obstacle_manager" behind it one track where that object lies.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "FoilPeerUnit.h"
#include "support/JsonText.h"
#include "tests/common/nodes/oscar/OscarServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <csignal>

using testsupport::CorvaneProcess;
using testsupport::waitFor;

namespace {

std::string topology(int port, const std::string& after = "")
{
    return R"([{"id":"o","type":"oscar","name":"cam","revision":30,"ip":"127.0.0.1","port":")" +
           std::to_string(port) + R"(","distancelimit":"100","wires":[[],[]]})" + after + "]";
}

class CorvaneOscar : public ::testing::Test
{
protected:
    void SetUp() override { m_port = testsupport::freePort(); }
    // Starts the unit on `topo`; false when it did not start.
    bool run(const std::string& topo)
    {
        m_unit.reset(new CorvaneProcess({"--console"}, testsupport::unitEnvironment(m_dir, m_port, topo)));
        return m_unit->waitErr("APPLICATION STARTED");
    }
    // The node's own share of a stop: from `from` to `to` in the log (the
    // nth occurrence of `to`), at most 3 s, which a closing handshake (1 s at
    // most) fits with the stops of the nodes before it on a loaded machine,
    // and a handshake that waits for ever does not; the unit then ends with
    // `status`. The whole exit also waits for the web server, the
    // supervisor and the sanitizers' leak check, and may include the start:
    // seconds, tens on a loaded machine, so it is only waited for, a minute
    // at most, which only a hang exceeds.
    void endsPromptly(int status, const char* from, const char* to, size_t nth)
    {
        EXPECT_EQ(m_unit->wait(60000), status) << m_unit->err();
        const std::string log = m_unit->err();
        const long long start = testsupport::stampMs(log, from), end = testsupport::stampMs(log, to, nth);
        ASSERT_GE(start, 0) << log;
        ASSERT_GE(end, start) << log;
        EXPECT_LT(end - start, 3000) << log;
    }
    void interruptEndsPromptly()
    {
        m_unit->signal(SIGINT);
        endsPromptly(0, "- Stopping all nodes", "Node STOPPED: cam", 1);
    }

    testsupport::TempDir m_dir;
    int m_port = 0;
    std::unique_ptr<CorvaneProcess> m_unit;
};

} // namespace

TEST_F(CorvaneOscar, PortChangedOnTheDashboardReachesTheNewServer)
{
    oscartest::Server first("serve"), second("serve");
    if (!first.ready() || !second.ready())
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(run(topology(first.port()))) << m_unit->err();
    ASSERT_TRUE(first.waitLines("OPEN ", 1)) << m_unit->err();

    Json::Value port;
    ASSERT_TRUE(waitFor([&] {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
            if (v.isObject() && v["node"].asString() == "cam" && v["name"].asString() == "Port")
                port = v;
        return port.isObject();
    })) << m_unit->err();
    const std::string reply = testsupport::httpExchange(
        m_port, "POST /api/v1/ucdata?id=" + std::to_string(port["id"].asUInt()) + "&value=" +
                    std::to_string(second.port()) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;

    // The URI is checked every 20 cycles (2 s, longer on a loaded machine);
    // the move itself is at once.
    EXPECT_TRUE(second.waitLines("OPEN 1 /detection/interface/detections", 1, 15000)) << m_unit->err();
    EXPECT_TRUE(first.waitLines("CLOSED 1 1000 IP or port changed", 1)) << m_unit->err();
    EXPECT_NE(m_unit->err().find("cam, WS URI changed to: ws://127.0.0.1:" + std::to_string(second.port())),
              std::string::npos);
    // The connection the node closed itself is not retried on the old port.
    EXPECT_EQ(first.count("OPEN "), 1u);

    interruptEndsPromptly();
    EXPECT_TRUE(second.waitLines("CLOSED 1 1001 Bye", 1)) << m_unit->err();
}

TEST_F(CorvaneOscar, InterruptWhileTheHandshakeStalls)
{
    oscartest::Server stalled("stall");
    if (!stalled.ready())
        GTEST_SKIP() << "python3-websockets cannot serve";
    ASSERT_TRUE(run(topology(stalled.port()))) << m_unit->err();
    ASSERT_TRUE(stalled.waitLines("ACCEPT ", 1)) << m_unit->err();
    interruptEndsPromptly();
}

TEST_F(CorvaneOscar, ADeploymentFailingAfterTheNodeEndsWithStatusTwo)
{
    oscartest::Server server("serve");
    if (!server.ready())
        GTEST_SKIP() << "python3-websockets cannot serve";
    // One unsupervised process, so that its status is the run's own.
    m_unit.reset(new CorvaneProcess(
        {"--debug", "--console"},
        testsupport::unitEnvironment(m_dir, m_port,
                                     topology(server.port(), R"(,{"id":"x","type":"no_such_kind","wires":[]})"))));
    endsPromptly(2, "failed to instantiate type no_such_kind", "Undeployer: all nodes deleted", 0);
    EXPECT_NE(m_unit->err().find("delete cam"), std::string::npos) << m_unit->err();
}

namespace {

// The boat pose of the tracker, ten times a second: at rest, heading 250
// (written above 180, as instruments give it), and how many poses went out.
const char* const POSE = "try:\n"
                         "    poses += 1\n"
                         "except NameError:\n"
                         "    poses = 1\n"
                         "rep = {'Latitude': 47.5, 'Longitude': -3.25, 'SOG': 0.0, 'COG': 250.0,\n"
                         "       'Heading': 250.0, 'PoseCount': poses}\n";
// Where the tracker placed its first track at the first prediction step that
// showed it, whenever the test gets to read it.
const char* const FIRST = "try:\n"
                          "    first_track\n"
                          "except NameError:\n"
                          "    first_track = {'FirstNorth': msg['RelPosNorth'], 'FirstEast': msg['RelPosEast']}\n"
                          "rep = first_track\n";

class OscarTracker : public foilunit::FoilPeerTest
{
protected:
    // The text of `group`.`name` on /api/v1/data, empty when absent.
    std::string shown(const std::string& group, const std::string& name)
    {
        for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/data"))
            if (v.isObject() && v["group"].asString() == group && v["name"].asString() == name)
                return v["value"].asString();
        return "";
    }
    double number(const std::string& group, const std::string& name)
    {
        const std::string t = shown(group, name);
        return t.empty() ? NAN : strtod(t.c_str(), nullptr);
    }
};

} // namespace

TEST_F(OscarTracker, TenDetectionsOfAStillObjectConfirmOneTrackWhereItLies)
{
    // 300 m away, 30 degrees to starboard; each detection off by 1 % of the
    // range and 0.5 degree (one standard deviation).
    const Json::Value o = testsupport::commandJson(
        "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/oscar_detections.py 250 300 30 1 0.5 10 82");
    ASSERT_TRUE(o["frames"].isArray() && o["frames"].size() == 10) << o;
    oscartest::Server server("serve");
    if (!server.ready())
        GTEST_SKIP() << "python3-websockets cannot serve";

    using foilunit::link;
    using foilunit::node;
    Json::Value all(Json::arrayValue);
    Json::Value tick = node("tick", "tick");
    tick["periodms"] = "100";
    tick["wires"][0].append(link("pose", 0));
    all.append(tick);
    Json::Value pose = node("pose", "python_function");
    pose["func"] = POSE;
    pose["outputs"] = 1;
    pose["wires"][0].append(link("om", 3));
    all.append(pose);
    Json::Value cam = node("cam", "oscar");
    cam["revision"] = 30;
    cam["ip"] = "127.0.0.1";
    cam["port"] = std::to_string(server.port());
    cam["distancelimit"] = "1000";
    cam["wires"][0].append(link("om", 0));
    cam["wires"][1] = Json::Value(Json::arrayValue);
    all.append(cam);
    Json::Value om = node("om", "obstacle_manager");
    om["revision"] = "12";
    om["predictionFrequency"] = "4";
    om["oscarEnabled"] = true;
    om["oscarRangeNoise"] = "1";
    om["oscarBearingNoise"] = "0.5";
    om["oscarValidationThreshold"] = "20";
    for (int k = 1; k < 3; ++k)
        om["wires"][k] = Json::Value(Json::arrayValue);
    om["wires"][0].append(link("first", 0));
    om["wires"][1].append(link("seen", 0));
    all.append(om);
    Json::Value first = node("first", "python_function");
    first["func"] = FIRST;
    first["outputs"] = 1;
    all.append(first);
    Json::Value seen = node("seen", "python_function");
    seen["func"] = foilunit::SEEN;
    seen["outputs"] = 1;
    all.append(seen);

    Json::StreamWriterBuilder w;
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(m_dir, m_port, Json::writeString(w, all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    ASSERT_TRUE(server.waitLines("OPEN ", 1)) << unit.err();
    // The tracker takes its input in order: poses sent before the first
    // detection are applied before it.
    ASSERT_TRUE(waitFor([&] { return number("pose", "PoseCount") >= 3; })) << unit.err();

    auto steps = [&] { return testsupport::dataValue(m_port, "seen_NbObstacles"); };
    auto detect = [&](int k) {
        ASSERT_TRUE(server.send(o["frames"][k].asString())) << unit.err();
        // The camera client has passed it on ("DetectionCount" numbers the frames).
        ASSERT_TRUE(waitFor([&] { return number("cam#0", "DetectionCount") == k + 1; })) << unit.err();
    };

    // Nine detections make a candidate, not a track: a second of prediction
    // steps later the tracker still shows none.
    for (int k = 0; k < 9; ++k)
        ASSERT_NO_FATAL_FAILURE(detect(k));
    const double s0 = steps();
    ASSERT_TRUE(waitFor([&] { return steps() >= s0 + 4; })) << unit.err();
    EXPECT_EQ(number("om#1", "NbObstacles"), 0) << unit.err();

    ASSERT_NO_FATAL_FAILURE(detect(9));
    ASSERT_TRUE(waitFor([&] { return number("om#1", "NbObstacles") == 1; })) << unit.err();
    // The first slot holds it: a camera track without identity.
    EXPECT_EQ(number("om#1", "ManagerID_0"), 0);
    EXPECT_EQ(shown("om#1", "SeenOscar_0"), "true");
    EXPECT_EQ(shown("om#1", "SeenAis_0"), "false");
    EXPECT_EQ(shown("om#1", "SeenRadar_0"), "false");
    EXPECT_EQ(number("om#1", "Type_0"), 0);
    EXPECT_EQ(number("om#1", "MMSI_0"), -1);
    for (int n = 1; n < 10; ++n)
        EXPECT_EQ(number("om#1", "ManagerID_" + std::to_string(n)), -1) << n;

    // Where the object lies, within three deviations of one detection along
    // and across the line of sight. The track's speed is fitted to the noise
    // of ten detections, so it drifts: the place it was first shown at counts.
    ASSERT_TRUE(waitFor([&] { return !std::isnan(number("first", "FirstEast")); })) << unit.err();
    const double north = number("first", "FirstNorth"), east = number("first", "FirstEast");
    const double b = o["bearing"].asDouble() * M_PI / 180.0;
    const double dn = north - o["north"].asDouble(), de = east - o["east"].asDouble();
    const double along = dn * std::cos(b) + de * std::sin(b), across = -dn * std::sin(b) + de * std::cos(b);
    const std::string where = "track " + std::to_string(north) + " " + std::to_string(east) + ", object " +
                              o["north"].toStyledString() + " " + o["east"].toStyledString();
    EXPECT_LE(std::fabs(along), 3 * o["alongSigma"].asDouble()) << where;
    EXPECT_LE(std::fabs(across), 3 * o["acrossSigma"].asDouble()) << where;
    EXPECT_EQ(state("om"), "OPERATIONAL ");
    EXPECT_EQ(state("cam"), "OPERATIONAL ");
}
