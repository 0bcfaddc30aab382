#include "nodes/n2k/NodeN2kInOut.h"

#include "Application.h"
#include "N2kXmlParser.h"
#include "application_logger/ApplicationLogger.h"
#include "utils/math/MathUtils.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/TopologyFile.h"
#include "nodes/can/CanInterface.h"
#include "nodes/n2k/NodeN2kHandle.h"
#include "utils/JsonInput.h"
#include "utils/Utils.h"
#include "utils/network/PortSettings.h"
#include "utils/system/MutexAttr.h"

#include <cstdlib>
#include <fstream>

CORVANE_NODE_KIND(NodeN2kInOut, "net2000_in", "net2000_out");

pthread_mutex_t NodeN2kInOut::m_transmitMutex = PTHREAD_MUTEX_INITIALIZER;
bool NodeN2kInOut::m_transmitMutex_initialized = false;

namespace {

const char* const RED = "\033[01;31m";
const char* const NORMAL = "\033[00m";
const char* const SOURCES_FILE = "/resources/n2k_sources.json";
const char* const INPUT_CHANGE = "Input Change";
const char* const TIMER = "Timer";
const char* const NO_TYPE = "Configuration error: no Type defined";
const char* const DEPRECATED = "Database is deprecated, please update this box by clicking 'Done' or replace it";

long number(const Json::Value& value, const char* key)
{
    return strtol(TopologyFile::member(value, key).c_str(), nullptr, 10);
}

bool isTrue(const Json::Value& value, const char* key)
{
    const Json::Value& v = TopologyFile::at(value, key);
    return v.isBool() && v.asBool();
}

// PDU1 PGNs (PF below 240) carry a destination address.
bool addressable(uint32_t pgn)
{
    return ((pgn >> 8) & 0xFF) < 240;
}

} // namespace

NodeN2kInOut::NodeN2kInOut(const Json::Value& value) : QObject(nullptr), Node(value)
{
    if (!m_transmitMutex_initialized) {
        if (MutexAttr::pthread_mutex_robust_init(&m_transmitMutex) == 0)
            m_transmitMutex_initialized = true;
        else
            Application::notifyConstructorError("NodeN2kInOut:NodeN2kInOut: failed to initialize m_transmitMutex\n");
    }
    m_directionOut = getType() == TYPE_OUT;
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

    if (!(m_directionOut ? readOut(value) : readIn(value)))
        return;
    if (!checkN2kInfo()) {
        setState(ERROR, DEPRECATED, true);
        return;
    }
    m_disableCan0 = CanInterface::disabledByEnvironment("DISABLE_CAN0");
    m_disableCan1 = CanInterface::disabledByEnvironment("DISABLE_CAN1");
}

// The number of PGN ports: 1 to 255 ("dynamic" takes one of them for the
// parameters port), 0 allowed without "dynamic".
bool NodeN2kInOut::readCount(const Json::Value& value, const char* key, uint8_t& count)
{
    const long n = number(value, key);
    if (n < 0 || n > long(MAX_PGNS) || (m_dynamic && n == 0)) {
        const std::string reason = std::string("Configuration error: \"") + key + "\" must be " +
                                   (m_dynamic ? "1" : "0") + " to " + std::to_string(MAX_PGNS);
        Log << getName() << ": " << reason << " (" << n << ")" << std::endl;
        setState(ERROR, reason, true);
        return false;
    }
    count = uint8_t(m_dynamic ? n - 1 : n);
    return true;
}

bool NodeN2kInOut::readIn(const Json::Value& value)
{
    if (!readCount(value, "outputs", m_in.outputs))
        return false;
    const Json::Value& pgns = TopologyFile::at(value, "outputPgns");
    for (uint8_t i = 0; i < m_in.outputs; ++i) {
        const Json::Value& p = TopologyFile::at(pgns, i);
        m_in.pgn.push_back(p.isString() ? uint32_t(strtoul(p.asCString(), nullptr, 10)) : p.isUInt() ? p.asUInt() : 0);
    }
    const Json::Value& vars = TopologyFile::at(value, "variables");
    if (vars.isArray() && vars.size() > MAX_VARIABLES) {
        setState(ERROR, "Configuration error: more than 16384 variables", true);
        return false;
    }
    for (Json::ArrayIndex i = 0; vars.isArray() && i < vars.size(); ++i)
        m_in.varSet.insert(QString::fromStdString(TopologyFile::member(vars[i], "varname")));
    m_deviceSA = uint8_t(number(value, "address_filter"));
    m_in.addTs = PortSettings::flag(value, "addts", false);
    return true;
}

bool NodeN2kInOut::readOut(const Json::Value& value)
{
    if (!readCount(value, "inputs", m_out.inputs))
        return false;
    const Json::Value& pgns = TopologyFile::at(value, "pgns");
    bool first = true;
    for (uint8_t i = 0; i < m_out.inputs; ++i) {
        const Json::Value& p = TopologyFile::at(pgns, i);
        std::unique_ptr<OutPgn> out(new OutPgn);
        out->pgn = uint32_t(strtoul(TopologyFile::member(p, "number").c_str(), nullptr, 10));
        out->trigger = TopologyFile::member(p, "trigger");
        out->sendPeriod = uint16_t(number(p, "timer") / long(TIMER_PERIOD_MS));
        const long priority = number(p, "priority");
        out->priority = uint8_t(priority < 0 ? 0 : priority > MAX_PRIORITY ? MAX_PRIORITY : priority);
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
        m.pgn = uint32_t(strtoul(TopologyFile::member(vars[i], "pgnnumber").c_str(), nullptr, 10));
        m.mapping = TopologyFile::member(vars[i], "mapping");
        m.varName = QString::fromStdString(TopologyFile::member(vars[i], "varname"));
        m.sync = TopologyFile::member(vars[i], "sync") == "true";
        m_out.varSet.insert(m.varName);
        m_out.vars.push_back(m);
    }
    m_deviceSA = uint8_t(number(value, "destination_addr"));
    return true;
}

// Every field the sources file lists for the node's source must be among the
// node's fields: a box saved against an older database is refused.
bool NodeN2kInOut::checkN2kInfo() const
{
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
    for (Json::ArrayIndex s = 0; sources.isArray() && s < sources.size(); ++s) {
        if (TopologyFile::member(sources[s], "name") != wanted)
            continue;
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
    return false;
}

NodeN2kInOut::~NodeN2kInOut()
{
    m_timer.stop();
    registerCallbacks(false);
}

void NodeN2kInOut::registerCallbacks(bool on)
{
    if (m_directionOut || !m_pNodeN2kHandle || m_callbacksRegistered == on)
        return;
    for (uint32_t pgn : m_in.pgn)
        nmea2000_set_rcvCallBack(m_libHandle, pgn, on ? pgnRcvCallback : nullptr, this);
    m_callbacksRegistered = on;
}

bool NodeN2kInOut::connect()
{
    if (disabled() || getState() == ERROR)
        return Node::connect();
    // Refusals below leave the node in ERROR; the deployment goes on.
    m_pNodeN2kHandle = dynamic_cast<NodeN2kHandle*>(NodeBase::getNodeBaseByID(m_handleName));
    if (!m_pNodeN2kHandle) {
        Log << getName() << ": Failed to get handle " << m_handleName << std::endl;
        setState(ERROR, "Failed to get handle " + m_handleName, true);
        return Node::connect();
    }
    if (m_pNodeN2kHandle->getCanName().isEmpty()) {
        setState(ERROR, "Failed to init n2k handle", true);
        return Node::connect();
    }
    if (m_pNodeN2kHandle->getStatus() != 0) {
        setState(ERROR, Utils::isRealHardware() ? "Failed to init libn2kstack" : "Can only run on real hardware", true);
        return Node::connect();
    }
    m_libHandle = m_pNodeN2kHandle->getHandle();
    m_canName = m_pNodeN2kHandle->getCanName();
    if (m_directionOut) {
        bool any = false;
        for (auto& p : m_out.pgns) {
            if (p->trigger != INPUT_CHANGE && p->sendPeriod != 0) {
                p->sendPeriod = uint16_t(p->sendPeriod / m_out.gcdTimer);
                p->timerCnt = 0;
                any = true;
            }
        }
        if (any)
            m_timer.create("Timer-" + getName(), uint32_t(m_out.gcdTimer) * TIMER_PERIOD_MS * 1000, sendTimerCallback,
                           this);
    } else {
        registerCallbacks(true);
    }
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
    return (m_canName == "can0" && !m_disableCan0) || (m_canName == "can1" && !m_disableCan1);
}

// ---- receive ----

void NodeN2kInOut::pgnRcvCallback(void* arg, uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size,
                                  timespec ts)
{
    if (!arg)
        return;
    NodeN2kInOut* node = static_cast<NodeN2kInOut*>(arg);
    MutexLock lock(node->m_nodeMutex);
    node->received(srcAddr, pgn, data, size, ts);
}

void NodeN2kInOut::received(uint8_t srcAddr, uint32_t pgn, const uint8_t* data, size_t size, timespec ts)
{
    NodeN2kHandle::insertInDeviceMonitorMap(m_canName, srcAddr);
    N2kXmlCodec* codec = Application::getN2kCodec();
    N2kXmlParser* parser = Application::getN2kParser();
    if (!codec || !parser || getState() == ERROR)
        return;
    if (m_deviceSA != 255) {
        if (!m_deviceName.isEmpty() ? codec->getNameByN2kAdd(srcAddr, m_canName) != m_deviceName
                                    : srcAddr != m_deviceSA)
            return;
    }
    uint8_t output = 0;
    while (output < m_in.outputs && m_in.pgn[output] != pgn)
        ++output;
    NodeData* out = getOutput(output);
    if (output >= m_in.outputs || !out)
        return;
    // A transport message may be longer than the codec's 8-bit size: it reads
    // the first 255 bytes rather than a length wrapped around.
    const QList<sDispValue> values =
        codec->decode(parser, 255, pgn, data, uint8_t(size > 255 ? 255 : size), false, srcAddr, m_canName);
    bool any = false;
    for (const sDispValue& d : values)
        if (m_in.varSet.count(d.name) && setOutputValue(*out, d, pgn))
            any = true;
    if (!any)
        return;
    (*out)["SourceAddress"] = int32_t(srcAddr);
    if (m_in.addTs)
        (*out)["KLV_TS"] = ts;
    setState(OPERATIONAL, "", false);
    send(out, output);
}

bool NodeN2kInOut::setOutputValue(NodeData& out, const sDispValue& d, uint32_t pgn)
{
    const std::string name = d.name.toStdString();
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
        v = d.valueStr.toStdString();
        break;
    case N2kType::Opaque:
        v.setOpaque(d.valueAr.constData(), uint16_t(d.valueAr.size() > 0xFFFF ? 0xFFFF : d.valueAr.size()));
        break;
    case N2kType::Double:
        switch (d.unitType) {
        case PhysicalUnit::ANGULAR_DEGREES_180:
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
        return false;
    }
    v.setUnit(d.unitType);
    NodeDataValueAdd* add = v.getAdd();
    if (add && d.forcedDecimals <= 10 && add->getDevicePreferedDecimals() != int8_t(d.forcedDecimals)) {
        add->setDevicePreferedDecimals(int8_t(d.forcedDecimals));
        add->notifyVarChanged();
    }
    return true;
}

// ---- transmit ----

void NodeN2kInOut::onInput(const NodeData* message, uint8_t input, uint8_t)
{
    // The parameters port (after the PGN inputs of an out node, input 0 of
    // an in node) chooses handle and device; not acted upon here.
    if (!m_directionOut || input >= m_out.inputs || !message)
        return;
    OutPgn& p = *m_out.pgns[input];
    if (p.trigger != INPUT_CHANGE)
        p.stored.lightUpdateFrom(*message);
    if (p.trigger == TIMER || !busUsable()) {
        p.inputTimeOut = false;
        return;
    }
    bool sync = false;
    QList<sDispValue> list = encodeList(p.pgn, *message, "onInput", &sync);
    n2kMessageDef* def = sync && !list.isEmpty() ? findMsgDef(m_libHandle, p.pgn) : nullptr;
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
        for (const Mapping& m : m_out.vars) {
            if (m.pgn != pgn || m.mapping != entry.first)
                continue;
            sDispValue d;
            d.name = m.varName;
            d.valid = true;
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
    if (addressable(pgn) && !m_deviceName.isEmpty()) {
        const uint8_t address = codec->getN2kAddByName(m_deviceName, m_canName);
        if (address > 253)
            return SendResult::UnknownDevice;
        m_deviceSA = address;
    }
    MutexLock lock(m_transmitMutex);
    uint8_t size = def->msgLength;
    const sEncodeStatus status = codec->encode(parser, 255, pgn, def->pTxSignals, size, list, m_canName);
    if (!status.valid) {
        setState(WARNING, "Failed to encode PGN-" + std::to_string(pgn) + ": " + status.errorText.toStdString(), false);
        return SendResult::Done;
    }
    for (const sDispValue& d : list)
        if (d.ignore)
            setState(WARNING, "PGN-" + std::to_string(pgn) + ", at least one variable is not encoded", true);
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
        p.timerCnt = 0;
        if (p.inputTimeOut)
            continue;
        QList<sDispValue> list = encodeList(p.pgn, p.stored, "sendTimerCallback", nullptr);
        n2kMessageDef* def = list.isEmpty() ? nullptr : findMsgDef(m_libHandle, p.pgn);
        if (def && sendPgn(p.pgn, def, list, p.priority) == SendResult::UnknownDevice)
            return;
    }
}

void NodeN2kInOut::onTimeoutTriggerCb(bool input, uint16_t port)
{
    if (input && m_directionOut && port < m_out.pgns.size())
        m_out.pgns[port]->inputTimeOut = true;
    const std::string reason = std::string(input ? "Timeout port IN " : "Timeout port OUT ") + std::to_string(port) + "\n";
    const NodeState state = getState();
    if (state == STOPPED || state == STARTED || state == OPERATIONAL || state == WARNING)
        setState(WARNING, reason, false);
}
