/*
 * Turns the datagrams of an emitting unit into named values on output 0 and keeps the link alive.
 * They reach onDatagram on the UDP thread: a hello triggers a request for all definitions,
 * storeDefinitions fills a table keyed by identifier, and decodeValues looks each record up there
 * to find its output name, unit and precision. Meanwhile onCycleTick, on the cycle thread, sends
 * keep-alives and counts silent cycles. The table belongs to the UDP thread, while the silence
 * counter, the mute flag and the established flag are atomics used by both threads.
 */
#include "nodes/talune/NodeTaluneIn.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "nodes/NodeFactory.h"
#include "nodes/talune/TaluneLink.h"

#include <cstring>
#include <linux/can.h>

CORVANE_NODE_KIND(NodeTaluneIn, "talune_in");

using namespace Talune;

NodeTaluneIn::NodeTaluneIn(const Json::Value& object) : ThreadedNode(object)
{
    std::string reason;
    if (!m_port.read(object, reason))
        setState(ERROR, reason, true);
}

NodeTaluneIn::~NodeTaluneIn()
{
    // Before the definitions go: the UDP thread reads them.
    m_port.halt();
}

bool NodeTaluneIn::connect()
{
    if (!disabled() && getState() != ERROR)
        m_port.open(*this, &NodeTaluneIn::udpDataCallback, this);
    return Node::connect();
}

void NodeTaluneIn::onStart()
{
    Node::onStart();
    m_port.start();
}

void NodeTaluneIn::onStop()
{
    Node::onStop();
    m_port.halt();
}

void NodeTaluneIn::sendTaluneDefRequest(int32_t id) { m_port.send(request(DEF_RQST, id)); }

void NodeTaluneIn::sendTaluneValueRequest(int32_t id) { m_port.send(request(VALUE_RQST, id)); }

void NodeTaluneIn::sendTaluneKeepAlive() { m_port.send(keepAlive()); }

namespace {

// Double values are kept for their precision (positions in degrees): they
// are shown with 7 decimals, as where they were made.
constexpr int8_t DOUBLE_DECIMALS = 7;

// Notifies only when the setting differs, so a stream of doubles does not cause a notification for
// each record.
void showDoubleDecimals(NodeDataValue& v)
{
    NodeDataValueAdd* add = v.getAdd();
    if (add && add->getDevicePreferedDecimals() != DOUBLE_DECIMALS) {
        add->setDevicePreferedDecimals(DOUBLE_DECIMALS);
        add->notifyVarChanged();
    }
}

} // namespace

// ---- UDP thread -----------------------------------------------------------------

void NodeTaluneIn::udpDataCallback(void* arg, const char* bytes, size_t len, const sockaddr_in& from)
{
    static_cast<NodeTaluneIn*>(arg)->onDatagram(reinterpret_cast<const uint8_t*>(bytes), len, from);
}

void NodeTaluneIn::onDatagram(const uint8_t* bytes, size_t len, const sockaddr_in& from)
{
    if (!m_port.fromPartner(from))
        return;
    // Only an accepted hello (of our version), definitions or values
    // datagram shows the emitter alive: a stream of refused datagrams must
    // not hold the link open. The silence ends before the state says so: a
    // cycle that sees OPERATIONAL after an accepted one must not still be
    // muted.
    const bool wellFormed = valid(bytes, len, "024");
    // valid() has checked the length, so bytes[2] exists even in a hello without a version byte,
    // where it is the closing '*'.
    if (wellFormed && (char(bytes[1]) != COM_RQST || bytes[2] == uint8_t(VERSION))) {
        m_aliveMuteCpt.store(0);
        m_aliveMuteMode.store(false);
    }
    setState(OPERATIONAL, "", false);
    if (!wellFormed)
        return;
    switch (char(bytes[1])) {
    case COM_RQST:
        if (bytes[2] != uint8_t(VERSION)) {
            setState(ERROR, "Connexion try with mismatched version", true);
            return;
        }
        // The flag is never set back to false, so a hello that follows a silence also counts as a
        // restart. The old definitions go, with their pointers into the output, and m_firstDefMsg
        // is set again so that the next definitions trigger a request for all values.
        if (m_communicationEstablished.load()) {
            setState(WARNING, "Emitter restart, potential data out of date", true);
            m_defReceived.clear();
            m_tableFullLogged = false;
            m_firstDefMsg = true;
        } else {
            m_communicationEstablished.store(true);
        }
        sendTaluneDefRequest(ALL);
        break;
    case DEF_MSG:
        if (m_communicationEstablished.load()) {
            storeDefinitions(bytes, len);
            if (m_firstDefMsg) {
                m_firstDefMsg = false;
                sendTaluneValueRequest(ALL);
            }
        }
        break;
    default: // VALUE_MSG
        if (m_communicationEstablished.load())
            decodeValues(bytes, len);
        break;
    }
}

void NodeTaluneIn::storeDefinitions(const uint8_t* bytes, size_t len)
{
    forEachDefinition(bytes, len, [this](const PackedDef& def) {
        const RawId key = def.id; // never a reference into a packed record
        auto it = m_defReceived.find(key);
        if (it == m_defReceived.end()) {
            // Anyone on the emitter's address could otherwise grow the table
            // without end.
            if (m_defReceived.size() >= COM_MAX_VARS) {
                if (!m_tableFullLogged) {
                    m_tableFullLogged = true;
                    Log << getName() << ": " << COM_MAX_VARS
                        << " definitions known, the definitions of further identifiers are dropped" << std::endl;
                }
                return;
            }
            it = m_defReceived.emplace(key, Definition()).first;
        }
        Definition& d = it->second;
        std::string name = readName(def.groupName) + "_" + readName(def.varName);
        // A new entry always passes here, since its name is empty and the built one holds at least
        // "_". After a renaming the cached pointer still leads to the value of the old name, so it
        // is cleared and decodeValues looks up the new one.
        if (name != d.outputName) {
            d.outputName = std::move(name);
            d.value = nullptr;
        }
        // A unit number outside the table would index past it wherever the
        // unit is named.
        d.unit = def.unitId >= 0 && def.unitId < int32_t(PhysicalUnit::LAST) ? PhysicalUnit::UNIT(def.unitId)
                                                                               : PhysicalUnit::UNSET;
        // Float and Double both travel as WIRE_FLOAT, so only the definition tells decodeValues
        // which one to produce.
        d.isDouble = def.type == DEF_DOUBLE;
    });
}

void NodeTaluneIn::decodeValues(const uint8_t* bytes, size_t len)
{
    NodeData& out = m_nodeData[0];
    const bool complete = forEachValue(bytes, len, [&](const ValueRecord& r) {
        auto it = m_defReceived.find(r.id.raw);
        if (it == m_defReceived.end()) {
            // The record is skipped, not kept: the variable appears with a later value record,
            // once its definition has arrived.
            sendTaluneDefRequest(int32_t(r.id.raw));
            return;
        }
        Definition& d = it->second;
        if (!d.value)
            d.value = &out[d.outputName];
        NodeDataValue& v = *d.value;
        v.setUnit(d.unit);
        const uint8_t* p = r.payload;
        switch (r.type) {
        case WIRE_BOOLEAN:
            v = bool(p[0] != 0);
            break;
        case WIRE_INTEGER: {
            int32_t i;
            memcpy(&i, p, sizeof i);
            v = i;
            break;
        }
        case WIRE_FLOAT: {
            double x;
            memcpy(&x, p, sizeof x);
            if (d.isDouble) {
                v.setDouble(x);
                showDoubleDecimals(v);
            }
            else
                v = float(x);
            break;
        }
        case WIRE_STRING:
            v = readName(reinterpret_cast<const char*>(p));
            break;
        case WIRE_CANFRAME: {
            can_frame cf;
            memcpy(&cf, p, sizeof cf);
            // The length comes from the network; a count above 8 would lead readers past the
            // frame's data bytes.
            if (cf.can_dlc > CAN_MAX_DLEN)
                cf.can_dlc = CAN_MAX_DLEN;
            v = cf;
            break;
        }
        default: { // WIRE_TIMESTAMP
            uint64_t us;
            memcpy(&us, p, sizeof us);
            timespec ts;
            // Microseconds are split into seconds and nanoseconds: 1500000 gives tv_sec 1 and
            // tv_nsec 500000000.
            ts.tv_sec = time_t(us / 1000000u);
            ts.tv_nsec = long(us % 1000000u) * 1000;
            v = ts;
            break;
        }
        }
    });
    // When forEachValue returns false nothing is sent, but the values already written stay in the
    // output data and leave with the next send.
    if (complete && out.size() > 0)
        send(&out, 0);
}

// ---- Cycle thread ----------------------------------------------------------------

void NodeTaluneIn::onCycleTick()
{
    if (!m_port.udp())
        return;
    m_port.tick();
    if (!m_communicationEstablished.load())
        return;
    ++m_aliveCpt;
    // While muted the counter runs on and wraps after 255. Once the emitter speaks again, the
    // keep-alive therefore leaves at the next tick if the count is 50 or more, otherwise within 50
    // cycles.
    if (m_aliveCpt >= KEEP_ALIVE_CYCLES && !m_aliveMuteMode.load()) {
        m_aliveCpt = 0;
        sendTaluneKeepAlive();
    }
    // Counted up to the silence and held there; the UDP thread resets it.
    uint8_t silent = m_aliveMuteCpt.load();
    bool reached = false;
    // The exchange fails if the UDP thread reset the counter in between; silent is then reloaded
    // and the count goes on from 0 instead of overwriting the reset. Only the step from 99 to 100
    // sets reached, so a silence is reported once.
    while (silent < SILENCE_CYCLES) {
        if (m_aliveMuteCpt.compare_exchange_weak(silent, uint8_t(silent + 1))) {
            reached = silent + 1 >= SILENCE_CYCLES;
            break;
        }
    }
    if (reached) {
        m_aliveMuteMode.store(true);
        setState(ERROR, "Disconnected", false);
    }
}
