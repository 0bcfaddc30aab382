// A short bounded fuzz of paths, parameters and bodies against the running
// server on loopback: every request gets a well-formed reply or a closed
// connection, and the server keeps serving.

#include "WebTestEnv.h"

#include <atomic>
#include <random>
#include <thread>

using namespace webtest;

namespace {

const char* const PATHS[] = {
    "/api/v1/togglerecord", "/api/v1/alarmack",      "/api/v1/currecnote",   "/api/v1/status",
    "/api/v1/data",         "/api/v1/ucdata",        "/api/v1/groups",       "/api/v1/nodes",
    "/api/v1/alarms",       "/api/v1/h5000",         "/api/v1/wtp",          "/api/v1/nke",
    "/api/v1/hyperion",     "/api/v1/sentea",        "/api/v1/varfilter",    "/api/v1/datalogger",
    "/api/v1/python",       "/api/v1/reset_extrema", "/api/v1/export_extrema", "/api/v1/version",
    "/api/v1/graphpages",   "/api/v1/graphpage",     "/api/v1/graphdurations", "/api/v1/ixblue",
    "/api/v1/nmea0183",     "/api/v1/decimals",      "/api/v1/curves",       "/api/v1/units",
    "/api/v1/",             "/api/v1/data/x",        "/",
};
const char* const METHODS[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS", "PATCH", "HEAD"};
const char* const NAMES[] = {"id", "gid", "summary", "value", "action", "name", "cmd", "unit", "severity",
                             "A_nodeName", "groupName", "varName"};
const char* const VALUES[] = {"", "0", "1", "-1", "65535", "70005", "2147483648", "speed", "speed%232",
                              "speed%23999", "true", "stepplus", "toggle", "%00", "%0d%0a", "%ff%fe", "page",
                              "1e9", "%2012", "dash"};
const char* const BODIES[] = {
    "", "{", "[]", "[1,2]", "{}", "null", "{\"groupName\":\"speed\",\"varName\":\"SOG\",\"persistentInfo\":1}",
    "{\"groupName\":{},\"varName\":[],\"alarmSettings\":{\"severity\":\"x\"}}",
    "{\"groupName\":\"speed#1\",\"varName\":\"SOG\",\"alarmSettings\":{\"severity\":99,\"aHigh\":\"x\"}}",
    "{\"note\":{\"a\":[1,2,{}]}}", "{\"display\":1e300}", "{\"name\":5}", "id=1&value=2",
    "{\"a\":\"\\u0000\\ud800\"}", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
};

template <typename T, size_t N>
const T& pick(std::mt19937& rng, const T (&a)[N])
{
    return a[std::uniform_int_distribution<size_t>(0, N - 1)(rng)];
}

} // namespace

TEST_F(WebTest, BoundedFuzzOfRoutesKeepsTheServerSound)
{
    ValueNode* speed = addNode("n1", "speed", 3);
    addNode("n2", "dash", 1, true);
    speed->out(0)["SOG"] = 1.0f;
    startServer();

    std::mt19937 rng(20240214);
    const uint64_t end = testsupport::nowMs() + 20000;
    int done = 0;
    for (; done < 600 && testsupport::nowMs() < end; ++done) {
        std::string path = pick(rng, PATHS);
        const int params = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < params; ++i)
            path += std::string(i ? "&" : "?") + pick(rng, NAMES) + "=" + pick(rng, VALUES);
        const std::string method = pick(rng, METHODS);
        std::string body = pick(rng, BODIES);
        if (std::uniform_int_distribution<int>(0, 9)(rng) == 0)
            body = std::string(std::uniform_int_distribution<size_t>(1, 30000)(rng), '{');
        const bool withLength = std::uniform_int_distribution<int>(0, 5)(rng) != 0;
        Reply r = request(method, path, body, "", withLength);
        if (method == "HEAD" || r.raw.empty())
            continue;
        ASSERT_EQ(r.raw.compare(0, 9, "HTTP/1.1 "), 0) << method << " " << path << " -> " << r.raw;
        // One status line, then header lines: no bare line feed before the
        // end of the header block.
        const size_t headerEnd = r.raw.find("\r\n\r\n");
        ASSERT_NE(headerEnd, std::string::npos) << method << " " << path;
        const std::string head = r.raw.substr(0, headerEnd);
        for (size_t i = 0; i < head.size(); ++i) {
            if (head[i] == '\n') {
                ASSERT_EQ(head[i - 1], '\r') << method << " " << path << " -> " << head;
            }
        }
    }
    EXPECT_GT(done, 50);
    EXPECT_EQ(get("/api/v1/version").raw, OK_HEADER + "{\"git_tag\" : \"TALUNE-2024.02\"}");
}

// Several clients at once reading values and changing alarm settings and a
// dashboard value: every request is answered as when alone.
TEST_F(WebTest, ConcurrentReadersAndWritersAreEachAnsweredWhole)
{
    ValueNode* speed = addNode("n1", "speed", 3);
    ValueNode* dash = addNode("n2", "dash", 1, true);
    speed->out(0)["SOG"] = 1.0f;
    speed->out(2)["STW"] = 2.0f;
    startServer();
    const std::string count = std::to_string(dash->m_count->getId());
    std::atomic<int> bad{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 40; ++i) {
                Reply r;
                switch ((c + i) % 4) {
                case 0:
                    r = get("/api/v1/data");
                    break;
                case 1:
                    r = request("POST", "/api/v1/alarms",
                                "{\"groupName\": \"speed#2\", \"varName\": \"STW\", \"alarmSettings\": "
                                "{\"severity\": " +
                                    std::to_string(1 + i % 12) + "}}");
                    break;
                case 2:
                    r = request("POST", "/api/v1/ucdata?id=" + count + "&value=" + std::to_string(i % 10));
                    break;
                default:
                    r = get("/api/v1/alarms");
                    break;
                }
                if (r.status != "HTTP/1.1 200 OK ")
                    bad++;
            }
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_NE(get("/api/v1/alarms").body.find("STW"), std::string::npos);
}
