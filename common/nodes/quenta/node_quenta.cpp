/*
 * Ties a node to a Quenta processor: the constructor turns the settings into a channel table,
 * connect() finds the address and makes the TCP, UDP and negotiation threads, and onStart() and
 * onStop() run and halt them. A received datagram enters on the UDP thread, is checked for sender
 * and checksum, and is then either reported to the negotiation or parsed into output 0. Incoming
 * values go the other way: onInput() matches them to channels by name, rvSentence() builds the
 * text and the negotiation object frames and sends it. Both ways read the table under m_varsMutex;
 * its names and decimals are written only in the constructor. Without a successful connect() there
 * are no threads, so onStart() starts nothing and onInput() sends nothing.
 */
#include "nodes/quenta/node_quenta.h"

#include "Application.h"
#include "Decimals.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/quenta/node_quentaconfig.h"
#include "nodes/tcp/ThreadTcp.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/system/MutexAttr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// One class serves both kinds; the constructor tells them apart by "type" and keeps the answer in
// m_directionIn.
CORVANE_NODE_KIND(NodeQuenta, "quenta in", "quenta out");

// Shared by the nodes of both kinds, so the first constructor makes it and no destructor destroys
// it: another node may still be using it.
pthread_mutex_t NodeQuenta::m_varsMutex;
bool NodeQuenta::m_varsMutex_initialized = false;

namespace {

// Makes the test of m_varsMutex_initialized and the creation of the mutex one step, so that two
// constructors cannot both initialise it.
std::mutex g_varsMutexInit;

// A received datagram as text for a log line or a reason: exactly its bytes,
// without the line end, control characters shown as blanks.
std::string shown(const char* bytes, size_t length)
{
    while (length && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r'))
        --length;
    std::string text(bytes, length);
    // The cast matters where char is signed: without it a byte of 0x80 or more, as in UTF-8 text,
    // would be negative, compare below 0x20 and be blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    return text;
}

bool startsWith(const char* bytes, size_t length, const char* prefix, size_t n)
{
    // The length is tested first, so memcmp never reads past a short datagram, and the bytes need
    // no terminating null.
    return length >= n && memcmp(bytes, prefix, n) == 0;
}

// "Auto..." is automatic (255); other text a whole number from 0 to 255
// (255 automatic too), else `refused` names the key (the first one kept) and
// the decimals read 0: "256" must not read as 0, nor "2.5" as 2.
uint8_t readDecimals(const Json::Value& element, std::string& refused)
{
    // The caller has already checked that "dec" is a string; asString() would throw on an array or
    // an object.
    if (element["dec"].asString().compare(0, 4, "Auto") == 0)
        return ThreadQuenta::AUTO_DECIMALS;
    return uint8_t(NodeSettings::integer(element, "dec", 0, UINT8_MAX, 0, refused));
}

// A whole token read as a channel number: false for junk or beyond 255, so
// that a malformed pair never writes another channel's value.
bool readChannel(const char* token, unsigned& channel)
{
    char* end = nullptr;
    // strtol sets errno on overflow but never resets it, so an old error would otherwise make a
    // good token fail.
    errno = 0;
    const long n = strtol(token, &end, 10);
    // The whole token must be used up: "12" gives 12, while "12x", "", "-1" and "256" are refused.
    // 255 passes here although it names no channel, so the caller has to exclude it before
    // indexing the table.
    if (end == token || *end != '\0' || errno != 0 || n < 0 || n > 255)
        return false;
    channel = unsigned(n);
    return true;
}

bool readNumber(const char* token, double& value)
{
    char* end = nullptr;
    value = strtod(token, &end);
    // An empty token leaves `end` at its start and is refused, as is a number with anything after
    // it, such as "2.5C".
    return end != token && *end == '\0';
}

} // namespace

NodeQuenta::NodeQuenta(const Json::Value& object) : ThreadedNode(object)
{
    {
        std::lock_guard<std::mutex> lock(g_varsMutexInit);
        // When the initialisation fails the flag stays false, so the next node constructed tries
        // again.
        if (!m_varsMutex_initialized) {
            if (MutexAttr::pthread_mutex_robust_init(&m_varsMutex) == 0)
                m_varsMutex_initialized = true;
            else
                Application::notifyConstructorError(
                    std::string("NodeQuenta") + ":" + "NodeQuenta: failed to initialize m_varsMutex" + "\n");
        }
    }

    // "revision" is read and ignored.
    m_quentaConfigName = object.isObject() && object["quentaconfig"].isString() ? object["quentaconfig"].asString()
                                                                                 : std::string();
    // Any type other than "quenta in", a missing one included, is treated as the sending
    // direction.
    m_directionIn = object.isObject() && object["type"].isString() && object["type"].asString() == "quenta in";

    const Json::Value& variables = object.isObject() ? object["variables"] : Json::Value::nullSingleton();
    if (!variables.isArray())
        return;
    // One past the last complete element. With elements 0 and 2 complete and 1 incomplete it ends
    // at 3, so the walks visit channel 1 and must test `initialized` there. It is at most 255 and
    // so fits the uint8_t of nbVars.
    unsigned walkEnd = 0;
    std::string refused;
    for (Json::ArrayIndex i = 0; i < variables.size() && i < MAX_CHANNELS; ++i) {
        const Json::Value& v = variables[i];
        if (!v.isObject() || !v["quenta"].isString() || !v["dec"].isString()) {
            Log << getName() << ": variables[" << int(i) << "] has no text \"quenta\" and \"dec\": channel " << int(i)
                << " unused" << std::endl;
            continue;
        }
        // The index in "variables" is the channel number itself: a skipped element leaves a hole
        // and does not shift the channels after it.
        ThreadQuenta::VariableStruct& channel = m_vars.varTbl[i];
        channel.quentavarname = v["quenta"].asString();
        channel.dec = readDecimals(v, refused);
        if (!m_directionIn && v["talune"].isString())
            channel.talunevarname = v["talune"].asString();
        channel.initialized = true;
        // The walks over channels reach the highest configured one, so an
        // incomplete element never hides the channels after it.
        walkEnd = i + 1;
    }
    m_vars.nbVars = uint8_t(walkEnd);
    // This must come before connect(), which makes no threads for a node in ERROR: one refused
    // "dec" keeps the whole node off the link, not just its channel.
    if (!refused.empty())
        setState(ERROR, refused, true);
}

NodeQuenta::~NodeQuenta()
{
    // Threads made but never started (or already joined) end here too.
    haltThreads();
    // The threads hold pointers to this node, to m_vars and to each other, so they are deleted
    // only after haltThreads() has ended all three.
    delete m_pThreadTcp;
    delete m_pThreadUdp;
    delete m_pThreadQuenta;
}

bool NodeQuenta::connect()
{
    // The test of m_pThreadQuenta keeps a second call from making the threads again and losing the
    // first ones.
    if (disabled() || getState() == ERROR || m_pThreadQuenta)
        return Node::connect();

    m_pNodeQuentaConfig = dynamic_cast<NodeQuentaConfig*>(getNodeBaseByID(m_quentaConfigName));
    if (!m_pNodeQuentaConfig) {
        Log << "Failed to get quenta config " << m_quentaConfigName << std::endl;
        setState(ERROR, "Failed to get quenta config", true);
        return true;
    }
    const std::string ip = m_pNodeQuentaConfig->getIP();
    const uint16_t port = m_pNodeQuentaConfig->getPort();
    // Besides checking the text, inet_pton fills m_processor, the address that onDatagram()
    // compares each sender with. A configuration that was refused gives an empty address and ends
    // here as well.
    if (ip.empty() || inet_pton(AF_INET, ip.c_str(), &m_processor) != 1) {
        setState(ERROR, "Conflicting quenta config detected", true);
        return true;
    }

    m_pThreadTcp = new ThreadTcp("Tcp-" + getName(), nullptr, false, 0, ip, port);
    // The callbacks are set while the threads are only made, not started, so no event can arrive
    // before its receiver is in place.
    m_pThreadTcp->setConnectionChangeCallback(&NodeQuenta::tcpConnectionCallback, this);
    m_pThreadUdp = new ThreadUdp("Udp-" + getName(), nullptr, 0, port, ip, true, false);
    m_pThreadUdp->setInputFromCallback(&NodeQuenta::udpDataCallback, this);
    m_pThreadQuenta = new ThreadQuenta("Quenta-" + getName(), this, m_pThreadUdp, &m_vars, m_directionIn);
    return Node::connect();
}

void NodeQuenta::onStart()
{
    Node::onStart();
    if (!m_pThreadQuenta)
        return;
    // Set before any thread starts: tcpConnectionCallback() drops events while this is false, and
    // a lost first "connected" would leave the negotiation waiting in INITIAL.
    m_running = true;
    // The UDP socket first: the negotiation sends through it as soon as the
    // TCP link is up.
    m_pThreadUdp->start();
    m_pThreadTcp->start();
    m_pThreadQuenta->start();
}

void NodeQuenta::onStop()
{
    // Cleared first, so that callbacks still arriving while the threads are being halted are
    // ignored.
    m_running = false;
    Node::onStop();
    haltThreads();
}

void NodeQuenta::haltThreads()
{
    // Runs from onStop() and again from the destructor; the pointers are null when connect() made
    // no threads. The two sources of notifications are halted before the negotiation they report
    // to.
    if (m_pThreadTcp)
        m_pThreadTcp->halt();
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
    // Its loop ends once the application's stop flag is set, which the
    // application does before it stops the nodes.
    if (m_pThreadQuenta) {
        m_pThreadQuenta->stop();
        m_pThreadQuenta->join();
    }
}

// ---- TCP thread -------------------------------------------------------------------

void NodeQuenta::tcpConnectionCallback(void* node, bool connected)
{
    NodeQuenta* self = static_cast<NodeQuenta*>(node);
    // Runs on the TCP thread and only records the event; the negotiation thread acts on it in its
    // next turn.
    if (!self->m_running || !self->m_pThreadQuenta)
        return;
    if (connected) {
        Log << "Quenta connection noticed" << std::endl;
        self->m_pThreadQuenta->notifyConnected();
    } else {
        Log << "Quenta disconnection noticed" << std::endl;
        self->m_pThreadQuenta->notifyDisconnected();
    }
}

// ---- UDP thread -------------------------------------------------------------------

void NodeQuenta::udpDataCallback(void* node, const char* bytes, size_t length, const sockaddr_in& from)
{
    static_cast<NodeQuenta*>(node)->onDatagram(bytes, length, from);
}

bool NodeQuenta::validateRQSPSentence(const char* bytes, size_t length)
{
    // Counted from the end: ',' at length - 4, the two digits at length - 3 and length - 2, then
    // the line feed. In "#SV,1,2.5,", two digits and a line feed, 13 bytes, the comma is byte 9.
    // The minimum of 10 also keeps these subtractions, and the length - 7 in onDatagram(), from
    // wrapping below zero.
    if (length < 10 || bytes[0] != '#' || bytes[length - 4] != ',')
        return false;
    char computed[3];
    // The checksum covers everything through the last comma, as ThreadQuenta::frame() computes it.
    // The digits are compared as upper case, so lower-case hex is refused.
    snprintf(computed, sizeof computed, "%02X", ThreadQuenta::checksum(bytes, length - 3));
    if (bytes[length - 3] == computed[0] && bytes[length - 2] == computed[1])
        return true;
    char lower[3];
    snprintf(lower, sizeof lower, "%02x", ThreadQuenta::checksum(bytes, length - 3));
    Log << "Invalid RQSP Checksum : " << lower << " for sentence " << shown(bytes, length) << std::endl;
    return false;
}

void NodeQuenta::onDatagram(const char* bytes, size_t length, const sockaddr_in& from)
{
    if (!m_running)
        return;
    // Only the processor speaks on this link: another sender could
    // otherwise acknowledge declarations or write the values.
    if (from.sin_addr.s_addr != m_processor.s_addr) {
        // Remembers only the latest stranger, so a steady one fills a single log line; two that
        // alternate are logged at each change.
        if (from.sin_addr.s_addr != m_ignoredSender) {
            m_ignoredSender = from.sin_addr.s_addr;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            Log << getName() << ": datagrams of " << text << " ignored, the processor is "
                << m_pNodeQuentaConfig->getIP() << std::endl;
        }
        return;
    }
    setState(OPERATIONAL, "", false);
    if (!validateRQSPSentence(bytes, length)) {
        Log << "Invalid RPSQ sentence received : " << shown(bytes, length) << std::endl;
        return;
    }

    // Taken before m_varsMutex and before the state lock inside the notify calls, which is the
    // lock order of the class.
    MutexLock lock(m_nodeMutex);
    ThreadQuenta* thread = m_pThreadQuenta;
    // Prefixes are compared, so whatever follows the keyword is ignored. The clear and set answers
    // for remote variables share "#REMOTEVARS" and part at the next letter, C or E, so the order
    // of these tests does not matter.
    if (startsWith(bytes, length, "#ERROR", 6)) {
        if (thread)
            thread->notifyQuentaError(shown(bytes, length));
    } else if (startsWith(bytes, length, "#REFRESHEDVARSCL", 16) || startsWith(bytes, length, "#REMOTEVARSCLEAR", 16)) {
        if (thread)
            thread->notifyClearVarAck();
    } else if (startsWith(bytes, length, "#REFRESHEDVARSSET", 16) || startsWith(bytes, length, "#REMOTEVARSET", 13)) {
        if (thread)
            thread->notifySubscribeVarAck();
    } else if (startsWith(bytes, length, "#SV", 3)) {
        NodeData& out = m_nodeData[0];
        bool stored;
        {
            // Held for the parsing only. The lock is common to all nodes of the class, so it is
            // released before send() passes the message on.
            MutexLock vars(m_varsMutex);
            // Skips "#SV," (4 bytes) and leaves out the two digits and the line feed (3 bytes).
            // For the 13 bytes of the "#SV,1,2.5," example that is 6 bytes, "1,2.5,", whose last
            // comma closes the last value.
            stored = parseQuentaData(m_vars, out, bytes + 4, length - 7);
        }
        if (stored)
            send(&out, 0);
    }
}

bool NodeQuenta::parseQuentaData(ThreadQuenta::VariablesStruct& table, NodeData& out, const char* chars,
                                 size_t count)
{
    bool stored = false;
    // Tokens alternate between channel and value. "1,2.5,7,abc," stores 2.5 under the name of
    // channel 1, then skips channel 7 because "abc" is no number, and returns true for the first
    // pair.
    bool channelToken = true;
    bool channelOk = false;
    unsigned channel = 0;
    char token[MAX_SENTENCE_DATA];
    size_t len = 0;
    for (size_t i = 0; i < count; ++i) {
        if (chars[i] != ',') {
            if (len < MAX_SENTENCE_DATA - 1)
                token[len++] = chars[i];
            continue;
        }
        // Only a comma ends a token, so text after the last comma is never used. At most 29
        // characters are kept, which leaves room for this null.
        token[len] = '\0';
        len = 0;
        if (channelToken) {
            channelOk = readChannel(token, channel);
            channelToken = false;
            continue;
        }
        // Switched back before the pair is judged: a bad channel still uses up its value, and the
        // next token is read as a channel again.
        channelToken = true;
        double value;
        // The order of the tests matters: varTbl has 255 elements, 0 to 254, so 255 must be ruled
        // out before it is used as an index.
        if (!channelOk || channel == ThreadQuenta::NO_CHANNEL || !table.varTbl[channel].initialized ||
            !readNumber(token, value))
            continue;
        const ThreadQuenta::VariableStruct& var = table.varTbl[channel];
        NodeDataValue& v = out[var.quentavarname];
        v = float(value);
        NodeDataValueAdd* add = v.getAdd();
        // Both sides are compared as int8_t: AUTO_DECIMALS, 255, becomes -1 in this type and would
        // never equal the stored value if left unsigned. The change is announced only when the
        // decimals differ, not with every value.
        if (add && add->getDevicePreferedDecimals() != int8_t(var.dec)) {
            add->setDevicePreferedDecimals(int8_t(var.dec));
            add->notifyVarChanged();
        }
        stored = true;
    }
    return stored;
}

// ---- Input thread -----------------------------------------------------------------

std::string NodeQuenta::rvSentence(const ThreadQuenta::VariablesStruct& table, const NodeDataValue& value,
                                   uint8_t channel)
{
    if (channel >= MAX_CHANNELS || !table.varTbl[channel].initialized)
        return std::string();
    double number;
    switch (value.type()) {
    case DataValue::Float: number = value.asFloat(); break;
    case DataValue::Integer: number = float(value.asInteger()); break;
    case DataValue::Double: number = value.asDouble(); break;
    default:
        Log << value.getName() << " is not scalar" << std::endl;
        number = NAN;
        break;
    }
    const uint8_t dec = table.varTbl[channel].dec;
    // "Auto" has no digit count of its own and takes the application's default. Channel 3 with
    // "dec" 2 and the value 2.5 gives "#RV,3,2.50".
    const int digits = dec == ThreadQuenta::AUTO_DECIMALS ? int(Decimals::getDefaultDecDisplay()) : int(dec);
    // A float formats to about 40 digits before the point, and "dec" asks
    // up to 254 after it: the text is sized, never cut.
    const int n = snprintf(nullptr, 0, "%.*f", digits, number);
    // The first snprintf only measures. The second is given one byte more than size() for its
    // terminating null, which lands on the one the string already keeps there.
    std::string text(size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        snprintf(&text[0], text.size() + 1, "%.*f", digits, number);
    return "#RV," + std::to_string(unsigned(channel)) + "," + text;
}

bool NodeQuenta::sendData(const NodeDataValue& value, uint8_t channel)
{
    if (channel >= MAX_CHANNELS || !m_vars.varTbl[channel].initialized) {
        Log << "sendData" << " attempt to read a non initialized channel: " << std::endl;
        return false;
    }
    return m_pThreadQuenta && m_pThreadQuenta->rqspSend(rvSentence(m_vars, value, channel));
}

void NodeQuenta::onInput(const NodeData* data, uint8_t, uint8_t)
{
    if (m_directionIn || !data || !m_pThreadQuenta)
        return;
    MutexLock lock(m_varsMutex);
    // Values that arrive before the first completed negotiation are dropped, not queued. The
    // acquire pairs with the release store in ThreadQuenta::step().
    if (!m_vars.initDone.load(std::memory_order_acquire))
        return;
    for (unsigned ch = 0; ch < m_vars.nbVars; ++ch) {
        const ThreadQuenta::VariableStruct& var = m_vars.varTbl[ch];
        if (!var.initialized) {
            if (!m_unsetLogged[ch]) {
                m_unsetLogged[ch] = true;
                Log << "onInput" << " attempt to read a non initialized channel: " << int(ch) << std::endl;
            }
            continue;
        }
        // The walk goes over channels, not over the message: a name given to two channels is sent
        // on both, and a channel whose name is absent from this message sends nothing.
        if (data->has(var.talunevarname))
            sendData(data->get(var.talunevarname), uint8_t(ch));
    }
}
