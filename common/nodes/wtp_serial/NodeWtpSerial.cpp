/*
 * Sets up one serial port of a processor by repeated requests and relays its data in the one
 * direction configured. The cycle tick finds the processor's address and sends the request until a
 * port report with matching address and port name sets m_initialized; before that no serial data
 * passes either way. m_funcDisabled additionally blocks traffic while the device name has no
 * address on the bus.
 */
#include "nodes/wtp_serial/NodeWtpSerial.h"

#include "Application.h"
#include "N2kXmlCodec.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeRevision.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/system/MutexAttr.h"

#include <QString>
#include <algorithm>
#include <cmath>

CORVANE_NODE_KIND(NodeWtpSerial, "wtp_serial");

namespace {

// An 8-bit code setting: decimal text (a JSON number is taken too), 0 when
// absent. False, with `error` naming the key, for anything else.
bool code(const Json::Value& object, const char* key, uint8_t& out, std::string& error)
{
    // The bounds given to the parser are those of uint8_t, so the cast below loses nothing.
    long long d = 0;
    if (!NodeSettings::integer(object, key, 0, 255, 0, d, error)) {
        error = std::string("Configuration error: \"") + key + "\" must be a whole number from 0 to 255";
        return false;
    }
    out = uint8_t(d);
    return true;
}

} // namespace

NodeWtpSerial::NodeWtpSerial(const Json::Value& object) : Node(object)
{
    // The editor writes this kind's revision as a JSON number, 10 to 19 as a
    // whole: 266 is not revision 10.
    const Json::Value& revision = TopologyFile::at(object, "revision");
    const bool known = !revision.isBool() && revision.isUInt64() && revision.asUInt64() >= 10 &&
                       revision.asUInt64() <= 19;
    // With an unknown revision m_configured stays false, so ticks and inputs are ignored from then
    // on.
    if (!known) {
        setState(ERROR, NodeRevision::MISMATCH, true);
        return;
    }
    m_configured = configure(object);
}

NodeWtpSerial::~NodeWtpSerial() = default;

bool NodeWtpSerial::configure(const Json::Value& object)
{
    m_name = TopologyFile::member(object, "name");
    m_canName = TopologyFile::member(object, "can_port");
    m_deviceName = TopologyFile::member(object, "device_name");
    // Any text other than "0" selects the input direction, from the processor to output 3.
    m_inputDir = TopologyFile::member(object, "direction") != "0";
    std::string error;
    uint8_t address = 0, port = 0;
    // The chain stops at the first bad setting, so the error names that one. The address is
    // checked even when it is not forced and so goes unused.
    bool ok = code(object, "address", address, error) && code(object, "forced_addr", m_forcedAddr, error) &&
              code(object, "instance", m_instance, error) && code(object, "port", port, error) &&
              code(object, "baudrate", m_baudrate, error) && code(object, "data", m_dataBits, error) &&
              code(object, "stop", m_stopBits, error) && code(object, "parity", m_parity, error) &&
              code(object, "protocol", m_protocol, error);
    // The output mode is required to be valid only for the output direction; otherwise it stays 0
    // in the messages sent.
    if (ok && !m_inputDir)
        ok = code(object, "mode", m_outMode, error);
    if (!ok) {
        setState(ERROR, error, true);
        return false;
    }
    // Every port value other than 1 means COM1. The number goes into outgoing messages, the text
    // is what incoming ones are compared with.
    m_port = port == 1 ? 1 : 0;
    m_portStr = m_port == 1 ? "COM2" : "COM1";
    // COM1 asks 1 s after start, COM2 2 s: two nodes of one processor never
    // ask together.
    m_configCount = uint16_t((9000 - 1000 * m_port) / 100);
    if (m_forcedAddr != 0)
        m_SA = address;
    else
        // Not found yet: until the first look-up names the processor, a
        // report from any device on the bus would otherwise confirm the port.
        m_funcDisabled = true;
    return true;
}

void NodeWtpSerial::onCycleTick()
{
    if (!m_configured)
        return;
    if (++m_configCount < m_nbConfigCycle)
        return;
    m_configCount = 0;
    MutexLock lock(m_nodeMutex);
    // Without a forced address the name is looked up again on every round, even once the port is
    // confirmed, because a device can change its address on the bus.
    if (m_forcedAddr == 0) {
        N2kXmlCodec* codec = Application::getN2kCodec();
        const uint8_t address = codec ? codec->getN2kAddByName(QString::fromStdString(m_deviceName),
                                                              QString::fromStdString(m_canName))
                                      : 254;
        // 253 is the highest address a device can hold; 254 stands here for "no codec". Clearing
        // m_initialized makes the node configure the port again once the device is back.
        if (address > 253) {
            m_initialized = false;
            m_funcDisabled = true;
            return;
        }
        m_SA = address;
        m_funcDisabled = false;
    }
    if (!m_initialized)
        sendRequest();
}

void NodeWtpSerial::sendRequest()
{
    NodeData& out = m_nodeData[IN_OUT_PGN_130823];
    out["DestinationAddress"] = m_SA;
    out["Instance"] = m_instance;
    out["Port"] = m_port;
    out["Baudrate"] = m_baudrate;
    out["DataBits"] = m_dataBits;
    out["StopBits"] = m_stopBits;
    out["Parity"] = m_parity;
    out["Protocol"] = m_protocol;
    out["OutputMode"] = m_outMode;
    send(&out, IN_OUT_PGN_130823);
}

// Tells whether a message comes from the configured processor and port. With ANY_ADDRESS the
// sender is not compared, only the port name.
bool NodeWtpSerial::fromDevice(const NodeData* data) const
{
    if (m_SA != ANY_ADDRESS) {
        const NodeDataValue& source = data->get("SourceAddress");
        if (source.type() != DataValue::Integer || source.asInteger() != int32_t(m_SA))
            return false;
    }
    const NodeDataValue& port = data->get("Port");
    return port.isString() && port.asString() == m_portStr;
}

void NodeWtpSerial::onInput(const NodeData* data, uint8_t input, uint8_t)
{
    if (!m_configured)
        return;
    switch (input) {
    case IN_OUT_PGN_65280:
        if (m_funcDisabled || !fromDevice(data))
            return;
        m_initialized = true;
        setState(OPERATIONAL, "", false);
        return;
    case IN_OUT_PGN_130822: {
        if (!m_initialized || !m_inputDir || m_funcDisabled || !fromDevice(data) || !data->has("SerialData"))
            return;
        NodeData& out = m_nodeData[IN_OUT_DATA];
        out["SerialData"] = data->get("SerialData");
        send(&out, IN_OUT_DATA);
        return;
    }
    case IN_OUT_DATA: {
        if (!m_initialized || m_inputDir)
            return;
        for (const auto& kv : *data) {
            // Only the first opaque value of a message is sent. While the processor is not found
            // it is dropped without an error state.
            if (kv.second->isOpaque()) {
                if (!m_funcDisabled)
                    sendData(*kv.second);
                return;
            }
        }
        setState(ERROR, "No opaque variable on input", false);
        return;
    }
    default:
        return;
    }
}

void NodeWtpSerial::sendData(const NodeDataValue& opaque)
{
    // A chunk may hold up to 2048 bytes, one 130822 only 200: it goes out as
    // consecutive messages, in order, none cut short.
    const char* bytes = opaque.opaqueData();
    const uint16_t size = opaque.opaqueSize();
    NodeData& out = m_nodeData[IN_OUT_PGN_130822];
    // For 450 bytes the parts are 200, 200 and 50. The step is the size of the part just sent, so
    // the offset lands exactly on the size and cannot wrap in 16 bits; an empty chunk sends
    // nothing.
    for (uint16_t at = 0; at < size; at = uint16_t(at + std::min<uint16_t>(SERIAL_DATA_BYTES, uint16_t(size - at)))) {
        const uint16_t part = std::min<uint16_t>(SERIAL_DATA_BYTES, uint16_t(size - at));
        out["DestinationAddress"] = m_SA;
        out["Instance"] = m_instance;
        out["Port"] = m_port;
        out["OutputMode"] = m_outMode;
        out["SerialData"].setOpaque(bytes + at, part);
        send(&out, IN_OUT_PGN_130822);
    }
}
