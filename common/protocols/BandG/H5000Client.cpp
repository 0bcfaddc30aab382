/*
 * Keeps a websocket session with the processor alive and turns its JSON data messages into float
 * values of the owner's first output. Control runs through setH5000State(), which stores a state
 * and calls changeState(); the action taken there often sets the next state, so these calls nest.
 * On a new connection the code requests a DataList, sends its ids back for a DataInfo, then
 * subscribes with a DataReq. buildRequestFrame() ties ids to output values in m_IdMap, and
 * decodeData() writes through those pointers. A time-out or a close by the peer leads to
 * DISCONNECTED, which opens a new socket and repeats the exchange.
 */
#include "protocols/BandG/H5000Client.h"

#include "Application.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/ThreadedNode.h"
#include "utils/JsonInput.h"

#include <QMetaType>
#include <QTimer>
#include <QWebSocket>

#include <iomanip>
#include <sstream>

namespace {

// An identifier as the processor writes it: a non-negative integral number
// that fits 32 bits; anything else reads 0.
uint32_t readId(const Json::Value& v)
{
    // Integral reals count too: 7.0 reads 7, while -1, 7.5 and 4294967296 read 0, so 0 can mean a
    // real zero or an unusable id.
    return v.isUInt() ? v.asUInt() : 0;
}

// The value must be an object or null, since JsonCpp refuses a key lookup on other kinds;
// decodeDataInfo() tests isObject() first.
std::string readText(const Json::Value& object, const char* key)
{
    const Json::Value& v = object[key];
    return v.isString() ? v.asString() : std::string();
}

} // namespace

H5000Client::H5000Client(const std::string& url, ThreadedNode* owner, bool debug, QObject* parent)
    : QObject(parent), Companion(owner), m_url(QString::fromStdString(url), QUrl::TolerantMode), m_debug(debug)
{
    // Queued connections copy their arguments, so Qt must know this type before connectWs()
    // connects stateChanged.
    qRegisterMetaType<QAbstractSocket::SocketState>();
    // One repeating timer serves both limits: connectWs() starts it with 5000 ms, then
    // onConnected() and each received text restart it with 2000 ms.
    m_pTimer = new QTimer(this);
    connect(m_pTimer, &QTimer::timeout, this, &H5000Client::onTimeOut);
    // A close by the peer waits before the next attempt without holding the
    // event loop (every other Qt object of the process runs on it).
    m_pReconnectTimer = new QTimer(this);
    m_pReconnectTimer->setSingleShot(true);
    connect(m_pReconnectTimer, &QTimer::timeout, this, &H5000Client::onReconnectDelay);
}

H5000Client::~H5000Client()
{
    delete m_pTimer;
    delete m_pReconnectTimer;
    // The current socket has no parent, so it is deleted here; it is disconnected first so that
    // closing it cannot call slots of a client being destroyed.
    if (m_pWebSocket) {
        m_pWebSocket->disconnect(this);
        delete m_pWebSocket;
    }
}

void H5000Client::listenVarId(uint32_t id) { m_askedVariables.push_back(id); }

void H5000Client::start() { setH5000State(STARTING); }

void H5000Client::stop() { setH5000State(STOPPING); }

H5000Client::KnownVariables H5000Client::getKnownVariables() const
{
    // The copy is made under the lock because decodeDataInfo() may be changing the map on the main
    // thread.
    std::lock_guard<std::mutex> lock(m_knownMutex);
    return m_knownVariables;
}

std::string H5000Client::h5000StateName(State state)
{
    switch (state) {
    case INIT: return "INIT";
    case STARTING: return "STARTING";
    case DISCONNECTED: return "DISCONNECTED";
    case CONNECTING: return "CONNECTING";
    case CONNECTED: return "CONNECTED";
    case LISTING_VARS: return "LISTING_VARS";
    case VAR_LISTED: return "VAR_LISTED";
    case OPERATIONAL: return "OPERATIONAL";
    case STOPPING: return "STOPPING";
    case STOP: return "STOP";
    case ERROR: return "ERROR";
    }
    return "Unknown " + std::to_string(int(state));
}

PhysicalUnit::UNIT H5000Client::h5000UnitToPhysicalUnit(const std::string& unit)
{
    // Degree units are matched with the HTML entity spelled out, as no decoding is done here; a
    // unit holding the degree character itself gives UNSET.
    static const std::unordered_map<std::string, PhysicalUnit::UNIT> table = {
        {"kn", PhysicalUnit::NAUTICAL_KNOTS},
        {"NM", PhysicalUnit::NAUTICAL_MILES},
        {"m", PhysicalUnit::METERS},
        {"ft", PhysicalUnit::FEET},
        {"&deg;T", PhysicalUnit::ANGULAR_DEGREES_360},
        {"&deg;", PhysicalUnit::ANGULAR_DEGREES_360},
        {"&deg;/sec", PhysicalUnit::ANGULAR_DEGREES_PER_SECOND},
        {"&deg;C", PhysicalUnit::CELSIUS},
        {"hPa", PhysicalUnit::PASCAL},
        {"A", PhysicalUnit::AMPERES},
        {"hrs", PhysicalUnit::HOURS},
        {"%", PhysicalUnit::PERCENT},
    };
    auto it = table.find(unit);
    return it == table.end() ? PhysicalUnit::UNSET : it->second;
}

// ---- Socket events ----------------------------------------------------------

bool H5000Client::fromCurrentSocket() const
{
    // sender() is null once the socket was cut off from this client, so a
    // queued signal of a replaced socket is not taken for the current one's.
    const QObject* s = sender();
    return s && s == m_pWebSocket;
}

void H5000Client::onConnected()
{
    if (!fromCurrentSocket())
        return;
    m_mute = false;
    // Lets requestData() subscribe again, since a subscription sent on the previous socket does
    // not carry over to this one.
    m_dataRequestOnce = false;
    Log << "H5000 WebSocket connected." << std::endl;
    setH5000State(CONNECTED);
    m_pTimer->start(SILENCE_TIMEOUT_MS);
}

void H5000Client::onStateChanged(QAbstractSocket::SocketState) {}

void H5000Client::onClosed()
{
    if (!fromCurrentSocket())
        return;
    if (!m_mute)
        Log << "H5000 WebSocket closed by remote" << std::endl;
    const State s = getClientState();
    if (s == STOP || s == STOPPING || Application::theEnd())
        return;
    // Otherwise what is left of the silence limit could expire first and cut the reconnect pause
    // short.
    m_pTimer->stop();
    m_pReconnectTimer->start(RECONNECT_DELAY_MS);
}

void H5000Client::onReconnectDelay()
{
    const State s = getClientState();
    if (s == STOP || s == STOPPING || Application::theEnd())
        return;
    // Reaches connectWs() before it returns. Muting only afterwards lets the first loss and the
    // first new attempt be logged; later failed attempts stay quiet until onConnected() clears
    // m_mute.
    setH5000State(DISCONNECTED);
    m_mute = true;
}

void H5000Client::onWsError(QAbstractSocket::SocketError) {}

void H5000Client::onTimeOut()
{
    // A pending pause would otherwise end during the attempt started below and replace its socket
    // with yet another one.
    m_pReconnectTimer->stop();
    setH5000State(DISCONNECTED);
    m_mute = true;
}

void H5000Client::onTextMessageReceived(const QString& message)
{
    if (!fromCurrentSocket())
        return;
    if (m_debug)
        Log << "WebSocket msg received:" << message << std::endl;
    // Any text is a sign of life, even one that is not understood.
    m_pTimer->start(SILENCE_TIMEOUT_MS);

    const QByteArray utf8 = message.toUtf8();
    Json::Value root;
    std::string errors;
    if (!JsonInput::parse(utf8.constData(), utf8.constData() + utf8.size(), root, errors) || !root.isObject())
        return;
    // JsonCpp throws on unsuitable conversions, and an exception must not escape a slot into Qt's
    // event loop.
    try {
        // Only the first key found is handled, in this order, so a message with both Data and
        // DataInfo is treated as Data.
        if (root.isMember("Data")) {
            decodeData(root["Data"]);
        } else if (root.isMember("DataList")) {
            decodeDataList(root["DataList"]);
        } else if (root.isMember("DataInfo")) {
            if (decodeDataInfo(root["DataInfo"]))
                setH5000State(VAR_LISTED);
        }
    } catch (const std::exception& e) {
        Log << "H5000 message not understood: " << e.what() << std::endl;
    }
}

// ---- Messages ------------------------------------------------------------------

bool H5000Client::decodeDataList(const Json::Value& dataList)
{
    Json::Value request; // JSON null when the list is empty or missing
    if (dataList.isObject() && dataList["list"].isArray()) {
        // Appending turns the null request into an object holding an array: a list of 3 and 7
        // becomes {"DataInfoReq":[3,7]}.
        for (const Json::Value& id : dataList["list"])
            request["DataInfoReq"].append(Json::Value(Json::Int64(readId(id))));
    }
    sendText(m_writer.write(request));
    return true;
}

bool H5000Client::decodeDataInfo(const Json::Value& dataInfo)
{
    if (!dataInfo.isArray())
        return false;
    // Released on return, before the caller moves to VAR_LISTED. Entries are replaced by id and
    // not erased, so earlier listings stay known.
    std::lock_guard<std::mutex> lock(m_knownMutex);
    for (const Json::Value& d : dataInfo) {
        if (!d.isObject())
            continue;
        H5000Var var;
        var.id = readId(d["id"]);
        var.name = readText(d, "lname");
        var.unit = h5000UnitToPhysicalUnit(readText(d, "unit"));
        m_knownVariables[var.id] = var;
    }
    return true;
}

bool H5000Client::decodeData(const Json::Value& data)
{
    if (!data.isArray())
        return false;
    for (const Json::Value& d : data) {
        if (!d.isObject())
            continue;
        // A missing flag reads as null, and a numeric 1 is not a boolean, so both skip the entry
        // and leave the previous value in place.
        const Json::Value& valid = d["valid"];
        if (!valid.isBool() || !valid.asBool())
            continue;
        const Json::Value& val = d["val"];
        if (!val.isNull() && !val.isNumeric())
            continue;
        // A null or absent value on a valid entry is written as 0.
        const double value = val.isNull() ? 0.0 : val.asDouble();
        const uint32_t id = readId(d["id"]);
        auto it = m_IdMap.find(id);
        if (it == m_IdMap.end())
            continue;
        *it->second = float(value);
        if (m_debug) {
            std::ostringstream s;
            s << std::fixed << std::setprecision(6) << value;
            Log << "Match ID" << id << "-> " << s.str() << std::endl;
        }
    }
    // Sent once per Data array, after all its entries, even when none of them matched an id.
    if (m_pOwner && getData())
        m_pOwner->onCompanionSend(getData());
    return true;
}

// ---- States ----------------------------------------------------------------------

void H5000Client::setH5000State(State state)
{
    // Setting the current state again does nothing, so an action runs only on a real change.
    if (state == getClientState())
        return;
    if (!m_mute)
        Log << "H5000 goes to state " << h5000StateName(state) << std::endl;
    // Stored before changeState(), which reads it back. By the time that call returns, a nested
    // call may have moved on: STARTING has become CONNECTING.
    m_state.store(state, std::memory_order_release);
    if (state == OPERATIONAL)
        setState(NodeBase::OPERATIONAL, "", false);
    else if (state == DISCONNECTED)
        setState(NodeBase::ERROR, "Connection lost, reconnecting ...", false);
    changeState();
}

void H5000Client::changeState()
{
    switch (getClientState()) {
    case STARTING:
    case DISCONNECTED:
        connectWs();
        break;
    case CONNECTED:
        getVarList();
        setH5000State(LISTING_VARS);
        break;
    case VAR_LISTED:
        buildRequestFrame();
        setH5000State(OPERATIONAL);
        break;
    case OPERATIONAL:
        requestData();
        break;
    case STOPPING:
        disconnectWs();
        break;
    case INIT:
    case CONNECTING:
    case LISTING_VARS:
    case STOP:
    case ERROR:
        break;
    }
}

void H5000Client::connectWs()
{
    dropSocket();
    m_pWebSocket = new QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr);
    connect(m_pWebSocket, &QWebSocket::connected, this, &H5000Client::onConnected, Qt::QueuedConnection);
    connect(m_pWebSocket, &QWebSocket::disconnected, this, &H5000Client::onClosed, Qt::QueuedConnection);
    connect(m_pWebSocket, &QWebSocket::stateChanged, this, &H5000Client::onStateChanged, Qt::QueuedConnection);
    connect(m_pWebSocket, &QWebSocket::textMessageReceived, this, &H5000Client::onTextMessageReceived);
    m_pTimer->start(CONNECT_TIMEOUT_MS);
    // Leaving DISCONNECTED is essential: setH5000State() ignores an unchanged state, so the next
    // time-out could not start another attempt.
    setH5000State(CONNECTING);
    if (!m_mute)
        Log << "H5000 WebSocket opening: ..." << m_url.toString(QUrl::RemovePassword) << std::endl;
    m_pWebSocket->open(m_url);
}

void H5000Client::dropSocket()
{
    if (!m_pWebSocket)
        return;
    QWebSocket* old = m_pWebSocket;
    // Cleared first, so fromCurrentSocket() rejects the old socket from here on.
    m_pWebSocket = nullptr;
    old->disconnect(this);
    // A child until the loop deletes it, so a client deleted first takes
    // the socket with it.
    old->setParent(this);
    old->deleteLater();
}

void H5000Client::disconnectWs()
{
    Log << "H5000 WebSocket disconnecting" << std::endl;
    m_pReconnectTimer->stop();
    if (m_pWebSocket) {
        m_pWebSocket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        dropSocket();
    }
    // onTimeOut() does not check for STOP, so a timer left running would reconnect a stopped
    // client.
    m_pTimer->stop();
    setH5000State(STOP);
}

void H5000Client::getVarList()
{
    Json::Value request;
    Json::Value group;
    group["group"] = 1;
    request["DataListReq"].append(group);
    sendText(m_writer.write(request));
}

void H5000Client::buildRequestFrame()
{
    // Starts from null so that ids from an earlier listing are not requested twice. Asking for 3
    // twice still gives two DataReq items, but one m_IdMap entry.
    m_jsonRequest = Json::Value();
    NodeData* data = getData();
    for (uint32_t id : m_askedVariables) {
        auto it = m_knownVariables.find(id); // written on this thread only
        if (it == m_knownVariables.end()) {
            Log << "Error, variable ID " << id << " is not a H5000 variable " << std::endl;
            continue;
        }
        Json::Value item;
        item["repeat"] = true;
        item["id"] = Json::UInt(id);
        m_jsonRequest["DataReq"].append(item);
        if (!data)
            continue;
        // The address of this value is kept in m_IdMap, so it must stay put in the owner's data
        // while messages are decoded. Each listing resets it to 0 until new data arrives.
        NodeDataValue& v = (*data)[it->second.name];
        v = 0.0f;
        v.setUnit(it->second.unit);
        m_IdMap[id] = &v;
    }
    m_dataRequestMsg = QString::fromStdString(m_writer.write(m_jsonRequest));
    if (m_debug)
        Log << "buildRequestFrame" << ": request string is " << m_dataRequestMsg << std::endl;
}

void H5000Client::requestData()
{
    // One subscription per connection: another DataInfo passes through OPERATIONAL again but does
    // not resend it.
    if (m_dataRequestOnce)
        return;
    m_dataRequestOnce = true;
    if (m_pWebSocket)
        m_pWebSocket->sendTextMessage(m_dataRequestMsg);
}

void H5000Client::sendText(const std::string& text)
{
    // Without a socket the text is dropped, not queued; the exchange restarts from getVarList()
    // after the next connection.
    if (m_pWebSocket)
        m_pWebSocket->sendTextMessage(QString::fromStdString(text));
}
