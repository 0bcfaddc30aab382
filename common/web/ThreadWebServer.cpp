#include "web/ThreadWebServer.h"

#include "Application.h"
#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/BurstLog.h"
#include "utils/Utils.h"
#include "utils/system/Queue.h"
#include "web/LiveCurves.h"
#include "web/WSServer.h"
#include "web/WebApiKey.h"
#include "web/WebFront.h"
#include "web/WebHandler.h"
#include "web/WebHooks.h"
#include "web/WebRequest.h"

#include <CivetServer.h>
#include <json/writer.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

ThreadWebServer* ThreadWebServer::m_pInstance = nullptr;
std::atomic<uint32_t> ThreadWebServer::m_lastMaxRefreshMs{0};

namespace {

constexpr int PRIORITY = 1;
constexpr size_t STACK_SIZE = 1048576;
constexpr uint32_t PUBLISH_MS = 250; // websocket publishing turns

using M = WebHandler::Method;

// One stateless handler object per route.
ToggleRecordHandler h_togglerecord(M::POST);
AlarmAckHandler h_alarmack(M::POST | M::OPTIONS);
CurrentRecNote h_curerecnote(M::POST | M::OPTIONS);
StatusHandler h_status(M::GET);
DataHandler h_data(M::GET | M::POST | M::OPTIONS);
UcDataHandler h_ucdata(M::GET | M::POST | M::OPTIONS);
GroupsHandler h_groups(M::GET);
NodesHandler h_nodes(M::GET);
AlarmsHandler h_alarms(M::GET | M::POST | M::DELETE | M::OPTIONS);
RebootHandler h_reboot(M::POST, M::POST);
SelectableOutputHandler h_h5000("/api/v1/h5000", "11NodeH5000Ws", "", false);
SelectableOutputHandler h_wtp("/api/v1/wtp", "7NodeWtp", "", false);
SelectableOutputHandler h_nke("/api/v1/nke", "13NodeSailnetIn", "", false);
SelectableOutputHandler h_hyperion("/api/v1/hyperion", "12NodeHyperion", "Unknown hyperion node: ", true);
SelectableOutputHandler h_sentea("/api/v1/sentea", "10NodeSentea", "Unknown sentea node:", true);
SelectableOutputHandler h_varfilter("/api/v1/varfilter", "13NodeVarFilter", "", false);
SelectableOutputHandler h_datalogger("/api/v1/datalogger", "14NodeDataLogger", "", false);
PythonHandler h_python(M::GET);
ResetExtremaHandler h_resetExtrema(M::POST);
ExportExtremaHandler h_exportExtrema(M::GET);
VersionHandler h_versionHandler(M::GET);
GraphPagesHandler h_graphPages(M::GET);
GraphPageHandler h_graphPage(M::POST | M::PUT | M::DELETE | M::OPTIONS);
GraphDurationsHandler h_graphDurations(M::GET);
IxBlueHandler h_ixBlue(M::GET);
Nmea0183Handler h_nmea0183(M::GET);
DecimalsHandler h_decimalsHandler(M::GET | M::PUT | M::OPTIONS);
CurvesHandler h_curves(M::GET);
UnitsHandler h_units(M::GET);

struct Route {
    const char* path;
    CivetHandler* handler;
};

// In registration order.
const Route ROUTES[] = {
    {"/api/v1/togglerecord", &h_togglerecord},
    {"/api/v1/alarmack", &h_alarmack},
    {"/api/v1/currecnote", &h_curerecnote},
    {"/api/v1/status", &h_status},
    {"/api/v1/data", &h_data},
    {"/api/v1/ucdata", &h_ucdata},
    {"/api/v1/groups", &h_groups},
    {"/api/v1/nodes", &h_nodes},
    {"/api/v1/alarms", &h_alarms},
    {"/api/v1/restart", &h_reboot},
    {"/api/v1/h5000", &h_h5000},
    {"/api/v1/wtp", &h_wtp},
    {"/api/v1/nke", &h_nke},
    {"/api/v1/hyperion", &h_hyperion},
    {"/api/v1/sentea", &h_sentea},
    {"/api/v1/varfilter", &h_varfilter},
    {"/api/v1/datalogger", &h_datalogger},
    {"/api/v1/python", &h_python},
    {"/api/v1/reset_extrema", &h_resetExtrema},
    {"/api/v1/export_extrema", &h_exportExtrema},
    {"/api/v1/version", &h_versionHandler},
    {"/api/v1/graphpages", &h_graphPages},
    {"/api/v1/graphpage", &h_graphPage},
    {"/api/v1/graphdurations", &h_graphDurations},
    {"/api/v1/ixblue", &h_ixBlue},
    {"/api/v1/nmea0183", &h_nmea0183},
    {"/api/v1/decimals", &h_decimalsHandler},
    {"/api/v1/curves", &h_curves},
    {"/api/v1/units", &h_units},
};

// Whether the websocket handler serves its route.
std::atomic<bool> s_websocketAttached{false};
std::atomic<bool> s_launchFailed{false};

// Whether the request asks to become a websocket, as the server library
// judges it: an "Upgrade" naming websocket, and a "Connection" (any of them)
// naming upgrade.
bool asksWebsocket(const mg_request_info* ri)
{
    bool upgrade = false, websocket = false;
    for (int i = 0; i < ri->num_headers; ++i) {
        const char* name = ri->http_headers[i].name;
        const char* value = ri->http_headers[i].value;
        if (!name || !value)
            continue;
        if (!strcasecmp(name, "Connection") && strcasestr(value, "upgrade"))
            upgrade = true;
        else if (!strcasecmp(name, "Upgrade") && strcasestr(value, "websocket"))
            websocket = true;
    }
    return upgrade && websocket;
}

// A refusal that ends the connection; the status for the server library.
int refuse(mg_connection* conn, int code, const char* text, const std::string& headers = "")
{
    mg_disable_connection_keep_alive(conn);
    Web::replyError(conn, code, text, headers);
    return code;
}

// Answers what no route can, before the server library does: it matches
// routes by prefix ("/api/v1/versionx" would be served as "/api/v1/version"),
// and refuses a websocket handshake with a bare text that is no HTTP reply.
int beginRequest(mg_connection* conn)
{
    const mg_request_info* ri = mg_get_request_info(conn);
    if (!ri || !ri->local_uri)
        return 0;
    const char* path = ri->local_uri;
    if (!asksWebsocket(ri)) {
        for (const Route& route : ROUTES)
            if (!strcmp(path, route.path))
                return 0;
    } else if (!strcmp(path, ThreadWebServer::WEBSOCKET_ROUTE) && !s_websocketAttached.load()) {
        // The REST routes answer while the graph is deployed; the websocket
        // server comes once it is (and goes first at the stop).
        return refuse(conn, 503, "Websocket server not ready");
    } else if (!strcmp(path, ThreadWebServer::WEBSOCKET_ROUTE)) {
        // A handshake is a GET; the server library would answer another
        // method with a text that is no HTTP reply.
        if (!ri->request_method || strcmp(ri->request_method, "GET") != 0)
            return refuse(conn, 405, "Method Not Allowed", "Allow: GET\r\n");
        // The upgrade needs HTTP/1.1 (its Upgrade and Connection headers
        // mean nothing to an HTTP/1.0 peer or proxy).
        if (!ri->http_version || strcmp(ri->http_version, "1.0") == 0)
            return refuse(conn, 400, "Bad request: a websocket handshake needs HTTP/1.1");
        const char* key = mg_get_header(conn, "Sec-WebSocket-Key");
        const char* version = mg_get_header(conn, "Sec-WebSocket-Version");
        if (!key || !*key)
            return refuse(conn, 400, "Malformed websocket request");
        if (!version || strcmp(version, "13") != 0)
            return refuse(conn, 426, "Upgrade Required", "Sec-WebSocket-Version: 13\r\n");
        // The front checks each frame of a websocket before the server reads
        // it: none opens on the server's own port.
        if (!WebFront::relayed(conn))
            return refuse(conn, 403, "Forbidden: websockets are served on the web port");
        return 0;
    }
    return refuse(conn, 404, "Not Found");
}

// A request line the server library refuses before looking for a route (a
// version other than HTTP/1.0 and 1.1, no version, a target that is no path)
// is answered in the routes' form, with an HTTP/1.1 status line, instead of
// the library's own page under the request's version. What it answers for a
// route (a method the route does not serve) stays its own.
int libraryRefusal(mg_connection* conn, int status, const char* message)
{
    const mg_request_info* ri = mg_get_request_info(conn);
    if (ri && ri->local_uri)
        return 1;
    refuse(conn, status, status == 505 ? "HTTP Version Not Supported" : message ? message : "");
    return 0;
}

// Opens and at once closes a connection to the server's own listening port
// on loopback (IPv4 unless the port is IPv6 only).
void knock(const mg_server_port& port)
{
    if (port.port <= 0 || port.port > 65535)
        return;
    const bool v6 = port.protocol == 2;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port.port));
        a.sin6_addr = in6addr_loopback;
        (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    close(fd);
}

// An open websocket holds a worker for its whole life: with all of them
// open, workers must stay for the requests.
static_assert(int(WSServer::MAX_CLIENTS) < Web::WORKER_THREADS, "websockets may take every worker");

// How long the front drains a client's last bytes after the reply.
constexpr uint32_t LINGER_MS = 1000;

uint64_t nowMs()
{
    timespec ts;
    Utils::now_monotonic(&ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void call(void (*fn)())
{
    if (fn)
        fn();
}

} // namespace

std::string ThreadWebServer::choosePort()
{
    const Json::Value conf = Configuration::getConfOf(Configuration::WEBSERVER_FIELD_NAME);
    if (conf.isObject() && conf.isMember("Port")) {
        const Json::Value& port = conf["Port"];
        if (port.isString())
            return port.asString();
        if (port.isIntegral())
            return std::to_string(port.asLargestInt());
        // A list, an object, a Boolean or a fraction names no port: the API
        // is still served, on the port it would have without the setting.
        if (!port.isNull())
            Log << "Configuration error: " << Configuration::WEBSERVER_FIELD_NAME
                << " \"Port\" is not a port number or text, ignored" << std::endl;
    }
    const char* env = getenv("CORVANEAPP_PORT");
    if (env && *env)
        return env;
    return DEFAULT_PORT;
}

std::vector<std::string> ThreadWebServer::routePaths()
{
    std::vector<std::string> paths;
    for (const Route& route : ROUTES)
        paths.push_back(route.path);
    return paths;
}

ThreadWebServer::ThreadWebServer() : Thread("ThreadWebServer", true, PRIORITY, STACK_SIZE)
{
    const std::string port = choosePort();
    Log << "WebServer port " << port << std::endl;
    s_websocketAttached.store(false);
    if (WebApiKey::isSet())
        Log << "WebServer: changes through the API need the API key" << std::endl;
    m_pQueue.reset(new Queue(QUEUE_NAME, QUEUE_SIZE, QUEUE_MSG_SIZE, true, true));
    // The web port is the front's: it holds connections until their request
    // has arrived, and hands each whole request to the server, which listens
    // on loopback only.
    std::string why;
    m_pFront = WebFront::open(port, Web::REQUEST_TIMEOUT_MS, LINGER_MS, why);
    if (!m_pFront) {
        Log << "Failed to launch CivetServer:" << why << std::endl;
        return;
    }
    m_options = {"listening_ports",
                 "127.0.0.1:0",
                 "request_timeout_ms",
                 std::to_string(Web::REQUEST_TIMEOUT_MS),
                 // A websocket client that has said nothing for 2 s is
                 // pinged; one that answers none of 6 pings in a row (14 s
                 // without a word) is behind or gone, and the server ends
                 // its connection (WSServer logs it as dropped). The server
                 // pings only between frames: the front drops a client
                 // that stops inside one.
                 "websocket_timeout_ms",
                 std::to_string(WSServer::PING_AFTER_MS),
                 "enable_websocket_ping_pong",
                 "yes",
                 "linger_timeout_ms",
                 std::to_string(LINGER_MS),
                 "num_threads",
                 std::to_string(Web::WORKER_THREADS),
                 // An absolute request target naming this port is served
                 // whatever its host (the front sends the origin form).
                 "enable_auth_domain_check",
                 "no"};
    CivetCallbacks callbacks;
    callbacks.begin_request = &beginRequest;
    callbacks.http_error = &libraryRefusal;
    try {
        m_pCivetServer.reset(new CivetServer(m_options, &callbacks));
    } catch (const std::exception& e) {
        Log << "Failed to launch CivetServer:" << e.what() << std::endl;
        m_pCivetServer.reset();
    }
    const std::vector<int> inner = m_pCivetServer ? m_pCivetServer->getListeningPorts() : std::vector<int>();
    if (inner.empty() || inner[0] <= 0 || inner[0] > 65535) {
        if (m_pCivetServer)
            Log << "Failed to launch CivetServer: no loopback port" << std::endl;
        m_pFront.reset();
        m_pCivetServer.reset();
        return;
    }
    // The front starts relaying in exec(), once the routes are in place.
    m_serverPort = uint16_t(inner[0]);
    m_pFront->setUpstream(m_serverPort);
}

ThreadWebServer::~ThreadWebServer()
{
    m_pQueue.reset();
    // The front goes first: no request reaches the server any more, and
    // the connections it relays end.
    m_pFront.reset();
    if (m_pCivetServer) {
        // The server's accepting thread looks at its stop flag only between
        // waits of two seconds; a connection ends such a wait, so the stop
        // takes milliseconds instead of up to two seconds.
        const std::vector<mg_server_port> ports = m_pCivetServer->getListeningPortsFull();
        std::mutex mutex;
        std::condition_variable cv;
        bool closed = false;
        std::thread knocker([&] {
            std::unique_lock<std::mutex> lock(mutex);
            while (!closed) {
                for (const mg_server_port& p : ports)
                    knock(p);
                cv.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
        m_pCivetServer->close();
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        cv.notify_all();
        knocker.join();
    }
    m_pCivetServer.reset();
}

void ThreadWebServer::create()
{
    if (m_pInstance)
        return;
    LiveCurves::create();
    // WSServer reaches this thread through its built-in link (WSServer.cpp).
    m_pInstance = new ThreadWebServer();
    s_launchFailed.store(!m_pInstance->m_pCivetServer);
    if (s_launchFailed.load())
        Log << "WebServer: not started, the API is not served" << std::endl;
    m_pInstance->start();
}

void ThreadWebServer::destroy()
{
    ThreadWebServer* self = m_pInstance;
    if (!self)
        return;
    if (self->m_pCivetServer && self->m_routesAdded.load())
        for (const Route& route : ROUTES)
            self->m_pCivetServer->removeHandler(route.path);
    self->stop();
    self->join();
    LiveCurves::destroy();
    m_pInstance = nullptr;
    s_launchFailed.store(false);
    delete self;
}

bool ThreadWebServer::serving() { return m_pInstance && m_pInstance->m_pCivetServer; }

bool ThreadWebServer::launchFailed() { return s_launchFailed.load(); }

uint16_t ThreadWebServer::serverPort() { return serving() ? m_pInstance->m_serverPort : 0; }

bool ThreadWebServer::waitRequestsDone(uint32_t timeoutMs)
{
    const uint64_t deadline = nowMs() + timeoutMs;
    while (WebHandler::inFlight() > 0) {
        if (nowMs() >= deadline)
            return false;
        Utils::monotonicSleepMs(5);
    }
    return true;
}

void ThreadWebServer::attachWsServer(WSServer* server)
{
    Log << "ATTACH WS SERVER" << std::endl;
    if (!m_pInstance) {
        Log << "attachWsServer: No ThreadWebServer" << std::endl;
        return;
    }
    if (!m_pInstance->m_pCivetServer) {
        Log << "attachWsServer: No CivetServer" << std::endl;
        return;
    }
    m_pInstance->m_pCivetServer->addWebSocketHandler(WEBSOCKET_ROUTE, server);
    s_websocketAttached.store(true);
    Log << "WEBSOCKET HANDLER READY" << std::endl;
}

void ThreadWebServer::detachWsServer()
{
    Log << "DETACH WS SERVER" << std::endl;
    if (!m_pInstance) {
        Log << "detachWsServer: No ThreadWebServer" << std::endl;
        return;
    }
    if (!m_pInstance->m_pCivetServer) {
        Log << "detachWsServer: No CivetServer" << std::endl;
        return;
    }
    s_websocketAttached.store(false);
    m_pInstance->m_pCivetServer->removeWebSocketHandler(WEBSOCKET_ROUTE);
    Log << "WEBSOCKET HANDLER REMOVED" << std::endl;
}

std::string ThreadWebServer::jsonifyEvt(const Json::Value& json, const std::string& event)
{
    Json::Value root(Json::objectValue);
    root[event] = json;
    return Web::compactJson(root);
}

void ThreadWebServer::push(MsgType type, const Json::Value& json, const char* event)
{
    queueText(type, jsonifyEvt(json, event));
}

bool ThreadWebServer::queueText(MsgType type, const std::string& text)
{
    // A text cut to the queue's message size is no JSON at all: a browser
    // would choke on it. Such a message is dropped and said so instead.
    const size_t max = WEBSERVER_MAX_JSON_STRING_LEN - 1;
    if (text.size() >= max) {
        static BurstLog burst(10000);
        uint64_t unlogged = 0;
        if (burst.event(unlogged))
            Log << "WebServer: a message of " << text.size() << " bytes dropped, longer than " << max - 1
                << " bytes" << (unlogged ? " (" + std::to_string(unlogged) + " more since the last report)" : "")
                << std::endl;
        return false;
    }
    std::unique_ptr<Msg> msg(new Msg);
    msg->msgType = type;
    memcpy(msg->jsonString, text.data(), text.size());
    msg->jsonString[text.size()] = '\0';
    ThreadWebServer* self = m_pInstance;
    if (self && self->m_pQueue)
        self->m_pQueue->send(msg.get(), long(text.size()) + 5, 0); // a full queue drops the message
    return true;
}

void ThreadWebServer::pushProbe(const Json::Value& json) { push(MsgTypeProbe, json, "probe"); }

void ThreadWebServer::pushHyperionSpectrum(const Json::Value& json)
{
    // The spectra of many channels can outgrow one queue message (sixteen
    // channels of 799 points do): they then go in several messages of whole
    // channels, each a valid array, in channel order.
    static const char* const EVENT = "spectrum-info-msg";
    const std::string text = jsonifyEvt(json, EVENT);
    if (text.size() < WEBSERVER_MAX_JSON_STRING_LEN - 1 || !json.isArray() || json.size() < 2) {
        queueText(MsgTypeHyperionSpectrum, text);
        return;
    }
    const Json::ArrayIndex half = json.size() / 2;
    Json::Value first(Json::arrayValue), second(Json::arrayValue);
    for (Json::ArrayIndex i = 0; i < json.size(); ++i)
        (i < half ? first : second).append(json[i]);
    pushHyperionSpectrum(first);
    pushHyperionSpectrum(second);
}

uint32_t ThreadWebServer::getAndResetRefreshMs() { return m_lastMaxRefreshMs.exchange(0); }

void ThreadWebServer::noteRefreshMs(uint32_t gapMs)
{
    // 0 means "no pass": a pass that ended within the millisecond of the
    // previous one still counts as one.
    gapMs = std::max(gapMs, 1u);
    uint32_t longest = m_lastMaxRefreshMs.load();
    while (gapMs > longest && !m_lastMaxRefreshMs.compare_exchange_weak(longest, gapMs)) {
    }
}

void ThreadWebServer::handle(const Msg& msg)
{
    const WebHooks::Ws& ws = WebHooks::ws();
    if (msg.msgType == MsgTypeProbe && ws.probePublish)
        ws.probePublish(msg.jsonString);
    else if (msg.msgType == MsgTypeHyperionSpectrum && ws.hyperionPublish)
        ws.hyperionPublish(msg.jsonString);
}

void ThreadWebServer::stop()
{
    Thread::stop();
    // The loop sleeps in the queue's wait: end it now, not at the next turn.
    if (m_pQueue)
        m_pQueue->wake();
}

void ThreadWebServer::publishTurn()
{
    const WebHooks::Ws& ws = WebHooks::ws();
    call(ws.publishVarChanged);
    call(ws.publishNodeDataChanged);
    call(ws.publishUCDataChanged);
    call(ws.publishCurveChanged);
    const uint64_t now = nowMs();
    noteRefreshMs(static_cast<uint32_t>(now - m_lastPublishMs));
    m_lastPublishMs = now;
}

void ThreadWebServer::exec()
{
    if (!m_pCivetServer)
        return;
    for (const Route& route : ROUTES)
        m_pCivetServer->addHandler(route.path, route.handler);
    m_routesAdded.store(true);
    // Only now does the public port relay: a request that came with the
    // start would otherwise reach a server without routes and be told
    // "404 Not Found". Connections made meanwhile wait in the listen queue.
    m_pFront->start();

    m_lastPublishMs = nowMs();
    if (Application::theEnd())
        return;
    // Queued messages are handled as they come; between them the thread
    // sleeps until the next publishing turn, so an idle server wakes only
    // for its turns.
    std::unique_ptr<Msg> msg(new Msg);
    timespec turn;
    Utils::now_monotonic(&turn);
    Utils::addMsec(&turn, PUBLISH_MS);
    while (!isStopped() && !Application::theEnd()) {
        if (m_pQueue && m_pQueue->recvUntil(msg.get(), sizeof(Msg), turn)) {
            msg->jsonString[WEBSERVER_MAX_JSON_STRING_LEN - 1] = '\0';
            handle(*msg);
        } else if (!m_pQueue) {
            Utils::monotonicSleepMs(PUBLISH_MS);
        }
        if (isStopped() || Application::theEnd())
            break;
        timespec now;
        Utils::now_monotonic(&now);
        if (!Utils::isOlder(&turn, &now)) {
            publishTurn();
            Utils::addMsec(&turn, PUBLISH_MS);
            // After a long stall the turns start again from now, not in a burst.
            if (!Utils::isOlder(&turn, &now)) {
                turn = now;
                Utils::addMsec(&turn, PUBLISH_MS);
            }
        }
    }
}
