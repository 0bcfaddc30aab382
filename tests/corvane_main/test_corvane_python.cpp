// The real corvane binary with "python_function" nodes behind an NMEA 0183
// decoder fed by a python3 UDP peer: script results on the REST API, the
// python status route, a script that raises SystemExit, and the stop of the
// program around the interpreter.
#include "CorvaneProcess.h"
#include "DataApi.h"
#include "support/HttpClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <memory>
#include <sstream>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// The name serves as the node's id, its name and the `name` in the status route's query, so one
// string finds a script everywhere. Both pointers are borrowed; every test passes string literals,
// which outlive the call.
struct Script {
    const char* name;
    const char* func;
};

// Builds the flow u -> d -> scripts as JSON text. Every script hangs on output 0 of the decoder,
// so a single HDT sentence is wired to all of them, in the order of the vector.
std::string topology(int udpPort, const std::vector<Script>& scripts)
{
    Json::Value all(Json::arrayValue);
    Json::Value u;
    u["id"] = "u";
    u["type"] = "udp_in";
    u["name"] = "u";
    u["localport"] = std::to_string(udpPort);
    u["wires"][0][0]["node"] = "d";
    u["wires"][0][0]["targetPort"] = 0;
    all.append(u);
    Json::Value d;
    d["id"] = "d";
    d["type"] = "nmea0183_decoder";
    d["name"] = "d";
    d["sentences"][0] = "HDT";
    // An explicit empty array keeps output 0 a valid `[]` even when no script is given.
    d["wires"][0] = Json::Value(Json::arrayValue);
    for (const Script& s : scripts) {
        Json::Value link;
        link["node"] = s.name;
        link["targetPort"] = 0;
        d["wires"][0].append(link);
        Json::Value p;
        p["id"] = s.name;
        p["type"] = "python_function";
        p["name"] = s.name;
        p["func"] = s.func;
        p["outputs"] = 1;
        // One output that leads nowhere: the tests read the results from the data API instead of a
        // following node.
        p["wires"][0] = Json::Value(Json::arrayValue);
        all.append(p);
    }
    // append() stores a copy, so the decoder goes in only after the loop has added its links;
    // appended earlier, it would have none.
    all.append(d);
    Json::StreamWriterBuilder b;
    return Json::writeString(b, all);
}

// Holds what the tests share. The unit itself is a local of each test, as its scripts differ, and
// is therefore destroyed before the directory it runs on.
class CorvanePython : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_port = testsupport::freePort();
        m_udpPort = testsupport::freePort();
    }
    std::map<std::string, std::string> env(const std::vector<Script>& scripts)
    {
        return testsupport::unitEnvironment(m_dir, m_port, topology(m_udpPort, scripts));
    }
    // HEHDT sentences at `rate` Hz, headings 10, 11, 12...
    void startPeer(const char* rate)
    {
        const std::string script = std::string(CORVANE_SOURCE_DIR) + "/tests/corvane_main/nmea_udp_peer.py";
        // The last argument replaces the corvane binary with the Python interpreter, which gets
        // the peer's script as its first argument.
        m_peer.reset(new CorvaneProcess({script, std::to_string(m_udpPort), rate, "HEHDT,{},T"}, {},
                                        "/usr/bin/python3"));
    }
    // Status line and body of a GET.
    std::pair<std::string, Json::Value> get(const std::string& path)
    {
        // Without a blank line in the reply the body stays a null value, whose "status" equals
        // neither "ok" nor "nok", so a polling caller simply tries again.
        const std::string reply = testsupport::httpExchange(m_port, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        Json::Value v;
        const size_t body = reply.find("\r\n\r\n");
        if (body != std::string::npos) {
            Json::CharReaderBuilder b;
            std::string errors;
            std::istringstream s(reply.substr(body + 4));
            Json::parseFromStream(b, s, &v, &errors);
        }
        return {reply.substr(0, reply.find("\r\n")), v};
    }
    double dataValue(const std::string& name)
    {
        return testsupport::dataValue(m_port, name);
    }
    void TearDown() override
    {
        // Runs after a failed ASSERT too, so the peer does not outlive its test. The pointer is
        // null in tests that never called startPeer().
        if (m_peer)
            m_peer->signal(SIGKILL);
    }

    TempDir m_dir;
    int m_port = 0;
    int m_udpPort = 0;
    std::unique_ptr<CorvaneProcess> m_peer;
};

} // namespace

TEST_F(CorvanePython, HeadingThroughAScriptAndThePythonStatusRoute)
{
    // Three kinds of script side by side: one that works, one that cannot be compiled and one that
    // compiles but raises on its second line.
    CorvaneProcess unit({"--console"}, env({{"twice", "rep = {'twice': msg['HDT_Heading'] * 2}"},
                                            {"pyt_bad", "a = 1\nb = 2\nc = = 3\nrep = {}"},
                                            {"pyt_exit", "print('before')\nraise SystemExit(3)"}}));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    startPeer("10");

    // HDT values 10, 11, 12... come out doubled.
    double first = NAN;
    // A NaN compares false, so polling goes on until a real number is there. The smallest heading,
    // 10, gives 20. The value is kept as the mark to beat further down.
    ASSERT_TRUE(waitFor([&] { return (first = dataValue("twice")) >= 20; }, 20000)) << unit.err();
    EXPECT_EQ(std::fmod(first, 2.0), 0.0);

    auto bad = get("/api/v1/python?name=pyt_bad");
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(bad.first.rfind("HTTP/1.1 200", 0), 0u) << bad.first;
    EXPECT_EQ(bad.second["status"].asString(), "nok");
    EXPECT_EQ(bad.second["parserMsg"].asString(), "SyntaxError: invalid syntax");
    EXPECT_EQ(bad.second["file"].asString(), "/tmp/pyt_bad");
    EXPECT_EQ(bad.second["line"].asInt(), 3);
    EXPECT_NE(bad.second["error"].asString().find("c = = 3"), std::string::npos);

    // SystemExit is an error of that script only: the program goes on.
    Json::Value exit;
    // The assignment keeps the last reply for the checks that follow the wait.
    ASSERT_TRUE(waitFor([&] { return (exit = get("/api/v1/python?name=pyt_exit").second)["status"] == "nok"; },
                        20000));
    EXPECT_EQ(exit["parserMsg"].asString(), "SystemExit: 3");
    EXPECT_EQ(exit["line"].asInt(), 2);
    // Comparing the whole text proves that a working script reports nothing but its status; the
    // tab and spacing follow jsoncpp's styled output.
    EXPECT_EQ(get("/api/v1/python?name=twice").second.toStyledString(), "{\n\t\"status\" : \"ok\"\n}\n");
    // Node d exists but is the decoder, not a python_function, and the route answers with a
    // conflict.
    EXPECT_NE(get("/api/v1/python?name=d").first.find("409"), std::string::npos);
    // The headings keep rising, so a value above the first, such as 22 after 20, shows that
    // scripts still run after the SystemExit.
    ASSERT_TRUE(waitFor([&] { return dataValue("twice") > first; }, 20000)) << unit.err();
    EXPECT_EQ(unit.err().find("Corvane has exited"), std::string::npos) << unit.err();

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    EXPECT_NE(unit.err().find("Python: interpreter finalised"), std::string::npos) << unit.err();
}

TEST_F(CorvanePython, DebugRunStopsOnSigint)
{
    CorvaneProcess unit({"--debug", "--console"}, env({{"twice", "rep = {'twice': msg['HDT_Heading'] * 2}"}}));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    // No peer is started, so no heading reaches the script. Waiting for this line puts the signal
    // after the compilation.
    ASSERT_TRUE(unit.waitErr("twice: Python script successfully compiled")) << unit.err();
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    EXPECT_NE(unit.err().find("Python: interpreter finalised"), std::string::npos) << unit.err();
}

TEST_F(CorvanePython, StopWaitsForARunningScript)
{
    CorvaneProcess unit({"--debug", "--console"},
                        env({{"pyt_sleep", "kalvo.log(424242)\nimport time\ntime.sleep(3)\nkalvo.log(434343)\n"
                                           "rep = {'slept': 1}"}}));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    startPeer("1");
    // The script logs this number just before its sleep, so the signal lands while it is running.
    ASSERT_TRUE(unit.waitErr("424242")) << unit.err();
    unit.signal(SIGTERM);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    const std::string log = unit.err();
    const size_t woke = log.find("434343");
    const size_t finalised = log.find("Python: interpreter finalised");
    ASSERT_NE(woke, std::string::npos) << log;
    ASSERT_NE(finalised, std::string::npos) << log;
    // The second number is logged after the sleep; its place before the final line shows that the
    // stop waited for the script.
    EXPECT_LT(woke, finalised);
    EXPECT_EQ(log.find("a script still runs"), std::string::npos);
}

// Recursions that overflowed the input thread's stack and ended the unit
// (SIGSEGV) are now a RecursionError of their script, or complete when they
// stay within the interpreter's limit; the other scripts go on.
TEST_F(CorvanePython, DeepRecursionEndsInItsScriptAndTheUnitStaysUp)
{
    // pyt_getattr looks up a missing attribute inside the very method that handles missing
    // attributes, so it never ends. pyt_sorted recurses 300 levels through sorted() and its key
    // function, and f(n) returns n: heading 10 gives 300 + 10 = 310. `global f` puts f where the
    // recursive call looks it up.
    CorvaneProcess unit({"--console"},
                        env({{"twice", "rep = {'twice': msg['HDT_Heading'] * 2}"},
                             {"pyt_getattr", "class A:\n    def __getattr__(self, name):\n        return self.missing\n"
                                             "rep = {'v': A().x}"},
                             {"pyt_sorted", "global f\ndef f(n):\n"
                                            "    return n if n <= 0 else sorted([n], key=lambda v: f(v - 1))[0]\n"
                                            "rep = {'deep': f(300) + msg['HDT_Heading']}"}}));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    startPeer("10");

    Json::Value status;
    ASSERT_TRUE(waitFor([&] { return (status = get("/api/v1/python?name=pyt_getattr").second)["status"] == "nok"; },
                        20000))
        << unit.err();
    // Only the start is compared, as Python may add to this message what it was doing at the time.
    EXPECT_EQ(status["parserMsg"].asString().rfind("RecursionError: maximum recursion depth exceeded", 0), 0u)
        << status.toStyledString();
    double deep = NAN, twice = NAN;
    ASSERT_TRUE(waitFor([&] { return (deep = dataValue("deep")) >= 10; }, 20000)) << unit.err();
    ASSERT_TRUE(waitFor([&] { return (twice = dataValue("twice")) >= 20; }, 20000)) << unit.err();
    // Both values must have moved on within the same poll, so neither script has stopped after one
    // good result.
    ASSERT_TRUE(waitFor([&] { return dataValue("deep") > deep && dataValue("twice") > twice; }, 20000)) << unit.err();
    EXPECT_EQ(get("/api/v1/python?name=pyt_sorted").second["status"].asString(), "ok");

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    EXPECT_NE(unit.err().find("Python: interpreter finalised"), std::string::npos) << unit.err();
}

// A script that never returns shows as a WARNING on its node and on the
// python node it holds up; SIGINT interrupts it, and the unit ends.
TEST_F(CorvanePython, AScriptThatNeverReturnsIsShownAndStoppedAtSigint)
{
    CorvaneProcess unit({"--console"}, env({{"pyt_loop", "while True:\n    pass\nrep = {'never': 1}"},
                                            {"pyt_next", "rep = {'next': msg['HDT_Heading']}"}}));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    startPeer("5");

    // Gives "STATE reason" of a node, or an empty string while it is not listed. The loop binds
    // directly to a member of the returned pair, which keeps the pair alive; indexing into
    // `second` there would leave a dangling reference.
    auto state = [&](const std::string& id) {
        for (const Json::Value& n : get("/api/v1/nodes").second)
            if (n.isObject() && n["id"].asString() == id)
                return n["state"].asString() + " " + n["stateReason"].asString();
        return std::string();
    };
    // EXPECT instead of ASSERT, so the stop at SIGINT is still tested when a warning does not show
    // up.
    EXPECT_TRUE(waitFor([&] { return state("pyt_loop") == "WARNING Process too long: pyt_loop still running"; },
                        20000))
        << state("pyt_loop") << unit.err();
    EXPECT_TRUE(
        waitFor([&] { return state("pyt_next") == "WARNING Waiting for pyt_loop, whose script is still running"; },
                20000))
        << state("pyt_next") << unit.err();

    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    const std::string log = unit.err();
    EXPECT_NE(log.find("Python: the script of pyt_loop still runs after 6000 ms, interrupting it"), std::string::npos)
        << log;
    EXPECT_NE(log.find("pyt_loop: python script interrupted at stop"), std::string::npos) << log;
    EXPECT_NE(log.find("Python: interpreter finalised"), std::string::npos) << log;
}

// A script stuck in a call that no interrupt reaches (a long sleep) is left
// behind with the interpreter: the unit still ends.
TEST_F(CorvanePython, AScriptStuckInACallDoesNotKeepTheUnitFromEnding)
{
    CorvaneProcess unit({"--console"}, env({{"pyt_sleep", "import time\nkalvo.log(515151)\ntime.sleep(1000)\n"
                                                          "rep = {'slept': 1}"}}));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    startPeer("1");
    // Seen once the script is about to enter its sleep of 1000 s, far longer than the stop may
    // take.
    ASSERT_TRUE(unit.waitErr("515151")) << unit.err();
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
    const std::string log = unit.err();
    // Giving up on the script is logged as an error, yet the exit status checked above remains 0.
    EXPECT_NE(log.find("ERROR, Python: the script of pyt_sleep does not end; it is abandoned with the interpreter"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR, Python: a script still runs after 10 s, the interpreter is not finalised"),
              std::string::npos)
        << log;
}

// The empty "_dummy" module delivered with the program is found by the
// scripts' interpreter in lib/python beside the program's directory.
TEST_F(CorvanePython, ScriptsImportTheDummyModule)
{
    // Importing twice must yield the same module object. A failed comparison gives 0, which the
    // wait below never accepts.
    CorvaneProcess unit({"--console"},
                        env({{"pyt_dummy", "import _dummy\nimport _dummy as again\n"
                                           "rep = {'dummy': 1 if again is _dummy and _dummy.__name__ == '_dummy' else 0}"}}));
    ASSERT_TRUE(unit.waitErr("APPLICATION STARTED")) << unit.err();
    startPeer("10");
    ASSERT_TRUE(waitFor([&] { return dataValue("dummy") == 1; }, 20000)) << unit.err();
    EXPECT_EQ(get("/api/v1/python?name=pyt_dummy").second["status"].asString(), "ok");
    // Checked before the signal, so it covers the start and the run, not the stop.
    EXPECT_EQ(unit.err().find("ERROR"), std::string::npos) << unit.err();
    unit.signal(SIGINT);
    EXPECT_EQ(unit.wait(), 0) << unit.err();
}
