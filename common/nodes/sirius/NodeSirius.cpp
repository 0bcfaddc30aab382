#include "nodes/sirius/NodeSirius.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/NodeFactory.h"
#include "nodes/stream/StreamValues.h"
#include "nodes/udp/ThreadUdp.h"
#include "utils/network/PortSettings.h"
#include "utils/system/MutexAttr.h"

#include <cstdio>
#include <cstring>
#include <string>

CORVANE_NODE_KIND(NodeSirius, "sirius");

namespace {

const uint8_t PATTERN[NodeSirius::PATTERN_SIZE] = {'S', 'I', 'R', 'I', 'U', 'S', 0};

// Offsets within the frame body (the frame less its 7-byte pattern).
constexpr size_t SCALE_AT = 1;
constexpr size_t BUS_AT = 5;
// Offsets within a bus record.
constexpr size_t NAME_AT = 1;
constexpr size_t NAME_SIZE = 8;
constexpr size_t ERROR_AT = 9;
constexpr size_t COUNT_AT = 10;
constexpr size_t SENSOR_AT = 11;
constexpr size_t SENSOR_SIZE = 4;

// A bus name for the log: bytes outside 0x20..0x7E shown as \xNN, so a
// sender cannot write control characters into the log.
std::string printable(const char* name, size_t length)
{
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c <= 0x7E) {
            text += char(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            text += hex;
        }
    }
    return text;
}

} // namespace

NodeSirius::NodeSirius(const Json::Value& value) : ThreadedNode(value)
{
    // "revision" is read by the engine and not used here.
    m_buffer.reserve(INPUT_BUFFER_SIZE);
    std::string reason;
    // A port number out of range is refused rather than cut to 16 bits,
    // which would listen on a port nobody asked for.
    if (!PortSettings::port(value, "localport", m_localPort, reason))
        setState(ERROR, reason, true);
}

NodeSirius::~NodeSirius()
{
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
    delete m_pThreadUdp;
}

bool NodeSirius::connect()
{
    if (!disabled() && getState() != ERROR && !m_pThreadUdp) {
        m_pThreadUdp = new ThreadUdp("Udp-" + getName(), this, m_localPort, false, std::string());
        m_pThreadUdp->setInputCallback(&NodeSirius::dataCallback, this);
    }
    return ThreadedNode::connect();
}

void NodeSirius::onStart()
{
    ThreadedNode::onStart();
    if (m_pThreadUdp)
        m_pThreadUdp->start();
}

void NodeSirius::onStop()
{
    ThreadedNode::onStop();
    if (m_pThreadUdp)
        m_pThreadUdp->halt();
}

void NodeSirius::dataCallback(void* node, const char* bytes, size_t length)
{
    NodeSirius* self = static_cast<NodeSirius*>(node);
    MutexLock lock(self->m_nodeMutex);
    self->onDatagram(bytes, length);
}

void NodeSirius::onDatagram(const char* bytes, size_t length)
{
    setState(OPERATIONAL, "", false);
    if (INPUT_BUFFER_SIZE - m_buffer.size() < length) {
        Log << "SIRIUS input buffer overflow" << std::endl;
        m_buffer.clear();
        // The pattern found before is gone with the buffer: the next bytes
        // are not that frame's body.
        m_synced = false;
        return;
    }
    m_buffer.insert(m_buffer.end(), bytes, bytes + length);
    while (sync() && m_buffer.size() >= BODY_SIZE) {
        uint8_t body[BODY_SIZE];
        memcpy(body, m_buffer.data(), BODY_SIZE);
        m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(BODY_SIZE));
        m_synced = false;
        decodeFrame(body);
    }
}

bool NodeSirius::sync()
{
    if (m_synced)
        return true;
    size_t matched = 0;
    size_t pos = 0;
    for (; pos < m_buffer.size(); ++pos) {
        if (m_buffer[pos] == PATTERN[matched]) {
            if (++matched == PATTERN_SIZE) {
                m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(pos + 1));
                m_synced = true;
                return true;
            }
        } else {
            // The byte that breaks the match goes with it: it is not tried
            // again as the pattern's first byte.
            matched = 0;
        }
    }
    // A pattern begun at the buffer's end stays for the next datagram.
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + long(pos - matched));
    return false;
}

bool NodeSirius::decodeFrame(const uint8_t* body)
{
    NodeData* out = getOutput(0);
    if (!out)
        return false;
    float scale;
    memcpy(&scale, body + SCALE_AT, sizeof scale); // little-endian on the unit's processors
    for (size_t b = 0; b < BUS_COUNT; ++b) {
        const uint8_t* bus = body + BUS_AT + BUS_SIZE * b;
        if (bus[0] == 0)
            break;
        const char* name = reinterpret_cast<const char*>(bus + NAME_AT);
        const void* nul = memchr(name, 0, NAME_SIZE);
        if (!nul || nul == name) {
            Log << "SIRIUS: Invalid bus name" << std::endl;
            return false;
        }
        const size_t nameLength = size_t(static_cast<const char*>(nul) - name);
        for (size_t i = 0; i < nameLength; ++i) {
            const unsigned char c = static_cast<unsigned char>(name[i]);
            if (c < 0x20 || c > 0x7E) {
                Log << "SIRIUS: Invalid character in bus name:" << printable(name, nameLength) << " in pos " << i
                    << std::endl;
                return false;
            }
        }
        const std::string busName(name, nameLength);
        StreamValues::setInt(*out, (busName + "_err").c_str(), bus[ERROR_AT]);
        const uint8_t count = bus[COUNT_AT];
        if (count > MAX_SENSORS) {
            // The record holds 64 sensors: a larger count would read on into
            // the next bus or past the frame.
            Log << "SIRIUS: Invalid data" << std::endl;
            return false;
        }
        for (size_t s = 0; s < count; ++s) {
            const uint8_t* sensor = bus + SENSOR_AT + SENSOR_SIZE * s;
            const uint8_t logicalId = sensor[0];
            if (logicalId > MAX_LOGICAL_ID) {
                Log << "SIRIUS: Invalid Sensor logicalID" << std::endl;
                return false;
            }
            char valueName[NAME_SIZE + 8];
            const int n = snprintf(valueName, sizeof valueName, "%s_%2x", busName.c_str(), unsigned(logicalId));
            if (n < 0 || size_t(n) >= sizeof valueName) {
                Log << "SIRIUS: Invalid data" << std::endl;
                return false;
            }
            const bool detected = sensor[1] & 0x01;
            const uint8_t type = uint8_t(sensor[1] >> 1);
            if (detected && type == Contact) {
                StreamValues::setInt(*out, valueName, sensor[2]);
            } else if (detected && type == Temperature) {
                const int16_t raw = int16_t(uint16_t(sensor[2] | sensor[3] << 8));
                StreamValues::setFloat(*out, valueName, float(raw) * scale, PhysicalUnit::CELSIUS);
            } else {
                StreamValues::setInt(*out, valueName, 65535);
            }
        }
    }
    send(out, 0);
    return true;
}
