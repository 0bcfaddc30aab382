/*
 * Checks the settings of a Modbus master or slave and passes data between node messages and a
 * ThreadModbus worker. The constructor stops at the first bad setting with a permanent ERROR;
 * connect creates the worker, onStart starts it, and onStop joins and deletes it. A reading master
 * also gets a timer that queues its periodic requests, while a reading slave publishes its map
 * through readMap. On the writing side, a master turns a message into one request and a slave
 * copies message values into its map by name. m_nbSettings counts the entries of either
 * m_periodicRqst or m_mapping, depending on the role.
 */
#include "nodes/modbus/NodeModbus.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/serial/NodeSerialPort.h"
#include "nodes/serial/SerialPortSettings.h"
#include "utils/network/PortSettings.h"
#include "utils/system/ThreadTimer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <json/json.h>
#include <modbus/modbus.h>

CORVANE_NODE_KIND(NodeModbus, "modbus_in", "modbus_out");

namespace {

// Indexed by the type number of a mapping: type 2 at address 40, left without a name, is published
// as "register_40".
const char* const TYPE_PREFIX[] = {"bit_", "inputBit_", "register_", "inputRegister_"};

// Half away from zero; NaN reads 0 and huge values saturate, so the low 16
// bits taken afterwards are always defined.
int64_t roundAway(double v)
{
    if (std::isnan(v))
        return 0;
    // llround has no defined result for a value its return type cannot hold, so huge values and
    // infinities are cut before the call. In between, 2.5 gives 3 and -2.5 gives -3.
    if (v > 1e15)
        return int64_t(1e15);
    if (v < -1e15)
        return int64_t(-1e15);
    return int64_t(std::llround(v));
}

// A register from an array element: half up, clamped to 0..65535, NaN 0.
uint16_t registerOf(float v)
{
    // Both limits are tested before the cast, because converting a float outside the range of
    // uint16_t is undefined. Between them 0.4 gives 0 and 2.5 gives 3.
    if (std::isnan(v) || v <= 0.0f)
        return 0;
    if (v >= 65535.0f)
        return 65535;
    return uint16_t(std::floor(v + 0.5f));
}

// An Integer or Float value of the message as a rounded number.
bool numberOf(const NodeData& msg, const char* name, int64_t& out)
{
    // A Boolean is refused just like a missing value. On false `out` is not written, so a caller
    // must test the result before using its variable.
    if (!msg.has(name))
        return false;
    const NodeDataValue& v = msg.get(name);
    if (v.isInteger())
        out = v.asInteger();
    else if (v.isFloat())
        out = roundAway(v.asFloat());
    else
        return false;
    return true;
}

std::string maxSettingsReason()
{
    return "Configuration error: Maximum number of settings is reached (max " +
           std::to_string(unsigned(NodeModbus::MAX_SETTINGS)) + ").";
}

} // namespace

NodeModbus::NodeModbus(const Json::Value& value)
    : ThreadedNode(value)
    , m_directionIn(getType() == "modbus_in")
{
    unsigned rev = 0;
    if (!NodeRevision::low8(value, rev) || rev < 10 || rev > 19) {
        setState(ERROR, "Node revision mismatch, please replace this box", true);
        return;
    }
    m_context = PortSettings::text(value, "context");
    if (m_context != "RTU" && m_context != "TCP") {
        setState(ERROR, "Configuration error: \"context\" must be RTU or TCP", true);
        return;
    }
    if (m_context == "RTU") {
        std::string unit = SerialPortSettings::unitCheck(value);
        if (!unit.empty()) {
            setState(ERROR, unit, true);
            return;
        }
    }
    m_master = PortSettings::flag(value, "master", m_directionIn);
    std::string reason;
    if (m_context == "TCP") {
        if (m_master) {
            m_serverIP = PortSettings::text(value, "serverip");
            if (!PortSettings::port(value, "serverport", m_serverPort, reason)) {
                setState(ERROR, reason, true);
                return;
            }
        } else if (!PortSettings::port(value, "localport", m_localPort, reason)) {
            setState(ERROR, reason, true);
            return;
        }
    } else {
        // Only the id is kept here; connect finds the serial port node by it and copies the line
        // settings.
        m_portId = PortSettings::text(value, "port");
    }
    // Whole numbers are checked as written: "1e20" is no slave 1.
    long long slave = 0;
    if (!NodeSettings::integer(value, "slaveid", slave, reason)) {
        setState(ERROR, reason, true);
        return;
    }
    // Tested before the cast to a byte, which would turn 257 into slave 1.
    if (slave < 0 || slave > 255) {
        setState(ERROR, "Configuration error: \"slaveid\" out of range: " + std::to_string(slave), true);
        return;
    }
    m_slaveId = uint8_t(slave);

    // Only a reading master polls, so only its list is read as periodic requests. The other roles
    // read mappings, a reading slave from "maps" and both writing roles from "items".
    bool periodic = m_directionIn && m_master;
    const Json::Value& list = value[m_directionIn && !m_master ? "maps" : "items"];
    if (!readSettings(list, periodic))
        return;

    if (!periodic) {
        // For each type, finds the span from the lowest to the highest mapped address. The initial
        // values lie outside the address range, so the first address replaces both, and a `hi`
        // still at -1 means the type is not used. Registers 10 and 14 give start 10 and count 5,
        // the unmapped 11 to 13 included.
        int32_t lo[4] = {65536, 65536, 65536, 65536}, hi[4] = {-1, -1, -1, -1};
        for (uint8_t i = 0; i < m_nbSettings; ++i) {
            int t = m_mapping[i].type;
            lo[t] = std::min<int32_t>(lo[t], m_mapping[i].addr);
            hi[t] = std::max<int32_t>(hi[t], m_mapping[i].addr);
        }
        // Both pointer lists must follow the order of the type numbers that index `lo` and `hi`;
        // otherwise one table would get the span of another.
        int32_t* starts[4] = {&m_mapRange.bitStart, &m_mapRange.inBitStart, &m_mapRange.regStart,
                              &m_mapRange.inRegStart};
        int32_t* counts[4] = {&m_mapRange.bitNb, &m_mapRange.inBitNb, &m_mapRange.regNb, &m_mapRange.inRegNb};
        for (int t = 0; t < 4; ++t) {
            *starts[t] = hi[t] < 0 ? 0 : lo[t];
            *counts[t] = hi[t] < 0 ? 0 : hi[t] - lo[t] + 1;
        }
    }
}

bool NodeModbus::readSettings(const Json::Value& list, bool periodic)
{
    // A missing list is accepted and leaves the node without settings. A reading master then gets
    // no timer but still takes requests from its input.
    if (list.isNull())
        return true;
    if (!list.isArray()) {
        setState(ERROR, std::string("Configuration error: \"") + (periodic || !m_directionIn ? "items" : "maps") +
                            "\" is not an array", true);
        return false;
    }
    // A number that is no whole number ("2.5", "1e3") is refused, not cut.
    auto whole = [this](const Json::Value& item, const char* key, long long& n) {
        std::string error;
        if (NodeSettings::integer(item, key, n, error))
            return true;
        setState(ERROR, error, true);
        return false;
    };
    for (const Json::Value& item : list) {
        // m_nbSettings is also the index of the entry about to be filled, so the limit is tested
        // before anything is written.
        if (m_nbSettings >= MAX_SETTINGS) {
            setState(ERROR, maxSettingsReason(), true);
            return false;
        }
        if (!item.isObject()) {
            setState(ERROR, "Configuration error: setting " + std::to_string(m_nbSettings) + " is not an object",
                     true);
            return false;
        }
        long long addr = 0;
        if (!whole(item, "addr", addr))
            return false;
        if (addr < 0 || addr > 65535) {
            setState(ERROR, "Configuration error: \"addr\" out of range: " + std::to_string(addr), true);
            return false;
        }
        if (periodic) {
            PeriodicRqstInfo& r = m_periodicRqst[m_nbSettings];
            long long fct = 0, nbr = 0, period = 0;
            if (!whole(item, "fct", fct) || !whole(item, "nbr", nbr) || !whole(item, "period", period))
                return false;
            // A code that does not fit a byte becomes 0, which onTimerTick refuses with a warning.
            // A plain cast would let 259 pass as function 3.
            r.fctCode = fct >= 0 && fct <= 255 ? uint8_t(fct) : 0;
            r.addr = uint16_t(addr);
            if (nbr > ThreadModbus::MAX_READ) {
                Log << getName() << ": \"nbr\" " << nbr << " reduced to " << ThreadModbus::MAX_READ << std::endl;
                nbr = ThreadModbus::MAX_READ;
            }
            r.nbr = uint16_t(nbr < 0 ? 0 : nbr);
            // The period is kept as a number of timer ticks, rounded down and limited to 16 bits.
            // A period shorter than one tick, or a negative one, gives 0, and the item is then due
            // at every tick.
            const long long ticks = period / TIMER_PERIOD_MS;
            r.period = uint16_t(ticks < 0 ? 0 : ticks > 65535 ? 65535 : ticks);
            r.timerCnt = 0;
        } else {
            MappingInfo& m = m_mapping[m_nbSettings];
            long long type = 0;
            if (!whole(item, "type", type))
                return false;
            if (type < 0 || type > 3) {
                setState(ERROR, "Configuration error: \"type\" must be 0 to 3: " + std::to_string(type), true);
                return false;
            }
            m.type = ThreadModbus::ModbusType(type);
            m.addr = uint16_t(addr);
            m.varname = PortSettings::text(item, "varname");
            // Only reading nodes get a generated name, since they publish under it. On a writing
            // node the name is what inputSlaveOut matches against the message, so an empty one is
            // kept as it is.
            if (m.varname.empty() && m_directionIn)
                m.varname = TYPE_PREFIX[type] + std::to_string(addr);
        }
        ++m_nbSettings;
    }
    return true;
}

NodeModbus::~NodeModbus()
{
    // Threads made but never started end here too.
    if (m_pThreadTimer) {
        // Both threads are joined before the node's members go away, because their callbacks use
        // this object.
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
    }
    if (m_pThreadModbus) {
        m_pThreadModbus->stop();
        m_pThreadModbus->join();
    }
    delete m_pThreadTimer;
    delete m_pThreadModbus;
}

bool NodeModbus::connect()
{
    // A second call keeps the worker already made. A disabled or refused node never gets one,
    // which is why onInput tests the pointer.
    if (disabled() || getState() == ERROR || m_pThreadModbus)
        return ThreadedNode::connect();

    ThreadModbus::ModbusConfigInfo info;
    info.directionIn = m_directionIn;
    info.nodeName = getName();
    info.uniqueName = getUniqueName();
    info.context = m_context;
    info.slaveId = m_slaveId;
    info.localPort = m_localPort;
    info.serverPort = m_serverPort;
    info.serverIP = m_serverIP;
    if (m_context == "RTU") {
        m_pNodeSerialPort = dynamic_cast<NodeSerialPort*>(getNodeBaseByID(m_portId));
        if (!m_pNodeSerialPort) {
            Log << "Failed to get serial port config " << m_portId << std::endl;
            setState(ERROR, "Failed to get serial port config", true);
            // True is returned although no worker exists: the permanent ERROR reports the fault,
            // and this flag makes onStart return before it starts the base class.
            m_serialPortMissing = true;
            return true;
        }
        const SerialPortInfo& port = m_pNodeSerialPort->getInfo();
        if (!port.modbus) {
            setState(ERROR, "Error detected in serial port configuration", true);
            m_serialPortMissing = true;
            return true;
        }
        info.portName = port.portName;
        info.device = port.itfname;
        info.mode = port.mode;
        info.baudrate = port.baudrate;
        info.dataBits = port.dataBits;
        info.stopBits = port.stopBits;
        info.rts = port.modbusRts;
        // These are the parity letters libmodbus expects; any text other than "Even" or "Odd"
        // counts as no parity.
        info.parity = port.parityStr == "Even" ? 'E' : port.parityStr == "Odd" ? 'O' : 'N';
    }

    m_pThreadModbus = new ThreadModbus("Modbus-" + getName() + (m_master ? "_Master" : "_Slave"), this, m_master,
                                       info, m_mapRange);
    if (m_directionIn && !m_master)
        m_pThreadModbus->setInputCallback(&NodeModbus::readMap, this);
    // The factor 1000 turns the tick length from milliseconds into microseconds.
    if (m_directionIn && m_master && m_nbSettings > 0) {
        m_pThreadTimer = new ThreadTimer("Timer-" + getName(), TIMER_PERIOD_MS * 1000);
        m_pThreadTimer->setTimerCallback([this] { onTimerTick(); });
    }
    return ThreadedNode::connect();
}

void NodeModbus::onStart()
{
    if (m_serialPortMissing)
        return;
    ThreadedNode::onStart();
    if (m_pThreadModbus)
        m_pThreadModbus->start();
    // The timer starts last, so its first tick finds the worker already started.
    if (m_pThreadTimer)
        m_pThreadTimer->start();
}

void NodeModbus::onStop()
{
    ThreadedNode::onStop();
    // The timer must be joined before the worker is deleted: onTimerTick pushes into
    // m_pThreadModbus and would otherwise use a freed object.
    if (m_pThreadTimer) {
        m_pThreadTimer->stop();
        m_pThreadTimer->join();
        delete m_pThreadTimer;
        m_pThreadTimer = nullptr;
    }
    if (m_pThreadModbus) {
        m_pThreadModbus->stop();
        if (m_master)
            m_pThreadModbus->pushBomb();
        m_pThreadModbus->join();
        delete m_pThreadModbus;
        // Null tells onInput and the destructor that no worker is left, and lets a later connect
        // build a new one.
        m_pThreadModbus = nullptr;
    }
}

void NodeModbus::warn(const std::string& reason)
{
    // One outage, one state: a warning would replace the outage's ERROR
    // until the next attempt to connect put it back, two state lines a
    // second for as long as the slave is away (inputs that keep coming, a
    // full request queue).
    if (m_pThreadModbus && m_pThreadModbus->inOutage()) {
        if (m_pThreadModbus->firstInOutage(reason))
            Log << getName() << ": WARNING, " << reason << " (the slave cannot be reached)" << std::endl;
        return;
    }
    setState(WARNING, reason, false);
}

void NodeModbus::onTimerTick()
{
    // The highest index is MAX_SETTINGS - 1, so this bound keeps NO_ITEM from being mistaken for a
    // real item.
    static_assert(MAX_SETTINGS <= ModbusRqst::NO_ITEM, "each periodic item is told by its index");
    NodeState s = getState();
    // Polling goes on in an ERROR that is not permanent, so a lost slave is asked again without a
    // restart. A permanent ERROR ends it.
    bool running = s == STARTED || s == OPERATIONAL || s == WARNING || (s == ERROR && !isStatePermanent());
    if (!running || !m_pThreadModbus)
        return;
    for (uint8_t i = 0; i < m_nbSettings; ++i) {
        PeriodicRqstInfo& p = m_periodicRqst[i];
        // With a period of 3 the item is due on the third tick, then on the sixth. The counter is
        // reset before the function code is checked, so a bad code warns once per period, not at
        // every tick.
        if (++p.timerCnt < p.period)
            continue;
        p.timerCnt = 0;
        if (p.fctCode < 1 || p.fctCode > 4) {
            warn("Unsupported function code");
            continue;
        }
        ModbusRqst r;
        r.fctCode = p.fctCode;
        r.addr = p.addr;
        r.nbr = p.nbr;
        if (!m_pThreadModbus->pushItemRqst(i, r))
            warn("Request FIFO probably full");
    }
}

void NodeModbus::readMap(void* self, const _modbus_mapping_t* map)
{
    auto* node = static_cast<NodeModbus*>(self);
    if (!map)
        return;
    const ThreadModbus::MappingRange& r = node->m_mapRange;
    NodeData& out = node->m_nodeData[0];
    for (uint8_t i = 0; i < node->m_nbSettings; ++i) {
        const MappingInfo& m = node->m_mapping[i];
        int32_t v = 0;
        // Each table begins at the first mapped address of its type, so that start is subtracted:
        // with registers starting at 10, address 14 is element 4. This holds only for a map laid
        // out by the same m_mapRange the worker was given. Registers are read unsigned, so a
        // stored -1 is published as 65535.
        switch (m.type) {
        case ThreadModbus::BIT: v = map->tab_bits[m.addr - r.bitStart]; break;
        case ThreadModbus::INPUT_BIT: v = map->tab_input_bits[m.addr - r.inBitStart]; break;
        case ThreadModbus::REGISTER: v = map->tab_registers[m.addr - r.regStart]; break;
        case ThreadModbus::INPUT_REGISTER: v = map->tab_input_registers[m.addr - r.inRegStart]; break;
        }
        out[m.varname] = v;
    }
    node->send(&out, 0);
}

void NodeModbus::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (!m_pThreadModbus || !message)
        return;
    if (m_directionIn)
        inputIn(*message);
    else if (m_master)
        inputMasterOut(*message);
    else
        inputSlaveOut(*message);
}

// Builds one write request from one message, leaving at the first missing or unusable value with a
// warning and nothing queued. The type of "data", not the function code, decides the layout: a
// Boolean or a number fills one register, an Opaque gives one byte per item and a Float array one
// register per item, with nbr counting the items.
void NodeModbus::inputMasterOut(const NodeData& msg)
{
    ModbusRqst r;
    int64_t code, addr;
    if (!numberOf(msg, "functionCode", code))
        return warn("Function code required on input");
    if (!numberOf(msg, "address", addr))
        return warn("Address required on input");
    r.fctCode = code >= 0 && code <= 255 ? uint8_t(code) : 0;
    r.addr = uint16_t(addr & 0xFFFF);

    if (!msg.has("data"))
        return warn("Data required on input");
    const NodeDataValue& d = msg.get("data");
    if (d.isBoolean()) {
        r.data.u16[0] = d.asBoolean() ? 1 : 0;
        r.nbr = 1;
    } else if (d.isInteger() || d.isFloat()) {
        int64_t w = d.isInteger() ? d.asInteger() : roundAway(d.asFloat());
        // Keeping the low 16 bits sends negative numbers in two's complement: -1 is written as
        // 65535.
        r.data.u16[0] = uint16_t(w & 0xFFFF);
        r.nbr = 1;
    } else if (d.isOpaque()) {
        char bytes[NodeDataValue::MAX_OPAQUE_SIZE];
        uint16_t len = d.opaqueSize();
        // The length is checked before the memcpy, which would otherwise run past the request's
        // buffer. Data that is too long is refused as a whole, not cut.
        if (len > ModbusRqst::MAX_BITS)
            return warn("Too many data to write");
        if (!d.getOpaqueBufferCopy(bytes))
            return warn("Data required on input");
        memcpy(r.data.u8, bytes, len);
        r.nbr = len;
    } else if (d.isFloatArray()) {
        float items[NodeDataValue::MAX_FLOAT_ARRAY_ITEMS];
        uint16_t n = d.nbFloatArrayItems();
        if (n > ModbusRqst::MAX_REGISTERS)
            return warn("Too many data to write");
        if (!d.getFloatArrayCopy(items))
            return warn("Data required on input");
        for (uint16_t i = 0; i < n; ++i)
            r.data.u16[i] = registerOf(items[i]);
        r.nbr = n;
    } else {
        return warn("Data required on input");
    }

    // Function 23 writes and reads registers in one exchange, so it needs a second address and a
    // count. Too large a count is reduced with a warning and the request still goes out.
    if (code == 23) {
        int64_t readAddr, readNb;
        if (!numberOf(msg, "read_addr", readAddr))
            return warn("Address to read required on input");
        if (!numberOf(msg, "read_nb", readNb))
            return warn("Data number to read required on input");
        r.read_addr = uint16_t(readAddr & 0xFFFF);
        if (readNb > ThreadModbus::MAX_READ) {
            readNb = ThreadModbus::MAX_READ;
            warn("Data number should be under " + std::to_string(ThreadModbus::MAX_READ));
        }
        r.read_nbr = uint16_t(readNb < 0 ? 0 : readNb);
    }
    // These are the Modbus functions that write: one coil, one register, several coils, several
    // registers, and the combined write and read. The code is tested last, so a message with both
    // a bad code and no data is warned about its data.
    if (code == 5 || code == 6 || code == 15 || code == 16 || code == 23) {
        if (!m_pThreadModbus->pushRqst(&r))
            warn("Request FIFO probably full");
        return;
    }
    warn("Unsupported function code received");
}

// Copies message values into the slave's map, pairing them with mappings by name. `left` counts
// the mappings not yet served and ends the scan early once it reaches 0; a mapping whose name is
// not in the message gets no push.
void NodeModbus::inputSlaveOut(const NodeData& msg)
{
    for (uint8_t i = 0; i < m_nbSettings; ++i)
        m_mapping[i].done = false;
    uint8_t left = m_nbSettings;
    for (const auto& entry : msg) {
        if (left == 0)
            break;
        const NodeDataValue& v = *entry.second;
        uint16_t word;
        if (v.isBoolean())
            word = v.asBoolean() ? 1 : 0;
        else if (v.isInteger())
            word = uint16_t(v.asInteger() & 0xFFFF);
        else if (v.isFloat())
            word = uint16_t(roundAway(v.asFloat()) & 0xFFFF);
        else
            continue;
        // The loop does not stop at the first match, so one value serves all the mappings that
        // share its name, for example a bit and a register.
        for (uint8_t i = 0; i < m_nbSettings; ++i) {
            MappingInfo& m = m_mapping[i];
            if (m.done || m.varname != entry.first)
                continue;
            m.done = true;
            --left;
            m_pThreadModbus->pushData(m.type, m.addr, word);
        }
    }
}

void NodeModbus::inputIn(const NodeData& msg)
{
    int64_t code, addr, nb;
    if (!numberOf(msg, "functionCode", code))
        return warn("Function code required on input");
    if (!numberOf(msg, "address", addr))
        return warn("Address required on input");
    if (!numberOf(msg, "number", nb))
        return warn("Data number required on input");
    // Too large a count is reduced and the read still goes out, whereas a missing count refuses
    // the message.
    if (nb > ThreadModbus::MAX_READ) {
        nb = ThreadModbus::MAX_READ;
        warn("Data number should be under " + std::to_string(ThreadModbus::MAX_READ));
    }
    // Functions 1 to 4 are the Modbus reads of coils, discrete inputs, holding registers and input
    // registers. Testing the full number first keeps the cast below from wrapping 257 to 1.
    if (code < 1 || code > 4)
        return warn("Unsupported function code received");
    ModbusRqst r;
    r.fctCode = uint8_t(code);
    r.addr = uint16_t(addr & 0xFFFF);
    r.nbr = uint16_t(nb < 0 ? 0 : nb);
    if (!m_pThreadModbus->pushRqst(&r))
        warn("Request FIFO probably full");
}
