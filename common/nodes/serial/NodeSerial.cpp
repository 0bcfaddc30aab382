#include "nodes/serial/NodeSerial.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/UcDataValue.h"
#include "nodes/serial/NodeSerialPort.h"
#include "nodes/serial/SerialPortSettings.h"
#include "utils/network/MessageBytes.h"
#include "utils/Utils.h"
#include "utils/system/MutexAttr.h"
#include "utils/system/Queue.h"

#include <cstring>
#include <json/json.h>

CORVANE_NODE_KIND(NodeSerial, "serial in", "serial out");

namespace {
// The registered ports offered on the dashboard, filled by the first node
// that needs it.
PredefValues pdvPortList;
}

NodeSerial::NodeSerial(const Json::Value& value) : Node(value)
{
    // "revision" is read and ignored.
    std::string unit = SerialPortSettings::unitCheck(m_value);
    if (!unit.empty()) {
        setState(ERROR, unit, true);
        return;
    }
    m_portId = m_value["port"].isString() ? m_value["port"].asString() : std::string();
    m_directionIn = m_type == "serial in";
    m_cycleCount = uint8_t(getNodeIndex() % 10);
    std::string error;
    if (!NodeSettings::flag(m_value, "addts", false, m_addTs, error) ||
        !NodeSettings::flag(m_value, "webapp", false, m_webApp, error))
        setState(ERROR, error, true);
}

NodeSerial::~NodeSerial()
{
    // The port's receive thread is stopped before any node is deleted; the
    // port itself may already be gone, so it is not touched here.
    delete m_ucPortSelect;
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
    if (m_webApp) {
        if (pdvPortList.nbPv == 0)
            NodeSerialPort::getListAsPdv(pdvPortList);
        m_ucPortSelect = declareScalarUcDataValue("PortSelection", true, int32_t(port->getInstanceNbr()), 0, 5, 1,
                                                  pdvPortList);
        // A choice saved earlier wins; one that names no registered port is
        // reported like a missing port.
        if (m_ucPortSelect && m_ucPortSelect->asInteger() != int(port->getInstanceNbr())) {
            port = NodeSerialPort::getInstance(uint8_t(m_ucPortSelect->asInteger()));
            if (!port) {
                Log << "Failed to get serial port config " << m_ucPortSelect->asInteger() << std::endl;
                setState(ERROR, "Failed to get serial port config", true);
                return true;
            }
        }
    }
    usePort(port, true);
    if (port->getFD() < 0)
        return true;
    return Node::connect();
}

void NodeSerial::usePort(NodeSerialPort* port, bool permanent)
{
    m_pNodeSerialPort = port;
    m_pQueue = port ? port->getQueue() : nullptr;
    m_registered = false;
    if (!port) {
        setState(ERROR, "Failed to get serial port config", permanent);
        return;
    }
    if (port->getFD() < 0) {
        setState(ERROR, "Error opening serial port", permanent);
        return;
    }
    if (m_directionIn) {
        port->setRcvCallBack(&NodeSerial::onRcvCallBack, this);
        m_registered = true;
    }
}

void NodeSerial::onCycleTick()
{
    if (!m_ucPortSelect || ++m_cycleCount < 20)
        return;
    m_cycleCount = 0;
    int choice = m_ucPortSelect->asInteger();
    if (m_pNodeSerialPort && choice == int(m_pNodeSerialPort->getInstanceNbr()))
        return;
    // A chunk never reaches this node twice: it leaves the old port first.
    if (m_pNodeSerialPort && m_registered)
        m_pNodeSerialPort->setRcvCallBack(nullptr, this);
    NodeSerialPort* port = choice >= 0 && choice < 256 ? NodeSerialPort::getInstance(uint8_t(choice)) : nullptr;
    MutexLock lock(m_nodeMutex);
    usePort(port, false);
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
    // The state first: whoever sees the bytes sees the port working.
    self->setState(OPERATIONAL, "", false);
    self->send(&out, 0);
}

bool NodeSerial::sendData(const NodeData* message)
{
    if (!m_pQueue)
        return false;
    return MessageBytes::forEach(*message, [this](const char* bytes, size_t len) {
        // A text longer than one message goes as several, in order.
        size_t pos = 0;
        do {
            SerialMsg msg;
            msg.msgType = SerialMsg::MsgTypeData;
            msg.datalen = uint32_t(std::min(len - pos, SerialMsg::DATA_SIZE));
            memcpy(msg.data, bytes + pos, msg.datalen);
            if (!m_pQueue->send(&msg, sizeof(msg), 0))
                return -1;
            pos += msg.datalen;
        } while (pos < len);
        return 0;
    });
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
