/*
 * Connects an NMEA 2000 bus to the node graph in both directions: received PGNs are decoded into
 * outputs, and input messages are encoded into PGNs sent at once or on a timer. The constructor
 * reads and checks the settings; connect() then binds the node to a handle node's stack instance
 * and either registers receive callbacks or creates the send timer. Receiving runs under the node
 * mutex, encoding and transmitting under one mutex shared by the nodes. With "webapp" or
 * "dynamic", a slower pass on the cycle tick follows the chosen handle and device. The device list
 * and registry map of a bus are shared under the selection mutex, and the node in charge of that
 * bus rebuilds them.
 */
#include "nodes/n2k/NodeN2kInOut.h"

#include "Application.h"
#include "Configuration.h"
#include "N2kXmlParser.h"
#include "N2kXmlRegistry.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/math/MathUtils.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/UcDataValue.h"
#include "nodes/can/CanInterface.h"
#include "nodes/n2k/NodeN2kHandle.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"
#include "utils/network/PortSettings.h"
#include "utils/system/MutexAttr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>

// One class serves both kinds; the constructor compares getType() with TYPE_OUT to set the
// direction, and most methods branch on that flag.
CORVANE_NODE_KIND(NodeN2kInOut, "net2000_in", "net2000_out");

// Shared by all nodes because encoding fills the signals of a message definition and TransmitPGN
// then reads them: two nodes sending the same PGN on one handle could otherwise mix their values.
pthread_mutex_t NodeN2kInOut::m_transmitMutex = PTHREAD_MUTEX_INITIALIZER;
bool NodeN2kInOut::m_transmitMutex_initialized = false;
// Filled by the first "webapp" node that connects while the list is empty, then reused by the
// later ones as the choices of their handle selector.
PredefValues NodeN2kInOut::pdvHandleList;
// Index 0 is can0 and index 1 is can1, as busIndex() answers. The same index is used for the
// registry maps, the charge flags and the node's own local maps.
PredefValues NodeN2kInOut::pdvDeviceListCan[2];
Json::Value NodeN2kInOut::devicesJsonMapCan[2] = {Json::Value(Json::objectValue), Json::Value(Json::objectValue)};
// True once a "webapp" node has taken charge of the bus's device list. The matching per-node flag
// m_inChargeOfWebAppCan tells which node it is.
bool NodeN2kInOut::m_webAppCanDefined[2] = {false, false};
// Guards the shared device lists, registry maps and charge flags. It is taken while the node mutex
// is already held in the cycle pass, so code holding it must not go on to take a node mutex.
pthread_mutex_t NodeN2kInOut::m_selectionMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

const char* const RED = "\033[01;31m";
const char* const NORMAL = "\033[00m";
const char* const SOURCES_FILE = "/resources/n2k_sources.json";
const char* const INPUT_CHANGE = "Input Change";
const char* const TIMER = "Timer";
const char* const NO_TYPE = "Configuration error: no Type defined";
const char* const DEPRECATED = "Database is deprecated, please update this box by clicking 'Done' or replace it";
const char* const DEVICE_SELECTION = "DeviceSelection";
const char* const CONFIG_SELECTION = "ConfigSelection";
const char* const CAN_DEVICE_SELECTION = "CanDeviceSelection";
const char* const CONFIG_NBR = "ConfigNbr";
const char* const SELECTED_DEVICE_NAME = "SelectedDeviceName";
const char* const NOT_FOUND_LABEL = "Device not found";


bool isTrue(const Json::Value& value, const char* key)
{
    // A JSON boolean true is required: the text "true" or the number 1 reads as false. The "sync"
    // setting of a variable is the opposite case and is compared as text.
    const Json::Value& v = TopologyFile::at(value, key);
    return v.isBool() && v.asBool();
}

// PDU1 PGNs (PF below 240) carry a destination address.
bool addressable(uint32_t pgn)
{
    // Bits 8 to 15 of the PGN are its PF. PGN 59904 is 0xEA00, PF 234, and takes a destination;
    // PGN 127250 is 0x1F112, PF 241, and is broadcast.
    return ((pgn >> 8) & 0xFF) < 240;
}

} // namespace

NodeN2kInOut::NodeN2kInOut(const Json::Value& value) : QObject(nullptr), Node(value)
{
    // The flag is set on success alone, so after a failed initialisation the next node constructed
    // tries again.
    if (!m_transmitMutex_initialized) {
        if (MutexAttr::pthread_mutex_robust_init(&m_transmitMutex) == 0)
            m_transmitMutex_initialized = true;
        else
            Application::notifyConstructorError("NodeN2kInOut:NodeN2kInOut: failed to initialize m_transmitMutex\n");
    }
    // Must be known before the settings are read: it picks readIn() or readOut() below and the
    // field set that checkN2kInfo() compares.
    m_directionOut = getType() == TYPE_OUT;
    // Each early return in this constructor leaves the node in ERROR, which makes connect() stop
    // before it looks for a handle node.
    if (!NodeRevision::matches(value, 1)) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_typeName = QString::fromStdString(TopologyFile::member(value, "source"));
    if (m_typeName.isEmpty() || m_typeName == "Undefined") {
        setState(ERROR, NO_TYPE, true);
        return;
    }
    m_webApp = isTrue(value, "webapp");
    m_dynamic = isTrue(value, "dynamic");
    m_name = TopologyFile::member(value, "name");
    m_handleName = TopologyFile::member(value, "handle");
    m_deviceName = QString::fromStdString(TopologyFile::member(value, "device_name"));
    m_once = false;
    // Nodes start their count at 0 to 9 by index, so the selection passes of a large graph are
    // spread over several ticks instead of all reading files on the same one.
    m_cycleCount = uint8_t(getNodeIndex() % 10);

    if (!(m_directionOut ? readOut(value) : readIn(value)))
        return;
    // Comes after readIn() or readOut() because it compares against the field names they
    // collected.
    if (!checkN2kInfo()) {
        setState(ERROR, DEPRECATED, true);
        return;
    }
    // Runs last of the readings so that a device saved from the web application replaces both
    // "device_name" and the address taken from the settings.
    if (m_webApp)
        readSavedDeviceChoice();
    m_disableCan0 = CanInterface::disabledByEnvironment("DISABLE_CAN0");
    m_disableCan1 = CanInterface::disabledByEnvironment("DISABLE_CAN1");
}

// The number of PGN ports: 1 to 255 ("dynamic" takes one of them for the
// parameters port), 0 allowed without "dynamic".
bool NodeN2kInOut::readCount(const Json::Value& value, const char* key, uint8_t& count)
{
    // A count that is no whole number ("2.5", "1e20") is out of range too.
    long long n = 0;
    // The text of this refusal is dropped: -1 sends the value through the range test below, so a
    // fraction and a count out of range give the same message.
    std::string notWhole;
    if (!NodeSettings::integer(value, key, n, notWhole))
        n = -1;
    if (n < 0 || n > MAX_PGNS || (m_dynamic && n == 0)) {
        const std::string reason = std::string("Configuration error: \"") + key + "\" must be " +
                                   (m_dynamic ? "1" : "0") + " to " + std::to_string(MAX_PGNS);
        Log << getName() << ": " << reason << " (" << n << ")" << std::endl;
        setState(ERROR, reason, true);
        return false;
    }
    // With "dynamic", a count of 5 gives 4 PGN ports, numbers 0 to 3, and leaves port 4 for the
    // parameters. Without it, 5 gives 5 PGN ports.
    count = uint8_t(m_dynamic ? n - 1 : n);
    return true;
}

bool NodeN2kInOut::readIn(const Json::Value& value)
{
    if (!readCount(value, "outputs", m_in.outputs))
        return false;
    // Numbers are checked as written: PGN 4295094565 is not 127269, nor an
    // address of 257 address 1.
    std::string refused;
    const Json::Value& pgns = TopologyFile::at(value, "outputPgns");
    // One entry is stored per output, so the position in this vector is the output number;
    // received() relies on that to choose the port.
    for (uint8_t i = 0; i < m_in.outputs; ++i)
        m_in.pgn.push_back(
            uint32_t(NodeSettings::integerItem(TopologyFile::at(pgns, i), "outputPgns", 0, UINT32_MAX, 0, refused)));
    const Json::Value& vars = TopologyFile::at(value, "variables");
    if (vars.isArray() && vars.size() > MAX_VARIABLES) {
        setState(ERROR, "Configuration error: more than 16384 variables", true);
        return false;
    }
    // These names serve twice: checkN2kInfo() compares them with the database, and received()
    // drops each decoded field that is not among them.
    for (Json::ArrayIndex i = 0; vars.isArray() && i < vars.size(); ++i)
        m_in.varSet.insert(QString::fromStdString(TopologyFile::member(vars[i], "varname")));
    // An address of 255 turns the source filter off in received(). Another value lets that one
    // address through, unless a device name is set, which then takes precedence.
    m_deviceSA = uint8_t(NodeSettings::integer(value, "address_filter", 0, UINT8_MAX, 0, refused));
    m_in.addTs = PortSettings::flag(value, "addts", false);
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        return false;
    }
    return true;
}

bool NodeN2kInOut::readOut(const Json::Value& value)
{
    if (!readCount(value, "inputs", m_out.inputs))
        return false;
    // Numbers are checked as written: PGN 4295094565 is not 127269, nor a
    // period of 655360 ms one of 0.
    std::string refused;
    const Json::Value& pgns = TopologyFile::at(value, "pgns");
    bool first = true;
    for (uint8_t i = 0; i < m_out.inputs; ++i) {
        const Json::Value& p = TopologyFile::at(pgns, i);
        std::unique_ptr<OutPgn> out(new OutPgn);
        out->pgn = uint32_t(NodeSettings::integer(p, "number", 0, UINT32_MAX, 0, refused));
        out->trigger = TopologyFile::member(p, "trigger");
        // The period is kept in units of TIMER_PERIOD_MS and the division drops the remainder. A
        // "timer" shorter than one unit becomes 0, which means no timed sending for this PGN.
        out->sendPeriod = uint16_t(NodeSettings::integer(p, "timer", 0, MAX_TIMER_MS, 0, refused) / TIMER_PERIOD_MS);
        const long long priority = NodeSettings::integer(p, "priority", 0, INT32_MAX, 0, refused);
        // A priority above the maximum is lowered to it rather than refused, unlike the other
        // numbers read here.
        out->priority = uint8_t(priority > MAX_PRIORITY ? MAX_PRIORITY : priority);
        // The timer must tick at a rate that divides every timed period. Periods of 100 and 250
        // units give a common divisor of 50; connect() then turns them into 2 and 5 ticks. PGNs
        // without timed sending must stay out, or they would speed the timer up for nothing.
        if (out->trigger != INPUT_CHANGE && out->sendPeriod != 0) {
            m_out.gcdTimer = first ? out->sendPeriod : MathUtils::gcd(m_out.gcdTimer, out->sendPeriod);
            first = false;
        }
        m_out.pgns.push_back(std::move(out));
    }
    const Json::Value& vars = TopologyFile::at(value, "variables");
    if (vars.isArray() && vars.size() > MAX_VARIABLES) {
        setState(ERROR, "Configuration error: more than 16384 variables", true);
        return false;
    }
    for (Json::ArrayIndex i = 0; vars.isArray() && i < vars.size(); ++i) {
        Mapping m;
        m.pgn = uint32_t(NodeSettings::integer(vars[i], "pgnnumber", 0, UINT32_MAX, 0, refused));
        m.mapping = TopologyFile::member(vars[i], "mapping");
        m.varName = QString::fromStdString(TopologyFile::member(vars[i], "varname"));
        m.sync = TopologyFile::member(vars[i], "sync") == "true";
        // The set is for the database check, where order and repeats do not matter; the vector
        // keeps each mapping, since one field name can occur under several PGNs.
        m_out.varSet.insert(m.varName);
        m_out.vars.push_back(m);
    }
    // The fixed destination for PGNs that take one. When a device name is set, sendPgn()
    // overwrites it with the address that device has at the time.
    m_deviceSA = uint8_t(NodeSettings::integer(value, "destination_addr", 0, UINT8_MAX, 0, refused));
    if (!refused.empty()) {
        setState(ERROR, refused, true);
        return false;
    }
    return true;
}

// Every field the sources file lists for the node's source must be among the
// node's fields: a box saved against an older database is refused.
bool NodeN2kInOut::checkN2kInfo() const
{
    // Without CORVANE_ROOT the path starts at the root directory. A file that cannot be opened or
    // parsed ends in the same "deprecated" state as an old box; the log line tells the two apart.
    const char* root = getenv("CORVANE_ROOT");
    std::ifstream in(std::string(root ? root : "") + SOURCES_FILE);
    if (!in) {
        Log << getName() << ": Failed to open n2k_sources.json" << std::endl;
        return false;
    }
    Json::Value doc;
    std::string errors;
    if (!JsonInput::parse(in, doc, errors)) {
        Log << getName() << ": Failed to create JSON doc: " << errors << std::endl;
        return false;
    }
    if (!doc.isObject()) {
        Log << getName() << ": JSON is not an object" << std::endl;
        return false;
    }
    if (doc.empty()) {
        Log << getName() << ": JSON object is empty" << std::endl;
        return false;
    }
    if (!doc.isMember("source")) {
        Log << getName() << ": no source in JSON object" << std::endl;
        return false;
    }
    const Json::Value& sources = doc["source"];
    const std::string wanted = m_typeName.toStdString();
    // The first source with the wanted name decides the result; later ones of the same name are
    // not looked at.
    for (Json::ArrayIndex s = 0; sources.isArray() && s < sources.size(); ++s) {
        if (TopologyFile::member(sources[s], "name") != wanted)
            continue;
        // The test goes one way: a field of the database that the node lacks refuses it, while
        // extra fields of the node are accepted.
        const std::set<QString>& fields = m_directionOut ? m_out.varSet : m_in.varSet;
        const Json::Value& pgns = TopologyFile::at(sources[s], "pgn_list");
        for (Json::ArrayIndex p = 0; pgns.isArray() && p < pgns.size(); ++p) {
            const Json::Value& list = TopologyFile::at(pgns[p], "var_list");
            for (Json::ArrayIndex v = 0; list.isArray() && v < list.size(); ++v)
                if (!list[v].isString() || !fields.count(QString::fromStdString(list[v].asString())))
                    return false;
        }
        return true;
    }
    // A source name that the database does not list also counts as outdated.
    return false;
}

NodeN2kInOut::~NodeN2kInOut()
{
    // The timer and the stack's callback list both hold `this` as their argument, so both are
    // withdrawn before the members are destroyed.
    m_timer.stop();
    registerCallbacks(false);
}

void NodeN2kInOut::registerCallbacks(bool on)
{
    // Makes repeated calls harmless: registering twice or removing what was never registered does
    // nothing. Out nodes have no receive callbacks.
    if (m_directionOut || !m_pNodeN2kHandle || m_callbacksRegistered == on)
        return;
    if (on) {
        // The instance holding the callbacks is remembered apart from m_libHandle. After a handle
        // change m_libHandle already names the new stack while the callbacks are still on the old
        // one, and removal must address the old one.
        m_callbackHandle = m_libHandle;
        m_wantedCallbackHandle = m_libHandle;
    }
    for (uint32_t pgn : m_in.pgn)
        nmea2000_set_rcvCallBack(m_callbackHandle, pgn, on ? pgnRcvCallback : nullptr, this);
    m_callbacksRegistered = on;
}

// Runs without the node mutex: the stack holds its callback list locked
// while a callback (which takes the node mutex) runs.
void NodeN2kInOut::moveCallbacks()
{
    // Read once, so all PGNs go to the same instance even if another change arrives during the
    // loop. That change leaves the two handles different and is carried out on the next tick.
    const nmea2000_handle wanted = m_wantedCallbackHandle;
    if (!m_callbacksRegistered || wanted == m_callbackHandle)
        return;
    for (uint32_t pgn : m_in.pgn) {
        nmea2000_set_rcvCallBack(m_callbackHandle, pgn, nullptr, this);
        nmea2000_set_rcvCallBack(wanted, pgn, pgnRcvCallback, this);
    }
    m_callbackHandle = wanted;
}

bool NodeN2kInOut::connect()
{
    // A node refused by its constructor keeps its ERROR and its reason; only the base class part
    // runs.
    if (disabled() || getState() == ERROR)
        return Node::connect();
    // Refusals below leave the node in ERROR; the deployment goes on.
    m_pNodeN2kHandle = dynamic_cast<NodeN2kHandle*>(NodeBase::getNodeBaseByID(m_handleName));
    if (!m_pNodeN2kHandle) {
        Log << getName() << ": Failed to get handle " << m_handleName << std::endl;
        setState(ERROR, "Failed to get handle " + m_handleName, true);
        return Node::connect();
    }
    // May replace m_pNodeN2kHandle by the one chosen in the web application, so the tests of bus
    // name and stack status below must come after it.
    if (m_webApp && !useDashboardHandle())
        return Node::connect();
    if (m_pNodeN2kHandle->getCanName().isEmpty()) {
        setState(ERROR, "Failed to init n2k handle", true);
        return Node::connect();
    }
    if (m_pNodeN2kHandle->getStatus() != 0) {
        setState(ERROR, Utils::isRealHardware() ? "Failed to init libn2kstack" : "Can only run on real hardware", true);
        return Node::connect();
    }
    // Handle and bus name are copied together here and in manageHandleChange(). They must stay a
    // pair: one addresses the stack, the other the codec's and the registry's view of the same
    // bus.
    m_libHandle = m_pNodeN2kHandle->getHandle();
    m_canName = m_pNodeN2kHandle->getCanName();
    if (m_directionOut) {
        bool any = false;
        for (auto& p : m_out.pgns) {
            if (p->trigger != INPUT_CHANGE && p->sendPeriod != 0) {
                // Turns the period from time units into timer ticks: with a divisor of 50, 250
                // units become 5 ticks. timerTick() compares its counter with this number.
                p->sendPeriod = uint16_t(p->sendPeriod / m_out.gcdTimer);
                p->timerCnt = 0;
                any = true;
            }
        }
        // Created only when at least one PGN is timed. The interval is passed in microseconds:
        // divisor times milliseconds per unit times 1000.
        if (any)
            m_timer.create("Timer-" + getName(), uint32_t(m_out.gcdTimer) * TIMER_PERIOD_MS * 1000, sendTimerCallback,
                           this);
    } else {
        registerCallbacks(true);
    }
    // Needs m_canName, set above, to find the shared device list of the bus.
    if (m_webApp)
        declareDeviceSelector();
    return Node::connect();
}

void NodeN2kInOut::onStart()
{
    Node::onStart();
    m_timer.start();
}

void NodeN2kInOut::onStop()
{
    Node::onStop();
    m_timer.stop();
}

bool NodeN2kInOut::busUsable() const
{
    // A bus name other than can0 or can1 is never usable. The send paths ask this; receiving does
    // not.
    return (m_canName == "can0" && !m_disableCan0) || (m_canName == "can1" && !m_disableCan1);
}

// ---- receive ----

void NodeN2kInOut::pgnRcvCallback(void* arg, uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size,
                                  timespec ts)
{
    if (!arg)
        return;
    NodeN2kInOut* node = static_cast<NodeN2kInOut*>(arg);
    // Held for the whole of received(), which shares m_decoded, the name cache and the device
    // choice with the cycle pass.
    MutexLock lock(node->m_nodeMutex);
    node->received(srcAddr, pgn, data, size, ts);
}

void NodeN2kInOut::received(uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size, timespec ts)
{
    // Done before the filters below, so a device whose messages this node drops is still recorded
    // in the bus's monitor.
    NodeN2kHandle::insertInDeviceMonitorMap(m_canName, srcAddr);
    N2kXmlCodec* codec = Application::getN2kCodec();
    N2kXmlParser* parser = Application::getN2kParser();
    if (!codec || !parser || getState() == ERROR)
        return;
    // With a device name, the sender's address is translated to a name and compared, so the device
    // is still recognised after it has claimed another address. The plain address counts only when
    // no name is set.
    if (m_deviceSA != 255) {
        if (!m_deviceName.isEmpty() ? codec->getNameByN2kAdd(srcAddr, m_canName) != m_deviceName
                                    : srcAddr != m_deviceSA)
            return;
    }
    // The first output with the PGN wins: if two outputs are set to the same PGN, the second stays
    // silent.
    uint8_t output = 0;
    while (output < m_in.outputs && m_in.pgn[output] != pgn)
        ++output;
    NodeData* out = getOutput(output);
    // Without a match `output` equals the number of PGN outputs. On a dynamic node that is the
    // parameters port, which exists, so the pointer test alone would put bus data on it.
    if (output >= m_in.outputs || !out)
        return;
    // A transport message may be longer than the codec's 8-bit size: it reads
    // the first 255 bytes rather than a length wrapped around.
    codec->decode(parser, 255, pgn, data, uint8_t(size > 255 ? 255 : size), false, srcAddr, m_canName, m_decoded);
    bool any = false;
    for (const sDispValue& d : m_decoded)
        if (m_in.varSet.count(d.name) && setOutputValue(*out, d, pgn))
            any = true;
    // A message that yields none of the configured fields is dropped: nothing is sent and the
    // state does not change.
    if (!any)
        return;
    (*out)["SourceAddress"] = int32_t(srcAddr);
    if (m_in.addTs)
        (*out)["KLV_TS"] = ts;
    setState(OPERATIONAL, "", false);
    send(out, output);
}

const std::string& NodeN2kInOut::valueName(const QString& field)
{
    // Decoded names are the database's own texts: a handful per PGN. Each
    // key's text is held with its name, so its address is never reused for
    // another text while it is a key.
    if (m_valueNames.size() > 4096)
        m_valueNames.clear();
    // The key is the address of the name's characters, not their content, so a repeated field is
    // found without comparing or converting text. The returned reference lasts until the cache is
    // cleared.
    auto it = m_valueNames.find(field.constData());
    if (it == m_valueNames.end())
        it = m_valueNames.emplace(field.constData(), std::make_pair(field, field.toStdString())).first;
    return it->second.second;
}

namespace {

// A text value as the value type keeps it (at most 31 characters): plain
// ASCII is copied in place, anything else through UTF-8.
void setText(NodeDataValue& v, const QString& text)
{
    // Texts of 64 characters or more skip the fast path. Below that, the index of the terminating
    // zero is at most 63 and stays inside the buffer.
    char buf[64];
    const int n = text.size();
    const QChar* c = text.constData();
    if (n < int(sizeof buf)) {
        int i = 0;
        while (i < n && c[i].unicode() < 0x80) {
            buf[i] = char(c[i].unicode());
            ++i;
        }
        // Falls through to the UTF-8 conversion when the loop stopped at a non-ASCII character;
        // the part already copied is then ignored.
        if (i == n) {
            buf[n] = '\0';
            v = static_cast<const char*>(buf);
            return;
        }
    }
    v = text.toStdString();
}

} // namespace

bool NodeN2kInOut::setOutputValue(NodeData& out, const sDispValue& d, uint32_t pgn)
{
    const std::string& name = valueName(d.name);
    NodeDataValue& v = out[name];
    switch (d.type) {
    case N2kType::Boolean:
        v = d.value.b;
        break;
    case N2kType::Integer:
        v = d.value.i;
        break;
    case N2kType::UnsignedInt:
        v = int32_t(d.value.ui);
        break;
    case N2kType::UnsignedLongLongInt:
        v = float(d.value.ulli);
        break;
    case N2kType::String:
        setText(v, d.valueStr);
        break;
    case N2kType::Opaque:
        // The length parameter has 16 bits, so longer data is cut at 65535 bytes instead of
        // wrapping to a small size.
        v.setOpaque(d.valueAr.constData(), uint16_t(d.valueAr.size() > 0xFFFF ? 0xFFFF : d.valueAr.size()));
        break;
    case N2kType::Double:
        switch (d.unitType) {
        case PhysicalUnit::ANGULAR_DEGREES_180:
            // Positions stay in double. At 123 degrees neighbouring float values lie about
            // 0.0000076 degrees apart, close to a metre on the equator; other angles can bear
            // that.
            if (d.position)
                v.setDouble(MathUtils::positionModulo180(d.value.d));
            else
                v = MathUtils::modulo180(float(d.value.d));
            break;
        case PhysicalUnit::ANGULAR_DEGREES_360:
        case PhysicalUnit::ANGULAR_MAGNETIC_DEGREES:
        case PhysicalUnit::ANGULAR_TRUE_DEGREES:
            v = MathUtils::modulo360(float(d.value.d));
            break;
        default:
            v.setDouble(d.value.d);
            break;
        }
        break;
    default:
        Log << RED << "pgnRcvCallback" << ": Unknown type: " << int(d.type) << ", PGN:" << pgn
            << ", variable:" << name << NORMAL << std::endl;
        // False keeps this field from counting in received(), so a message made of nothing but
        // unknown types is not sent on.
        return false;
    }
    v.setUnit(d.unitType);
    NodeDataValueAdd* add = v.getAdd();
    // A decimal count above 10 leaves the preference alone. The comparison keeps
    // notifyVarChanged() from running for every received message when the count is the same as
    // before.
    if (add && d.forcedDecimals <= 10 && add->getDevicePreferedDecimals() != int8_t(d.forcedDecimals)) {
        add->setDevicePreferedDecimals(int8_t(d.forcedDecimals));
        add->notifyVarChanged();
    }
    return true;
}

// ---- transmit ----

void NodeN2kInOut::onInput(const NodeData* message, uint8_t input, uint8_t)
{
    if (!message)
        return;
    // The parameters port: after the PGN inputs of an out node, input 0 of
    // an in node.
    if (input == (m_directionOut ? m_out.inputs : 0)) {
        if (m_pNodeN2kHandle)
            manageOnInputParameters(*message);
        return;
    }
    if (!m_directionOut || input >= m_out.inputs)
        return;
    OutPgn& p = *m_out.pgns[input];
    // "Input Change" sends from the message alone and stores nothing. "Timer" stores for
    // timerTick() and leaves below. Any other trigger does both: it stores the values and also
    // goes on to the immediate send.
    if (p.trigger != INPUT_CHANGE)
        p.stored.lightUpdateFrom(*message);
    if (p.trigger == TIMER || !busUsable()) {
        // A fresh input ends the timeout, so timerTick() may send this PGN again.
        p.inputTimeOut = false;
        return;
    }
    bool sync = false;
    QList<sDispValue> list = encodeList(p.pgn, *message, "onInput", &sync);
    // An immediate send needs a variable marked "sync" in this message. If speed is marked and
    // temperature is not, a message with temperature alone is not sent at once.
    n2kMessageDef* def = sync && !list.isEmpty() ? findMsgDef(m_libHandle, p.pgn) : nullptr;
    // With the destination unknown, the timeout flag is left as it was instead of being cleared.
    if (def && sendPgn(p.pgn, def, list, p.priority) == SendResult::UnknownDevice)
        return;
    p.inputTimeOut = false;
}

QList<sDispValue> NodeN2kInOut::encodeList(uint32_t pgn, const NodeData& message, const char* operation,
                                           bool* sync) const
{
    QList<sDispValue> list;
    for (const auto& entry : message) {
        const NodeDataValue& v = *entry.second;
        // The inner loop does not stop at the first match, since one value of the message can feed
        // several fields of the PGN.
        for (const Mapping& m : m_out.vars) {
            if (m.pgn != pgn || m.mapping != entry.first)
                continue;
            sDispValue d;
            d.name = m.varName;
            d.valid = true;
            // Set in advance for each value; after encoding, sendPgn() reports a value whose flag
            // is still set as not encoded.
            d.ignore = true;
            d.unitType = v.getUnit();
            switch (v.type()) {
            case DataValue::Boolean:
                d.type = N2kType::Boolean;
                d.value.b = v.asBoolean();
                break;
            case DataValue::Integer:
                d.type = N2kType::Integer;
                d.value.i = v.asInteger();
                break;
            case DataValue::Float:
            case DataValue::Double:
                d.type = N2kType::Double;
                d.value.d = v.asDouble();
                break;
            case DataValue::String:
                d.type = N2kType::String;
                d.valueStr = QString::fromUtf8(v.asString().c_str());
                break;
            case DataValue::Opaque:
                d.type = N2kType::Opaque;
                d.valueAr = QByteArray(v.opaqueData(), v.opaqueSize());
                break;
            default:
                Log << RED << operation << ": In Tx PGN " << pgn << " , Unknow type of the variable: "
                    << m.varName.toStdString() << NORMAL << std::endl;
                continue;
            }
            // The flag is raised but never lowered here, so the caller must start it at false. It
            // comes after the type switch: a value of an unsupported type does not trigger a send.
            // Timed sending passes null.
            if (m.sync && sync)
                *sync = true;
            list.append(d);
        }
    }
    return list;
}

NodeN2kInOut::SendResult NodeN2kInOut::sendPgn(uint32_t pgn, n2kMessageDef* def, QList<sDispValue>& list,
                                               uint8_t priority)
{
    N2kXmlCodec* codec = Application::getN2kCodec();
    N2kXmlParser* parser = Application::getN2kParser();
    if (!codec || !parser || !def->pTxSignals)
        return SendResult::Done;
    // The address is looked up again on each send because a device can claim a new one at any
    // time. Broadcast PGNs need no destination and skip this.
    if (addressable(pgn) && !m_deviceName.isEmpty()) {
        const uint8_t address = codec->getN2kAddByName(m_deviceName, m_canName);
        // 254 and 255 are the null and the global address. Stopping here keeps a message meant for
        // one missing device from going to the whole bus.
        if (address > 253)
            return SendResult::UnknownDevice;
        m_deviceSA = address;
    }
    // Held from encoding to transmission, since both work on the signals of the same definition.
    MutexLock lock(m_transmitMutex);
    uint8_t size = def->msgLength;
    const sEncodeStatus status = codec->encode(parser, 255, pgn, def->pTxSignals, size, list, m_canName);
    if (!status.valid) {
        setState(WARNING, "Failed to encode PGN-" + std::to_string(pgn) + ": " + status.errorText.toStdString(), false);
        return SendResult::Done;
    }
    for (const sDispValue& d : list) {
        if (d.ignore)
            setState(WARNING, "PGN-" + std::to_string(pgn) + ", at least one variable is not encoded", true);
        // insert() reports true the first time a name is added, so each variable is logged once
        // per node even when its PGN goes out many times a second.
        if (d.tooLarge && m_tooLargeLogged.insert(d.name.toStdString()).second)
            Log << getName() << ": WARNING, PGN-" << pgn << " variable " << d.name.toStdString()
                << " does not fit its field: sent as not available" << std::endl;
    }
    if (TransmitPGN(m_libHandle, pgn, status.size, priority, m_deviceSA, def) != 0) {
        setState(WARNING, "Failed to transmit PGN-" + std::to_string(pgn), false);
    } else if (!m_once || def->msgLength <= 8) {
        setState(OPERATIONAL, "", false);
        m_once = true;
    }
    return SendResult::Done;
}

void NodeN2kInOut::sendTimerCallback(void* arg)
{
    if (arg)
        static_cast<NodeN2kInOut*>(arg)->timerTick();
}

void NodeN2kInOut::timerTick()
{
    const NodeState state = getState();
    // An ERROR that is not permanent does not stop the timer. States outside this list, such as
    // STOPPED, do.
    if ((state != STARTED && state != OPERATIONAL && state != WARNING && state != ERROR) ||
        (state == ERROR && isStatePermanent()))
        return;
    MutexLock lock(m_nodeMutex);
    if (!busUsable() || m_out.pgns.empty())
        return;
    for (auto& pp : m_out.pgns) {
        OutPgn& p = *pp;
        if (p.trigger == INPUT_CHANGE || p.sendPeriod == 0)
            continue;
        if (++p.timerCnt < p.sendPeriod)
            continue;
        // Reset before the timeout test, so the PGN keeps its rhythm while its input is timed out
        // and does not send at once when the input returns.
        p.timerCnt = 0;
        if (p.inputTimeOut)
            continue;
        // The null argument makes "sync" irrelevant here: the stored values go out whether or not
        // one of them is marked.
        QList<sDispValue> list = encodeList(p.pgn, p.stored, "sendTimerCallback", nullptr);
        n2kMessageDef* def = list.isEmpty() ? nullptr : findMsgDef(m_libHandle, p.pgn);
        if (def && sendPgn(p.pgn, def, list, p.priority) == SendResult::UnknownDevice)
            return;
    }
}

void NodeN2kInOut::onTimeoutTriggerCb(bool input, uint16_t port)
{
    // The bound leaves out the parameters port, which has no PGN. The flag pauses the timed
    // sending of this PGN until the next message on its input.
    if (input && m_directionOut && port < m_out.pgns.size())
        m_out.pgns[port]->inputTimeOut = true;
    const std::string reason = std::string(input ? "Timeout port IN " : "Timeout port OUT ") + std::to_string(port) + "\n";
    const NodeState state = getState();
    // Other states are left alone, so a timeout does not replace an ERROR and its reason.
    if (state == STOPPED || state == STARTED || state == OPERATIONAL || state == WARNING)
        setState(WARNING, reason, false);
}

// ---- handle and device selection ----

int NodeN2kInOut::busIndex(const QString& canName)
{
    if (canName == QLatin1String("can0"))
        return 0;
    if (canName == QLatin1String("can1"))
        return 1;
    return -1;
}

void NodeN2kInOut::resetDeviceList(PredefValues& pdv)
{
    // The order matters: relabelNotFound() rewrites entry 0. These two entries are choices, not
    // devices, and createDeviceList() adds the devices behind them.
    pdv = PredefValues();
    pdv.add(NOT_FOUND_LABEL, int32_t(DEVICE_NOT_FOUND));
    pdv.add("All", int32_t(ALL_DEVICES));
}

namespace {

std::string field(const Json::Value& device, const char* key)
{
    const Json::Value& v = TopologyFile::at(device, key);
    // Whole numbers are turned into text, so a code stored as 137 and one stored as "137" give the
    // same name. Missing or other values give an empty text.
    return v.isString() ? v.asString() : v.isIntegral() ? v.asString() : std::string();
}

// "Instance" as an unsigned decimal number, whatever the file's spelling.
std::string instanceText(const Json::Value& device)
{
    // "007", "7" and 7 all become "7", and an empty or missing instance becomes "0".
    return std::to_string(strtoul(field(device, "Instance").c_str(), nullptr, 10));
}

// The record of `address` in a registry map, null when it holds none.
const Json::Value* recordAt(const Json::Value& map, uint8_t address)
{
    // Keys are converted before they are compared, so the search does not depend on how the file
    // writes an address. The pointer refers into `map` and lasts only as long as the map is
    // unchanged.
    for (const std::string& key : map.getMemberNames()) {
        uint8_t keyAddress = 0;
        if (N2kDeviceRegistry::addressFromMemberName(key, keyAddress) && keyAddress == address)
            return &map[key];
    }
    return nullptr;
}

} // namespace

QString NodeN2kInOut::deviceNameOf(const Json::Value& device)
{
    // This text is the device's identity: it is saved in the configuration and compared with the
    // codec's names. Changing its order or separator would make saved choices match nothing.
    const std::string sep = " - ";
    return QString::fromStdString(field(device, "ManufacturerCode") + sep + field(device, "ModelID") + sep +
                                  instanceText(device) + sep + field(device, "ModelSerial") + sep +
                                  field(device, "DeviceClass") + sep + field(device, "DeviceFunction"));
}

std::string NodeN2kInOut::deviceLabel(const Json::Value& device)
{
    // Shorter than the device name, for display: manufacturer and class are left out. Two devices
    // may show the same label; the list value, their address, tells them apart.
    return field(device, "ModelID") + "-" + instanceText(device) + "-" + field(device, "ModelSerial") + "-" +
           field(device, "DeviceFunction");
}

PredefValues NodeN2kInOut::deviceList(const QString& canName)
{
    const int bus = busIndex(canName);
    if (bus < 0)
        return PredefValues();
    MutexLock lock(m_selectionMutex);
    return pdvDeviceListCan[bus];
}

// Entry 0 names the chosen device, cut to the label's 63 characters.
void NodeN2kInOut::relabelNotFound(PredefValues& list) const
{
    // Works on the caller's copy, as the name is this node's own choice and must not show up in
    // the shared list. The list must already hold entry 0.
    const std::string label = std::string(NOT_FOUND_LABEL) + " (" + m_deviceName.toStdString() + ")";
    strncpy(list.pv[0].label, label.c_str(), PredefValue::MAX_LABEL_LEN);
    // strncpy writes no terminating zero when the text fills the whole length, so it is added
    // here.
    list.pv[0].label[PredefValue::MAX_LABEL_LEN] = '\0';
}

void NodeN2kInOut::readSavedDeviceChoice()
{
    // Kept as a local copy because `saved` refers into it.
    const Json::Value section = Configuration::getConfOf(getName());
    const Json::Value& saved = TopologyFile::at(TopologyFile::at(section, CAN_DEVICE_SELECTION), "value");
    if (!saved.isString())
        return;
    m_deviceName = QString::fromStdString(saved.asString());
    // A saved empty name means all devices, while no saved value keeps the settings. For a name,
    // the address stays "not found" until the registry map or the codec supplies one.
    m_deviceSA = m_deviceName.isEmpty() ? ALL_DEVICES : DEVICE_NOT_FOUND;
}

// The saved "ConfigSelection" may name another handle node than "handle";
// one that is not there or cannot run leaves the configured one in use.
bool NodeN2kInOut::useDashboardHandle()
{
    {
        // The block ends the lock before the selector is declared.
        MutexLock lock(m_selectionMutex);
        if (pdvHandleList.nbPv == 0)
            NodeN2kHandle::getListAsPdv(pdvHandleList);
    }
    NodeN2kHandle* configured = m_pNodeN2kHandle;
    m_ucHandleSelect = declareScalarUcDataValue(CONFIG_SELECTION, true, int32_t(configured->getInstanceNbr()), 0,
                                                int32_t(NodeN2kHandle::MAX_HANDLES - 1), 1, pdvHandleList);
    if (!m_ucHandleSelect)
        return false;
    // Read back after the declaration, since the selector may come up with a saved choice instead
    // of the default passed above.
    const int chosen = m_ucHandleSelect->asInteger();
    NodeN2kHandle* h = chosen >= 0 && chosen < 256 ? NodeN2kHandle::getInstance(uint8_t(chosen)) : nullptr;
    if (h == configured)
        return true;
    if (h && !h->getCanName().isEmpty() && h->getStatus() == 0) {
        m_pNodeN2kHandle = h;
        return true;
    }
    Log << getName() << ": " << CONFIG_SELECTION << " " << chosen << " is not a usable handle, keeping "
        << m_handleName << std::endl;
    // Puts the selector back on the handle really in use; otherwise the cycle pass would see a
    // difference and try the unusable one again.
    m_ucHandleSelect->setVal(int(configured->getInstanceNbr()));
    return true;
}

// Under the selection mutex.
void NodeN2kInOut::takeListCharge(int bus)
{
    // The first "webapp" node on a bus becomes the one that rebuilds its list; the others copy the
    // result.
    if (m_webAppCanDefined[bus])
        return;
    m_webAppCanDefined[bus] = true;
    m_inChargeOfWebAppCan[bus] = true;
    resetDeviceList(pdvDeviceListCan[bus]);
}

void NodeN2kInOut::declareDeviceSelector()
{
    const int bus = busIndex(m_canName);
    PredefValues list;
    if (bus >= 0) {
        MutexLock lock(m_selectionMutex);
        takeListCharge(bus);
        list = pdvDeviceListCan[bus];
    } else {
        resetDeviceList(list);
    }
    relabelNotFound(list);
    // Starts on "not found" when a device is named, because the registry map that turns the name
    // into an address is first read in the cycle pass.
    m_ucDeviceSelect = declareScalarUcDataValue(DEVICE_SELECTION, false,
                                                int32_t(m_deviceName.isEmpty() ? ALL_DEVICES : DEVICE_NOT_FOUND), 0,
                                                255, 1, list);
}

void NodeN2kInOut::onCycleTick()
{
    // Called on every tick and before the node mutex is taken. Under that mutex it could deadlock
    // with a callback that waits for the mutex while the stack's list is locked.
    moveCallbacks();
    if (!m_webApp && !m_dynamic)
        return;
    if (++m_cycleCount < SELECTION_TICKS)
        return;
    m_cycleCount = 0;
    MutexLock lock(m_nodeMutex);
    if (!m_pNodeN2kHandle)
        return;
    if (m_webApp) {
        // The handle comes before the device, so the device pass below already works on the new
        // bus.
        if (m_ucHandleSelect && m_ucHandleSelect->asInteger() != int(m_pNodeN2kHandle->getInstanceNbr()))
            manageHandleChange(m_ucHandleSelect->asInteger(), false);
        if (m_ucDeviceSelect)
            manageWebAppDeviceSelector();
    }
    if (m_dynamic)
        sendConfiguration();
}

void NodeN2kInOut::manageHandleChange(int handleNbr, bool updateWebApp)
{
    NodeN2kHandle* h =
        handleNbr >= 0 && handleNbr < int(NodeN2kHandle::MAX_HANDLES) ? NodeN2kHandle::getInstance(uint8_t(handleNbr))
                                                                       : nullptr;
    if (!h || h->getCanName().isEmpty() || h->getStatus() != 0) {
        Log << getName() << ": handle " << handleNbr << " is not usable, keeping "
            << int(m_pNodeN2kHandle->getInstanceNbr()) << std::endl;
    } else if (h != m_pNodeN2kHandle) {
        const QString previousCan = m_canName;
        m_pNodeN2kHandle = h;
        m_libHandle = h->getHandle();
        m_canName = h->getCanName();
        // The cycle thread moves the receive callbacks (see moveCallbacks).
        m_wantedCallbackHandle = m_libHandle;
        const int bus = busIndex(m_canName);
        // Two handle nodes can drive the same bus. Moving between them changes the stack instance,
        // but the list, the charge and the device address remain valid.
        if (m_webApp && m_canName != previousCan) {
            const int previous = busIndex(previousCan);
            {
                MutexLock lock(m_selectionMutex);
                if (previous >= 0 && m_inChargeOfWebAppCan[previous]) {
                    m_inChargeOfWebAppCan[previous] = false;
                    m_webAppCanDefined[previous] = false;
                }
                if (bus >= 0)
                    takeListCharge(bus);
            }
            // The choice is kept by name and looked up on the new bus, where the same device may
            // have another address or be absent.
            if (!m_deviceName.isEmpty())
                if (N2kXmlCodec* codec = Application::getN2kCodec())
                    m_deviceSA = codec->getN2kAddByName(m_deviceName, m_canName);
            if (m_ucDeviceSelect)
                refreshWebAppDeviceSelector();
        }
        // A change that came from the selector needs no write back: it already shows this handle.
        if (!updateWebApp)
            return;
    }
    // Also reached after a refusal, so the selector returns to the handle in use and the next pass
    // finds no difference.
    if (m_ucHandleSelect)
        m_ucHandleSelect->setVal(int(m_pNodeN2kHandle->getInstanceNbr()));
}

void NodeN2kInOut::manageWebAppDeviceSelector()
{
    const int selected = m_ucDeviceSelect->asInteger();
    const int bus = busIndex(m_canName);
    QString name = m_deviceName;
    if (selected == ALL_DEVICES) {
        name.clear();
    } else if (selected != DEVICE_NOT_FOUND) {
        name.clear();
        // The local map belongs to the list last shown in this node's selector. The shared one may
        // have been rebuilt since, with another device at that address.
        const Json::Value* record = bus >= 0 && selected >= 0 && selected < DEVICE_NOT_FOUND
                                        ? recordAt(m_localDevicesJsonMapCan[bus], uint8_t(selected))
                                        : nullptr;
        if (record)
            name = deviceNameOf(*record);
    }
    // The configuration is written on a real change and not on every pass.
    if (name != m_deviceName) {
        m_deviceName = name;
        m_deviceSA = uint8_t(selected);
        saveDeviceChoice();
    }
    bool inCharge = false;
    if (bus >= 0) {
        // The charge is read under the lock, which ends before createDeviceList() takes the same
        // mutex itself.
        MutexLock lock(m_selectionMutex);
        inCharge = m_inChargeOfWebAppCan[bus];
    }
    if (inCharge)
        createDeviceList(bus);
    refreshWebAppDeviceSelector();
}

// Rebuilds the shared list of `bus` from its registry file; a file that
// cannot be used leaves list and map as they were.
void NodeN2kInOut::createDeviceList(int bus)
{
    Json::Value root;
    // The file is read and the list is built without the lock; other nodes wait only for the final
    // copy.
    if (!NodeN2kHandle::readDevicesFile(getName(), bus == 0 ? "can0" : "can1", root))
        return;
    PredefValues list;
    resetDeviceList(list);
    // Keys in text order ("10" before "9"), as the file's object holds them.
    for (const std::string& key : root.getMemberNames()) {
        uint8_t address = 0;
        if (!N2kDeviceRegistry::addressFromMemberName(key, address)) {
            Log << getName() << ": N2K Address " << key << " is not valid" << std::endl;
            continue;
        }
        // The 2 stands for "not found" and "All". Devices beyond the limit are missing from the
        // list but stay in the map, so a saved name can still be matched.
        if (list.nbPv >= MAX_LISTED_DEVICES + 2)
            break;
        list.add(deviceLabel(root[key]), int32_t(address));
    }
    MutexLock lock(m_selectionMutex);
    // Map and list are replaced under one lock, so a node copying both gets a pair from the same
    // file.
    devicesJsonMapCan[bus] = root;
    pdvDeviceListCan[bus] = list;
}

void NodeN2kInOut::refreshWebAppDeviceSelector()
{
    const int bus = busIndex(m_canName);
    if (bus < 0 || !m_ucDeviceSelect)
        return;
    PredefValues list;
    {
        MutexLock lock(m_selectionMutex);
        list = pdvDeviceListCan[bus];
        if (m_localDevicesJsonMapCan[bus] != devicesJsonMapCan[bus])
            m_localDevicesJsonMapCan[bus] = devicesJsonMapCan[bus];
    }
    // relabelNotFound() writes to entry 0, so an empty list must first get its fixed entries.
    if (list.nbPv == 0)
        resetDeviceList(list);
    relabelNotFound(list);
    m_ucDeviceSelect->updatePredefValues(list);
    if (m_deviceName.isEmpty()) {
        m_ucDeviceSelect->setVal(int(ALL_DEVICES));
        return;
    }
    const Json::Value& map = m_localDevicesJsonMapCan[bus];
    // Looks for the name, not the address. If the chosen device moved from 35 to 36, it is found
    // under 36, and address and selector follow.
    for (const std::string& key : map.getMemberNames()) {
        uint8_t address = 0;
        if (N2kDeviceRegistry::addressFromMemberName(key, address) && deviceNameOf(map[key]) == m_deviceName) {
            m_deviceSA = address;
            m_ucDeviceSelect->setVal(int(address));
            return;
        }
    }
    // A device picked before its product information reached the file was
    // named with an empty model and serial: the record at the same address
    // that differs only by those is the same device, now complete.
    const Json::Value* record = m_deviceSA < DEVICE_NOT_FOUND ? recordAt(map, m_deviceSA) : nullptr;
    if (record && record->isObject()) {
        Json::Value withoutProduct = *record;
        withoutProduct["ModelID"] = "";
        withoutProduct["ModelSerial"] = "";
        // For example, "137 -  - 0 -  - 25 - 130" was saved early and the record now gives "137 -
        // GW1 - 0 - A12 - 25 - 130". With model and serial blanked the two are equal, so the full
        // name is adopted and saved.
        if (deviceNameOf(withoutProduct) == m_deviceName) {
            m_deviceName = deviceNameOf(*record);
            saveDeviceChoice();
            m_ucDeviceSelect->setVal(int(m_deviceSA));
            return;
        }
    }
    // Only the address is given up. The name remains, so a later pass can find the device again.
    m_deviceSA = DEVICE_NOT_FOUND;
    m_ucDeviceSelect->setVal(int(DEVICE_NOT_FOUND));
}

void NodeN2kInOut::saveDeviceChoice()
{
    Json::Value choice(Json::objectValue);
    // The name is saved rather than the address, which may differ at the next start.
    // readSavedDeviceChoice() reads this same "value".
    choice["value"] = m_deviceName.toStdString();
    Configuration::updateConfOf(getName(), CAN_DEVICE_SELECTION, choice);
    Configuration::saveLater();
}

void NodeN2kInOut::manageOnInputParameters(const NodeData& message)
{
    if (getState() == ERROR && isStatePermanent())
        return;
    // The handle is changed first so that a device name in the same message is looked up on the
    // new bus.
    if (message.has(CONFIG_NBR)) {
        const int nbr = message[CONFIG_NBR].asInteger();
        if (nbr != int(m_pNodeN2kHandle->getInstanceNbr()))
            manageHandleChange(nbr, true);
    }
    if (!message.has(SELECTED_DEVICE_NAME))
        return;
    const NodeDataValue& v = message[SELECTED_DEVICE_NAME];
    // The name travels as opaque data because a text value would be cut at 31 characters, too
    // short for six joined fields. sendConfiguration() sends it in the same form.
    if (v.type() != DataValue::Opaque) {
        Log << getName() << ": " << SELECTED_DEVICE_NAME << " is not opaque" << std::endl;
        return;
    }
    const QString name = QString::fromUtf8(v.opaqueData(), int(v.opaqueSize()));
    if (name == m_deviceName)
        return;
    m_deviceName = name;
    if (name.isEmpty()) {
        m_deviceSA = ALL_DEVICES;
    } else {
        N2kXmlCodec* codec = Application::getN2kCodec();
        m_deviceSA = codec ? codec->getN2kAddByName(name, m_canName) : DEVICE_NOT_FOUND;
    }
    saveDeviceChoice();
    // Brings the selector in line and may correct the address from the registry map.
    if (m_ucDeviceSelect)
        refreshWebAppDeviceSelector();
}

void NodeN2kInOut::sendConfiguration()
{
    // An out node uses its output 0. An in node uses the port behind its PGN outputs, the one
    // readCount() took off the count.
    const uint8_t index = m_directionOut ? 0 : m_in.outputs;
    NodeData* out = getOutput(index);
    if (!out)
        return;
    (*out)["ConfigName"] = m_pNodeN2kHandle->getName();
    (*out)[CONFIG_NBR] = int32_t(m_pNodeN2kHandle->getInstanceNbr());
    (*out)["ConfigPort"] = std::string(m_canName == QLatin1String("can0") ? "CAN2" : "CAN1");
    const uint8_t sa = nmea2000_getSA(m_libHandle);
    // Addresses above 253 are not claimed ones, so in that case no new "ConfigSA" is written.
    if (sa <= 253)
        (*out)["ConfigSA"] = int32_t(sa);
    // The UTF-8 copy must be a named variable: its bytes are read through a pointer below. The
    // size limit is counted in bytes, not characters.
    const QByteArray name = m_deviceName.toUtf8();
    (*out)[SELECTED_DEVICE_NAME].setOpaque(name.constData(), uint16_t(std::min<int>(name.size(), NodeDataValue::MAX_OPAQUE_SIZE)));
    (*out)["SelectedDeviceSA"] = int32_t(m_deviceSA);
    send(out, index);
}
