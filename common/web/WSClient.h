#pragma once
// One browser connected to the websocket event server: what it subscribed
// to, and its outgoing queue. Publications only queue texts; the client's
// own writer thread does the socket writes, so a slow browser holds up
// nobody but itself. The per-turn messages (values, definitions, groups,
// dashboard values) are coalesced while the client is behind: the unsent
// message of a kind is replaced by one covering the union of the ids with
// their newest state. A client that falls too far behind is dropped (see
// WSServer for the rule).

#include "utils/Bitfield.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <forward_list>
#include <memory>
#include <pthread.h>
#include <string>

struct mg_connection;
class NodeBase;
class WSClientWriter;

class WSClient
{
public:
    enum State : int { CONNECTED = 1, READY = 2 };
    // The per-turn kinds, each with at most one message in the queue.
    enum TurnKind : int { VALUES = 0, VARS = 1, GROUPS = 2, UCDATA = 3, NB_TURN_KINDS = 4, DISCRETE = -1 };
    typedef std::shared_ptr<const std::string> Text;

    WSClient(mg_connection* conn, uint64_t serial, const std::string& peer);
    ~WSClient();
    WSClient(const WSClient&) = delete;
    WSClient& operator=(const WSClient&) = delete;

    // Writes one text frame on the connection (the writer thread's call);
    // nothing once a close frame went out; false when it failed, possibly
    // in the middle of the frame.
    bool sendString(const std::string& text);
    // Writes the close frame with `payload` (status code and reason), unless
    // one went out already or a frame was left cut; no frame follows it.
    void sendClose(const std::string& payload);
    // Queues {event: message} (compact JSON and a line feed).
    void publishEvt(const std::string& event, const std::string& messageJson);
    // Queues a ready text; false when the client is (now) dropped.
    bool queue(const Text& text);
    // Queues or replaces the message of a turn kind covering `ids`.
    bool queueTurn(TurnKind kind, const Text& text, const Bitfield& ids);
    // The ids of the unsent message of `kind` ORed into `ids`; true when there
    // is one (the client is behind).
    bool pendingTurn(TurnKind kind, Bitfield& ids) const;
    bool isDropped() const { return m_dropped.load(); }
    // Stops all traffic to the client (logged with `why`); it stays listed
    // until its connection closes.
    void drop(const char* why);
    size_t queuedMessages() const;
    size_t queuedMessages(TurnKind kind) const;
    // How long the write in progress has lasted (0: none): a write that lasts
    // seconds waits on a connection the browser no longer reads.
    uint64_t writingForMs() const;

    // Writer side: waits for the next text (null: stop or dropped).
    Text next();
    void written();
    void stopWriter();

    mg_connection* m_conn;
    const uint64_t m_serial;
    const std::string m_peer;
    std::atomic<int> m_state{CONNECTED};
    // Whether this connection may change nodes (probe back ends, editor ids).
    bool m_mayChange = true;

    // What the client sends, as its connection's worker thread receives it
    // (only that thread touches these): the message whose frames are still
    // coming, whether it grew beyond the limit, whether the client sent a
    // close frame, and which faults of the client were logged (one line per
    // connection each) or only counted.
    std::string m_partial;
    bool m_inMessage = false;
    bool m_partialTooBig = false;
    bool m_closeReceived = false;
    bool m_faultLogged = false;
    bool m_tooBigLogged = false;
    uint64_t m_faultsNotLogged = 0;

    // Subscriptions; changed and read under the server's client-list mutex.
    uint32_t m_subscribedEvt = 0;
    Bitfield m_pSubscribedDataField;
    Bitfield m_pSubscribedNodeDataField;
    Bitfield m_pSubscribedUCDataField;
    std::forward_list<NodeBase*> m_subscribedCurveNodeList;

    // Limits of the queue, shared by every client.
    static void setLimits(size_t maxBytes, uint32_t maxLagMs);
    static size_t maxBytes() { return m_maxBytes.load(); }
    static uint32_t maxLagMs() { return m_maxLagMs.load(); }

private:
    struct Entry {
        Text text;
        TurnKind kind;
        uint64_t queuedMs;
    };
    // Under m_queueMutex: drops the client when it is too far behind.
    bool checkLagLocked(uint64_t nowMs);
    // Writes `size` bytes on the connection, with the connection locked.
    bool writeAll(const char* data, size_t size);
    void dropLocked();
    void pushLocked(const Text& text, TurnKind kind);

    mutable pthread_mutex_t m_queueMutex;
    pthread_cond_t m_queueCond;
    std::deque<Entry> m_queue;
    size_t m_queuedBytes = 0;
    Bitfield* m_pending[NB_TURN_KINDS];
    bool m_hasPending[NB_TURN_KINDS] = {};
    bool m_writing = false;
    uint64_t m_writeStartMs = 0;
    std::atomic<bool> m_dropped{false};
    bool m_stop = false;
    // Under the connection's lock: a close frame went out; a write failed,
    // possibly in the middle of a frame.
    bool m_closeSent = false;
    bool m_frameCut = false;
    WSClientWriter* m_pWriter = nullptr;

    static std::atomic<size_t> m_maxBytes;
    static std::atomic<uint32_t> m_maxLagMs;
};
