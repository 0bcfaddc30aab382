// A short bounded fuzz of paths, parameters and bodies against the running
// server on loopback: every request gets a well-formed reply or a closed
// connection, and the server keeps serving.

#include "WebTestEnv.h"
#include "tests/common/support/StderrCapture.h"
#include "web/GraphsPages.h"
#include "web/WebRequest.h"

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

namespace {

// The kinds of JSON a member may be given, one bit each.
enum Kind : unsigned {
    NUL = 1,
    BOOL = 2,
    WHOLE = 4,    // a whole number within 64 bits
    FRACTION = 8, // a number with a fraction
    HUGE = 16,    // a whole number beyond every setting's range
    TEXT = 32,
    LIST = 64,
    OBJECT = 128,
};

// A member a handler reads (a member of a member as "outer.inner", of an
// array's first element as "outer.0.inner") and the kinds it takes.
struct Member {
    const char* path;
    unsigned kinds;
    const char* named = nullptr; // how a refusal names it, when not as its path ends
};

// A well-formed body of each JSON route and the members its handler reads.
struct JsonRoute {
    const char* method;
    const char* path;
    const char* body;
    std::vector<Member> members;
};

constexpr unsigned NUMBER = WHOLE | FRACTION;

const JsonRoute JSON_ROUTES[] = {
    {"POST", "/api/v1/data",
     R"({"groupName":"speed","varName":"SOG","persistentInfo":{"alias":"a","decimalsDisplay":2,"decimals":1,
        "digits":3,"enableMinMax":true,"userMin":0,"userMax":10}})",
     {{"groupName", TEXT},
      {"varName", TEXT},
      {"persistentInfo", OBJECT},
      {"persistentInfo.alias", NUL | TEXT},
      {"persistentInfo.decimalsDisplay", NUL | WHOLE},
      {"persistentInfo.decimals", NUL | WHOLE},
      {"persistentInfo.digits", NUL | WHOLE},
      {"persistentInfo.enableMinMax", NUL | BOOL},
      {"persistentInfo.userMin", NUL | NUMBER},
      {"persistentInfo.userMax", NUL | NUMBER}}},
    {"POST", "/api/v1/alarms",
     R"({"groupName":"speed","varName":"SOG","alarmSettings":{"severity":3,"enabled":true,"aLow":1,"wLow":2,
        "wHigh":8,"aHigh":9,"autoAck":false}})",
     {{"groupName", TEXT},
      {"varName", TEXT},
      {"alarmSettings", OBJECT, "'alarmSetting'"}, // the text as it has always been
      {"alarmSettings.severity", NUL | WHOLE},
      {"alarmSettings.enabled", NUL | BOOL},
      {"alarmSettings.aLow", NUL | NUMBER},
      {"alarmSettings.wLow", NUL | NUMBER},
      {"alarmSettings.wHigh", NUL | NUMBER},
      {"alarmSettings.aHigh", NUL | NUMBER},
      {"alarmSettings.autoAck", NUL | BOOL}}},
    {"DELETE", "/api/v1/alarms", R"({"groupName":"speed","varName":"SOG"})", {{"groupName", TEXT}, {"varName", TEXT}}},
    {"PUT", "/api/v1/decimals", R"({"display":2})", {{"display", NUL | WHOLE | HUGE}}},
    {"POST", "/api/v1/graphpage",
     R"({"name":"new","duration":10,"graphs":[{"uid":"g","var1Name":"a","var1GpName":"b","var2Name":"c",
        "var2GpName":"d","interpolation":"linear"}]})",
     {{"name", TEXT},
      {"duration", WHOLE | HUGE},
      {"graphs", LIST},
      {"graphs.0", OBJECT},
      {"graphs.0.uid", TEXT},
      {"graphs.0.var1Name", NUL | TEXT},
      {"graphs.0.var1GpName", NUL | TEXT},
      {"graphs.0.var2Name", NUL | TEXT},
      {"graphs.0.var2GpName", NUL | TEXT},
      {"graphs.0.interpolation", NUL | TEXT}}},
    {"PUT", "/api/v1/graphpage",
     R"({"name":"page","duration":10,"graphs":[{"uid":"g","var1Name":"a","var1GpName":"b","interpolation":"x"}]})",
     {{"name", TEXT},
      {"duration", WHOLE | HUGE},
      {"graphs", LIST},
      {"graphs.0", OBJECT},
      {"graphs.0.uid", TEXT},
      {"graphs.0.var1Name", NUL | TEXT},
      {"graphs.0.var1GpName", NUL | TEXT},
      {"graphs.0.interpolation", NUL | TEXT}}},
    {"DELETE", "/api/v1/graphpage", R"({"name":"none"})", {{"name", TEXT}}},
    {"POST", "/api/v1/currecnote", R"({"note":"x"})", {{"note", NUL | TEXT}}},
};

struct Typed {
    const char* json;
    Kind kind;
};

const Typed EACH_TYPE[] = {
    {"null", NUL},      {"true", BOOL},    {"0", WHOLE},      {"-7", WHOLE},      {"4294967296", WHOLE},
    {"2.5", FRACTION},  {"1e39", HUGE}, {"-1e300", HUGE}, {"\"\"", TEXT},     {"\"speed#9\"", TEXT},
    {"[]", LIST},       {"[1,\"a\",{}]", LIST}, {"{}", OBJECT}, {"{\"a\":[1]}", OBJECT},
};

// The name a refusal of `path` names: its last part that is not an index.
std::string memberName(const std::string& path)
{
    std::string name;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.find_first_not_of("0123456789") != std::string::npos)
            name = part;
        if (dot == std::string::npos)
            return name;
        start = dot + 1;
    }
}

// The member at `path` of `root` (made when absent).
Json::Value& memberAt(Json::Value& root, const std::string& path)
{
    Json::Value* v = &root;
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (v->isArray())
            v = &(*v)[Json::ArrayIndex(std::stoul(part))];
        else
            v = &(*v)[part];
        if (dot == std::string::npos)
            return *v;
        start = dot + 1;
    }
}

} // namespace

// Each member a JSON route reads, given each JSON type: the route answers
// with its own refusal or acts, never through the exception fence, and the
// server goes on. A type the member does not take is refused with 400 naming
// the member, and nothing is saved.
TEST_F(WebTest, EveryMemberOfEveryJsonRouteOfEveryTypeIsChecked)
{
    ValueNode* speed = addNode("n1", "speed", 3);
    speed->out(0)["SOG"] = 1.0f;
    startServer();
    GraphsPages::create();
    ASSERT_EQ(request("POST", "/api/v1/graphpage", R"({"name":"page","duration":10})").status, "HTTP/1.1 200 OK ");
    testsupport::StderrCapture capture;
    int sent = 0;
    int refused = 0;
    for (const JsonRoute& route : JSON_ROUTES) {
        const Json::Value base = parse(route.body);
        for (const Member& member : route.members) {
            for (const Typed& type : EACH_TYPE) {
                Json::Value body = base;
                memberAt(body, member.path) = parse(type.json);
                const std::string text = Web::compactJson(body);
                const std::string confBefore = m_dir.read("corvane.conf");
                const Reply r = request(route.method, route.path, text);
                ++sent;
                SCOPED_TRACE(std::string(route.method) + " " + route.path + " " + text);
                ASSERT_EQ(r.raw.compare(0, 9, "HTTP/1.1 "), 0) << r.raw;
                EXPECT_EQ(r.status.find("Bad request"), std::string::npos) << r.status;
                EXPECT_EQ(r.status.find(" 5"), std::string::npos) << r.status;
                if (member.kinds & type.kind)
                    continue;
                ++refused;
                EXPECT_EQ(r.status.compare(0, 13, "HTTP/1.1 400 "), 0) << r.status;
                EXPECT_NE(r.status.find(member.named ? member.named : memberName(member.path)), std::string::npos)
                    << r.status;
                EXPECT_EQ(m_dir.read("corvane.conf"), confBefore);
            }
        }
    }
    EXPECT_GT(refused, 300);
    capture.restore();
    EXPECT_GT(sent, 500);
    EXPECT_EQ(capture.text().find("ERROR, web route"), std::string::npos) << capture.text();
    // No page was made from a refused request, and none without a name.
    for (const Json::Value& page : parse(get("/api/v1/graphpages").body)) {
        ASSERT_TRUE(page["name"].isString());
        EXPECT_FALSE(page["name"].asString().empty());
    }
    EXPECT_EQ(get("/api/v1/version").status, "HTTP/1.1 200 OK ");
    GraphsPages::destroy();
}
