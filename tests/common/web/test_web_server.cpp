// The HTTP server itself: reply texts, preflight, port choice, body limits,
// JSON body refusals, the stop flag, the web queue, publishing turns and the
// API key.

#include "WebTestEnv.h"
#include "WsTestClient.h"
#include "tests/common/support/StderrCapture.h"
#include "../support/ThreadStatus.h"

#include "web/WSServer.h"
#include "web/WebApiKey.h"
#include "web/WebFront.h"
#include "web/WebRequest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace webtest;
using wstest::WsTestClient;

namespace {

const std::string PREFLIGHT =
    "HTTP/1.1 204 \r\nAccess-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: DELETE, POST, GET, PUT, OPTIONS \r\n"
    "Access-Control-Allow-Headers: "
    "content-type,x-requested-with,x-api-key,X-ACCOUNT-API-KEY,X-USER-API-KEY,account_api_key,user_api_key \r\n"
    "Content-Type: text/plain\r\n\r\n";

// A JSON object text of exactly `size` bytes.
std::string jsonOfSize(size_t size)
{
    const std::string head = "{\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

} // namespace

TEST_F(WebTest, SuccessReplyIsTheFixedTextFollowedByTheBody)
{
    startServer();
    EXPECT_EQ(get("/api/v1/version").raw, OK_HEADER + "{\"git_tag\" : \"TALUNE-2024.02\"}");
    EXPECT_EQ(get("/api/v1/status").raw, OK_HEADER + "{\"recording\" : false}");
    EXPECT_EQ(get("/api/v1/decimals").raw, OK_HEADER + "{\"display\" : 1}");
}

TEST_F(WebTest, PreflightAnswersEveryRouteThatListsOptions)
{
    startServer();
    for (const char* path : {"/api/v1/data", "/api/v1/ucdata", "/api/v1/alarms", "/api/v1/alarmack",
                             "/api/v1/currecnote", "/api/v1/graphpage", "/api/v1/decimals", "/api/v1/hyperion",
                             "/api/v1/sentea"})
        EXPECT_EQ(request("OPTIONS", path).raw, PREFLIGHT) << path;
    // A route without OPTIONS is left to the server library: no preflight.
    EXPECT_NE(request("OPTIONS", "/api/v1/status").raw, PREFLIGHT);
}

TEST_F(WebTest, PortComesFromTheConfigurationBeforeTheEnvironment)
{
    const int envPort = freePort();
    setenv("CORVANEAPP_PORT", std::to_string(envPort).c_str(), 1);
    startServer(); // the configuration names m_port
    EXPECT_NE(get("/api/v1/version").status.find("200"), std::string::npos);
    EXPECT_EQ(connectTo(envPort), -1);
}

TEST_F(WebTest, PortComesFromTheEnvironmentWithoutConfiguration)
{
    setenv("CORVANEAPP_PORT", std::to_string(m_port).c_str(), 1);
    startServer(Json::Value(Json::objectValue), false);
    EXPECT_EQ(ThreadWebServer::choosePort(), std::to_string(m_port));
    EXPECT_NE(get("/api/v1/version").status.find("200"), std::string::npos);
}

TEST_F(WebTest, PortDefaultsTo9000AndNumbersAreAccepted)
{
    ASSERT_TRUE(loadConfiguration("{}"));
    EXPECT_EQ(ThreadWebServer::choosePort(), "9000");
    Configuration::updateFeatureConfOf("WebServer", parse("{\"Port\": 8080}"));
    EXPECT_EQ(ThreadWebServer::choosePort(), "8080");
}

namespace {

// A socket listening on `port` of every address; -1 when the port is taken.
int holdPort(int port)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    if (bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(holder, 1) != 0) {
        close(holder);
        return -1;
    }
    return holder;
}

} // namespace

TEST_F(WebTest, PortInUseLeavesTheProcessWithoutServer)
{
    // Another process may have bound the free port picked: another one.
    int holder = holdPort(m_port);
    for (int i = 0; holder < 0 && i < 5; ++i)
        holder = holdPort(m_port = freePort());
    ASSERT_GE(holder, 0);
    Json::Value conf;
    conf["WebServer"]["Port"] = std::to_string(m_port);
    ASSERT_TRUE(loadConfiguration(conf.toStyledString()));
    ThreadWebServer::create();
    EXPECT_FALSE(ThreadWebServer::serving());
    ThreadWebServer::destroy();
    close(holder);
}

// The port text may name an address, both IP versions or several ports;
// what names no port (or a TLS or redirect port, which this server does not
// have) leaves the unit without a server and says why.
TEST_F(WebTest, PortTextFormsAreServedOrRefusedWithTheReason)
{
    const std::string p = std::to_string(m_port);
    const int second = freePort();
    struct Case {
        std::string text;
        std::vector<std::pair<int, int>> served; // family, port
        std::string refusal;
    };
    const Case cases[] = {
        {"127.0.0.1:" + p, {{AF_INET, m_port}}, ""},
        {"+" + p, {{AF_INET, m_port}, {AF_INET6, m_port}}, ""},
        {"[::1]:" + p, {{AF_INET6, m_port}}, ""},
        {p + ", " + std::to_string(second), {{AF_INET, m_port}, {AF_INET, second}}, ""},
        {p + "s", {}, "cannot listen on \"" + p + "s\": not a port"},
        {"70000", {}, "cannot listen on \"70000\": not a port"},
        {"", {}, "cannot listen on \"\": not a port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Json::Value conf;
        conf["WebServer"]["Port"] = c.text;
        ASSERT_TRUE(loadConfiguration(conf.toStyledString()));
        testsupport::StderrCapture capture;
        ThreadWebServer::create();
        capture.restore();
        EXPECT_EQ(ThreadWebServer::serving(), c.refusal.empty());
        if (!c.refusal.empty())
            EXPECT_NE(capture.text().find("Failed to launch CivetServer:" + c.refusal), std::string::npos)
                << capture.text();
        for (const auto& served : c.served) {
            const std::string reply = testsupport::httpExchangeAt(
                served.first, served.second, "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_EQ(splitReply(reply).status.substr(0, 15), "HTTP/1.1 200 OK") << served.first << " " << served.second;
        }
        ThreadWebServer::destroy();
        Configuration::destroy();
    }
}

// The public port relays requests only once every route is in place: a
// request that comes the moment the server starts finds its route, never
// "404 Not Found" (a loaded machine used to run the relay before the routes
// were added).
TEST_F(WebTest, TheFirstRequestAfterTheStartFindsItsRoute)
{
    // Not startServer(): it asks until the server answers 200, which would
    // hide a first answer that was not.
    Json::Value conf;
    conf["WebServer"]["Port"] = std::to_string(m_port);
    ASSERT_TRUE(loadConfiguration(conf.toStyledString()));
    for (int i = 0; i < 40; ++i) {
        ThreadWebServer::create();
        ASSERT_TRUE(ThreadWebServer::serving());
        const std::string reply =
            testsupport::httpExchangeAt(AF_INET, m_port, "GET /api/v1/version HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_EQ(splitReply(reply).status.substr(0, 15), "HTTP/1.1 200 OK") << "start " << i;
        stopServer();
    }
}

// Routes are matched whole: a path that names no route is answered 404 in
// the routes' own style however near a route's name it is (the server
// library matches by prefix, and served "/api/v1/versionx" as the version),
// through the front and straight to the server alike. The routes answer as
// before.
TEST_F(WebTest, APathThatNamesNoRouteIsNotFound)
{
    startServer();
    const int ports[] = {m_port, int(ThreadWebServer::serverPort())};
    const auto ask = [](int port, const std::string& method, const std::string& path) {
        return splitReply(httpExchange(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    };
    for (int port : ports) {
        SCOPED_TRACE(port == m_port ? "through the front" : "straight to the server");
        for (const char* path : {"/api/v1/versionx", "/api/v1/dataxyz", "/api/v1/data/x", "/api/v1/version/",
                                 "/api/v1/graphpage2", "/api/v1/", "/api/v1/dataloggersock", "/"})
            for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"})
                EXPECT_EQ(ask(port, method, path).raw, refusal(404, "Not Found")) << method << " " << path;
        EXPECT_EQ(ask(port, "GET", "/api/v1/version").raw, OK_HEADER + "{\"git_tag\" : \"TALUNE-2024.02\"}");
        EXPECT_EQ(ask(port, "GET", "/api/v1/data?gid=0").status, "HTTP/1.1 200 OK ");
        EXPECT_EQ(ask(port, "OPTIONS", "/api/v1/graphpage").raw, Web::PREFLIGHT_REPLY);
        EXPECT_EQ(ask(port, "PATCH", "/api/v1/data").status.substr(0, 12), "HTTP/1.1 405");
    }
}

// A request in absolute form ("GET http://host:port/path?query") is served
// as the origin form of its path, whatever host and port it names, with its
// query; no path is "/". It used to get no reply at all. One that names a
// user before the host is refused. Straight to the
// server, the server library serves those that name its own port.
TEST_F(WebTest, AnAbsoluteTargetIsServedAsTheOriginFormOfItsPath)
{
    startServer();
    const auto ask = [](int port, const std::string& method, const std::string& target,
                        const std::string& version = "HTTP/1.1") {
        return httpExchange(port, method + " " + target + " " + version +
                                      "\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    };
    const std::string front = std::to_string(m_port);
    const std::string server = std::to_string(ThreadWebServer::serverPort());
    struct Case {
        std::string method;
        std::string target; // absolute
        std::string origin; // what it is served as
    };
    const Case throughTheFront[] = {
        {"GET", "http://127.0.0.1:" + front + "/api/v1/version", "/api/v1/version"},
        {"GET", "http://boat.local/api/v1/version", "/api/v1/version"},
        {"GET", "HTTPS://[::1]:443/api/v1/version", "/api/v1/version"},
        {"GET", "http://x:1/api/v1/data?gid=0", "/api/v1/data?gid=0"},
        {"GET", "http://x/api/v1/data?id=x", "/api/v1/data?id=x"},
        {"GET", "http://x:" + front, "/"},
        {"GET", "http://x/api/v1/versionx", "/api/v1/versionx"},
        {"OPTIONS", "http://x/api/v1/graphpage", "/api/v1/graphpage"},
        {"PUT", "http://x/api/v1/decimals", "/api/v1/decimals"},
    };
    for (const Case& c : throughTheFront) {
        SCOPED_TRACE(c.method + " " + c.target);
        const std::string origin = ask(m_port, c.method, c.origin);
        ASSERT_NE(origin, "");
        EXPECT_EQ(ask(m_port, c.method, c.target), origin);
        EXPECT_EQ(ask(m_port, c.method, c.target, "HTTP/1.0"), ask(m_port, c.method, c.origin, "HTTP/1.0"));
    }
    EXPECT_EQ(ask(m_port, "GET", "http://x/api/v1/version"), OK_HEADER + "{\"git_tag\" : \"TALUNE-2024.02\"}");
    EXPECT_EQ(ask(m_port, "GET", "ftp://x/api/v1/version"), refusal(400, "Bad request: not an http request target"));
    // User information before the host is no part of an http target.
    const std::string users[] = {"user:pw@127.0.0.1:" + front, "user@x", "u%40v:@x:1"};
    for (const std::string& authority : users) {
        SCOPED_TRACE(authority);
        for (const char* version : {"HTTP/1.1", "HTTP/1.0"})
            EXPECT_EQ(ask(m_port, "GET", "http://" + authority + "/api/v1/version", version),
                      refusal(400, "Bad request: user information in the request target"));
    }
    for (const char* host : {"127.0.0.1", "boat.local"}) {
        SCOPED_TRACE(std::string("straight to the server, as ") + host);
        const int port = int(ThreadWebServer::serverPort());
        EXPECT_EQ(ask(port, "GET", std::string("http://") + host + ":" + server + "/api/v1/version"),
                  ask(port, "GET", "/api/v1/version"));
        EXPECT_EQ(ask(port, "GET", std::string("http://") + host + ":" + server + "/api/v1/data?gid=0"),
                  ask(port, "GET", "/api/v1/data?gid=0"));
    }
}

// Request lines of an HTTP version the unit does not speak are refused in
// the routes' own form with an HTTP/1.1 status line (the server library
// answered "HTTP/2.0 505" in its own page, an HTTP/0.9 line "HTTP/1.0 400"):
// 505 for a major version other than 1, 400 for a line without a version.
// A later HTTP/1.x is served as HTTP/1.1 through the front. The asterisk
// form asks OPTIONS of the server as a whole: the routes' preflight answer.
TEST_F(WebTest, OtherHttpVersionsAreRefusedInTheRoutesForm)
{
    startServer();
    const int ports[] = {m_port, int(ThreadWebServer::serverPort())};
    const std::string versionNotSupported = refusal(505, "HTTP Version Not Supported");
    const std::string version = OK_HEADER + "{\"git_tag\" : \"TALUNE-2024.02\"}";
    for (int port : ports) {
        const bool front = port == m_port;
        SCOPED_TRACE(front ? "through the front" : "straight to the server");
        const auto ask = [&](const std::string& line) { return httpExchange(port, line + "\r\nHost: x\r\n\r\n"); };
        EXPECT_EQ(ask("GET /api/v1/version HTTP/2.0"), versionNotSupported);
        EXPECT_EQ(ask("GET /api/v1/version HTTP/3.1"), versionNotSupported);
        EXPECT_EQ(ask("GET /api/v1/version HTTP/0.9"), versionNotSupported);
        EXPECT_EQ(ask("GET /api/v1/version HTTP/1.0"), version);
        EXPECT_EQ(ask("GET /api/v1/version HTTP/1.1"), version);
        // The server library takes only 1.0 and 1.1.
        EXPECT_EQ(ask("GET /api/v1/version HTTP/1.2"), front ? version : versionNotSupported);
        const std::string noVersion = ask("GET /api/v1/version");
        EXPECT_EQ(noVersion.substr(0, 13), "HTTP/1.1 400 ") << noVersion;
        EXPECT_NE(noVersion.find(" \r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\n"
                                 "Connection: close\r\n\r\n"),
                  std::string::npos)
            << noVersion;
        // CONNECT names no resource here.
        EXPECT_EQ(ask("CONNECT 127.0.0.1:80 HTTP/1.1"), refusal(400, "Invalid URI"));
    }
    const auto front = [&](const std::string& line) { return httpExchange(m_port, line + "\r\nHost: x\r\n\r\n"); };
    EXPECT_EQ(front("GET /api/v1/version"), refusal(400, "Bad request: no HTTP version"));
    EXPECT_EQ(httpExchange(m_port, "GET /api/v1/version\r\n"), refusal(400, "Bad request: no HTTP version"));
    EXPECT_EQ(front("OPTIONS * HTTP/1.1"), PREFLIGHT);
    EXPECT_EQ(front("GET * HTTP/1.1"), refusal(400, "Bad request: * is a request target of OPTIONS only"));
}

// The tests' own set-up: a port bound by another process between its pick
// and the server's start is left for another free one.
TEST_F(WebTest, APickedPortTakenMeanwhileIsReplaced)
{
    const int taken = m_port;
    const int holder = holdPort(taken);
    ASSERT_GE(holder, 0);
    startServer();
    EXPECT_NE(m_port, taken);
    EXPECT_NE(get("/api/v1/version").status.find("200"), std::string::npos);
    close(holder);
}

TEST_F(WebTest, BodyLimitIsOneByteBelowTheBuffer)
{
    startServer();
    // 20479 bytes are read and parsed: the refusal is about the content.
    EXPECT_EQ(request("POST", "/api/v1/data", jsonOfSize(20479)).raw,
              refusal(400, "data needs a 'groupName' field"));
    EXPECT_EQ(request("POST", "/api/v1/data", jsonOfSize(20480)).raw, refusal(400, "Too big body"));
    EXPECT_EQ(request("POST", "/api/v1/currecnote", jsonOfSize(1279)).raw, refusal(409, "data logger is stopped"));
    EXPECT_EQ(request("POST", "/api/v1/currecnote", jsonOfSize(1280)).raw, refusal(400, "Too big body"));
}

namespace {

// A POST to "/api/v1/data" announcing a 100-byte body of which only
// `bodyStart` is sent; the connection, or -1.
int partialPost(int port, const std::string& bodyStart)
{
    int fd = connectTo(port);
    const std::string req = "POST /api/v1/data HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + bodyStart;
    if (fd >= 0 && send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
        close(fd);
        fd = -1;
    }
    return fd;
}

} // namespace

TEST_F(WebTest, BodyCutShortIsRefused)
{
    startServer();
    int fd = partialPost(m_port, "{\"a\":");
    ASSERT_GE(fd, 0);
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToClose(fd), refusal(400, "Failed to read all body data"));
}

// A body that trickles in (a byte every 500 ms, each within the server's
// read time-out) is given up all the same once the request time-out has
// passed: it cannot hold a worker for as long as it likes.
TEST_F(WebTest, TricklingBodyIsGivenUp)
{
    startServer();
    int fd = partialPost(m_port, "{");
    ASSERT_GE(fd, 0);
    size_t trickled = 1;
    for (; trickled < 100; ++trickled) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) == 1)
            break; // the server answered (and closes)
        if (send(fd, " ", 1, MSG_NOSIGNAL) != 1)
            break;
    }
    EXPECT_EQ(readToClose(fd), refusal(400, "Failed to read all body data"));
    EXPECT_LT(trickled, 50u) << "given up long before the body could end";
}

// Requests waiting for their bodies wait outside the server's workers:
// more of them than there are workers leave every route answering, and
// none reaches a worker until it ends (here cut short by its client).
TEST_F(WebTest, StalledBodiesHoldNoWorker)
{
    startServer();
    const uint64_t handed = WebFront::handedCount();
    std::vector<int> waiting;
    for (int i = 0; i < Web::WORKER_THREADS + 5; ++i) {
        waiting.push_back(partialPost(m_port, "{"));
        ASSERT_GE(waiting.back(), 0);
    }
    ASSERT_TRUE(testsupport::waitFor([&] { return WebFront::waitingCount() == waiting.size(); }));
    EXPECT_EQ(request("POST", "/api/v1/data", jsonOfSize(100)).raw, refusal(400, "data needs a 'groupName' field"));
    EXPECT_EQ(request("GET", "/api/v1/data?summary=true").status, "HTTP/1.1 200 OK ");
    EXPECT_EQ(request("POST", "/api/v1/data").raw,
              refusal(400, "DataHandler: Failed to parse Json data: not a Json object"));
    EXPECT_EQ(WebFront::handedCount() - handed, 3u);

    for (int fd : waiting) {
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(readToClose(fd), refusal(400, "Failed to read all body data"));
    }
    EXPECT_EQ(WebFront::waitingCount(), 0u);
}

// A route that reads no body (a GET here) answers and the connection ends
// there: the server does not go on reading a body that trickles in, a byte
// every 500 ms, for as long as its announced length lasts.
TEST_F(WebTest, ABodyTheRouteDoesNotReadDoesNotHoldTheConnection)
{
    startServer();
    int fd = connectTo(m_port);
    ASSERT_GE(fd, 0);
    const std::string req = "GET /api/v1/version HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    std::string out;
    size_t trickled = 0;
    while (trickled < 50) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) != 1) {
            if (send(fd, " ", 1, MSG_NOSIGNAL) != 1)
                break;
            ++trickled;
            continue;
        }
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break; // closed
        out.append(buf, size_t(n));
    }
    close(fd);
    EXPECT_EQ(splitReply(out).status, "HTTP/1.1 200 OK ");
    EXPECT_LT(trickled, 50u) << "the connection stayed open while the body trickled in";
}

TEST_F(WebTest, JsonBodyRefusalsCarryTheRoutePrefix)
{
    startServer();
    struct Case {
        const char* method;
        const char* path;
        const char* prefix;
    };
    const Case cases[] = {
        {"POST", "/api/v1/data", "DataHandler"},           {"POST", "/api/v1/alarms", "AlarmsHandler"},
        {"DELETE", "/api/v1/alarms", "AlarmsHandler"},     {"PUT", "/api/v1/decimals", "DecimalsHandler"},
        {"POST", "/api/v1/graphpage", "GraphPageHandler"}, {"PUT", "/api/v1/graphpage", "GraphPageHandler"},
        {"DELETE", "/api/v1/graphpage", "GraphPageHandler"}, {"POST", "/api/v1/currecnote", "CurrentRecNote"},
    };
    for (const Case& c : cases) {
        const std::string notJson = std::string(c.prefix) + ": Failed to parse Json data: not a Json object";
        // No Content-Length: the empty text.
        EXPECT_EQ(request(c.method, c.path, "", "", false).raw, refusal(400, notJson)) << c.path;
        EXPECT_EQ(request(c.method, c.path, "hello").raw, refusal(400, notJson)) << c.path;
        // A parser error: its text, on one line, as the reason phrase.
        Reply bad = request(c.method, c.path, "{\"a\":\n tru}");
        const std::string start = "HTTP/1.1 400 " + std::string(c.prefix) + ": Failed to parse Json data: ";
        EXPECT_EQ(bad.status.compare(0, start.size(), start), 0) << bad.raw;
        EXPECT_NE(bad.status.find("Line 2"), std::string::npos) << bad.status;
        EXPECT_EQ(bad.raw.substr(bad.status.size()),
                  "\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    }
}

TEST_F(WebTest, ReasonPhraseLosesControlCharacters)
{
    EXPECT_EQ(Web::reasonPhrase("Unknown node: a\r\nSet-Cookie: x=1"), "Unknown node: aSet-Cookie: x=1");
    EXPECT_EQ(Web::reasonPhrase(std::string("a\0b\tc\x7f", 6)), "abc");
    startServer();
    // A node name from the query string cannot add a header line.
    Reply r = get("/api/v1/curves?A_nodeName=a%0d%0aX-Injected:%201");
    EXPECT_EQ(r.raw, refusal(409, "Unknown node: aX-Injected: 1"));
}

TEST_F(WebTest, AfterTheStopFlagOnlyTheNamedPostsAnswer)
{
    startServer();
    Application::setEnd(true);
    EXPECT_EQ(get("/api/v1/status").raw, "");
    EXPECT_EQ(get("/api/v1/data").raw, "");
    EXPECT_EQ(request("OPTIONS", "/api/v1/data").raw, "");
    EXPECT_EQ(request("POST", "/api/v1/ucdata?id=1&value=2").raw, "");
    EXPECT_EQ(request("GET", "/api/v1/hyperion?name=x").raw, "");
    EXPECT_EQ(request("POST", "/api/v1/restart").raw, OK_HEADER);
    EXPECT_EQ(request("POST", "/api/v1/hyperion?name=h1&cmd=toggle").raw,
              refusal(409, "Unknown hyperion node: h1"));
    EXPECT_EQ(request("POST", "/api/v1/sentea?name=s1&cmd=toggle").raw, refusal(409, "Unknown sentea node:s1"));
}

TEST_F(WebTest, AfterTheStopFlagNoRouteWritesAByte)
{
    startServer();
    Application::setEnd(true);
    const char* const paths[] = {
        "/api/v1/togglerecord", "/api/v1/alarmack",  "/api/v1/currecnote",    "/api/v1/status",
        "/api/v1/data",         "/api/v1/ucdata",    "/api/v1/groups",        "/api/v1/nodes",
        "/api/v1/alarms",       "/api/v1/h5000",     "/api/v1/wtp",           "/api/v1/nke",
        "/api/v1/varfilter",    "/api/v1/datalogger", "/api/v1/python",       "/api/v1/reset_extrema",
        "/api/v1/export_extrema", "/api/v1/version", "/api/v1/graphpages",    "/api/v1/graphpage",
        "/api/v1/graphdurations", "/api/v1/ixblue",  "/api/v1/nmea0183",      "/api/v1/decimals",
        "/api/v1/curves",       "/api/v1/units",     "/api/v1/hyperion",      "/api/v1/sentea",
    };
    for (const char* path : paths) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
            Reply r = request(method, path, "{}");
            const bool named = std::string(method) == "POST" &&
                               (std::string(path) == "/api/v1/hyperion" || std::string(path) == "/api/v1/sentea");
            // Methods a route does not serve are left to the server library.
            if (named || r.raw.find("Access-Control-Allow-Origin: *") == std::string::npos)
                continue;
            ADD_FAILURE() << method << " " << path << " answered after the stop flag: " << r.raw;
        }
    }
}

namespace {
std::mutex g_probeMutex;
std::vector<std::string> g_probes;
std::atomic<int> g_turns{0};

// Holds the web server thread inside a publishing turn, before the turn is
// timed, while the test reads.
struct TurnGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    bool holding = false;

    void pass()
    {
        std::unique_lock<std::mutex> l(mutex);
        holding = closed;
        cv.notify_all();
        cv.wait(l, [this] { return !closed; });
        holding = false;
    }
    bool closeAndWaitHeld()
    {
        std::unique_lock<std::mutex> l(mutex);
        closed = true;
        return cv.wait_for(l, std::chrono::seconds(10), [this] { return holding; });
    }
    void open()
    {
        std::lock_guard<std::mutex> l(mutex);
        closed = false;
        cv.notify_all();
    }
};
TurnGate g_gate;
} // namespace

// A text longer than a queue message is never sent cut (that would be no
// JSON at all): it is dropped, and the messages around it go on.
TEST_F(WebTest, ProbesTravelThroughTheQueueAndOneTooLongIsDropped)
{
    WebHooks::Ws ws;
    ws.probePublish = [](const std::string& text) {
        std::lock_guard<std::mutex> l(g_probeMutex);
        g_probes.push_back(text);
    };
    WebHooks::setWs(ws);
    startServer();
    Json::Value small;
    small["v"] = 1;
    ThreadWebServer::pushProbe(small);
    ThreadWebServer::pushProbe(Json::Value(std::string(70000, 'x')));
    // The longest text that fits: 65534 characters and the terminator.
    ThreadWebServer::pushProbe(Json::Value(std::string(65534 - 13, 'y')));
    small["v"] = 2;
    ThreadWebServer::pushProbe(small);
    ASSERT_TRUE(testsupport::waitFor([] {
        std::lock_guard<std::mutex> l(g_probeMutex);
        return g_probes.size() == 3;
    }));
    std::lock_guard<std::mutex> l(g_probeMutex);
    EXPECT_EQ(g_probes[0], "{\"probe\":{\"v\":1}}\n");
    EXPECT_EQ(g_probes[1].size(), 65534u);
    EXPECT_EQ(g_probes[1].compare(0, 11, "{\"probe\":\"y"), 0);
    EXPECT_EQ(g_probes[2], "{\"probe\":{\"v\":2}}\n");
}

TEST_F(WebTest, PublishingTurnsRunAndTheirLongestIntervalIsReadOnce)
{
    WebHooks::Ws ws;
    ws.publishVarChanged = [] {
        g_turns++;
        g_gate.pass();
    };
    WebHooks::setWs(ws);
    startServer();
    ASSERT_TRUE(testsupport::waitFor([] { return g_turns.load() >= 3; }));
    // No turn can end while the gate holds the thread in one.
    struct Reopen {
        ~Reopen() { g_gate.open(); }
    } reopen;
    ASSERT_TRUE(g_gate.closeAndWaitHeld());
    const uint32_t first = ThreadWebServer::getAndResetRefreshMs();
    EXPECT_GE(first, 150u); // about 250 ms between turns
    // Read again without a turn between: the interval was taken by the
    // first read.
    EXPECT_EQ(ThreadWebServer::getAndResetRefreshMs(), 0u);
    g_gate.open();
    const int turns = g_turns.load();
    ASSERT_TRUE(testsupport::waitFor([&] { return g_turns.load() > turns; }));
    EXPECT_GE(ThreadWebServer::getAndResetRefreshMs(), 150u) << "the held turn is measured once it ends";
}

// Between its publishing turns an idle server sleeps: it wakes for a turn
// (4 a second) or a queued message, not to look at an empty queue.
TEST_F(WebTest, AnIdleServerWakesOnlyForItsTurns)
{
    startServer();
    pid_t tid = 0;
    ASSERT_TRUE(testsupport::waitFor([&] { return (tid = testsupport::threadNamed("ThreadWebServer")) != 0; }));
    const long before = testsupport::voluntarySwitches(tid);
    const uint64_t from = testsupport::nowMs();
    testsupport::waitFor([&] { return testsupport::nowMs() >= from + 2000; }, 3000);
    const long woken = testsupport::voluntarySwitches(tid) - before;
    const double seconds = double(testsupport::nowMs() - from) / 1000.0;
    // A loaded machine can only make it wake less often.
    EXPECT_LE(double(woken), 4.0 * seconds + 3.0) << woken << " wake-ups in " << seconds << " s";
}

TEST_F(WebTest, JsonifyEvtIsCompactWithALineFeed)
{
    Json::Value v;
    v["a"] = 1;
    v["b"] = "x";
    EXPECT_EQ(ThreadWebServer::jsonifyEvt(v, "evt"), "{\"evt\":{\"a\":1,\"b\":\"x\"}}\n");
}

TEST_F(WebTest, MethodsARouteDoesNotServeAreNotAnsweredOk)
{
    startServer();
    for (const char* m : {"DELETE", "PUT", "POST"}) {
        Reply r = request(m, "/api/v1/status");
        EXPECT_EQ(r.status.find("200"), std::string::npos) << m << " " << r.raw;
    }
    EXPECT_EQ(get("/api/v1/nothing").status.find("200"), std::string::npos);
    EXPECT_EQ(get("/api/v1/version").raw, OK_HEADER + "{\"git_tag\" : \"TALUNE-2024.02\"}");
}

// ---- API key ----

TEST_F(WebTest, ApiKeyMatchesOnlyTheWholeKey)
{
    ASSERT_TRUE(loadConfiguration("{\"WebServer\": {\"ApiKey\": \"s3cret-key\"}}"));
    EXPECT_TRUE(WebApiKey::isSet());
    EXPECT_TRUE(WebApiKey::isAuthorized("s3cret-key"));
    for (const char* wrong : {"", "s3cret", "s3cret-key2", "S3cret-key", "s3cret-kez", "x"})
        EXPECT_FALSE(WebApiKey::isAuthorized(wrong)) << wrong;
    EXPECT_FALSE(WebApiKey::isAuthorized(static_cast<const char*>(nullptr)));

    Configuration::updateFeatureConfOf("WebServer", parse("{\"ApiKey\": 1234}"));
    EXPECT_FALSE(WebApiKey::isAuthorized("1234")); // not a text: nothing passes
    Configuration::updateFeatureConfOf("WebServer", parse("{\"ApiKey\": \"\"}"));
    EXPECT_FALSE(WebApiKey::isSet());
    EXPECT_TRUE(WebApiKey::isAuthorized(static_cast<const char*>(nullptr)));
}

TEST_F(WebTest, WithAKeyChangesNeedTheHeaderAndReadsDoNot)
{
    Json::Value conf;
    conf["WebServer"]["ApiKey"] = "k3y";
    startServer(conf);
    const std::string denied = refusal(401, "Missing or wrong API key");
    struct Case {
        const char* header;
        bool allowed;
    };
    const Case cases[] = {{"", false}, {"x-api-key: nope\r\n", false}, {"X-Api-Key: k3y\r\n", true}};
    for (const Case& c : cases) {
        Reply r = request("PUT", "/api/v1/decimals", "{\"display\": 3}", c.header);
        if (c.allowed) {
            EXPECT_EQ(r.raw, OK_HEADER) << c.header;
            EXPECT_EQ(Decimals::getDefaultDecDisplay(), 3);
        } else {
            EXPECT_EQ(r.raw, denied) << c.header;
            EXPECT_EQ(Decimals::getDefaultDecDisplay(), 1); // no effect
        }
    }
    EXPECT_EQ(request("POST", "/api/v1/restart").raw, denied);
    EXPECT_EQ(request("DELETE", "/api/v1/graphpage?name=p").raw, denied);
    EXPECT_EQ(request("POST", "/api/v1/reset_extrema").raw, denied);
    // Reads and the preflight need no key.
    EXPECT_EQ(get("/api/v1/decimals").raw, OK_HEADER + "{\"display\" : 3}");
    EXPECT_EQ(request("OPTIONS", "/api/v1/data").raw, PREFLIGHT);
}

TEST_F(WebTest, WithoutAKeyChangesNeedNoHeader)
{
    startServer();
    EXPECT_EQ(request("PUT", "/api/v1/decimals", "{\"display\": 2}").raw, OK_HEADER);
    EXPECT_EQ(Decimals::getDefaultDecDisplay(), 2);
}

// ---- Websocket route ----

// While no websocket server serves the route (the graph is still being
// deployed, or the unit stops), a handshake is told so with 503, beside the
// REST routes that answer; it used to be "404 Not Found", as if there were no
// such route.
TEST_F(WebTest, WebsocketServerIsServedOnTheRouteWhileAttached)
{
    startServer();
    const std::string handshake = std::string("GET ") + WSServer::ROUTE +
                                  " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string notReady = refusal(503, "Websocket server not ready");
    const int ports[] = {m_port, int(ThreadWebServer::serverPort())};
    for (int port : ports)
        EXPECT_EQ(httpExchange(port, handshake), notReady) << port;
    WSServer::create(); // attaches through its link to this server
    {
        WsTestClient client;
        EXPECT_TRUE(client.connect(m_port));
        EXPECT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(true) == 1; }));
        // The REST routes keep answering beside it.
        EXPECT_EQ(get("/api/v1/version").raw, OK_HEADER + "{\"git_tag\" : \"TALUNE-2024.02\"}");
    }
    // The server library reports the close on its own worker, a moment later;
    // the handler must outlive that report, as it does in the application,
    // which stops the web server before it destroys the websocket server.
    EXPECT_TRUE(testsupport::waitFor([] { return WSServer::nbClients(false) == 0; }));
    WSServer::stop(); // detaches
    for (int port : ports)
        EXPECT_EQ(httpExchange(port, handshake), notReady) << port;
    WSServer::destroy();
}

// Entries of corvane.conf of the wrong type are each named as a configuration
// error and the unit goes on: the API on the port it has without the setting,
// the default decimals, and the value's other display and alarm settings.
TEST_F(WebTest, WrongTypedConfigurationEntriesAreNamedAndTheUnitGoesOn)
{
    setenv("CORVANEAPP_PORT", std::to_string(m_port).c_str(), 1);
    const Json::Value conf = parse(R"({
        "WebServer": {"Port": [9000]},
        "DefaultDecimals": {"display": "3"},
        "speed": {"persistentInfo": {"SOG": {"alias": 5, "digits": 2}},
                  "Alarms": {"SOG": {"severity": 2, "aHigh": "x", "wHigh": 7}}}})");
    testsupport::StderrCapture capture;
    startServer(conf, false);
    ValueNode* speed = addNode("n1", "speed", 1);
    speed->out(0)["SOG"] = 1.0f;
    capture.restore();
    const std::string log = capture.text();
    for (const char* named : {"Configuration error: WebServer \"Port\" is not a port number or text, ignored",
                              "Configuration error: DefaultDecimals \"display\" is not a whole number of decimals",
                              "Configuration error: speed persistentInfo of SOG: \"alias\" is not a text, ignored",
                              "Configuration error: speed Alarms of SOG: \"aHigh\" is not a number, ignored"})
        EXPECT_NE(log.find(named), std::string::npos) << named << "\n" << log;
    EXPECT_EQ(get("/api/v1/decimals").body, "{\"display\" : 1}");
    const Json::Value sog = speed->out(0)["SOG"].toJson(false);
    EXPECT_EQ(sog["digits"].asInt(), 2) << sog;
    EXPECT_NE(get("/api/v1/alarms").body.find("\"wHigh\""), std::string::npos) << get("/api/v1/alarms").body;
}
