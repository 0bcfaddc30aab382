// The real corvane binary recording: NMEA 0183 sentences over UDP through
// udp_in and nmea0183_decoder into a "datalogger", recording toggled over
// REST with its websocket events, the note of the current recording and the
// variables the datalogger lists; the files read back by the independent
// python reader.
#include "CorvaneProcess.h"
#include "support/HttpClient.h"
#include "support/JsonText.h"
#include "support/LoopbackSocket.h"
#include "support/NmeaSentence.h"
#include "tests/common/nodes/datalogger/RecorderTestSupport.h"
#include "tests/common/web/WsTestClient.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "corvane_test_paths.h"

using testsupport::CorvaneProcess;
using testsupport::TempDir;
using testsupport::waitFor;

namespace {

// Upper bound, in milliseconds, on one polled condition. statusEvents returns as soon as it has
// its count, so there the full time is spent only when an expected event fails to come.
constexpr int WAIT_MS = 20000;

// "@PORT@" is filled in by SetUp. The names matter to the checks: the decoder is called "wind" and
// decodes MWV, which gives the variable "wind.MWV_AWS", and the recorder is queried as "logger".
const char* const TOPOLOGY = R"([
 {"id": "t", "type": "tab", "label": "Log", "disabled": false, "info": ""},
 {"id": "udp", "type": "udp_in", "z": "t", "name": "udp", "localport": "@PORT@", "addts": true,
  "wires": [[{"node": "dec", "targetPort": 0}]]},
 {"id": "dec", "type": "nmea0183_decoder", "z": "t", "name": "wind", "sentences": ["MWV"],
  "wires": [[{"node": "dl", "targetPort": 0}]]},
 {"id": "dl", "type": "datalogger", "z": "t", "name": "logger", "revision": 20, "full_log": false, "wires": [[]]}
])";

// Prepares a directory, ports and an environment for each test but starts no process: the test
// launches CorvaneProcess itself, so it can still change m_env beforehand.
class CorvaneDataLogger : public testing::Test
{
protected:
    void SetUp() override
    {
        m_udpPort = testsupport::freePort();
        std::string topology = TOPOLOGY;
        // 6 is the length of "@PORT@". If the placeholder left TOPOLOGY, find would give npos and
        // replace would throw std::out_of_range.
        topology.replace(topology.find("@PORT@"), 6, std::to_string(m_udpPort));
        // This assigns the whole map, so the recorder's variables have to be added after it or
        // they would be lost.
        m_env = testsupport::unitEnvironment(m_dir, m_port, topology);
        // Puts a file in "rec" so that the directory is there before the unit starts. The last
        // test expects recordings() to be empty with this file present.
        m_dir.write("rec/.keep", "");
        m_env["HARDWARE_DATALOGGER"] = "true";
        m_env["CORVANE_RECORD_CURDIR"] = rec();
        m_env["TALUNE_SERIAL"] = "TAL-0012345678";
    }
    std::string rec() const { return m_dir.path() + "/rec"; }
    // Content-Length counts the body's bytes and goes out even when there is no body, as 0.
    std::string http(const std::string& method, const std::string& target, const std::string& body = "")
    {
        return testsupport::httpExchange(m_port, method + " " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Keeps the whole first line; a reply without a line break comes back entire, as substr
    // accepts npos for its length.
    static std::string status(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }
    // Skips the 4 bytes of the blank-line separator. A reply without one gives an empty body
    // instead of an exception.
    static std::string body(const std::string& reply)
    {
        size_t p = reply.find("\r\n\r\n");
        return p == std::string::npos ? std::string() : reply.substr(p + 4);
    }
    // Compares the exact text, spaces around the colon included, so a failed or empty reply also
    // reads as false.
    bool recording() { return body(http("GET", "/api/v1/status")) == "{\"recording\" : true}"; }
    // The speed is sent with one decimal: 12.5 gives "IIMWV,270.0,R,12.5,N,A" before nmeaSentence
    // completes it. The result of sendto is not looked at, as feedUntilListed sends again on each
    // poll.
    void sendWind(int udp, double knots)
    {
        char text[64];
        snprintf(text, sizeof text, "IIMWV,270.0,R,%.1f,N,A", knots);
        const std::string s = nmeaSentence(text);
        sockaddr_in to = testsupport::loopback(uint16_t(m_udpPort));
        sendto(udp, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // How many times the datalogger listed the apparent wind speed.
    int listedSpeed()
    {
        const Json::Value known = testsupport::parseJson(body(http("GET", "/api/v1/datalogger?name=logger")));
        int n = 0;
        for (const Json::Value& v : known)
            if (v.isObject() && v["name"].asString() == "wind.MWV_AWS") {
                // Runs on every poll of feedUntilListed, so a wrong unit is reported even if a
                // later poll succeeds.
                EXPECT_EQ(v["unit"].asString(), "kn");
                ++n;
            }
        return n;
    }
    // Sends the speed until the datalogger listed it `times` times.
    bool feedUntilListed(int udp, double knots, int times)
    {
        return waitFor(
            [&] {
                // UDP may drop a datagram, so each attempt sends again. The repeats also put the
                // same speed into the recorder several times, which the "recorded once" check on
                // the first file relies on.
                sendWind(udp, knots);
                return listedSpeed() >= times;
            },
            WAIT_MS);
    }
    // Counts "status-changed" events until `count` arrived; their payloads.
    std::vector<bool> statusEvents(wstest::WsTestClient& ws, size_t count)
    {
        std::vector<bool> out;
        // Each recv waits at most 500 ms so that this deadline is looked at regularly. Other
        // messages are discarded, and on a time-out the shorter vector makes the caller's
        // comparison fail.
        const uint64_t end = testsupport::nowMs() + WAIT_MS;
        std::string m;
        while (out.size() < count && testsupport::nowMs() < end)
            if (ws.recv(m, 500) && m.find("status-changed") != std::string::npos)
                out.push_back(testsupport::parseJson(m)["status-changed"]["recording"].asBool());
        return out;
    }

    TempDir m_dir;
    std::map<std::string, std::string> m_env;
    int m_udpPort = 0;
    // Chosen when the fixture is constructed, hence already set when SetUp passes it to
    // unitEnvironment.
    int m_port = testsupport::freePort();
};

} // namespace

// Produces three recordings, one from the start and one from each restart, and reads back the
// first two. The note and 12.5 kn belong to the first file, 14.0 kn to the second.
TEST_F(CorvaneDataLogger, RecordsSentencesTogglesOverRestAndTellsTheBrowsers)
{
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    EXPECT_TRUE(recording());
    wstest::WsTestClient ws;
    ASSERT_TRUE(ws.connect(m_port));
    ASSERT_TRUE(ws.sendText(R"({"subscribe":"status-changed"})"));
    ASSERT_TRUE(ws.sync()); // subscribed before anything is changed
    const int udp = testsupport::udpSocket();
    ASSERT_GE(udp, 0);

    ASSERT_TRUE(feedUntilListed(udp, 12.5, 1)) << p.err();
    EXPECT_EQ(status(http("POST", "/api/v1/currecnote", R"({"note": "Race 1, light air"})")), "HTTP/1.1 200 OK ");

    // Stop: the file is closed; start: a new one.
    EXPECT_EQ(status(http("POST", "/api/v1/togglerecord")), "HTTP/1.1 200 OK ");
    // Taking the event of each toggle before the next one keeps the stream in step; a leftover
    // event would be counted for the following toggle.
    EXPECT_EQ(statusEvents(ws, 1), std::vector<bool>{false});
    EXPECT_FALSE(recording());
    EXPECT_EQ(status(http("POST", "/api/v1/currecnote", R"({"note": "x"})")),
              "HTTP/1.1 409 data logger is stopped ");
    EXPECT_EQ(status(http("POST", "/api/v1/togglerecord")), "HTTP/1.1 200 OK ");
    EXPECT_EQ(statusEvents(ws, 1), std::vector<bool>{true});
    EXPECT_TRUE(recording());
    ASSERT_TRUE(waitFor([&] { return krftest::recordings(rec()).size() == 2u; }, WAIT_MS));
    // Declared again into the new file, and listed again.
    ASSERT_TRUE(feedUntilListed(udp, 14.0, 2)) << p.err();

    // Two quick toggles: back to the first status, one event per change.
    EXPECT_EQ(status(http("POST", "/api/v1/togglerecord")), "HTTP/1.1 200 OK ");
    EXPECT_EQ(status(http("POST", "/api/v1/togglerecord")), "HTTP/1.1 200 OK ");
    // The order shows that both changes were announced, not just the final status, which equals
    // the one before the toggles.
    EXPECT_EQ(statusEvents(ws, 2), (std::vector<bool>{false, true}));
    EXPECT_TRUE(waitFor([&] { return recording(); }, WAIT_MS));
    for (const std::string& m : ws.drain(500))
        EXPECT_EQ(m.find("status-changed"), std::string::npos) << "one event per change: " << m;
    ASSERT_TRUE(waitFor([&] { return krftest::recordings(rec()).size() == 3u; }, WAIT_MS));

    // files[0] and files[1] are taken as the first and second recordings, so the checks below
    // depend on recordings() listing them in the order they were made.
    const std::vector<std::string> files = krftest::recordings(rec());
    const Json::Value first = krftest::readWithPython(files[0]);
    EXPECT_EQ(first["note"].asString(), "Race 1, light air");
    EXPECT_EQ(first["closed"].asInt(), 1);
    EXPECT_FALSE(first.isMember("error")) << first["error"].asString();
    bool found = false;
    for (const Json::Value& v : first["vars"])
        if (v["name"].asString() == "wind.MWV_AWS") {
            found = true;
            // A variable holds an index into the file's "units" list, not the unit's text.
            EXPECT_EQ(first["units"][v["unit"].asInt()].asString(), "kn");
            EXPECT_EQ(v["type"].asInt(), 3);
        }
    EXPECT_TRUE(found) << "the speed is declared with its name";
    std::vector<float> speeds;
    // Each value is a pair of variable id and value. The id, turned into text, is the key into
    // "vars", which gives the name to filter on.
    for (const Json::Value& block : first["blocks"])
        for (const Json::Value& v : block["values"])
            if (first["vars"][std::to_string(v[0].asInt())]["name"].asString() == "wind.MWV_AWS")
                speeds.push_back(v[1].asFloat());
    EXPECT_EQ(speeds, std::vector<float>{12.5f}) << "an unchanged speed is recorded once";

    const Json::Value second = krftest::readWithPython(files[1]);
    bool fourteen = false;
    // Looks at any variable, without its name. isDouble is tested first because asFloat throws on
    // a value such as a text. 14.0 is exact in a float, so == is enough.
    for (const Json::Value& block : second["blocks"])
        for (const Json::Value& v : block["values"])
            fourteen = fourteen || (v[1].isDouble() && v[1].asFloat() == 14.0f);
    EXPECT_TRUE(fourteen) << "the values after the restart are in the second file";
    close(udp);
}

// A unit started without its recording environment names what is missing
// once, in the log, in the recorder node's state and in the refusal of a
// recording request, and starts without waiting for a recorder that cannot
// become ready.
TEST_F(CorvaneDataLogger, WithoutTheRecordingEnvironmentTheUnitSaysWhatIsMissing)
{
    // Overrides the "true" from SetUp, and must come before the process is created with m_env.
    m_env["HARDWARE_DATALOGGER"] = "";
    CorvaneProcess p({"--console"}, m_env);
    ASSERT_TRUE(p.waitErr("APPLICATION STARTED")) << p.err();
    // The same wording is expected in three places: the log line, the node's stateReason and the
    // reason phrase of the 503 reply.
    const std::string why = "HARDWARE_DATALOGGER is not \"true\"";
    EXPECT_NE(p.err().find("ThreadDataLogger: this unit cannot record: " + why), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("took too much time to start"), std::string::npos) << p.err();
    const Json::Value node = testsupport::parseJson(body(http("GET", "/api/v1/nodes?id=dl")));
    EXPECT_EQ(node["state"].asString(), "WARNING") << node;
    EXPECT_EQ(node["stateReason"].asString(), "Cannot record: " + why);
    EXPECT_EQ(status(http("POST", "/api/v1/togglerecord")), "HTTP/1.1 503 Cannot record: " + why + " ");
    EXPECT_FALSE(recording());
    // The refused toggle must not leave a file behind either.
    EXPECT_TRUE(krftest::recordings(rec()).empty());
}
