// The real corvane binary estimating a boat's height: a python3 peer plays an
// inertial unit and an altimeter over UDP, a "python_function" turns its
// datagrams into typed values (units, time stamps) for "height_estimation",
// and the heights at two hull points are read back over the REST API. Also:
// the unit and missing-data errors, the propagation rate, the fuse order set
// from the dashboard, and the refused settings.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::occurrences;
using testsupport::waitFor;

namespace {

// Datagrams to typed values: output 0 the inertial sample, output 1 the height.
const char* const TYPED = R"(import json
d = json.loads(bytes(msg['data']).decode())
if d['k'] == 'imu':
    s = int(d['t'])
    acc = 'METERS_PER_SQUARE_SECOND'
    rep = [{'Heel': [d['rollUnit'], float(d['roll'])], 'Trim': ['ANGULAR_DEGREES', float(d['pitch'])],
            'RotX': ['RADIANS_PER_SECOND', 0.0], 'RotY': ['RADIANS_PER_SECOND', 0.0],
            'RotZ': ['ANGULAR_DEGREES_PER_SECOND', 0.0],
            'AccX': [acc, d['acc'][0]], 'AccY': [acc, d['acc'][1]],
            'AccZ': ['GRAVITY_ACCELERATION', d['acc'][2] / 9.80665],
            'InsTs': [s, int((d['t'] - s) * 1e9)]}, None]
else:
    rep = [None, {'Alt1': ['METERS', float(d['h'])]}]
)";

// Counts the messages of one output of the estimator; `extra` adds values
// to the reply.
std::string counter(const char* name, const std::string& extra = "")
{
    return std::string("try:\n    n += 1\nexcept NameError:\n    n = 1\nrep = {'") + name + "': n" + extra + "}";
}

// The data API shows values rounded for display: the output-point heights
// are also given in millimetres.
const char* const HEIGHTS_MM = ", 'H0mm': msg['H0'] * 1000, 'H1mm': msg['H1'] * 1000";

// Sensor at (3, 1, 0.2), inertial unit at (0.5, 0, -0.5), output points at
// (0, 0, 0) and (4, -2, 0.5) (body frame, m).
Json::Value estimator(const std::string& id)
{
    Json::Value he;
    he["id"] = id;
    he["type"] = "height_estimation";
    he["z"] = "t";
    he["name"] = id;
    he["revision"] = 11;
    he["frequency"] = "10";
    he["mappingRoll"] = "Heel";
    he["mappingPitch"] = "Trim";
    he["mappingRotRateX"] = "RotX";
    he["mappingRotRateY"] = "RotY";
    he["mappingRotRateZ"] = "RotZ";
    he["inertialMeasType"] = "0";
    he["mappingAccX"] = "AccX";
    he["mappingAccY"] = "AccY";
    he["mappingAccZ"] = "AccZ";
    he["mappingInsTimestamp"] = "InsTs";
    he["isDynamicEulerStd"] = false;
    he["rollStd"] = "0.1";
    he["pitchStd"] = "0.1";
    he["insXPos"] = "0.5";
    he["insYPos"] = "0";
    he["insZPos"] = "-0.5";
    he["vrw"] = "60";
    he["accBiasStd"] = "0.3";
    he["accBiasTimeCst"] = "40";
    he["arw"] = "0.1";
    he["altimeterMinRange"] = "0.1";
    he["altimeterMaxRange"] = "5";
    he["waveMaxHeight"] = "1";
    he["boatMaxHeight"] = "2";
    he["mahalanobisValidityThd"] = "6.63";
    he["isHeaveSlopeX"] = false;
    he["isHeaveSlopeY"] = false;
    Json::Value s;
    s["name"] = "Alt1";
    s["tsName"] = "";
    s["std"] = "0.03";
    s["enable"] = true;
    s["xPos"] = "3";
    s["yPos"] = "1";
    s["zPos"] = "0.2";
    he["inHeights"].append(s);
    const char* points[2][5] = {{"H0", "V0", "0", "0", "0"}, {"H1", "V1", "4", "-2", "0.5"}};
    for (const auto& p : points) {
        Json::Value o;
        o["hName"] = p[0];
        o["vName"] = p[1];
        o["xPos"] = p[2];
        o["yPos"] = p[3];
        o["zPos"] = p[4];
        he["outHeights"].append(o);
    }
    he["wires"][0] = Json::Value(Json::arrayValue);
    he["wires"][1] = Json::Value(Json::arrayValue);
    return he;
}

// The page "t" of every node.
Json::Value tab()
{
    Json::Value t;
    t["id"] = "t";
    t["type"] = "tab";
    t["label"] = "Height";
    t["disabled"] = false;
    return t;
}

Json::Value python(const std::string& id, const std::string& func, int outputs)
{
    Json::Value p;
    p["id"] = id;
    p["type"] = "python_function";
    p["z"] = "t";
    p["name"] = id;
    p["func"] = func;
    p["outputs"] = outputs;
    p["wires"] = Json::Value(Json::arrayValue);
    return p;
}

Json::Value wire(const std::string& node, int port)
{
    Json::Value w;
    w["node"] = node;
    w["targetPort"] = port;
    return w;
}

std::string text(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    return Json::writeString(b, v);
}

// Vertical component of a body vector in the heading frame.
double zh(double rollDeg, double pitchDeg, double x, double y, double z)
{
    const double r = rollDeg * M_PI / 180, p = pitchDeg * M_PI / 180;
    return -std::sin(p) * x + std::cos(p) * std::sin(r) * y + std::cos(p) * std::cos(r) * z;
}

class CorvaneHeight : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_port = testsupport::freePort();
        m_udpPort = testsupport::freePort();
    }
    void TearDown() override
    {
        if (m_peer)
            pclose(m_peer);
    }

    // The whole chain: udp_in, the typing script, the estimator "he" and a
    // message counter on each of its outputs; with `twin`, a second estimator
    // "he2" on the same data, its output 0 counted by "c2".
    std::unique_ptr<CorvaneProcess> startChain(bool twin = false)
    {
        Json::Value all(Json::arrayValue);
        all.append(tab());
        Json::Value u;
        u["id"] = "u";
        u["type"] = "udp_in";
        u["z"] = "t";
        u["name"] = "u";
        u["localport"] = std::to_string(m_udpPort);
        u["wires"][0].append(wire("typed", 0));
        all.append(u);
        Json::Value typed = python("typed", TYPED, 2);
        typed["wires"][0].append(wire("he", 0));
        typed["wires"][1].append(wire("he", 1));
        all.append(typed);
        Json::Value he = estimator("he");
        he["wires"][0].append(wire("c0", 0));
        he["wires"][1].append(wire("c1", 0));
        all.append(he);
        all.append(python("c0", counter("Count0", HEIGHTS_MM), 1));
        all.append(python("c1", counter("Count1"), 1));
        if (twin) {
            typed["wires"][0].append(wire("he2", 0));
            typed["wires"][1].append(wire("he2", 1));
            all[2] = typed;
            Json::Value he2 = estimator("he2");
            he2["wires"][0].append(wire("c2", 0));
            all.append(he2);
            all.append(python("c2", counter("Count2", HEIGHTS_MM), 1));
        }
        std::unique_ptr<CorvaneProcess> unit(
            new CorvaneProcess({"--console"}, testsupport::unitEnvironment(m_dir, m_port, text(all))));
        if (!unit->waitErr("APPLICATION STARTED"))
            return unit;
        const std::string peer = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/corvane_main/height_peer.py " +
                                 std::to_string(m_udpPort);
        m_peer = popen(peer.c_str(), "w");
        return unit;
    }
    void command(const std::string& json)
    {
        fprintf(m_peer, "%s\n", json.c_str());
        fflush(m_peer);
    }
    double value(const std::string& node, const std::string& name)
    {
        return testsupport::timedDataValues(m_port).of(node, name);
    }
    // How far (mm) the output points that `counter` shows are from the
    // lever-arm geometry: the altimeter's reading moved from its point to
    // each output point. NaN while nothing is shown.
    double offGeometry(double rollDeg, double pitchDeg, double h, const char* counter = "c0")
    {
        const double sensor = zh(rollDeg, pitchDeg, 3, 1, 0.2);
        const double h0 = h + sensor - zh(rollDeg, pitchDeg, 0, 0, 0);
        const double h1 = h + sensor - zh(rollDeg, pitchDeg, 4, -2, 0.5);
        return std::max(std::fabs(value(counter, "H0mm") - h0 * 1000), std::fabs(value(counter, "H1mm") - h1 * 1000));
    }
    // Within 1 cm.
    bool settledAt(double rollDeg, double pitchDeg, double h, const char* counter = "c0")
    {
        return offGeometry(rollDeg, pitchDeg, h, counter) < 10;
    }

    TempDir m_dir;
    int m_port = 0;
    int m_udpPort = 0;
    FILE* m_peer = nullptr;
};

} // namespace

TEST_F(CorvaneHeight, HeightsSettleOnTheLeverArmsLevelAndHeeled)
{
    auto unit = startChain();
    ASSERT_NE(m_peer, nullptr) << unit->err();

    ASSERT_TRUE(waitFor([&] { return settledAt(0, 0, 1.2); }, 30000))
        << value("c0", "H0mm") << " " << value("c0", "H1mm") << "\n"
        << unit->err();
    EXPECT_TRUE(std::isfinite(value("he", "Heave_std")));

    // 10 propagations a second, each sent on both outputs. Both counts come
    // from one reading, timed at its middle: on a loaded machine a reading
    // takes a good part of a second, which would otherwise count as part of
    // the window. The propagation timer counts each period from its wake-up,
    // so a loaded machine only makes propagations fewer; the counting
    // scripts may lag behind them, which a window of 100 propagations (10 s
    // or more) keeps small.
    const testsupport::TimedDataValues c0 = testsupport::timedDataValues(m_port);
    testsupport::TimedDataValues c1;
    ASSERT_TRUE(waitFor([&] {
        c1 = testsupport::timedDataValues(m_port);
        return c1.of("c0", "Count0") >= c0.of("c0", "Count0") + 100;
    }, 40000)) << c0.of("c0", "Count0") << " then " << c1.of("c0", "Count0");
    const double seconds = c1.secondsSince(c0);
    for (const double rate : {(c1.of("c0", "Count0") - c0.of("c0", "Count0")) / seconds,
                              (c1.of("c1", "Count1") - c0.of("c1", "Count1")) / seconds}) {
        EXPECT_GE(rate, 7.5);
        EXPECT_LE(rate, 11.0);
    }

    command(R"({"roll": 10, "pitch": 3})");
    ASSERT_TRUE(waitFor([&] { return settledAt(10, 3, 1.2); }, 30000))
        << value("c0", "H0mm") << " " << value("c0", "H1mm") << "\n"
        << unit->err();
    // No error of the estimate itself. A peer starved by a loaded machine may
    // miss a propagation, which the node rightly reports; that one is not it.
    EXPECT_EQ(occurrences(unit->err(), "Node ERROR: he"),
              occurrences(unit->err(), "Node ERROR: he = No IMU measurement received on input since last update"))
        << unit->err();
}

TEST_F(CorvaneHeight, UnitAndMissingInertialDataErrorsClear)
{
    auto unit = startChain();
    ASSERT_NE(m_peer, nullptr) << unit->err();
    ASSERT_TRUE(unit->waitErr("Node OPERATIONAL: he")) << unit->err();

    // Roll in metres is used as it is (0 here) and named in the error; the
    // next good sample clears it.
    command(R"({"rollUnit": "METERS"})");
    ASSERT_TRUE(unit->waitErr("Node ERROR: he = Unit of input Heel is not handled.")) << unit->err();
    size_t operational = occurrences(unit->err(), "Node OPERATIONAL: he");
    command(R"({"rollUnit": "ANGULAR_DEGREES"})");
    ASSERT_TRUE(unit->waitErr("Node OPERATIONAL: he", 20000, operational + 1)) << unit->err();

    // Eleven propagations in a row without inertial data: the error comes
    // 1.1 s or more after the last sample it had (the sample's time stamp,
    // the peer's monotonic clock, is the estimate's "Timestamp"), however
    // late a loaded machine makes the propagations. A peer slow on a loaded
    // machine may have raised the same error before the command and sent
    // again since: only an error after the last sample shown counts, and
    // the sample is read before the log so that it is not a later one.
    const std::string noImu = "Node ERROR: he = No IMU measurement received on input since last update";
    const size_t noImuBefore = occurrences(unit->err(), noImu);
    command(R"({"imu": false})");
    double lastSample = NAN, errorAt = NAN;
    ASSERT_TRUE(waitFor([&] {
        lastSample = value("he", "Timestamp") / 1e6;
        const std::string log = unit->err();
        for (size_t k = noImuBefore; k < occurrences(log, noImu); ++k)
            if ((errorAt = testsupport::loggedAt(log, noImu, k)) > lastSample)
                return true;
        return false;
    }, 60000)) << "last sample at " << lastSample << "\n" << unit->err();
    EXPECT_GE(errorAt - lastSample, 1.0) << unit->err();
    operational = occurrences(unit->err(), "Node OPERATIONAL: he");
    command(R"({"imu": true})");
    ASSERT_TRUE(unit->waitErr("Node OPERATIONAL: he", 20000, operational + 1)) << unit->err();
}

// Once the altimeter is ignored nothing holds the estimate: its spread grows
// to the filter's cap (and the estimate drifts away at whatever heave speed
// it had, which may be next to none); its twin, still fusing, keeps a small
// spread and the geometry.
TEST_F(CorvaneHeight, IgnoreFromTheDashboardStopsFusingAndIsSaved)
{
    auto unit = startChain(true);
    ASSERT_NE(m_peer, nullptr) << unit->err();
    ASSERT_TRUE(waitFor([&] { return settledAt(0, 0, 1.2) && settledAt(0, 0, 1.2, "c2"); }, 30000)) << unit->err();

    Json::Value uc;
    for (const Json::Value& v : testsupport::httpGetJson(m_port, "/api/v1/ucdata"))
        if (v.isObject() && v["node"].asString() == "he" && v["name"].asString() == "FuseOrderAlti1")
            uc = v;
    ASSERT_TRUE(uc.isObject()) << unit->err();
    const std::string reply = testsupport::httpExchange(
        m_port, "POST /api/v1/ucdata?id=" + std::to_string(uc["id"].asUInt()) +
                    "&value=0 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    const std::string conf = m_dir.path() + "/conf/corvane.conf";
    EXPECT_TRUE(waitFor([&] {
        std::ifstream f(conf);
        Json::Value root;
        Json::CharReaderBuilder b;
        std::string errors;
        return Json::parseFromStream(b, f, &root, &errors) &&
               root["he"]["UserControlledData"][0]["FuseOrderAlti1"]["value"].asString() == "0";
    })) << std::ifstream(conf).rdbuf();

    // The readings no longer hold the estimate (shown with one decimal).
    ASSERT_TRUE(waitFor([&] { return value("he", "Height_std") >= 1 && value("he2", "Height_std") <= 0.3; }, 20000))
        << value("he", "Height_std") << " " << value("he2", "Height_std") << "\n"
        << unit->err();
    EXPECT_TRUE(waitFor([&] { return settledAt(0, 0, 1.2, "c2"); }, 20000)) << offGeometry(0, 0, 1.2, "c2");
    EXPECT_GE(value("he", "Height_std"), 1) << "the ignored altimeter is never fused again";
}

TEST(CorvaneHeightSettings, RefusedSettingsArePermanentErrors)
{
    struct Case {
        const char* id;
        const char* key;
        Json::Value value; // null: the key is removed
        const char* reason;
    };
    const std::string revision = "Node revision mismatch (current: ";
    const std::string frequency = R"(Configuration error: "frequency" must be above 0 Hz and at most 1000000 Hz)";
    const Case cases[] = {
        {"rev10", "revision", 10, "10, should be: 11), please replace this box"},
        {"revNone", "revision", Json::Value(), "0, should be: 11), please replace this box"},
        {"revText", "revision", "11", "0, should be: 11), please replace this box"},
        {"revNeg", "revision", -11, "0, should be: 11), please replace this box"},
        {"revFrac", "revision", 11.5, "0, should be: 11), please replace this box"},
        {"freqNone", "frequency", Json::Value(), ""},
        {"freqZero", "frequency", "0", ""},
        {"freqNeg", "frequency", "-10", ""},
        {"freqHigh", "frequency", "2e6", ""},
        {"freqNan", "frequency", "nan", R"(Configuration error: "frequency" is not a finite number)"},
        {"freqInf", "frequency", "inf", R"(Configuration error: "frequency" is not a finite number)"},
        // The timer's period is at most 30 s.
        {"freqLow", "frequency", "0.01",
         R"(Configuration error: "frequency" must be at least 1/30 Hz: the timer period is at most 30 s)"},
        {"tcZero", "accBiasTimeCst", "0", R"(Configuration error: "accBiasTimeCst" must be above 0)"},
        {"tcNone", "accBiasTimeCst", Json::Value(), R"(Configuration error: "accBiasTimeCst" must be above 0)"},
        {"gateZero", "mahalanobisValidityThd", "0",
         R"(Configuration error: "mahalanobisValidityThd" must be above 0)"},
        {"hsNone", "waveMaxHeight", Json::Value(), R"(Configuration error: "waveMaxHeight" must be above 0)"},
        {"hsNeg", "waveMaxHeight", "-1", R"(Configuration error: "waveMaxHeight" must be above 0)"},
        {"vrwNan", "vrw", "nan", R"(Configuration error: "vrw" is not a finite number)"},
        {"boatJunk", "boatMaxHeight", "2 m", R"(Configuration error: "boatMaxHeight" is not a finite number)"},
    };
    Json::Value all(Json::arrayValue);
    all.append(tab());
    Json::Value ok = estimator("ok");
    all.append(ok);
    for (const Case& c : cases) {
        Json::Value he = estimator(c.id);
        if (c.value.isNull())
            he.removeMember(c.key);
        else
            he[c.key] = c.value;
        all.append(he);
    }
    Json::Value badStd = estimator("stdText");
    badStd["inHeights"][0]["std"] = "x";
    all.append(badStd);
    // Items that are not objects would be sensors and points at the origin.
    Json::Value badIn = estimator("inItems");
    badIn["inHeights"] = Json::Value(Json::arrayValue);
    badIn["inHeights"].append(5);
    badIn["inHeights"].append("x");
    all.append(badIn);
    Json::Value badOut = estimator("outItems");
    badOut["outHeights"][1] = "x";
    all.append(badOut);

    TempDir dir;
    const int port = testsupport::freePort();
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(dir, port, text(all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    for (const Case& c : cases) {
        const std::string reason = std::string(c.key) == "revision" ? revision + c.reason
                                   : *c.reason                      ? std::string(c.reason)
                                                                    : frequency;
        EXPECT_TRUE(unit.waitErr(std::string("Node ERROR: ") + c.id + " = " + reason, 5000)) << c.id;
    }
    EXPECT_TRUE(unit.waitErr(R"(Node ERROR: stdText = Configuration error: "inHeights" item 1, "std" is not a finite number)",
                             5000));
    EXPECT_TRUE(unit.waitErr(R"(Node ERROR: inItems = Configuration error: "inHeights" item 1 is not an object)", 5000));
    EXPECT_TRUE(unit.waitErr(R"(Node ERROR: outItems = Configuration error: "outHeights" item 2 is not an object)", 5000));

    // Only the node with sound settings runs its timer and sends.
    std::string raw;
    ASSERT_TRUE(waitFor([&] { return testsupport::dataValues(port, raw).count("ok") != 0; }, 10000)) << raw;
    const auto values = testsupport::dataValues(port, raw);
    for (const Case& c : cases)
        EXPECT_EQ(values.count(c.id), 0u) << c.id;
    for (const char* id : {"stdText", "inItems", "outItems"})
        EXPECT_EQ(values.count(id), 0u) << id;
    EXPECT_EQ(occurrences(unit.err(), "Node ERROR: ok = Configuration"), 0u) << unit.err();
    EXPECT_EQ(occurrences(unit.err(), "Node ERROR: ok = Node revision"), 0u) << unit.err();
}

// A fusion order other than Ignore (0) and Force (2) acts as Revise (1): set
// from the dashboard, it is stored, saved and shown as Revise too.
TEST(CorvaneHeightSettings, AnyOtherFuseOrderFromTheDashboardIsStoredAsRevise)
{
    Json::Value all(Json::arrayValue);
    all.append(tab());
    all.append(estimator("he"));
    TempDir dir;
    const int port = testsupport::freePort();
    CorvaneProcess unit({"--console"}, testsupport::unitEnvironment(dir, port, text(all)));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    Json::Value uc;
    for (const Json::Value& v : testsupport::httpGetJson(port, "/api/v1/ucdata"))
        if (v.isObject() && v["node"].asString() == "he" && v["name"].asString() == "FuseOrderAlti1")
            uc = v;
    ASSERT_TRUE(uc.isObject()) << unit.err();
    const std::string id = std::to_string(uc["id"].asUInt());
    auto post = [&](const std::string& value) {
        return testsupport::httpExchange(port, "POST /api/v1/ucdata?id=" + id + "&value=" + value +
                                                   " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    };
    auto saved = [&](const char* want) {
        return waitFor([&] {
            std::ifstream f(dir.path() + "/conf/corvane.conf");
            Json::Value root;
            Json::CharReaderBuilder b;
            std::string errors;
            return Json::parseFromStream(b, f, &root, &errors) &&
                   root["he"]["UserControlledData"][0]["FuseOrderAlti1"]["value"].asString() == want;
        });
    };
    std::string reply = post("2");
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    EXPECT_TRUE(saved("2"));
    reply = post("7");
    EXPECT_EQ(reply.compare(0, 15, "HTTP/1.1 200 OK"), 0) << reply;
    EXPECT_TRUE(saved("1"));
    const Json::Value shown = testsupport::httpGetJson(port, "/api/v1/ucdata?id=" + id);
    EXPECT_EQ(shown["value"], 1) << shown;
}
