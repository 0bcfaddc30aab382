#include "nodes/serial/NodeSerial.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/serial/NodeSerialPort.h"
#include "nodes/serial/SerialPortSettings.h"
#include "utils/Utils.h"
#include "utils/system/Queue.h"

#include <cstring>
#include <json/json.h>

NodeSerial::NodeSerial(const Json::Value& value) : Node(value)
{
    // "revision" is read and ignored.
    if (!Utils::isRealHardware()) {
        setState(ERROR, "Can only run on real hardware", true);
        return;
    }
    if (!SerialPortSettings::hardwareRevisionMatches(m_value)) {
        setState(ERROR, "Hardware revision mismatch, please replace this box", true);
        return;
    }
    m_portId = m_value["port"].isString() ? m_value["port"].asString() : std::string();
    m_directionIn = m_type == "serial in";
    m_addTs = m_value.isMember("addts") && m_value["addts"].asBool();
    m_webApp = m_value.isMember("webapp") && m_value["webapp"].asBool();
    m_cycleCount = uint8_t(getNodeIndex() % 10);
}

NodeSerial::~NodeSerial()
{
    // The port's receive thread is stopped before any node is deleted; the
    // port itself may already be gone, so it is not touched here.
}

bool NodeSerial::connect()
{
    if (disabled() || getState() == ERROR)
        return Node::connect();
    NodeBase* base = NodeBase::getNodeBaseByID(m_portId);
    // Only a "serial-port" node can serve: anything else is a settings error,
    // never used as a port.
    NodeSerialPort* port = dynamic_cast<NodeSerialPort*>(base);
    if (!port) {
        Log << "Failed to get serial port config " << m_portId << std::endl;
        setState(ERROR, "Failed to get serial port config", true);
        return true;
    }
    m_pNodeSerialPort = port;
    m_pQueue = port->getQueue();
    if (port->getFD() < 0) {
        setState(ERROR, "Error opening serial port", true);
        return true;
    }
    if (m_directionIn) {
        port->setRcvCallBack(&NodeSerial::onRcvCallBack, this);
        m_registered = true;
    }
    return Node::connect();
}

void NodeSerial::onStart()
{
    if (m_pNodeSerialPort && m_pNodeSerialPort->getFD() >= 0)
        Node::onStart();
}

void NodeSerial::onRcvCallBack(void* arg, char* bytes, size_t len, timespec& ts)
{
    NodeSerial* self = static_cast<NodeSerial*>(arg);
    NodeData& out = self->m_nodeData[0];
    out["data"].setOpaque(bytes, uint16_t(std::min<size_t>(len, SerialMsg::DATA_SIZE)));
    if (self->m_addTs)
        out["KLV_TS"] = ts;
    self->send(&out, 0);
    self->setState(OPERATIONAL, "", false);
}

bool NodeSerial::sendData(const NodeData* message)
{
    if (!m_pQueue)
        return false;
    for (const auto& kv : *message) {
        const NodeDataValue& v = *kv.second;
        std::string bytes;
        if (v.type() == DataValue::Opaque)
            bytes.assign(v.opaqueData(), v.opaqueSize());
        else if (v.type() == DataValue::String)
            bytes = v.asString();
        else
            continue;
        // A text longer than one message goes as several, in order.
        size_t pos = 0;
        do {
            SerialMsg msg;
            msg.msgType = SerialMsg::MsgTypeData;
            msg.datalen = uint32_t(std::min(bytes.size() - pos, SerialMsg::DATA_SIZE));
            memcpy(msg.data, bytes.data() + pos, msg.datalen);
            if (!m_pQueue->send(&msg, sizeof(msg), 0))
                return false;
            pos += msg.datalen;
        } while (pos < bytes.size());
    }
    return true;
}

void NodeSerial::onInput(const NodeData* message, uint8_t, uint8_t)
{
    if (m_directionIn)
        return;
    if (sendData(message))
        setState(OPERATIONAL, "", false);
    else
        setState(WARNING, "Failed to send data, FIFO probably full", false);
}
