#pragma once
// The websocket event server on "/api/v1/dataloggersock": the connected
// browsers, what each subscribed to, and the events sent to them as
// {event name: payload}. Discrete events are published when they happen;
// the changes of values, groups, dashboard values and curves are published
// by the web server's publishing turns as one message per client and kind.
//
// Publications never write to a socket: they queue texts on the clients,
// whose own writer threads write them (see WSClient). Lock order:
// m_clientsMutex, then a client's queue mutex; nothing else is taken under
// m_clientsMutex (values are rendered outside it).
//
// A client too far behind is dropped: a message has waited for it more than
// 10 s or more than 32 MiB wait for it (WSClient sees that), or it answered
// none of the server library's pings for 14 s (the library then ends the
// connection, and handleClose sees it). It is logged with its address and
// the reason, sent a close frame with status 1008 when its connection can
// still take one, and its connection ends. The web front holds to the same
// rule where the server cannot see it (WebFront::Impl::checkWebsocket): a
// client that stops inside a frame it sends, which the library neither
// pings nor times out, and bytes written to the connection that the client
// has not taken.

#include <CivetServer.h>

#include <atomic>
#include <cstdint>
#include <json/value.h>
#include <list>
#include <pthread.h>
#include <string>
#include <unordered_map>

class Bitfield;
class WSClient;
namespace WsCommandReader {
struct Member;
}

class WSServer : public CivetWebSocketHandler
{
public:
    static constexpr const char* ROUTE = "/api/v1/dataloggersock";
    // An open websocket holds one of the HTTP server's 25 workers for its
    // whole life: beyond this many, new ones are refused, so that browsers
    // that stay open never leave the REST API without workers.
    static constexpr size_t MAX_CLIENTS = 10;
    // The largest message a client may send, in one frame or in several:
    // room for the largest command, every value identifier in one
    // subscription (about 130 kB). A longer one is refused.
    static constexpr size_t MAX_MESSAGE_BYTES = 256 * 1024;
    // A client is pinged after each PING_AFTER_MS without a word from it;
    // one that has said nothing for SILENT_MS, six pings unanswered, is
    // behind or gone.
    static constexpr uint32_t PING_AFTER_MS = 2000;
    static constexpr uint32_t SILENT_MS = 7 * PING_AFTER_MS;

    enum Event : uint32_t {
        STATUS_CHANGED = 0x1,
        DATA_VALUE_CHANGED = 0x2,
        DATA_CHANGED = 0x4,
        NODE_STATE_CHANGED = 0x8,
        ALARM_CREATED = 0x10,
        ALARM_CHANGED = 0x20,
        ALARM_DELETED = 0x40,
        PROBE = 0x80,
        SPECTRUM = 0x100,
        NODEDATA_CHANGED = 0x200,
        DATA_CREATED = 0x400,
        GRAPHPAGE_CREATED = 0x800,
        GRAPHPAGE_DELETED = 0x1000,
        GRAPHPAGE_UPDATED = 0x2000,
        DECIMALS_CHANGED = 0x4000,
        UCDATA_CHANGED = 0x8000,
        CURVE_CHANGED = 0x10000,
    };

    // Where the server meets the HTTP server thread: its route, and the web
    // queue that carries probe traces and spectra to the publishing thread.
    // By default ThreadWebServer's; tests put their own server there.
    struct WebServerLink {
        void (*attach)(WSServer* server) = nullptr;
        void (*detach)() = nullptr;
        void (*pushProbe)(const Json::Value& json) = nullptr;
        void (*pushSpectrum)(const Json::Value& json) = nullptr;
    };
    static void setWebServerLink(const WebServerLink& link);

    // Whether a connection may use the commands that change nodes (probe
    // back ends, editor identifiers, spectrum handlers), judged on its
    // opening request; by default the REST API's "ApiKey" rule. Null: every
    // connection may.
    typedef bool (*ChangeCheck)(const struct mg_connection* conn);
    static void setChangeCheck(ChangeCheck check);

    static void create();
    static void stop();
    static void destroy();
    static WSServer* instance() { return m_pInstance; }
    static bool isInitialized() { return m_initialized; }

    static void publish(const std::string& event, const Json::Value& message);
    static void probeBackend(const Json::Value& json);
    static void hyperionSpectrumHandler(const Json::Value& json, const std::string& text);
    static void nodeStateChangeHandler(uint32_t state, uint64_t date, const std::string& reason,
                                       const std::string& redId);
    // Recording started (true) or stopped; the recorder's status handler.
    static void threadDataLoggerStatusChangeHandler(bool recording);
    static void probePublish(const std::string& text);
    static void hyperionPublish(const std::string& text);

    // The four steps of a publishing turn, in this order.
    static void publishVarChanged();
    static void publishNodeDataChanged();
    static void publishUCDataChanged();
    static void publishCurveChanged();

    // For diagnostics and tests: connected (or only ready) clients, and the
    // number of client messages handled so far.
    static size_t nbClients(bool readyOnly = false);
    static uint64_t nbMessagesHandled() { return m_messagesHandled.load(); }
    // Messages waiting in the clients' outgoing queues; with `valuesOnly`,
    // only the merged value messages ("data-value-changed").
    static size_t nbQueuedMessages(bool valuesOnly = false);
    // The longest time a client's write in progress has lasted.
    static uint64_t longestWriteMs();

    ~WSServer() override;

    bool handleConnection(CivetServer* server, const struct mg_connection* conn) override;
    void handleReadyState(CivetServer* server, struct mg_connection* conn) override;
    bool handleData(CivetServer* server, struct mg_connection* conn, int bits, char* data, size_t length) override;
    void handleClose(CivetServer* server, const struct mg_connection* conn) override;

private:
    WSServer();
    // Client of the connection while it is in the list; under m_clientsMutex.
    static WSClient* findLocked(const struct mg_connection* conn);
    // Answers and logs a websocket beyond MAX_CLIENTS; under m_clientsMutex.
    static void refuseConnection(struct mg_connection* conn, const std::string& peer);
    // A frame of a message; the message once its last frame is in. False
    // when the connection is to end.
    bool receiveFrame(struct mg_connection* conn, int opcode, bool fin, const char* data, size_t length);
    void handleMessage(WSClient* client, const char* data, size_t length);
    // Answers a close frame with one echoing its status.
    static void answerClose(struct mg_connection* conn, const char* data, size_t length);
    // Reads a message as a command and runs it.
    void dispatch(WSClient* client, const char* data, size_t length);
    void subscribeEvent(WSClient* client, const std::string& name, bool on);
    void subscribeIds(WSClient* client, const WsCommandReader::Member& ids, int field, bool on);
    void subscribeNodeState(WSClient* client, const Json::Value& v);
    void subscribeProbe(WSClient* client, const Json::Value& v);
    void unsubscribeProbe(WSClient* client, const Json::Value& v);
    void subscribeSpectrum(WSClient* client, const Json::Value& v, bool on);
    void subscribeCurve(WSClient* client, const Json::Value& v, bool on);
    static bool mayChange(WSClient* client, const char* what);
    static void queueToClients(uint32_t bit, bool readyOnly, const std::string& text);
    static void publishTurn(int kind);

    static std::atomic<bool> m_initialized;
    static WSServer* m_pInstance;
    static std::list<WSClient*> m_clients;
    static pthread_mutex_t m_clientsMutex;
    static std::unordered_map<std::string, uint32_t> m_eventsmap;
    static Bitfield* m_pValuesChangedBF;
    static Bitfield* m_pVarsChangedBF;
    static Bitfield* m_pNodeDataChangedBF;
    static Bitfield* m_pUcDataChangedBF;
    static uint64_t m_nextSerial;
    static std::atomic<uint64_t> m_messagesHandled;
    static WebServerLink m_link;
    static ChangeCheck m_changeCheck;
};
