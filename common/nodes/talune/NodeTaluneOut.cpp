/*
 * Compares each incoming variable with the last copy handed over and passes the changed ones to a
 * sender thread, which works with the port's UDP thread. onInput fills two scratch arrays,
 * definitions and values, and pushes them to the sender. onDatagram passes on the receiver's
 * requests; a definitions request also opens the link, and every valid datagram restarts the
 * timeout. onCycleTick sends hellos while the link is closed and closes it after the timeout.
 * These last two share the link counters under the node mutex.
 */
#include "nodes/talune/NodeTaluneOut.h"

#include "Decimals.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/talune/TaluneLink.h"
#include "nodes/talune/ThreadTalune.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/system/MutexAttr.h"

#include <cmath>
#include <cstring>

CORVANE_NODE_KIND(NodeTaluneOut, "talune_out");

using namespace Talune;

NodeTaluneOut::NodeTaluneOut(const Json::Value& object) : ThreadedNode(object)
{
    std::string reason;
    if (!m_port.read(object, reason) || !TaluneLink::readFrequency(object, m_frequency, reason))
        setState(ERROR, reason, true);
}

// The sender was given the port's UDP thread, so it is joined before the port halts. Datagram
// callbacks use m_pThreadTalune, so it is deleted only after the halt.
NodeTaluneOut::~NodeTaluneOut()
{
    if (m_pThreadTalune) {
        m_pThreadTalune->stop();
        m_pThreadTalune->join();
    }
    m_port.halt();
    delete m_pThreadTalune;
}

bool NodeTaluneOut::connect()
{
    // A second connect() keeps the existing sender instead of replacing and leaking it. The port
    // opens first because the sender's constructor takes its UDP thread.
    if (!disabled() && getState() != ERROR && !m_pThreadTalune) {
        m_port.open(*this, &NodeTaluneOut::udpDataCallback, this);
        m_pThreadTalune = new ThreadTalune("Tal-" + getName(), m_port.udp(), m_frequency);
        m_pThreadTalune->setWarningCallback(&NodeTaluneOut::overflowCallback, this);
    }
    return Node::connect();
}

void NodeTaluneOut::onStart()
{
    Node::onStart();
    m_port.start();
    if (m_pThreadTalune)
        m_pThreadTalune->start();
}

void NodeTaluneOut::onStop()
{
    Node::onStop();
    if (m_pThreadTalune) {
        m_pThreadTalune->stop();
        m_pThreadTalune->join();
    }
    m_port.halt();
}

void NodeTaluneOut::overflowCallback(void* arg)
{
    static_cast<NodeTaluneOut*>(arg)->setState(WARNING, "Too many data on input", true);
}

// ---- Input thread ----------------------------------------------------------------

void NodeTaluneOut::onInput(const NodeData* data, uint8_t, uint8_t)
{
    if (!m_pThreadTalune || !data)
        return;
    const std::string group = data->getName();
    const GroupId groupId = data->getGroupId();
    m_tmpDefArray.size = 0;
    m_tmpValuesArray.size = 0;
    for (const auto& entry : *data) {
        const NodeDataValue& value = *entry.second;
        const VarId varId = value.getVarId();
        if (varId == unsetVarId)
            continue; // a value without identity cannot be told apart
        const ID id(groupId, varId);
        auto it = m_lastData.find(id.raw);
        // A first sighting needs both records. If the value does not fit or its type cannot be
        // sent, nothing is remembered, so the next input tries again.
        if (it == m_lastData.end()) {
            if (!prepareValuesArray(value, id))
                continue;
            prepareDefArray(value, id, group, entry.first);
            LastCopy& last = m_lastData[id.raw];
            last.value.reset(new NodeDataValue(value));
            last.unit = value.getUnit();
            continue;
        }
        LastCopy& last = it->second;
        const bool defChanged = last.value->type() != value.type() || last.unit != value.getUnit();
        // NaN never compares equal to itself, so without this test a variable stuck at NaN could
        // be sent again on every input.
        const bool bothNaN = last.value->isScalar() && !last.value->isInteger() && value.isScalar() &&
                             !value.isInteger() && std::isnan(last.value->asDouble()) && std::isnan(value.asDouble());
        if (bothNaN || *last.value == value)
            continue;
        if (!prepareValuesArray(value, id))
            continue;
        if (defChanged)
            prepareDefArray(value, id, group, entry.first);
        remember(last, value);
    }
    // Definitions are pushed before values, because NodeTaluneIn drops a value whose identifier it
    // does not know and asks for the definition.
    if (m_tmpDefArray.size)
        m_pThreadTalune->pushDefToSend(&m_tmpDefArray);
    if (m_tmpValuesArray.size)
        m_pThreadTalune->pushValuesToSend(&m_tmpValuesArray);
}

void NodeTaluneOut::remember(LastCopy& last, const NodeDataValue& value)
{
    // Only what was handed over: a unit change that went unsent is seen
    // again, and sent, with the next change of the value.
    if (last.value->type() != value.type())
        last.value.reset(new NodeDataValue(value));
    else
        *last.value = value;
    last.unit = value.getUnit();
}

// Appends one record to the values array and returns false when the array is full or the type has
// no wire form. The size grows only at the end, so a refused value leaves a partly filled slot
// that the next one overwrites.
bool NodeTaluneOut::prepareValuesArray(const NodeDataValue& value, ID id)
{
    if (m_tmpValuesArray.size >= COM_MAX_VARS)
        return false;
    PackedValue& p = m_tmpValuesArray.values[m_tmpValuesArray.size];
    memset(static_cast<void*>(&p), 0, sizeof p);
    p.id = id.raw;
    // Every member of the payload starts with the identifier.
    memcpy(static_cast<void*>(&p.data), &id.raw, sizeof id.raw);
    switch (value.type()) {
    case DataValue::Boolean:
        p.type = WIRE_BOOLEAN;
        p.data.b.b = value.asBoolean();
        break;
    case DataValue::Integer:
        p.type = WIRE_INTEGER;
        p.data.i.i = value.asInteger();
        break;
    case DataValue::Float:
        p.type = WIRE_FLOAT;
        // A float widens to double exactly, so the receiver gets the same float back by narrowing.
        p.data.d.d = double(value.asFloat());
        break;
    case DataValue::Double:
        p.type = WIRE_FLOAT;
        p.data.d.d = value.asDouble();
        break;
    case DataValue::String: {
        char s[NAME_SIZE];
        copyName(s, value.asString());
        p.type = WIRE_STRING;
        memcpy(p.data.s.s, s, NAME_SIZE);
        break;
    }
    case DataValue::CanFrame: {
        can_frame cf{};
        value.asCanFrame(cf);
        static_assert(sizeof cf == CANFRAME_SIZE, "a SocketCAN frame");
        p.type = WIRE_CANFRAME;
        memcpy(p.data.cf.cf, &cf, CANFRAME_SIZE);
        break;
    }
    case DataValue::TimeStamp: {
        const timespec ts = value.asTimeStamp();
        p.type = WIRE_TIMESTAMP;
        // Seconds and nanoseconds become microseconds: 2 s and 500000999 ns give 2500000, the
        // remaining 999 ns being cut off.
        p.data.ts.ts = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
        break;
    }
    default:
        return false;
    }
    ++m_tmpValuesArray.size;
    return true;
}

void NodeTaluneOut::prepareDefArray(const NodeDataValue& value, ID id, const std::string& group,
                                    const std::string& name)
{
    // onInput adds a definition only after its value was stored, so this array never holds more
    // entries than the values array, which has the same limit.
    if (m_tmpDefArray.size >= COM_MAX_VARS)
        return;
    PackedDef& d = m_tmpDefArray.defs[m_tmpDefArray.size++];
    d.id = id.raw;
    copyName(d.groupName, group);
    copyName(d.varName, name);
    d.type = int32_t(value.type());
    d.fullPrec = false;
    d.nbDecDisplay = Decimals::getDefaultDecDisplay();
    d.nbDecAcq = 5;
    d.unitId = int32_t(value.getUnit());
}

// ---- UDP thread -----------------------------------------------------------------

void NodeTaluneOut::udpDataCallback(void* arg, const char* bytes, size_t len, const sockaddr_in& from)
{
    static_cast<NodeTaluneOut*>(arg)->onDatagram(reinterpret_cast<const uint8_t*>(bytes), len, from);
}

void NodeTaluneOut::onDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from)
{
    if (!m_port.fromPartner(from))
        return;
    setState(OPERATIONAL, "", false);
    if (!valid(bytes, len, "135")) {
        Log << "Invalid Talune request received : " << TaluneLink::hexText(bytes, len) << std::endl;
        return;
    }
    // onCycleTick holds the same mutex, so it cannot drop the link between its opening here and
    // the reset of m_aliveCpt.
    MutexLock lock(m_nodeMutex);
    if (!m_pThreadTalune)
        return;
    switch (char(bytes[1])) {
    case DEF_RQST:
        forEachIdentifier(bytes, len, [this](int32_t id) { m_pThreadTalune->sendSpecificTaluneDefinition(id); });
        // Only a definitions request opens the link, and NodeTaluneIn sends one for each hello of
        // its own version. The sender is notified on the change from closed to open, not for later
        // requests.
        if (!m_communicationEstablished.load()) {
            m_communicationEstablished.store(true);
            m_pThreadTalune->notifyCommunication();
        }
        break;
    case VALUE_RQST:
        forEachIdentifier(bytes, len, [this](int32_t id) { m_pThreadTalune->sendSpecificTaluneValue(id); });
        break;
    default: // KEEP_ALIVE
        break;
    }
    m_aliveCpt = 0;
}

// ---- Cycle thread ----------------------------------------------------------------

void NodeTaluneOut::onCycleTick()
{
    if (!m_pThreadTalune)
        return;
    MutexLock lock(m_nodeMutex);
    m_port.tick();
    if (m_communicationEstablished.load()) {
        if (++m_aliveCpt >= ALIVE_TIMEOUT_CYCLES) {
            m_communicationEstablished.store(false);
            m_pThreadTalune->closeCommunication();
            m_aliveCpt = 0;
            // The receiver is greeted again from the next cycle on.
            m_comRqstCpt = HELLO_PERIOD_CYCLES;
            setState(ERROR, "Disconnected", false);
        }
        return;
    }
    // The counter starts at the period, so the first cycle sends a hello and the next one follows
    // 10 cycles later.
    if (++m_comRqstCpt >= HELLO_PERIOD_CYCLES) {
        m_comRqstCpt = 0;
        m_pThreadTalune->sendCommunicationRequest();
    }
}
