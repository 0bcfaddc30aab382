#include "web/WSServer.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/UcDataValue.h"
#include "nodes/datalogger/ThreadDataLogger.h"
#include "nodes/probe/NodeProbe.h"
#include "utils/Bitfield.h"
#include "utils/BurstLog.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"
#include "web/LiveCurves.h"
#include "web/SpectrumSource.h"
#include "web/WSClient.h"
#include "web/WSJson.h"
#include "web/ThreadWebServer.h"
#include "web/WebFront.h"
#include "web/WebApiKey.h"
#include "web/WsCommandReader.h"

#include <civetweb.h>
#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

struct EventEntry {
    const char* name;
    uint32_t bit;
};

// The events a client may subscribe to, in bit order. Probe traces (0x80)
// and spectra (0x100) have no name: their own subscriptions set them.
const EventEntry EVENTS[] = {
    {"status-changed", WSServer::STATUS_CHANGED},
    {"data-value-changed", WSServer::DATA_VALUE_CHANGED},
    {"data-changed", WSServer::DATA_CHANGED},
    {"node-state-changed", WSServer::NODE_STATE_CHANGED},
    {"alarm-created", WSServer::ALARM_CREATED},
    {"alarm-changed", WSServer::ALARM_CHANGED},
    {"alarm-deleted", WSServer::ALARM_DELETED},
    {"nodedata-changed", WSServer::NODEDATA_CHANGED},
    {"data-created", WSServer::DATA_CREATED},
    {"graphpage-created", WSServer::GRAPHPAGE_CREATED},
    {"graphpage-deleted", WSServer::GRAPHPAGE_DELETED},
    {"graphpage-updated", WSServer::GRAPHPAGE_UPDATED},
    {"decimals-changed", WSServer::DECIMALS_CHANGED},
    {"ucdata-changed", WSServer::UCDATA_CHANGED},
    {"curve-changed", WSServer::CURVE_CHANGED},
};

// The per-turn messages: which event bit a client needs, the event name, the
// size of the identifier field and how one identifier is rendered.
struct TurnEntry {
    uint32_t bit;
    const char* event;
    uint32_t bits;
    Json::Value (*render)(uint32_t id);
};

const TurnEntry TURNS[WSClient::NB_TURN_KINDS] = {
    {WSServer::DATA_VALUE_CHANGED, "data-value-changed", NodeData::MAX_VARIABLES,
     [](uint32_t id) { return NodeData::getVarJson(VarId(id), true, false); }},
    {WSServer::DATA_VALUE_CHANGED, "data-changed", NodeData::MAX_VARIABLES,
     [](uint32_t id) { return NodeData::getVarJson(VarId(id), false, false); }},
    {WSServer::NODEDATA_CHANGED, "nodedata-changed", NodeData::MAX_GROUPS,
     [](uint32_t id) { return NodeData::getGroupJson(GroupId(id), false); }},
    {WSServer::UCDATA_CHANGED, "ucdata-changed", UcDataValue::MAX_UC_VALUES,
     [](uint32_t id) { return UcDataValueHolder::getUcDataValueJson(UcDataValueId(id), false); }},
};

// Calls fn(index) for every set bit, lowest first, reading whole bytes.
template <typename F>
void forEachBit(const Bitfield& b, F fn)
{
    const uint8_t* d = b.data();
    for (size_t i = 0; i < b.sizeInBytes(); ++i) {
        uint8_t byte = d[i];
        while (byte) {
            int bit = __builtin_ctz(byte);
            uint32_t index = uint32_t(i * 8 + bit);
            if (index < b.bits())
                fn(index);
            byte &= uint8_t(byte - 1);
        }
    }
}

bool sameBits(const Bitfield& a, const Bitfield& b)
{
    return a.sizeInBytes() == b.sizeInBytes() && memcmp(a.data(), b.data(), a.sizeInBytes()) == 0;
}

bool anyBit(const Bitfield& b)
{
    const uint8_t* d = b.data();
    for (size_t i = 0; i < b.sizeInBytes(); ++i)
        if (d[i])
            return true;
    return false;
}

// A client's message that is malformed or names what does not exist: the
// first of its connection is logged, later ones only counted (a browser that
// repeats its mistake must not flood the log). Legal messages log nothing.
void clientFault(WSClient* client, const std::string& text)
{
    if (client->m_faultLogged) {
        ++client->m_faultsNotLogged;
        return;
    }
    client->m_faultLogged = true;
    // A line shows the start of a long text a client sent (a message may be
    // 256 KiB, and the log drops a piece longer than its lines whole).
    constexpr size_t SHOWN = 1024;
    Log << (text.size() > SHOWN ? text.substr(0, SHOWN) + "... (" + std::to_string(text.size()) + " bytes)" : text)
        << " [" << client->m_peer << ", further faults of this connection are not logged]" << std::endl;
}

// A node identifier: a text, or a number read as its text. Anything else is
// a fault under the command's name, and refused.
bool idText(WSClient* client, const Json::Value& v, const char* command, const char* member, std::string& out)
{
    if (v.isString() || v.isNumeric()) {
        out = v.asString();
        return true;
    }
    clientFault(client, std::string("WSServer: ") + command + ": " + member + " must be a text, not " +
                            WSJson::compact(v));
    return false;
}

// An object command's members: false (a fault) when `v` is not an object.
bool isObjectCommand(WSClient* client, const Json::Value& v, const char* command)
{
    if (v.isObject())
        return true;
    clientFault(client, std::string("WSServer: ") + command + ": an object is expected, not " + WSJson::compact(v));
    return false;
}

// What a refused message shows of itself in the log: a flood of large texts
// must not become a flood of log.
constexpr size_t MAX_LOGGED_BYTES = 256;

bool startsWith(const char* data, size_t len, const char* prefix)
{
    size_t n = strlen(prefix);
    return len >= n && memcmp(data, prefix, n) == 0;
}

// A large message leaves the heap of the worker thread that read it with
// as much free memory, which the allocator keeps for that thread: each of
// the server's workers would hold on to its largest message (and its
// transient copies) for good. Once such a message is handled, free memory
// goes back to the system.
constexpr size_t GIVE_BACK_AFTER_BYTES = 64 * 1024;

void giveBackAfter(size_t bytes)
{
    if (bytes >= GIVE_BACK_AFTER_BYTES)
        malloc_trim(0);
}

// A status code a close frame may carry: the defined ones and those left to
// libraries and applications (1005, 1006 and 1015 only ever stand for a
// missing status or a connection that ended without one).
bool sendableCloseCode(unsigned code)
{
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Status 1002, a protocol error, of a close frame.
const char PROTOCOL_ERROR[] = "\x03\xea";

} // namespace

std::atomic<bool> WSServer::m_initialized{false};
WSServer* WSServer::m_pInstance = nullptr;
std::list<WSClient*> WSServer::m_clients;
pthread_mutex_t WSServer::m_clientsMutex = PTHREAD_MUTEX_INITIALIZER;
std::unordered_map<std::string, uint32_t> WSServer::m_eventsmap;
Bitfield* WSServer::m_pValuesChangedBF = nullptr;
Bitfield* WSServer::m_pVarsChangedBF = nullptr;
Bitfield* WSServer::m_pNodeDataChangedBF = nullptr;
Bitfield* WSServer::m_pUcDataChangedBF = nullptr;
uint64_t WSServer::m_nextSerial = 1;
std::atomic<uint64_t> WSServer::m_messagesHandled{0};
// The HTTP server thread carries the route and the web queue; the commands
// that change nodes follow the REST API's key rule.
WSServer::WebServerLink WSServer::m_link = [] {
    WebServerLink link;
    link.attach = [](WSServer* server) { ThreadWebServer::attachWsServer(server); };
    link.detach = &ThreadWebServer::detachWsServer;
    link.pushProbe = &ThreadWebServer::pushProbe;
    link.pushSpectrum = &ThreadWebServer::pushHyperionSpectrum;
    return link;
}();
WSServer::ChangeCheck WSServer::m_changeCheck = [](const mg_connection* conn) {
    return WebApiKey::isAuthorized(conn);
};

void WSServer::setWebServerLink(const WebServerLink& link) { m_link = link; }
void WSServer::setChangeCheck(ChangeCheck check) { m_changeCheck = check; }

WSServer::WSServer()
{
    m_eventsmap.clear();
    for (const EventEntry& e : EVENTS)
        m_eventsmap[e.name] = e.bit;
    m_pValuesChangedBF = new Bitfield(NodeData::MAX_VARIABLES);
    m_pVarsChangedBF = new Bitfield(NodeData::MAX_VARIABLES);
    m_pNodeDataChangedBF = new Bitfield(NodeData::MAX_GROUPS);
    m_pUcDataChangedBF = new Bitfield(UcDataValue::MAX_UC_VALUES);
    if (MutexAttr::pthread_mutex_robust_init(&m_clientsMutex) != 0)
        Application::notifyConstructorError("WSServer:WSServer: failed to initialize m_clientsMutex\n");
    if (m_link.attach)
        m_link.attach(this);
    // Kept for the life of the program: it publishes nothing once the
    // server is gone.
    ThreadDataLogger::addStatusChangeHandler(
        [](ThreadDataLogger::Status s) { threadDataLoggerStatusChangeHandler(s == ThreadDataLogger::Start); });
}

WSServer::~WSServer()
{
    // Connections still open keep the server's handler no longer; their
    // writers must not outlive it.
    std::list<WSClient*> left;
    {
        MutexLock lock(m_clientsMutex);
        left.swap(m_clients);
    }
    for (WSClient* c : left)
        delete c;
    delete m_pValuesChangedBF;
    delete m_pVarsChangedBF;
    delete m_pNodeDataChangedBF;
    delete m_pUcDataChangedBF;
    m_pValuesChangedBF = m_pVarsChangedBF = m_pNodeDataChangedBF = m_pUcDataChangedBF = nullptr;
}

void WSServer::create()
{
    if (m_pInstance)
        return;
    // Blocks of 128 KiB and more (a message's frame and its copies) are
    // mapped for themselves and unmapped when freed. Left to itself, the
    // allocator raises that bound to the largest block freed so far, and
    // such blocks then stay in the heap of each worker thread that read one.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    m_pInstance = new WSServer();
    // Values created from now on are announced to the browsers.
    Node::setValueCreatedHook([](const Json::Value& v) { WSServer::publish("data-created", v); });
    m_initialized = true;
}

void WSServer::stop()
{
    m_initialized = false;
    Node::setValueCreatedHook(nullptr);
    if (m_link.detach)
        m_link.detach();
}

void WSServer::destroy()
{
    m_initialized = false;
    delete m_pInstance;
    m_pInstance = nullptr;
}

size_t WSServer::nbClients(bool readyOnly)
{
    MutexLock lock(m_clientsMutex);
    size_t n = 0;
    for (WSClient* c : m_clients)
        if (!readyOnly || c->m_state.load() == WSClient::READY)
            ++n;
    return n;
}

size_t WSServer::nbQueuedMessages(bool valuesOnly)
{
    MutexLock lock(m_clientsMutex);
    size_t n = 0;
    for (WSClient* c : m_clients)
        n += valuesOnly ? c->queuedMessages(WSClient::VALUES) : c->queuedMessages();
    return n;
}

uint64_t WSServer::longestWriteMs()
{
    MutexLock lock(m_clientsMutex);
    uint64_t longest = 0;
    for (WSClient* c : m_clients)
        longest = std::max(longest, c->writingForMs());
    return longest;
}

// ---- Publications ----

void WSServer::queueToClients(uint32_t bit, bool readyOnly, const std::string& text)
{
    WSClient::Text shared = std::make_shared<const std::string>(text);
    MutexLock lock(m_clientsMutex);
    for (WSClient* c : m_clients)
        if ((c->m_subscribedEvt & bit) && (!readyOnly || c->m_state.load() == WSClient::READY))
            c->queue(shared);
}

void WSServer::publish(const std::string& event, const Json::Value& message)
{
    if (!m_initialized)
        return;
    auto it = m_eventsmap.find(event);
    if (it == m_eventsmap.end()) {
        Log << "Publish unsupported websocket event " << event << std::endl;
        return;
    }
    queueToClients(it->second, true, WSJson::event(event, WSJson::compact(message)));
}

void WSServer::probeBackend(const Json::Value& json)
{
    if (m_link.pushProbe)
        m_link.pushProbe(json);
}

void WSServer::hyperionSpectrumHandler(const Json::Value& json, const std::string&)
{
    if (m_link.pushSpectrum)
        m_link.pushSpectrum(json);
}

void WSServer::nodeStateChangeHandler(uint32_t state, uint64_t date, const std::string& reason,
                                      const std::string& redId)
{
    if (!m_initialized)
        return;
    Json::Value payload(Json::objectValue);
    payload["id"] = redId;
    payload["stateDate"] = Json::UInt64(date);
    payload["state"] = NodeBase::nodeStateName(NodeBase::NodeState(state));
    if (!reason.empty())
        payload["stateReason"] = reason;
    queueToClients(NODE_STATE_CHANGED, true, WSJson::event("node-state-changed", WSJson::compact(payload)));
}

void WSServer::threadDataLoggerStatusChangeHandler(bool recording)
{
    Json::Value payload(Json::objectValue);
    payload["recording"] = recording;
    publish("status-changed", payload);
}

void WSServer::probePublish(const std::string& text)
{
    if (m_initialized)
        queueToClients(PROBE, true, text);
}

void WSServer::hyperionPublish(const std::string& text)
{
    if (m_initialized)
        queueToClients(SPECTRUM, false, text);
}

// ---- Publishing turns ----

void WSServer::publishTurn(int kind)
{
    const TurnEntry& turn = TURNS[kind];
    Bitfield& changed = kind == WSClient::VALUES   ? *m_pValuesChangedBF
                        : kind == WSClient::VARS   ? *m_pVarsChangedBF
                        : kind == WSClient::GROUPS ? *m_pNodeDataChangedBF
                                                   : *m_pUcDataChangedBF;
    struct Target {
        WSClient* client;
        uint64_t serial;
        Bitfield ids;
        bool behind;
    };
    std::vector<Target> targets;
    Bitfield needed(turn.bits);
    // 1. Who gets what: watched and changed, plus what a client still has
    // unsent of this kind (it then gets the newest state of the union).
    {
        MutexLock lock(m_clientsMutex);
        for (WSClient* c : m_clients) {
            if (c->m_state.load() != WSClient::READY || !(c->m_subscribedEvt & turn.bit) || c->isDropped())
                continue;
            Bitfield ids = changed;
            if (kind == WSClient::VALUES)
                ids &= c->m_pSubscribedDataField;
            else if (kind == WSClient::GROUPS)
                ids &= c->m_pSubscribedNodeDataField;
            else if (kind == WSClient::UCDATA)
                ids &= c->m_pSubscribedUCDataField;
            bool behind = c->pendingTurn(WSClient::TurnKind(kind), ids);
            if (!anyBit(ids))
                continue;
            needed |= ids;
            targets.push_back(Target{c, c->m_serial, ids, behind});
        }
    }
    if (targets.empty())
        return;

    // 2. Each identifier rendered once for every client, outside the client
    // list lock (rendering takes the registries' and values' locks).
    static std::vector<std::string> cache[WSClient::NB_TURN_KINDS];
    std::vector<std::string>& rendered = cache[kind];
    rendered.resize(turn.bits);
    Bitfield have(turn.bits);
    forEachBit(needed, [&](uint32_t id) {
        Json::Value v = turn.render(id);
        if (v.isNull())
            return;
        rendered[id] = WSJson::compact(v);
        have.set(id);
    });
    auto build = [&](const Bitfield& ids) {
        std::string payload = "[";
        forEachBit(ids, [&](uint32_t id) {
            if (!have.get(id))
                return;
            if (payload.size() > 1)
                payload += ',';
            payload += rendered[id];
        });
        payload += ']';
        return payload.size() > 2 ? std::make_shared<const std::string>(WSJson::event(turn.event, payload))
                                  : WSClient::Text();
    };
    WSClient::Text all;
    bool allBuilt = false;
    std::vector<WSClient::Text> texts(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!targets[i].behind && sameBits(targets[i].ids, changed)) {
            if (!allBuilt) {
                all = build(changed);
                allBuilt = true;
            }
            texts[i] = all;
        } else {
            texts[i] = build(targets[i].ids);
        }
    }

    // 3. Queue them on the clients that are still there.
    MutexLock lock(m_clientsMutex);
    for (size_t i = 0; i < targets.size(); ++i) {
        if (!texts[i])
            continue;
        for (WSClient* c : m_clients)
            if (c == targets[i].client && c->m_serial == targets[i].serial) {
                c->queueTurn(WSClient::TurnKind(kind), texts[i], targets[i].ids);
                break;
            }
    }
}

void WSServer::publishVarChanged()
{
    if (!m_initialized)
        return;
    NodeDataValueAdd::getAndResetValuesBF(*m_pValuesChangedBF);
    NodeDataValueAdd::getAndResetVarsBF(*m_pVarsChangedBF);
    publishTurn(WSClient::VALUES);
    publishTurn(WSClient::VARS);
}

void WSServer::publishNodeDataChanged()
{
    if (!m_initialized)
        return;
    NodeData::getAndResetNodesDataBF(*m_pNodeDataChangedBF);
    publishTurn(WSClient::GROUPS);
}

void WSServer::publishUCDataChanged()
{
    if (!m_initialized)
        return;
    UcDataValue::getAndResetUCVarsBF(*m_pUcDataChangedBF);
    publishTurn(WSClient::UCDATA);
}

void WSServer::publishCurveChanged()
{
    if (!m_initialized)
        return;
    while (NodeBase* node = LiveCurves::getAndResetChanged())
        queueToClients(CURVE_CHANGED, true, WSJson::event("curve-changed", WSJson::compact(node->getName())));
}

// ---- Connections ----

WSClient* WSServer::findLocked(const mg_connection* conn)
{
    for (WSClient* c : m_clients)
        if (c->m_conn == conn)
            return c;
    return nullptr;
}

bool WSServer::handleConnection(CivetServer*, const mg_connection* conn)
{
    if (mg_get_user_connection_data(conn)) {
        Log << "Client already registered" << std::endl;
        return true;
    }
    const std::string peer = WebFront::clientOf(conn);
    MutexLock lock(m_clientsMutex);
    if (m_clients.size() >= MAX_CLIENTS) {
        refuseConnection(const_cast<mg_connection*>(conn), peer);
        return false;
    }
    WSClient* c = new WSClient(const_cast<mg_connection*>(conn), m_nextSerial++, peer);
    c->m_mayChange = m_changeCheck ? m_changeCheck(conn) : true;
    mg_set_user_connection_data(conn, c);
    m_clients.push_back(c);
    return true;
}

void WSServer::refuseConnection(mg_connection* conn, const std::string& peer)
{
    // The handshake is answered with a plain refusal, so that the browser
    // is told rather than left with a dropped connection.
    static const char REPLY[] = "HTTP/1.1 503 Too many websocket clients\r\nContent-Length: 0\r\n"
                                "Connection: close\r\n\r\n";
    mg_write(conn, REPLY, sizeof REPLY - 1);
    static BurstLog burst(10000);
    uint64_t unlogged = 0;
    if (burst.event(unlogged)) {
        Log << "WSServer: websocket from " << peer << " refused, " << MAX_CLIENTS << " clients connected already";
        if (unlogged)
            Log << " (" << unlogged << " more refused before)";
        Log << std::endl;
    }
}

void WSServer::handleReadyState(CivetServer*, mg_connection* conn)
{
    MutexLock lock(m_clientsMutex);
    if (WSClient* c = findLocked(conn))
        c->m_state.store(WSClient::READY);
}

void WSServer::handleClose(CivetServer*, const mg_connection* conn)
{
    WSClient* c = nullptr;
    {
        MutexLock lock(m_clientsMutex);
        c = findLocked(conn);
        if (c)
            m_clients.remove(c);
    }
    if (!c)
        return;
    // The server library ends a connection itself when the client has
    // answered none of its pings (see ThreadWebServer): with neither a close
    // frame from the client nor its end, that is the rule on clients behind.
    // Its writer tells it so on its way out.
    if (m_initialized && !c->isDropped() && !c->m_closeReceived && WebFront::clientConnected(conn))
        c->drop("too far behind (no answer to the pings)");
    if (c->m_faultsNotLogged)
        Log << "WSServer: client " << c->m_peer << " closed, " << c->m_faultsNotLogged
            << " more faulty messages of it not logged" << std::endl;
    // Joins the writer before the connection goes away.
    delete c;
    mg_set_user_connection_data(conn, nullptr);
}

// Frames come one by one, with their kind and whether they end a message:
// a message in several frames is joined before it is read. Pings are
// answered by the server library; a close frame is answered here, and the
// library then ends the connection.
bool WSServer::handleData(CivetServer*, mg_connection* conn, int bits, char* data, size_t length)
{
    const int opcode = bits & 0x0f;
    // Whatever one frame meets is logged and the frame dropped: it must not
    // reach the server library's thread, which would end the process.
    try {
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) {
            answerClose(conn, data, length);
            m_messagesHandled.fetch_add(1);
            return false;
        }
        if (opcode == MG_WEBSOCKET_OPCODE_CONTINUATION || opcode == MG_WEBSOCKET_OPCODE_TEXT ||
            opcode == MG_WEBSOCKET_OPCODE_BINARY)
            return receiveFrame(conn, opcode, (bits & 0x80) != 0, data, length);
    } catch (const std::exception& e) {
        Log << "ERROR, WSServer: message dropped: " << e.what() << std::endl;
    } catch (...) {
        Log << "ERROR, WSServer: message dropped" << std::endl;
    }
    return true;
}

void WSServer::answerClose(mg_connection* conn, const char* data, size_t length)
{
    // The status is echoed; a close without one is answered without one,
    // a malformed status with a protocol error.
    std::string reply;
    if (length >= 2) {
        const unsigned code = (unsigned(uint8_t(data[0])) << 8) | uint8_t(data[1]);
        reply = sendableCloseCode(code) ? std::string(data, 2) : PROTOCOL_ERROR;
        if (startsWith(data + 2, length - 2, "Normal connection closure"))
            Log << "WSServer::handleData: " << "Normal connection closure" << std::endl;
    } else if (length == 1) {
        reply = PROTOCOL_ERROR;
    }
    WSClient* client;
    {
        MutexLock lock(m_clientsMutex);
        client = findLocked(conn);
    }
    // Close frames come on the connection's own worker thread, so the
    // client cannot be closed meanwhile; its writer sends nothing after.
    if (client) {
        client->m_closeReceived = true;
        client->sendClose(reply);
        return;
    }
    mg_lock_connection(conn);
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, reply.data(), reply.size());
    mg_unlock_connection(conn);
}

bool WSServer::receiveFrame(mg_connection* conn, int opcode, bool fin, const char* data, size_t length)
{
    WSClient* client;
    {
        MutexLock lock(m_clientsMutex);
        client = findLocked(conn);
    }
    // Frames run on the connection's own worker thread, so the client
    // cannot be closed meanwhile, and its message is that thread's alone.
    if (!client)
        return true;
    // A dropped client's connection ends: it was told why, if it could be.
    if (client->isDropped())
        return false;
    const auto tooBig = [&](size_t bytes) {
        if (client->m_tooBigLogged) {
            ++client->m_faultsNotLogged;
            return;
        }
        client->m_tooBigLogged = true;
        Log << "WSServer: a message of more than " << MAX_MESSAGE_BYTES << " bytes from " << client->m_peer
            << " refused (" << bytes << " bytes so far); further ones of this connection are not logged"
            << std::endl;
    };
    if (opcode == MG_WEBSOCKET_OPCODE_CONTINUATION) {
        if (!client->m_inMessage) {
            clientFault(client, "WSServer::handleData: a continuation frame without a message to continue");
            m_messagesHandled.fetch_add(1);
            return true;
        }
    } else {
        if (client->m_inMessage)
            clientFault(client, "WSServer::handleData: a message began before the last one ended, which is dropped");
        std::string().swap(client->m_partial);
        client->m_partialTooBig = false;
        client->m_inMessage = !fin;
        if (fin) {
            // A message in one frame, the usual case: read where it lies.
            if (length > MAX_MESSAGE_BYTES)
                tooBig(length);
            else
                handleMessage(client, data, length);
            giveBackAfter(length);
            m_messagesHandled.fetch_add(1);
            return true;
        }
    }
    if (!client->m_partialTooBig) {
        if (client->m_partial.size() + length > MAX_MESSAGE_BYTES) {
            client->m_partialTooBig = true;
            tooBig(client->m_partial.size() + length);
            std::string().swap(client->m_partial);
        } else {
            client->m_partial.append(data, length);
        }
    }
    if (!fin)
        return true;
    client->m_inMessage = false;
    size_t bytes = 0;
    {
        std::string message;
        message.swap(client->m_partial);
        bytes = message.size();
        if (!client->m_partialTooBig)
            handleMessage(client, message.data(), message.size());
    }
    giveBackAfter(client->m_partialTooBig ? MAX_MESSAGE_BYTES : bytes);
    m_messagesHandled.fetch_add(1);
    return true;
}

void WSServer::handleMessage(WSClient* client, const char* data, size_t length)
{
    if (startsWith(data, length, "keepalive") || startsWith(data, length, "PING"))
        return;
    if (length == 0 || (data[0] != '{' && data[0] != '[')) {
        clientFault(client, "WSServer::handleData: Failed to parse: not a Json object");
        return;
    }
    dispatch(client, data, length);
}

void WSServer::dispatch(WSClient* client, const char* data, size_t length)
{
    typedef void (*Run)(WSServer* server, WSClient* client, const WsCommandReader::Member& m);
    struct Command {
        const char* name;
        // A command given something else than a text is passed over, as if
        // absent (the next command of the message is looked for).
        bool textOnly;
        // Its value is a list of identifiers.
        bool idList;
        Run run;
    };
    // In the order a message naming several is looked at: the first wins.
    static const Command COMMANDS[] = {
        {"subscribe", true, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeEvent(c, m.value.asString(), true);
         }},
        {"unsubscribe", true, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeEvent(c, m.value.asString(), false);
         }},
        {"subsc-data-value-changed", false, true,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeIds(c, m, WSClient::VALUES, true);
         }},
        {"unsubsc-data-value-changed", false, true,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeIds(c, m, WSClient::VALUES, false);
         }},
        {"subsc-node-state", false, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) { s->subscribeNodeState(c, m.value); }},
        {"unsubsc-node-state", false, false,
         [](WSServer*, WSClient* c, const WsCommandReader::Member& m) {
             std::string id;
             if (isObjectCommand(c, m.value, "unsubsc-node-state") &&
                 idText(c, m.value["kalvo_id"], "unsubsc-node-state", "kalvo_id", id))
                 Log << "Client unsubscribed for node " << id << std::endl;
         }},
        {"subsc-probe", false, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) { s->subscribeProbe(c, m.value); }},
        {"unsubsc-probe", false, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) { s->unsubscribeProbe(c, m.value); }},
        {"subsc-hyperion-spectrum", false, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeSpectrum(c, m.value, true);
         }},
        {"unsubsc-hyperion-spectrum", false, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeSpectrum(c, m.value, false);
         }},
        {"subsc-nodes-changed", false, true,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeIds(c, m, WSClient::GROUPS, true);
         }},
        {"unsubsc-nodes-changed", false, true,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeIds(c, m, WSClient::GROUPS, false);
         }},
        {"subsc-ucdata-changed", false, true,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeIds(c, m, WSClient::UCDATA, true);
         }},
        {"unsubsc-ucdata-changed", false, true,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) {
             s->subscribeIds(c, m, WSClient::UCDATA, false);
         }},
        {"subsc-curve-changed", true, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) { s->subscribeCurve(c, m.value, true); }},
        {"unsubsc-curve-changed", true, false,
         [](WSServer* s, WSClient* c, const WsCommandReader::Member& m) { s->subscribeCurve(c, m.value, false); }},
    };
    static const std::vector<WsCommandReader::Command> NAMES = [] {
        std::vector<WsCommandReader::Command> names;
        for (const Command& command : COMMANDS)
            names.push_back({command.name, command.idList});
        return names;
    }();
    // Only what names a command is kept of the text: a large message that
    // is no command costs no document (see WsCommandReader).
    const WsCommandReader::Message message = WsCommandReader::read(data, length, NAMES.data(), NAMES.size());
    if (message.kind == WsCommandReader::Message::Kind::MALFORMED) {
        std::ostringstream line;
        line << "WSServer::handleData: Failed to parse:" << " (" << length << " bytes) " << ", ASCII:"
             << Utils::bytesToAscii(data, std::min(length, MAX_LOGGED_BYTES)) << ", PARSER ERROR=" << message.error;
        clientFault(client, line.str());
        return;
    }
    const auto unsupported = [&] {
        std::string shown(data, std::min(length, MAX_LOGGED_BYTES));
        if (length > MAX_LOGGED_BYTES)
            shown += "... (" + std::to_string(length) + " bytes)";
        clientFault(client, "WSServer::handleData: Client received unsupported websocket data: " + shown);
    };
    if (message.kind != WsCommandReader::Message::Kind::OBJECT) {
        unsupported();
        return;
    }
    // An empty object asks for nothing: some clients send it to keep the
    // connection alive.
    if (message.rootMembers == 0)
        return;
    for (size_t i = 0; i < NAMES.size(); ++i) {
        const Command& command = COMMANDS[i];
        const WsCommandReader::Member& m = message.commands[i];
        if (!m.present || (command.textOnly && !m.value.isString()))
            continue;
        // A value larger than any command's is no command.
        if (m.tooLarge) {
            unsupported();
            return;
        }
        // One message never ends the process: whatever a command meets is
        // logged under its name and the message dropped.
        try {
            command.run(this, client, m);
        } catch (const std::exception& e) {
            Log << "ERROR, WSServer: command " << command.name << " failed: " << e.what() << std::endl;
        } catch (...) {
            Log << "ERROR, WSServer: command " << command.name << " failed" << std::endl;
        }
        return;
    }
    unsupported();
}

void WSServer::subscribeEvent(WSClient* client, const std::string& name, bool on)
{
    auto it = m_eventsmap.find(name);
    if (it == m_eventsmap.end()) {
        clientFault(client,
                    (on ? "Subscribe to unsupported websocket event " : "Unsubscribe to unsupported websocket event ") +
                        name);
        return;
    }
    MutexLock lock(m_clientsMutex);
    if (on)
        client->m_subscribedEvt |= it->second;
    else
        client->m_subscribedEvt &= ~it->second;
}

void WSServer::subscribeIds(WSClient* client, const WsCommandReader::Member& ids, int field, bool on)
{
    if (!ids.isIdList) {
        clientFault(client, "Event data must be an datavalue id array " + WSJson::compact(ids.value));
        return;
    }
    MutexLock lock(m_clientsMutex);
    Bitfield& f = field == WSClient::VALUES   ? client->m_pSubscribedDataField
                  : field == WSClient::GROUPS ? client->m_pSubscribedNodeDataField
                                              : client->m_pSubscribedUCDataField;
    // The list holds only whole non-negative numbers that fit an
    // identifier; those beyond the field are skipped too.
    for (size_t id = 0; id < f.bits(); ++id) {
        if (!ids.hasId(id))
            continue;
        if (on)
            f.set(id);
        else
            f.clear(id);
    }
}

bool WSServer::mayChange(WSClient* client, const char* what)
{
    if (client->m_mayChange)
        return true;
    Log << "WSServer: " << what << " refused to " << client->m_peer << ": missing or wrong API key" << std::endl;
    return false;
}

void WSServer::subscribeNodeState(WSClient* client, const Json::Value& v)
{
    if (!v.isObject() || !v.isMember("kalvo_id") || !v.isMember("red_id"))
        return;
    if (!mayChange(client, "subsc-node-state"))
        return;
    std::string id, redId;
    if (!idText(client, v["kalvo_id"], "subsc-node-state", "kalvo_id", id) ||
        !idText(client, v["red_id"], "subsc-node-state", "red_id", redId))
        return;
    Node* node = dynamic_cast<Node*>(NodeBase::getNodeBaseByID(id));
    if (!node) {
        clientFault(client, "subscribeNodeStates: unknown node " + id);
        return;
    }
    node->setRedID(redId);
    node->setStateChangeHandler([](NodeBase::NodeState state, uint64_t date, const std::string& reason,
                                   const NodeID& redId) { nodeStateChangeHandler(state, date, reason, redId); });
    MutexLock lock(m_clientsMutex);
    client->m_subscribedEvt |= NODE_STATE_CHANGED;
}

void WSServer::subscribeProbe(WSClient* client, const Json::Value& v)
{
    if (!v.isObject() || !v.isMember("kalvo_id") || !v.isMember("red_id"))
        return;
    if (!mayChange(client, "subsc-probe"))
        return;
    std::string id, redId;
    if (!idText(client, v["kalvo_id"], "subsc-probe", "kalvo_id", id) ||
        !idText(client, v["red_id"], "subsc-probe", "red_id", redId))
        return;
    NodeProbe* probe = dynamic_cast<NodeProbe*>(NodeBase::getNodeBaseByID(id));
    if (!probe) {
        clientFault(client, "Unknown probe ID " + id);
        return;
    }
    probe->setRedID(redId);
    probe->setBackend(&WSServer::probeBackend);
    MutexLock lock(m_clientsMutex);
    client->m_subscribedEvt |= PROBE;
}

void WSServer::unsubscribeProbe(WSClient* client, const Json::Value& v)
{
    if (!mayChange(client, "unsubsc-probe"))
        return;
    std::string id;
    if (!idText(client, v, "unsubsc-probe", "the probe", id))
        return;
    NodeProbe* probe = dynamic_cast<NodeProbe*>(NodeBase::getNodeBaseByID(id));
    if (!probe) {
        clientFault(client, "unsubscribeProbe:Unknown probe ID " + id);
        return;
    }
    probe->setBackend(nullptr);
}

void WSServer::subscribeSpectrum(WSClient* client, const Json::Value& v, bool on)
{
    const char* who = on ? "subscribeHyperionSpectrum" : "unsubscribeHyperionSpectrum";
    if (!v.isObject() || !v.isMember("kalvo_id"))
        return;
    if (!mayChange(client, who))
        return;
    std::string id;
    if (!idText(client, v["kalvo_id"], on ? "subsc-hyperion-spectrum" : "unsubsc-hyperion-spectrum", "kalvo_id", id))
        return;
    NodeBase* node = NodeBase::getNodeBaseByID(id);
    SpectrumSource* source = dynamic_cast<SpectrumSource*>(node);
    if (!node || !source) {
        clientFault(client, std::string(who) + ": unknown node " + id);
        return;
    }
    Log << (on ? "Subscribe spectrum" : "Unsubscribe spectrum") << std::endl;
    source->setSpectrumPublishHandler(on ? &WSServer::hyperionSpectrumHandler : nullptr);
    MutexLock lock(m_clientsMutex);
    if (on)
        client->m_subscribedEvt |= SPECTRUM;
    else
        client->m_subscribedEvt &= ~uint32_t(SPECTRUM);
}

void WSServer::subscribeCurve(WSClient* client, const Json::Value& v, bool on)
{
    // A name that several nodes bear cannot say which one is meant.
    if (NodeBase::nodesSharingName(v.asString())) {
        clientFault(client, "Node name is borne by several nodes: " + v.asString());
        return;
    }
    NodeBase* node = NodeBase::getNodeBaseByName(v.asString());
    if (!node) {
        clientFault(client, "Node is not known");
        return;
    }
    if (!LiveCurves::isNodeRegistered(node)) {
        clientFault(client, "Node has no curves declared");
        return;
    }
    MutexLock lock(m_clientsMutex);
    if (on)
        client->m_subscribedCurveNodeList.push_front(node);
    else
        client->m_subscribedCurveNodeList.remove(node);
}
