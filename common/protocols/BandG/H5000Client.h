#pragma once
// Client of a B&G H5000 processor's websocket data service (JSON text
// messages). It learns the processor's variables, subscribes to the
// identifiers its owner asked for and writes each received value into a
// float value of the owner's first output, named after the variable's long
// name; after every data message the owner sends that output. It reconnects
// by itself after 5 s without a connection or 2 s of silence.
//
// A Qt object of the main thread's event loop: everything but
// getKnownVariables() runs there. getKnownVariables() may be called from any
// thread (the web server's workers).

#include "nodes/Companion.h"
#include "physical_unit_c.h"

#include <QObject>
#include <QAbstractSocket>
#include <QUrl>

#include <json/value.h>
#include <json/writer.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class NodeDataValue;
class QTimer;
class QWebSocket;

class H5000Client : public QObject, public Companion
{
    Q_OBJECT

public:
    enum State {
        INIT = 0,
        STARTING = 1,
        DISCONNECTED = 2,
        CONNECTING = 3,
        CONNECTED = 4,
        LISTING_VARS = 5,
        VAR_LISTED = 6,
        OPERATIONAL = 7,
        STOPPING = 8,
        STOP = 9,
        ERROR = 10,
    };

    // One variable described by the processor.
    struct H5000Var {
        std::string name; // "lname", UTF-8
        uint32_t id = 0;
        PhysicalUnit::UNIT unit = PhysicalUnit::UNSET;
    };
    typedef std::unordered_map<uint32_t, NodeDataValue*> IdMap;
    typedef std::unordered_map<uint32_t, H5000Var> KnownVariables;
    typedef std::vector<uint32_t> AskedVariables;

    // Time allowed to connect, and the longest silence once connected.
    static constexpr int CONNECT_TIMEOUT_MS = 5000;
    static constexpr int SILENCE_TIMEOUT_MS = 2000;
    // Pause between a close by the peer and the next attempt.
    static constexpr int RECONNECT_DELAY_MS = 1000;

    H5000Client(const std::string& url, ThreadedNode* owner, bool debug, QObject* parent = nullptr);
    ~H5000Client() override;
    H5000Client(const H5000Client&) = delete;
    H5000Client& operator=(const H5000Client&) = delete;

    // Asks for one identifier (duplicates kept); before start(), or taken
    // into account at the next variable listing.
    void listenVarId(uint32_t id);
    void start();
    void stop();

    // A copy of the variables the processor described (kept across
    // reconnections); any thread.
    KnownVariables getKnownVariables() const;
    State getClientState() const { return m_state.load(std::memory_order_acquire); }

    static std::string h5000StateName(State state);
    // Exact, case-sensitive; UNSET for any other text.
    static PhysicalUnit::UNIT h5000UnitToPhysicalUnit(const std::string& unit);

public slots:
    void onConnected();
    void onStateChanged(QAbstractSocket::SocketState state);
    void onClosed();
    void onWsError(QAbstractSocket::SocketError error);
    void onTextMessageReceived(const QString& message);
    void onTimeOut();

private slots:
    void onReconnectDelay();

private:
    void connectWs();
    void disconnectWs();
    // Hands a socket that is no longer ours to the event loop for deletion,
    // after cutting it off from this client (its queued signals are then
    // recognised as stale and ignored).
    void dropSocket();
    bool fromCurrentSocket() const;
    void getVarList();
    void buildRequestFrame();
    void requestData();
    bool decodeData(const Json::Value& data);
    bool decodeDataList(const Json::Value& dataList);
    bool decodeDataInfo(const Json::Value& dataInfo);
    void setH5000State(State state);
    void changeState();
    void sendText(const std::string& text);

    QWebSocket* m_pWebSocket = nullptr;
    QTimer* m_pTimer = nullptr;
    QTimer* m_pReconnectTimer = nullptr;
    QUrl m_url;
    bool m_debug;
    QString m_dataRequestMsg;
    IdMap m_IdMap;
    // Guards m_knownVariables, read by other threads.
    mutable std::mutex m_knownMutex;
    KnownVariables m_knownVariables;
    AskedVariables m_askedVariables;
    Json::Value m_jsonRequest;
    std::atomic<State> m_state{INIT};
    bool m_mute = false;
    bool m_dataRequestOnce = false;
    Json::StyledWriter m_writer;
};
