#pragma once
// The thread that owns the embedded HTTP server: it registers the REST
// routes under "/api/v1/", hosts the websocket route, hands each message of
// the web queue on as it comes and runs the websocket publishing turns every
// 250 ms.

#include "utils/system/Thread.h"

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CivetServer;
class WSServer;
class Queue;
class WebFront;

class ThreadWebServer : public Thread
{
public:
    static constexpr uint32_t WEBSERVER_MAX_JSON_STRING_LEN = 65536;
    static constexpr const char* QUEUE_NAME = "/WEBSERVER_QUEUE";
    static constexpr long QUEUE_SIZE = 1024;
    static constexpr const char* DEFAULT_PORT = "9000";
    static constexpr const char* WEBSOCKET_ROUTE = "/api/v1/dataloggersock";

    enum MsgType : uint32_t { MsgTypeProbe = 0, MsgTypeHyperionSpectrum = 1, MsgTypeLast = 2 };
    struct Msg {
        uint32_t msgType;
        char jsonString[WEBSERVER_MAX_JSON_STRING_LEN];
    };
    static constexpr long QUEUE_MSG_SIZE = sizeof(Msg);

    static void create();
    static void destroy();
    static ThreadWebServer* instance() { return m_pInstance; }

    // Called by the websocket event server (through its link) to serve its
    // route on this HTTP server.
    static void attachWsServer(WSServer* server);
    static void detachWsServer();

    static void pushProbe(const Json::Value& json);
    static void pushHyperionSpectrum(const Json::Value& json);
    static std::string jsonifyEvt(const Json::Value& json, const std::string& event);
    // The longest gap in ms between two publishing passes since the last
    // call, 0 when no pass ended meanwhile.
    static uint32_t getAndResetRefreshMs();
    // Notes the gap that ended a publishing pass (kept when it is the
    // longest since the last getAndResetRefreshMs).
    static void noteRefreshMs(uint32_t gapMs);

    // The port the server was asked to listen on ("WebServer"/"Port", else
    // CORVANEAPP_PORT, else 9000).
    static std::string choosePort();
    // The paths of the REST routes, in registration order (the websocket
    // route, WEBSOCKET_ROUTE, is not among them).
    static std::vector<std::string> routePaths();
    // True when the HTTP server runs.
    static bool serving();
    // True when the server was created and could not start (its port taken,
    // say): no publishing pass will ever come, which is no slowdown.
    static bool launchFailed();
    // The server's own port on 127.0.0.1, behind the front (0 when it does
    // not run).
    static uint16_t serverPort();
    // Waits until no route handler runs any more (at most `timeoutMs`); for
    // the stop sequence, after the stop flag and before the graph goes.
    static bool waitRequestsDone(uint32_t timeoutMs);

    ~ThreadWebServer() override;

    // Sets the stop flag and ends the loop's wait at once.
    void stop() override;

protected:
    void exec() override;

private:
    ThreadWebServer();
    static void push(MsgType type, const Json::Value& json, const char* event);
    // Queues `text` whole; false (and a log line) when it does not fit.
    static bool queueText(MsgType type, const std::string& text);
    void handle(const Msg& msg);
    void publishTurn();

    static ThreadWebServer* m_pInstance;
    static std::atomic<uint32_t> m_lastMaxRefreshMs;

    std::unique_ptr<Queue> m_pQueue;
    std::vector<std::string> m_options;
    std::unique_ptr<WebFront> m_pFront;
    std::unique_ptr<CivetServer> m_pCivetServer;
    std::atomic<bool> m_routesAdded{false};
    uint16_t m_serverPort = 0;
    uint64_t m_lastPublishMs = 0;
};
