/*
 * Follows one processor from its first ping answer to published values. A ping answer moves the
 * state to CONNECTED and queues the download; the downloaded table is filtered to the asked
 * variables, the state becomes INIT_DONE and synchronisation datagrams go out. From then on each
 * datagram from the processor is decoded against the filtered table and sent on output 0. A lost
 * ping or a failed download leads to NKEERROR, from which a later ping answer starts the sequence
 * again. The callbacks run on several threads and meet at the node mutex, where they also test
 * m_running.
 */
#include "nodes/sailnet/NodeSailnetIn.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/InstrumentInputSupport.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/network/PortSettings.h"
#include "utils/system/MutexAttr.h"
#include "web/WebHooks.h"

#include <QMetaObject>

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <mutex>

CORVANE_NODE_KIND(NodeSailnetIn, "sailnet_in");

namespace {

// The route asks the node by name; installed before main() runs, so before
// the web server starts.
const bool g_routeHooked = WebHooks::setNodeKind(
    "/api/v1/nke", {[](NodeBase* node) { return dynamic_cast<NodeSailnetIn*>(node) != nullptr; },
                    [](NodeBase* node) { return static_cast<NodeSailnetIn*>(node)->getKnownVariables(); },
                    nullptr});

// Guards g_pingOptions, which is written by setPingOptions() and copied out whole by
// pingOptions(), so a node never gets half of a change.
std::mutex g_pingOptionsMutex;
NodeSailnetIn::PingOptions g_pingOptions;

NodeSailnetIn::PingOptions pingOptions()
{
    std::lock_guard<std::mutex> lock(g_pingOptionsMutex);
    return g_pingOptions;
}

// Low byte first: 0x34 0x12 gives 0x1234.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Built byte by byte, so neither the alignment of the record nor the byte order of the machine
// matters. The bytes 00 00 80 3F give 0x3F800000, which is 1.0.
float leFloat(const uint8_t* p)
{
    const uint32_t bits = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

} // namespace

void NodeSailnetIn::setPingOptions(const PingOptions& options)
{
    std::lock_guard<std::mutex> lock(g_pingOptionsMutex);
    g_pingOptions = options;
}

NodeSailnetIn::NodeSailnetIn(const Json::Value& object) : QObject(nullptr), ThreadedNode(object)
{
    (void)g_routeHooked;
    // "revision" is read and ignored.
    m_ip = PortSettings::text(object, "ip");
    // inet_pton() returns 1 for a dotted IPv4 address only; with other text m_ipValid is false and
    // onDatagram() drops what it receives.
    m_ipValid = inet_pton(AF_INET, m_ip.c_str(), &m_ipAddr) == 1;
    const Json::Value& password = TopologyFile::at(object, "password");
    m_password = password.isString() ? password.asString() : std::string(NkeFtp::DEFAULT_PASSWORD);
    m_askedVariables = InstrumentInput::varIds(object);
    std::string reason;
    // The test stops at the first refused port, so the reason names that one. The ERROR set here
    // makes connect() skip the threads.
    if (!PortSettings::requiredPort(object, "localport", m_localport, reason) ||
        !PortSettings::requiredPort(object, "remoteport", m_remoteport, reason))
        setState(ERROR, reason, true);
}

NodeSailnetIn::~NodeSailnetIn()
{
    // The three hold a pointer to this node for their callbacks, so they go while its members
    // still exist. Deleting null does nothing when connect() made none.
    delete m_pThreadUdp;
    delete m_pNkeFtp;
    delete m_pThreadPing;
}

bool NodeSailnetIn::connect()
{
    // Creates the three helpers without starting them. For a disabled or failed node the pointers
    // stay null, which onStart(), onStop() and sendSync() test.
    if (!disabled() && getState() != ERROR) {
        const PingOptions options = pingOptions();
        m_pThreadPing = new ThreadPing("Ping-" + getName(), m_ip, options.periodMs);
        m_pThreadPing->setConnectCallback(&NodeSailnetIn::pingConnectCallback, this);
        m_pThreadPing->setDisconnectCallback(&NodeSailnetIn::pingDisconnectCallback, this);
        m_pThreadPing->setReplyWaitMs(options.replyWaitMs);
        if (options.socketFactory)
            m_pThreadPing->setSocketFactory(options.socketFactory);

        m_pNkeFtp = new NkeFtp(this, m_ip, m_password);
        m_pNkeFtp->setFtpCompleteCallback(&NodeSailnetIn::ftpSuccessCallback, this);
        m_pNkeFtp->setFtpErrorCallback(&NodeSailnetIn::ftpErrorCallback, this);

        m_pThreadUdp = new ThreadUdp("Udp-" + getName(), nullptr, m_localport, m_remoteport, m_ip, true, false);
        m_pThreadUdp->setInputFromCallback(&NodeSailnetIn::udpDataCallback, this);
    }
    return Node::connect();
}

void NodeSailnetIn::onStart()
{
    Node::onStart();
    if (!m_pThreadPing)
        return;
    // Set before the threads start, since a ping answer that found it false would be ignored. UDP
    // starts ahead of the ping, whose answer leads to sendSync() through it.
    m_running = true;
    m_pThreadUdp->start();
    m_pThreadPing->start();
}

void NodeSailnetIn::onStop()
{
    Node::onStop();
    // Nothing that still comes (a download ending, a queued launch, a last
    // datagram) changes the node from now on.
    m_running = false;
    // The helpers are stopped here but deleted only in the destructor.
    if (m_pThreadPing) {
        m_pThreadPing->stop();
        m_pThreadPing->join();
    }
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
    if (m_pNkeFtp)
        m_pNkeFtp->cancel();
}

std::string NodeSailnetIn::nkeStateName(int state)
{
    switch (state) {
    case INITIAL: return "INITIAL";
    case NKEERROR: return "NKEERROR";
    case CONNECTED: return "CONNECTED";
    case FTP_LAUNCHED: return "FTP_LAUNCHED";
    case FTP_COMPLETE: return "FTP_COMPLETE";
    case INIT_DONE: return "INIT_DONE";
    default: break;
    }
    return "Unknown " + std::to_string(state);
}

// Moves to the state from whatever the current one is. A failed exchange reloads `current`, so the
// test for an unchanged state is made again on the fresh value. Only NKEERROR and INIT_DONE touch
// the node's public state, and a repeated NKEERROR neither logs nor sets it again.
bool NodeSailnetIn::setNkeState(NkeState state, const std::string& text)
{
    NkeState current = m_nkeState.load(std::memory_order_acquire);
    do {
        if (current == state)
            return false;
    } while (!m_nkeState.compare_exchange_weak(current, state, std::memory_order_acq_rel));
    Log << "NodeSailnetIn goes to internal state " << nkeStateName(state) << std::endl;
    if (state == NKEERROR) {
        Log << "NodeSailnetIn error: " << text << std::endl;
        setState(ERROR, text, false);
    } else if (state == INIT_DONE) {
        setState(OPERATIONAL, "", false);
    }
    return true;
}

bool NodeSailnetIn::setNkeStateFrom(NkeState from, NkeState to)
{
    // The strong exchange is used because there is no retry: a spurious failure of the weak one
    // would lose a ping answer.
    if (!m_nkeState.compare_exchange_strong(from, to, std::memory_order_acq_rel))
        return false;
    Log << "NodeSailnetIn goes to internal state " << nkeStateName(to) << std::endl;
    return true;
}

// ---- Ping thread --------------------------------------------------------------

void NodeSailnetIn::pingConnectCallback(void* arg) { static_cast<NodeSailnetIn*>(arg)->onPingAnswer(); }

void NodeSailnetIn::pingDisconnectCallback(void* arg) { static_cast<NodeSailnetIn*>(arg)->onPingLost(); }

// From CONNECTED up to INIT_DONE both exchanges fail, so further answers do not start a second
// download.
void NodeSailnetIn::onPingAnswer()
{
    MutexLock lock(m_nodeMutex);
    if (!m_running)
        return;
    // Only a processor not known yet, or lost, is set up (again).
    if (!setNkeStateFrom(INITIAL, CONNECTED) && !setNkeStateFrom(NKEERROR, CONNECTED))
        return;
    // The download is a Qt object of the main thread: never called from here.
    QMetaObject::invokeMethod(this, "launchFtpRequest", Qt::QueuedConnection);
}

void NodeSailnetIn::onPingLost()
{
    MutexLock lock(m_nodeMutex);
    if (m_running)
        setNkeState(NKEERROR, "Connection with NKE system lost");
}

// ---- Main thread ------------------------------------------------------------------

void NodeSailnetIn::launchFtpRequest()
{
    {
        // The state change also removes duplicates: if the ping is lost and answered again before
        // the main loop runs, two calls are queued; the first moves to FTP_LAUNCHED and the second
        // returns. The mutex is released before the download starts.
        MutexLock lock(m_nodeMutex);
        // A processor lost meanwhile is set up again at its next answer.
        if (!m_running || !m_pNkeFtp || !setNkeStateFrom(CONNECTED, FTP_LAUNCHED))
            return;
    }
    Log << "NodeSailnetIn: downloading " << m_pNkeFtp->urlForLog() << std::endl;
    m_pNkeFtp->execute();
}

void NodeSailnetIn::ftpSuccessCallback(void* arg, NkeVars& vars) { static_cast<NodeSailnetIn*>(arg)->onTable(vars); }

void NodeSailnetIn::ftpErrorCallback(void* arg) { static_cast<NodeSailnetIn*>(arg)->onFtpError(); }

// Holds the mutex over both state changes, so onDatagram() and getKnownVariables(), which test for
// INIT_DONE under it, cannot see a table that is half filled.
void NodeSailnetIn::onTable(NkeVars& vars)
{
    MutexLock lock(m_nodeMutex);
    if (!m_running)
        return;
    setNkeState(FTP_COMPLETE, "");
    m_nkeVars = vars;
    // Emptied first, so variables missing from the new table are no longer decoded. An asked
    // number the table lacks is simply not published.
    m_selectedVars.clear();
    for (const auto& entry : m_nkeVars)
        if (std::find(m_askedVariables.begin(), m_askedVariables.end(), uint32_t(entry.first)) !=
            m_askedVariables.end())
            m_selectedVars.insert(entry);
    setNkeState(INIT_DONE, "");
    // Comes after INIT_DONE, because value datagrams handled before that state are not decoded.
    sendSync();
}

void NodeSailnetIn::onFtpError()
{
    MutexLock lock(m_nodeMutex);
    if (m_running)
        setNkeState(NKEERROR, "FTP request error");
}

void NodeSailnetIn::sendSync()
{
    if (!m_pThreadUdp)
        return;
    for (int i = 0; i < 2; ++i) {
        // The first byte is the counter: the first call sends 1 and 2, the next one 3 and 4. A
        // failed send is logged and still uses up its number.
        const char sync[SYNC_SIZE] = {char(m_sendSyncCnt), 0, 1, 0, 0, 0, 0, 0};
        if (m_pThreadUdp->sendbuf(sync, sizeof sync) != int(sizeof sync))
            Log << getName() << ": synchronisation request not sent" << std::endl;
        // Adding through the unsigned type lets the counter wrap: 127 is followed by -128, the
        // byte 0x80, and -1 by 0.
        m_sendSyncCnt = int8_t(uint8_t(m_sendSyncCnt) + 1);
    }
}

// ---- UDP thread ---------------------------------------------------------------------

void NodeSailnetIn::udpDataCallback(void* arg, const char* bytes, size_t len, const sockaddr_in& from)
{
    static_cast<NodeSailnetIn*>(arg)->onDatagram(reinterpret_cast<const uint8_t*>(bytes), len, from);
}

void NodeSailnetIn::onDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from)
{
    // The processor's values only: another sender cannot write them.
    if (!m_ipValid || from.sin_addr.s_addr != m_ipAddr.s_addr) {
        // Both addresses are in network byte order and compare directly. Only the last ignored
        // sender is remembered, so one that keeps sending is logged once. This runs before the
        // lock, as only the UDP thread uses m_ignoredSender.
        if (from.sin_addr.s_addr != m_ignoredSender) {
            m_ignoredSender = from.sin_addr.s_addr;
            char text[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            Log << getName() << ": datagrams of " << text << " ignored, the processor is " << m_ip << std::endl;
        }
        return;
    }
    MutexLock lock(m_nodeMutex);
    if (!m_running)
        return;
    setState(OPERATIONAL, "", false);
    if (getNkeState() != INIT_DONE || len < MIN_DATAGRAM)
        return;
    NodeData& out = m_nodeData[0];
    // The length test above keeps the subtraction from wrapping below zero. A datagram of 20 bytes
    // holds (20 - 2) / 6 = 3 records; one of 15 holds 2, and its last byte is ignored.
    const size_t records = (len - HEADER_SIZE) / RECORD_SIZE;
    for (size_t k = 0; k < records; ++k) {
        const uint8_t* record = bytes + HEADER_SIZE + RECORD_SIZE * k;
        auto it = m_selectedVars.find(le16(record));
        if (it == m_selectedVars.end())
            continue;
        const NkeVar& var = it->second;
        NodeDataValue& v = out[var.name];
        v = leFloat(record + 2);
        v.setUnit(var.unit);
        NodeDataValueAdd* add = v.getAdd();
        // Compared first, so the browsers are notified when the decimals change and not at every
        // datagram.
        if (add && add->getDevicePreferedDecimals() != int8_t(var.decimals)) {
            add->setDevicePreferedDecimals(int8_t(var.decimals));
            add->notifyVarChanged(); // browsers redraw the value with its decimals
        }
    }
    // Sent once per datagram, after all its records; variables it does not carry keep their
    // earlier values.
    send(&out, 0);
}

// ---- Web server ------------------------------------------------------------------------

Json::Value NodeSailnetIn::getKnownVariables()
{
    Json::Value list(Json::arrayValue);
    NkeVars vars;
    {
        MutexLock lock(m_nodeMutex);
        if (getNkeState() != INIT_DONE)
            return list;
        // Copied under the lock and turned into JSON after it, so a web request does not hold up
        // the UDP thread while the list is built.
        vars = m_nkeVars;
    }
    for (const auto& entry : vars) {
        Json::Value v;
        v["id"] = Json::Int(entry.second.number);
        v["name"] = entry.second.name;
        v["unit"] = PhysicalUnit::_unitSym(entry.second.unit);
        v["group"] = Json::Int(entry.second.group);
        list.append(v);
    }
    return list;
}
