// The real corvane binary with the Enlight client, the ETA power module
// and the EmpirBus nodes. Enlight: a python3 sensing server
// (enlight_peer.py) on its own loopback address per test (the port, 1853,
// is fixed). ETA: a python3 member of the CAN test bus hub sends the
// module's frames to a "canbus in" node. EmpirBus: "empirbus_out" ->
// "net2000_out" -> hub -> "net2000_in" -> "empirbus", bytes checked in the
// hub's candump log.

#include "CorvaneProcess.h"
#include "DataApi.h"
#include "N2kUnit.h"
#include "support/HttpClient.h"
#include "nodes/DataValue.h"
#include "nodes/enlight/EnlightProtocol.h"
#include "physical_unit_c.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

using testsupport::CorvaneProcess;
using testsupport::waitFor;

namespace {

// Upper limit in milliseconds for a node to reach a state or for values to come through, used as
// the default of EnlightRun::reaches(). Shorter steps, such as a reconnect after a state was
// already seen, use 10000 instead.
constexpr int WAIT_MS = 30000;
// CORVANE_SOURCE_DIR has to be a string literal from the build, because it is joined to the path
// by literal concatenation.
const std::string PEER = CORVANE_SOURCE_DIR "/tests/corvane_main/enlight_peer.py";

// Empty indentation makes the writer put the whole document on one line, so the result can go into
// a unit's configuration or a message as it is.
std::string text(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Meant for the well-formed literals of this file: the parser's result and its error text are not
// passed on, so a typing mistake in a literal shows only later, as a node that lacks its settings.
Json::Value parse(const std::string& s)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errors;
    std::istringstream in(s);
    Json::parseFromStream(b, in, &v, &errors);
    return v;
}

// State and reason of node `id` on /api/v1/nodes ("absent" when not listed).
std::string nodeState(int port, const std::string& id)
{
    for (const Json::Value& n : testsupport::httpGetJson(port, "/api/v1/nodes"))
        if (n.isObject() && n["id"] == id)
            return n["state"].asString() + " " + n["stateReason"].asString();
    return "absent";
}

// The entry of value `name` of group `group` on /api/v1/data (null when absent).
Json::Value dataEntry(int port, const std::string& group, const std::string& name)
{
    // Receives the raw answer, which dataEntries() hands back beside the entries; nothing here
    // reads it.
    std::string raw;
    for (const Json::Value& v : testsupport::dataEntries(port, raw))
        if (v.isObject() && v["group"].asString() == group && v["name"].asString() == name)
            return v;
    // Indexing a null Json::Value by name gives null again, and its asString() is empty. Callers
    // can therefore write dataEntry(...)["value"].asString() while the value is still missing and
    // simply see a mismatch.
    return Json::Value();
}

// The lines of `out` that begin with `prefix`, without it.
std::vector<std::string> linesWith(const std::string& out, const std::string& prefix)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line.substr(prefix.size()));
    return lines;
}

// A unit with one "enlight" node "en" on `address` (its "ip" `host` when
// given), and the sensing server on `address` when `peerArgs` is given.
struct EnlightRun {
    // Only prepares the configuration and starts nothing. The test chooses the order of
    // startPeer() and startUnit(), so a unit can also run with no server there.
    EnlightRun(const std::string& address, const std::string& host = "") : address(address)
    {
        port = testsupport::freePort();
        // The same port goes into the unit's environment and into the queries of state(), so both
        // must come from this one freePort() call. "wires":[[]] gives the node one output that
        // leads nowhere.
        env = testsupport::unitEnvironment(dir, port, R"([{"id":"en","type":"enlight","name":"en","ip":")" +
                                                          (host.empty() ? address : host) + R"(","wires":[[]]}])");
    }
    bool startPeer(const std::vector<std::string>& args)
    {
        // The Enlight port cannot be chosen per run, so the address has to be free on it before
        // the server starts. Two tests that use the same address would compete here.
        if (!testsupport::holdFixedPort(address.c_str(), Enlight::PORT))
            return false;
        std::vector<std::string> all = {PEER, address};
        all.insert(all.end(), args.begin(), args.end());
        peer.reset(new CorvaneProcess(all, {}, "/usr/bin/python3"));
        // Waiting for the server's own word that it listens keeps the unit's first connection
        // attempt from being refused, which would add an error state to the run.
        return waitFor([&] { return peer->out().find("listening") != std::string::npos; }, 10000);
    }
    bool startUnit()
    {
        unit.reset(new CorvaneProcess({"--console"}, env));
        return unit->waitErr("APPLICATION STARTED");
    }
    // One fresh request per call, so two calls can give different answers; the text printed with a
    // failed check may be newer than the one that failed it.
    std::string state() { return nodeState(port, "en"); }
    // The node went through `state` (as /api/v1/nodes shows it) within `ms`.
    bool reaches(const std::string& wanted, int ms = WAIT_MS)
    {
        // The state is sampled, not recorded. One that lasts less than the gap between two
        // requests can be missed, and then a log line is the better thing to wait for.
        return waitFor([&] { return state() == wanted; }, ms);
    }
    // Holds the commands of all connections so far in the order the server printed them, and is
    // empty before startPeer().
    std::vector<std::string> commands() const { return linesWith(peer ? peer->out() : "", "CMD "); }
    // Counts connections since the server started. The first link is 1, so a test for a reconnect
    // waits for at least 2.
    size_t accepts() const { return peer ? testsupport::occurrences(peer->out(), "ACCEPT") : 0; }
    std::string report() const
    {
        return (unit ? unit->err() : std::string()) + "\n--- peer\n" + (peer ? peer->out() + peer->err() : "");
    }
    // Asks for an orderly end and returns the exit status, 0 being a good one. The unit must have
    // been started. The server keeps running, so what the unit sent while stopping can still be
    // read from commands().
    int stop()
    {
        unit->signal(SIGINT);
        return unit->wait();
    }

    std::string address;
    testsupport::TempDir dir;
    int port = 0;
    std::map<std::string, std::string> env;
    // Members are destroyed in reverse order: the unit first, then the server it talks to, and the
    // directory with the unit's files after both. Swapping the two names would take the server
    // away from a running client.
    std::unique_ptr<CorvaneProcess> peer, unit;
};

// What the client must send on a new connection, in this order. Tests compare it with the
// beginning of commands(), so a changed start-up dialogue has to be changed here too.
const std::vector<std::string> SEQUENCE = {
    "#GET_ENLIGHT_VERSION",           "#GET_MODULE_CONNECTED",     "#SET_STREAMING_ENABLED 1",
    "#SET_STREAMING_SENSOR_DIVIDER 1", "#SET_STREAMING_SENSOR_ALL", "#GET_STREAMING_SENSOR_IDS",
    "#GET_SENSOR_IDS",                "#GET_SENSOR_PROPERTIES",    "#SET_STREAMING_SENSOR_ENABLED 1",
};

// Whether the streamed values S1..S10 at the data API are one record: Si =
// i * 1.25 + k * 1000 for one k >= 1.
bool oneRecordShows(int port, std::string& seen)
{
    seen.clear();
    // One answer of the data API, so that one record can show whole.
    std::string raw;
    // Sensors missing from the answer stay out of the map and become NAN below, which counts as
    // "not yet".
    std::map<std::string, double> shown;
    for (const Json::Value& e : testsupport::dataEntries(port, raw))
        if (e.isObject() && e["group"].asString() == "en")
            shown[e["name"].asString()] = strtod(e["value"].asString().c_str(), nullptr);
    double k = NAN;
    for (int i = 1; i <= 10; ++i) {
        const auto it = shown.find("S" + std::to_string(i));
        const double v = it == shown.end() ? NAN : it->second;
        seen += std::to_string(v) + " ";
        // Takes the sensor's fixed part away and leaves the record number. For the third record S2
        // is 3002.5, and (3002.5 - 2.5) / 1000 is 3.
        const double ki = (v - i * 1.25) / 1000.0;
        // Written as !(ki >= 1) so that NAN fails as well; ki < 1 would let it through. The
        // tolerance of 1e-6 is 0.001 in the shown value: S1 shown as 1001.3 instead of 1001.25 is
        // off by 5e-5 and is refused.
        if (!(ki >= 1) || std::fabs(ki - std::round(ki)) > 1e-6)
            return false;
        // S1 fixes the record number and the other nine must agree with it. S1 = 2001.25 beside S2
        // = 1002.5 gives 2 and 1, two records mixed, and is refused.
        if (i == 1)
            k = std::round(ki);
        else if (std::round(ki) != k)
            return false;
    }
    return true;
}

} // namespace

TEST(CorvaneEnlight, TheSequenceLeadsToStreamedValuesWithTheirUnits)
{
    EnlightRun run("127.0.0.81");
    ASSERT_TRUE(run.startPeer({}));
    ASSERT_TRUE(run.startUnit()) << run.report();
    ASSERT_TRUE(run.reaches("OPERATIONAL ")) << run.state() << run.report();
    // The check of the records needs the fraction of each value: S1 ends in .25, so fewer than two
    // shown decimals would round it beyond the tolerance of oneRecordShows(). This has to come
    // before that check.
    const std::string decimals = R"({"display": 5})";
    testsupport::httpExchange(run.port, "PUT /api/v1/decimals HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " + std::to_string(decimals.size()) + "\r\n\r\n" + decimals);
    std::string seen;
    EXPECT_TRUE(waitFor([&] { return oneRecordShows(run.port, seen); }, 10000)) << seen;

    std::vector<std::string> cmds = run.commands();
    // Must be an ASSERT: resize() on a shorter list would fill it up with empty strings, and the
    // comparison after it would hide how many commands really came. Commands after the ninth are
    // left out on purpose.
    ASSERT_GE(cmds.size(), SEQUENCE.size());
    cmds.resize(SEQUENCE.size());
    EXPECT_EQ(cmds, SEQUENCE);
    EXPECT_EQ(dataEntry(run.port, "en", "Version")["value"].asString(), "Enlight 1.10.2");

    // Units by the "Measurement Type" column: the peer gives S1 to S10 the
    // kinds in this order (then one it does not know, then an empty field).
    const int units[] = {PhysicalUnit::MICROSTRAIN,  PhysicalUnit::CELSIUS,   PhysicalUnit::PASCAL,
                         PhysicalUnit::GRAVITY_ACCELERATION, PhysicalUnit::MILLIMETERS, PhysicalUnit::NANOMETERS,
                         PhysicalUnit::ANGULAR_DEGREES_180, PhysicalUnit::CUSTOM, PhysicalUnit::UNSET,
                         PhysicalUnit::UNSET};
    // units[] counts from 0 and the sensors from 1, so units[0] belongs to S1. The unknown kind is
    // S8 and must show as CUSTOM, while S9 and S10 must have no unit at all.
    for (int i = 0; i < 10; ++i) {
        const Json::Value e = dataEntry(run.port, "en", "S" + std::to_string(i + 1));
        EXPECT_EQ(e["unit"].asInt(), units[i]) << e.toStyledString();
        EXPECT_EQ(e["type"].asUInt(), unsigned(DataValue::Float)) << e.toStyledString();
    }
    // The counterpart of the NoMeasurementColumn case below, where the log must show the other
    // message and the node still becomes operational.
    EXPECT_NE(run.unit->err().find("Found Measurement column"), std::string::npos);

    // Stopping switches the streaming off on the server.
    EXPECT_EQ(run.stop(), 0) << run.report();
    // Polled although the unit has already ended, because the server prints the command in its own
    // time. back() must be the switch-off, so nothing may be sent after it.
    EXPECT_TRUE(waitFor([&] {
        const std::vector<std::string> c = run.commands();
        return !c.empty() && c.back() == "#SET_STREAMING_SENSOR_ENABLED 0";
    }, 5000)) << run.report();
}

namespace {

// One misbehaving server: its options, the state /api/v1/nodes must show
// at some point, a log line the unit must write, and whether the client
// must connect again.
struct Scenario {
    // Becomes part of the test's name through scenarioName(), so it must be unique and made of
    // letters, digits and underscores only.
    const char* name;
    const char* address;
    std::vector<std::string> peerArgs;
    // Compared with the whole text of nodeState(), state and reason together, not searched for in
    // it. An empty reason still needs the blank after the state.
    std::string reason;
    // Empty means that no log line is asked for. Otherwise it must be spelled exactly as the unit
    // writes it, "to big" included.
    std::string logLine;
    bool reconnects;
};

// Carries nothing but the parameter. Each case builds its own EnlightRun, so no server, port or
// directory is shared between cases.
class CorvaneEnlightServer : public ::testing::TestWithParam<Scenario>
{
};

std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; }

// GoogleTest finds this overload through the type's namespace when it prints a parameter. Without
// it a failure would show the struct as raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

} // namespace

TEST_P(CorvaneEnlightServer, ShowsTheReasonAndRecovers)
{
    const Scenario& s = GetParam();
    EnlightRun run(s.address);
    ASSERT_TRUE(run.startPeer(s.peerArgs));
    ASSERT_TRUE(run.startUnit()) << run.report();
    // EXPECT and not ASSERT, so that the log line, the reconnect and the orderly stop are still
    // checked when the state was missed.
    EXPECT_TRUE(run.reaches(s.reason)) << run.state() << run.report();
    if (!s.logLine.empty()) {
        EXPECT_TRUE(run.unit->waitErr(s.logLine, 10000)) << run.report();
    }
    if (s.reconnects) {
        EXPECT_TRUE(waitFor([&] { return run.accepts() >= 2; }, 10000)) << "a new connection" << run.report();
    }
    EXPECT_EQ(run.stop(), 0) << run.report();
}

// Each case has its own loopback address, since all servers use one port; a new case needs an
// address that no other test in this file has.
INSTANTIATE_TEST_SUITE_P(
    Replies, CorvaneEnlightServer,
    ::testing::Values(
        // A status other than Success: ERROR without a reason, then again.
        Scenario{"ReplyStatusNotSuccess", "127.0.0.82", {"--fail", "#GET_SENSOR_IDS"}, "ERROR ",
                 "reply status InvalidCommand(4)", true},
        Scenario{"TwelveFloatsForTenSensors", "127.0.0.83", {"--stream", "extra"},
                 "ERROR Wrong number of sensors, got 12 instead of 10Buf size is 56", "", true},
        Scenario{"SizeAbove8192", "127.0.0.84", {"--stream", "big"}, "ERROR Connected, but no streamed data",
                 "message size to big", true},
        Scenario{"NegativeSize", "127.0.0.85", {"--stream", "negative"}, "ERROR Connected, but no streamed data",
                 "message size to big", true},
        Scenario{"CloseInsideABody", "127.0.0.86", {"--stream", "closebody"},
                 "ERROR Connected, but no streamed data", "Failed to read message body:connection closed", true},
        // Headers in two pieces are read whole.
        Scenario{"HeadersInTwoPieces", "127.0.0.87", {"--split"}, "OPERATIONAL ", "", false},
        // A body of the largest size, its text terminated inside the buffer.
        Scenario{"BodyOf8192Bytes", "127.0.0.80", {"--long-version"}, "OPERATIONAL ", "Enlight version:VVVV", false},
        Scenario{"NoMeasurementColumn", "127.0.0.88", {"--no-measurement"}, "OPERATIONAL ",
                 "Have you ever thought about upgrading your Enlight version ?", false}),
    scenarioName);

// A server that stops inside a reply header: at its read time-out the
// client drops that link and connects again, instead of asking on it and
// then reading the rest of the header and the body as a header.
TEST(CorvaneEnlight, AStopInsideAHeaderClosesTheLink)
{
    EnlightRun run("127.0.0.92");
    ASSERT_TRUE(run.startPeer({"--stream", "stallheader"}));
    ASSERT_TRUE(run.startUnit()) << run.report();
    // The waits that follow count their ten seconds from here, so they cover the client's read
    // time-out and not the start of the unit.
    ASSERT_TRUE(waitFor([&] { return run.peer->out().find("STALL") != std::string::npos; }, WAIT_MS)) << run.report();
    EXPECT_TRUE(run.unit->waitErr("en: Unable to read response from socket:", 10000)) << run.report();
    EXPECT_TRUE(waitFor([&] { return run.accepts() >= 2; }, 10000)) << "a new connection" << run.report();
    EXPECT_TRUE(run.reaches("OPERATIONAL ")) << run.state() << run.report();
    // On the first link nothing was asked after the streaming began.
    std::vector<std::string> first;
    std::istringstream out(run.peer->out());
    int accepts = 0;
    // The second "ACCEPT" ends the loop. At the first one accepts becomes 1, 1 < 2 holds and
    // reading goes on; at the next it becomes 2 and the condition fails. For other lines the left
    // side is true and the counter stays as it is.
    for (std::string line; std::getline(out, line) && (line != "ACCEPT" || ++accepts < 2);)
        if (line.compare(0, 4, "CMD ") == 0)
            first.push_back(line.substr(4));
    // The full list is compared, without cutting it to length as elsewhere: one more command on
    // the stalled link is just what must not happen.
    EXPECT_EQ(first, SEQUENCE) << run.report();
    // Leftover bytes of the broken reply taken for a header would give a senseless size, and this
    // message would tell of it.
    EXPECT_EQ(run.unit->err().find("message size to big"), std::string::npos) << run.report();
    EXPECT_EQ(run.stop(), 0) << run.report();
}

// "ip" may be a host name: "localhost" reaches the server on 127.0.0.1.
TEST(CorvaneEnlight, AHostNameIsResolved)
{
    // The server listens on the numeric address while the node's "ip" holds the name. The numeric
    // address in the log below shows that the name was looked up.
    EnlightRun run("127.0.0.1", "localhost");
    ASSERT_TRUE(run.startPeer({}));
    ASSERT_TRUE(run.startUnit()) << run.report();
    EXPECT_TRUE(run.reaches("OPERATIONAL ")) << run.state() << run.report();
    EXPECT_NE(run.unit->err().find("Connecting to Enlight server at 127.0.0.1"), std::string::npos) << run.report();
    EXPECT_EQ(run.stop(), 0) << run.report();
}

TEST(CorvaneEnlight, TheModuleQuestionRepeatsUntilItConnects)
{
    EnlightRun run("127.0.0.89");
    ASSERT_TRUE(run.startPeer({"--module-after", "2"}));
    ASSERT_TRUE(run.startUnit()) << run.report();
    // The log, not a reading: the state lasts only the two answers, which a
    // loaded machine's readings may miss.
    EXPECT_TRUE(run.unit->waitErr("Node ERROR: en = Enlight is disconnected from sensor module", WAIT_MS))
        << run.report();
    ASSERT_TRUE(run.reaches("OPERATIONAL ")) << run.state() << run.report();
    std::vector<std::string> expected = SEQUENCE;
    // Puts two more questions behind the version request. With the one already in SEQUENCE the
    // module is asked for three times, twice answered "not connected" and once "connected", and
    // the list grows from 9 to 11.
    expected.insert(expected.begin() + 1, 2, "#GET_MODULE_CONNECTED");
    std::vector<std::string> cmds = run.commands();
    ASSERT_GE(cmds.size(), expected.size()) << run.report();
    cmds.resize(expected.size());
    EXPECT_EQ(cmds, expected);
    EXPECT_EQ(run.stop(), 0);
}

TEST(CorvaneEnlight, AnAbsentServerIsOneQuietErrorUntilItAppears)
{
    EnlightRun run("127.0.0.90");
    ASSERT_TRUE(run.startUnit()) << run.report();
    const std::string failed = "Node ERROR: en = Unable to open the communication link with Enlight";
    ASSERT_TRUE(run.unit->waitErr(failed)) << run.report();
    // Three seconds of attempts (one a second) leave the log as it was.
    const std::string before = run.unit->err();
    const auto since = std::chrono::steady_clock::now();
    // Used as a plain pause of three seconds: the condition looks only at the clock, and the ten
    // seconds are just an upper bound.
    waitFor([&] { return std::chrono::steady_clock::now() - since > std::chrono::seconds(3); }, 10000);
    const std::string quiet = run.unit->err().substr(before.size());
    // Other parts of the unit may log meanwhile; only lines that mention Enlight would break the
    // silence.
    EXPECT_EQ(quiet.find("Enlight"), std::string::npos) << quiet;
    EXPECT_EQ(run.state(), "ERROR Unable to open the communication link with Enlight");

    ASSERT_TRUE(run.startPeer({}));
    EXPECT_TRUE(run.reaches("OPERATIONAL ")) << run.state() << run.report();
    // Taken after the connection succeeded, so the counts cover the failed attempts and the good
    // one together. Each message must be there once, however many attempts were made.
    const std::string log = run.unit->err();
    EXPECT_EQ(testsupport::occurrences(log, failed), 1u) << log;
    EXPECT_EQ(testsupport::occurrences(log, "Connecting to Enlight server at 127.0.0.90"), 1u) << log;
    EXPECT_NE(log.find("Connected to Enlight !"), std::string::npos);
    EXPECT_EQ(run.stop(), 0);
}

namespace {

// A member of the hub that sends the frames of `frames` ("<id hex>
// <data hex>" lines) every 100 ms until the hub goes.
const char* const FRAME_PEER = R"(
import socket, struct, sys, time
frames = []
for line in open(sys.argv[2]):
    if line.split():
        i, d = line.split()
        frames.append(struct.pack('<IB3x8s', int(i, 16), len(bytes.fromhex(d)), bytes.fromhex(d).ljust(8, b'\0')))
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.connect(sys.argv[1])
print('joined', flush=True)
while True:
    for f in frames:
        s.send(f)
    time.sleep(0.1)
)";

// `variables` is JSON text that is put in as it stands, so it must be a complete array. `outputs`
// should equal its number of entries, as each output shows one variable.
Json::Value etaNode(const std::string& id, const std::string& multid, const std::string& variables, int outputs)
{
    Json::Value n = parse(R"({"type":"eta","multid":")" + multid + R"(","variables":)" + variables + "}");
    n["id"] = n["name"] = id;
    // Each output gets an empty list of wires. With several outputs the data API names the groups
    // "eta5#0", "eta5#1" and so on; with a single one the group is just "eta6".
    for (int o = 0; o < outputs; ++o)
        n["wires"][o] = Json::Value(Json::arrayValue);
    return n;
}

} // namespace

TEST(CorvaneEta, ModuleFramesFromTheBusShowPerTypeAndModule)
{
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    // Module 5: current8 id 3 at half scale, current25 id 4 at a quarter,
    // analog010 id 5 at 0x1999999A / 2^32, status group 2 bit 0 (id 49) and
    // group 1 bit 47 (id 0) set, id 1 clear; module 6: its current8 id 3 at
    // three quarters. Frames of module 6 must not reach the node of module 5.
    const std::string frames = bus.dir.path() + "/frames.txt";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the peer opens it. In the status frames bit 0 is the low bit of byte 2 and
    // bit 47 the high bit of byte 7. The last frame also starts with 03 but has 01 in the second
    // byte; taken for id 3, its zero would disturb the 5.0 expected of "current3".
    std::ofstream(frames) << "98FF1805 0300000080000000\n"
                             "98FF1805 0400000040000000\n"
                             "98FF2005 050000001999999A\n"
                             "98FF2905 0200010000000000\n"
                             "98FF2905 0100000000000080\n"
                             "98FF1806 03000000C0000000\n"
                             "98FF1805 0301000000000000\n";
    // "in" hands every frame to both ETA nodes, so it is up to each node to pick out its own
    // module by "multid".
    Json::Value topology = parse(R"([
        {"id":"port","type":"canbus-port","name":"port","canport":"can0","canbaud":"250000","wires":[]},
        {"id":"in","type":"canbus in","name":"in","port":"port",
         "wires":[[{"node":"eta5","targetPort":0},{"node":"eta6","targetPort":0}]]}])");
    topology.append(etaNode("eta5", "5", R"([{"id":"3","type":"current8"},{"id":"4","type":"current25","name":"pump"},
        {"id":"5","type":"analog010"},{"id":"49","type":"current1","const":"0.5"},
        {"id":"0","type":"current1","const":"2","name":"bilge"},{"id":"1","type":"current1","const":"3"}])", 6));
    topology.append(etaNode("eta6", "6", R"([{"id":"3","type":"current8"}])", 1));
    testsupport::N2kUnit me(bus.dir.path(), text(topology));
    // With "-c" the script's sys.argv[1] is the hub's socket and sys.argv[2] the file of frames.
    // The frames are repeated, so the unit misses nothing by starting later.
    CorvaneProcess peer({"-c", FRAME_PEER, bus.hub.socketPath(), frames}, {}, "/usr/bin/python3");
    ASSERT_TRUE(waitFor([&] { return peer.out().find("joined") != std::string::npos; }, 10000)) << peer.err();
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    const int A = PhysicalUnit::AMPERES, V = PhysicalUnit::VOLTS;
    // Each entry is type, value and unit. The values are the fraction sent times the full scale:
    // current8 gives 0.5 * 10 = 5.0 and for module 6 0.75 * 10 = 7.5, current25 gives 0.25 * 30 =
    // 7.5, and analog010 gives 0.1 * 10 = 1.0. A current1 gives its "const" when its bit is set
    // and 0 when clear. Entries without a name are called by kind and id.
    const std::map<std::string, std::map<std::string, Json::Value>> expected = {
        {"eta5#0", {{"current3", parse(R"(["f", 5.0, )" + std::to_string(A) + "]")}}},
        {"eta5#1", {{"pump", parse(R"(["f", 7.5, )" + std::to_string(A) + "]")}}},
        {"eta5#2", {{"analog5", parse(R"(["f", 1.0, )" + std::to_string(V) + "]")}}},
        {"eta5#3", {{"analog49", parse(R"(["f", 0.5, )" + std::to_string(A) + "]")}}},
        {"eta5#4", {{"bilge", parse(R"(["f", 2.0, )" + std::to_string(A) + "]")}}},
        {"eta5#5", {{"analog1", parse(R"(["f", 0.0, )" + std::to_string(A) + "]")}}},
        {"eta6", {{"current3", parse(R"(["f", 7.5, )" + std::to_string(A) + "]")}}},
    };
    std::string mismatch;
    // The assignment inside the condition keeps the result of the latest attempt, so a time-out
    // prints what was still wrong at the end.
    EXPECT_TRUE(waitFor([&] { return (mismatch = testsupport::oracleMismatches(me.port, expected, 3)).empty(); },
                        WAIT_MS))
        << mismatch << unit.err();
    EXPECT_EQ(dataEntry(me.port, "eta5#0", "current3")["decimalsDisplay"].asInt(), 3);
    EXPECT_EQ(nodeState(me.port, "eta5"), "OPERATIONAL ");
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop();
}

namespace {

// Per data model: the script's values (a Python dict), the empirbus_out
// entries, the empirbus entries, the bytes 3 to 7 the test packs itself and
// what "empirbus" must give back.
struct ModelCase {
    // Serves as data model, as instance and as suffix of the node names, so it must be unique in
    // MODELS: the instance is what tells the models apart on the shared bus.
    int model;
    const char* values;
    const char* outEntries;
    const char* inEntries;
    // Five entries, compared with the frame from byte 3 to its end. They are written by hand and
    // not computed, so an error made alike in packing and unpacking is still noticed.
    std::vector<int> bytes;
    // Flags are written as 1 and 0 here although the data API shows them as true and false; the
    // comparison in the test translates them.
    std::map<std::string, double> back;
};

// Model 1 rounds 7.6 to 8 and sets a flag for any value but zero: bit1 and bit3 give 1 + 4 = 0x05.
// Models 2 and 4 send the low byte first, 0x1234 as 0x34, 0x12 and -2 as 0xFE, 0xFF. Model 3 wraps
// a negative byte, -56 to 200. Model 5 puts two channels in a byte, the odd one in the low half:
// c1 = 5 and c2 = 2 give 0x25. Within a channel 1 is On, 2 FuseTrip and 4 Undercurrent, so 5 is On
// with Undercurrent.
const ModelCase MODELS[] = {
    {1, "{'b1': 0x12, 'b2': 200, 'b3': 0, 'bit1': True, 'bit3': 3, 'b4': 7.6}",
     R"([{"variable":"b1","fieldm1":"1"},{"variable":"b2","fieldm1":"2"},{"variable":"b3","fieldm1":"3"},
         {"variable":"b4","fieldm1":"4"},{"variable":"bit1","fieldm1":"5"},{"variable":"bit3","fieldm1":"7"}])",
     R"([{"outname":"b1","fieldm1":"1"},{"outname":"b2","fieldm1":"2"},{"outname":"b3","fieldm1":"3"},
         {"outname":"b4","fieldm1":"4"},{"outname":"bit1","fieldm1":"5"},{"outname":"bit3","fieldm1":"7"},
         {"outname":"bit2","fieldm1":"6"}])",
     {0x12, 200, 0, 8, 0x05},
     {{"b1", 0x12}, {"b2", 200}, {"b3", 0}, {"b4", 8}, {"bit1", 1}, {"bit3", 1}, {"bit2", 0}}},
    {2, "{'w1': 0x1234, 'w2': 0xBEEF, 'bit8': 1}",
     R"([{"variable":"w1","fieldm2":"1"},{"variable":"w2","fieldm2":"2"},{"variable":"bit8","fieldm2":"10"}])",
     R"([{"outname":"w1","fieldm2":"1"},{"outname":"w2","fieldm2":"2"},{"outname":"bit8","fieldm2":"10"}])",
     {0x34, 0x12, 0xEF, 0xBE, 0x80},
     {{"w1", 0x1234}, {"w2", 0xBEEF}, {"bit8", 1}}},
    {3, "{'s1': -56, 's2': 100, 's3': -1, 's4': -128, 'bit1': 1}",
     R"([{"variable":"s1","fieldm3":"1"},{"variable":"s2","fieldm3":"2"},{"variable":"s3","fieldm3":"3"},
         {"variable":"s4","fieldm3":"4"},{"variable":"bit1","fieldm3":"5"}])",
     R"([{"outname":"s1","fieldm3":"1"},{"outname":"s2","fieldm3":"2"},{"outname":"s3","fieldm3":"3"},
         {"outname":"s4","fieldm3":"4"},{"outname":"bit1","fieldm3":"5"}])",
     {200, 100, 255, 128, 1},
     {{"s1", -56}, {"s2", 100}, {"s3", -1}, {"s4", -128}, {"bit1", 1}}},
    {4, "{'sw1': -2, 'sw2': 1000, 'bit5': True}",
     R"([{"variable":"sw1","fieldm4":"1"},{"variable":"sw2","fieldm4":"2"},{"variable":"bit5","fieldm4":"7"}])",
     R"([{"outname":"sw1","fieldm4":"1"},{"outname":"sw2","fieldm4":"2"},{"outname":"bit5","fieldm4":"7"}])",
     {0xFE, 0xFF, 0xE8, 0x03, 0x10},
     {{"sw1", -2}, {"sw2", 1000}, {"bit5", 1}}},
    {5, "{'c1': 5, 'c2': 2, 'c3': 1, 'c5': 0, 'c8': 4, 'c10': 7}",
     R"([{"variable":"c1","fieldm5":"1"},{"variable":"c2","fieldm5":"2"},{"variable":"c3","fieldm5":"3"},
         {"variable":"c5","fieldm5":"5"},{"variable":"c8","fieldm5":"8"},{"variable":"c10","fieldm5":"10"}])",
     R"([{"outname":"c1","fieldm5":"1"},{"outname":"c2","fieldm5":"2"},{"outname":"c3","fieldm5":"3"},
         {"outname":"c8","fieldm5":"8"},{"outname":"c10","fieldm5":"10"}])",
     {0x25, 0x01, 0, 0x40, 0x70},
     {{"c1_On", 1}, {"c1_FuseTrip", 0}, {"c1_Undercurrent", 1}, {"c2_On", 0}, {"c2_FuseTrip", 1},
      {"c2_Undercurrent", 0}, {"c3_On", 1}, {"c8_Undercurrent", 1}, {"c8_On", 0}, {"c10_On", 1}, {"c10_FuseTrip", 1}, {"c10_Undercurrent", 1}}},
};

// A wire's end in the form the topology wants: the node it leads to and the input there, the first
// one unless told otherwise.
Json::Value link(const std::string& node, int port = 0)
{
    Json::Value l;
    l["node"] = node;
    l["targetPort"] = port;
    return l;
}

} // namespace

// All five models run in one unit over one bus. "tick" starts each script every 200 ms, every
// model has its own sender and receiver, and the single "in" node passes each message to all
// receivers. A value that shows up right therefore also proves that the receiver kept to its own
// instance.
TEST(CorvaneEmpirBus, EveryModelComesBackThroughTheBus)
{
    testsupport::LoggedHub bus;
    ASSERT_TRUE(bus.hub.start());
    Json::Value topology(Json::arrayValue);
    // Two handles, so that sender and receiver are separate devices on the bus: the "net2000_out"
    // nodes use "h" with 10, "in" uses "h2" and lets through only address 10.
    topology.append(parse(testsupport::handleNode("h", "10")));
    topology.append(parse(testsupport::handleNode("h2", "11")));
    Json::Value tick = parse(R"({"id":"tick","type":"tick","name":"tick","periodms":"200","wires":[[]]})");
    Json::Value in = parse(R"({"id":"in","type":"net2000_in","name":"in","revision":"11","source":"Wind Sensor",
        "handle":"h2","address_filter":"10","outputs":"1","outputPgns":["65280"],"wires":[[]]})");
    // The device profile's own fields ("Wind Sensor") come with the node.
    for (const char* f : {"Instance", "EmpirBusByte3", "EmpirBusByte4", "EmpirBusByte5", "EmpirBusByte6",
                          "EmpirBusByte7", "Sid", "WindSpeed", "WindAngle", "Reference"})
        in["variables"].append(Json::Value(Json::objectValue))["varname"] = f;
    for (const ModelCase& m : MODELS) {
        const std::string k = std::to_string(m.model);
        Json::Value script = parse(R"({"type":"python_function","outputs":1,"wires":[[]]})");
        script["id"] = script["name"] = "values" + k;
        // The function's result is the dictionary in `rep`; its keys are the names that "variable"
        // refers to in outEntries.
        script["func"] = std::string("rep = ") + m.values + "\n";
        script["wires"][0].append(link("eo" + k));
        tick["wires"][0].append(link("values" + k));
        topology.append(script);

        Json::Value eo = parse(R"({"type":"empirbus_out","revision":1,"all_data":)" + std::string(m.outEntries) + "}");
        eo["id"] = eo["name"] = "eo" + k;
        eo["instance"] = k;
        eo["datamodel"] = k;
        eo["wires"][0].append(link("out" + k));
        topology.append(eo);

        Json::Value out = parse(R"({"type":"net2000_out","revision":"11","source":"Wind Sensor","handle":"h",
            "destination_addr":"255","inputs":"1",
            "pgns":[{"number":"65280","trigger":"Input Change","timer":"0","priority":"6"}],"wires":[]})");
        out["id"] = out["name"] = "out" + k;
        // These six carry the message. Field and variable have the same name, so what
        // "empirbus_out" delivers under a name lands in the field of that name.
        for (const char* f : {"Instance", "EmpirBusByte3", "EmpirBusByte4", "EmpirBusByte5", "EmpirBusByte6",
                              "EmpirBusByte7"}) {
            Json::Value v;
            v["pgnnumber"] = "65280";
            v["mapping"] = f;
            v["varname"] = f;
            v["sync"] = "true";
            out["variables"].append(v);
        }
        // The profile's remaining fields are listed but mapped to nothing and stand under another
        // number, so they add nothing to message 65280.
        for (const char* f : {"Sid", "WindSpeed", "WindAngle", "Reference"}) {
            Json::Value v;
            v["pgnnumber"] = "130306";
            v["mapping"] = "none";
            v["varname"] = f;
            out["variables"].append(v);
        }
        topology.append(out);

        Json::Value eb = parse(R"({"type":"empirbus","revision":1,"all_data":)" + std::string(m.inEntries) + "}");
        eb["id"] = eb["name"] = "eb" + k;
        eb["instance"] = k;
        eb["datamodel"] = k;
        eb["wires"][0] = Json::Value(Json::arrayValue);
        topology.append(eb);
        // Every receiver hangs on the same output of "in"; nothing ahead of the "empirbus" nodes
        // sorts the messages by instance.
        in["wires"][0].append(link("eb" + k));
    }
    // "tick" and "in" come last because append() copies. Added before the loop, their copies in
    // the topology would lack the wires that each model puts in.
    topology.append(tick);
    topology.append(in);
    testsupport::N2kUnit me(bus.dir.path(), text(topology));
    CorvaneProcess unit({"--console"}, me.env);
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();

    for (const ModelCase& m : MODELS) {
        SCOPED_TRACE("model " + std::to_string(m.model));
        const std::string group = "eb" + std::to_string(m.model);
        std::string mismatch;
        EXPECT_TRUE(waitFor([&] {
            // Cleared on each attempt, so that the text holds only the values that are wrong now
            // and its being empty means that all are right.
            mismatch.clear();
            for (const auto& kv : m.back) {
                const Json::Value e = dataEntry(me.port, group, kv.first);
                const std::string shown = e["value"].asString();
                const bool boolean = shown == "true" || shown == "false";
                // Numbers are compared as text, without decimals: 0x12 must show as "18" and the
                // rounded b4 as "8". A missing value shows as an empty text and matches neither
                // form.
                const bool same = boolean ? shown == (kv.second ? "true" : "false")
                                          : shown == std::to_string(int(kv.second));
                if (!same)
                    mismatch += kv.first + " shows '" + shown + "' want " + std::to_string(kv.second) + "\n";
            }
            return mismatch.empty();
        }, WAIT_MS)) << mismatch << unit.err();

        // The message's bytes 3 to 7 as the test packs them, instance in byte 2.
        bool found = false;
        // Every frame of the instance is compared, not just the latest, so a message sent with
        // only part of its values filled in fails the test too.
        for (const std::vector<uint8_t>& frame : testsupport::logFrames(bus.log, 65280, 10))
            if (frame.size() == 8 && frame[2] == m.model) {
                found = true;
                EXPECT_EQ(std::vector<int>(frame.begin() + 3, frame.end()), m.bytes);
            }
        EXPECT_TRUE(found) << "no frame of instance " << m.model;
    }
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    bus.hub.stop();
}
