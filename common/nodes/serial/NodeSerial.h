#pragma once
// "serial in" and "serial out": connect the graph to a "serial-port" node
// found by its topology id ("port"). "serial in" sends every received chunk
// as the Opaque value "data" (with "KLV_TS", the time of its first byte, when
// "addts" is set); "serial out" queues the Opaque and String values of every
// message it receives for the port's transmit thread.

#include "nodes/Node.h"

#include <ctime>
#include <string>

class NodeSerialPort;
class Queue;
class ScalarUcDataValue;

class NodeSerial : public Node
{
public:
    explicit NodeSerial(const Json::Value& value);
    ~NodeSerial() override;

    bool connect() override;
    void onStart() override;
    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // Receiver registered on the port's receive thread (argument: the node).
    static void onRcvCallBack(void* arg, char* bytes, size_t len, timespec& ts);
    // Queues the message's Opaque and String values; false at the first refusal.
    bool sendData(const NodeData* message);

    bool isDirectionIn() const { return m_directionIn; }
    NodeSerialPort* getPort() const { return m_pNodeSerialPort; }

private:
    // Uses `port` (null: none) from now on; under the node mutex.
    void usePort(NodeSerialPort* port, bool permanent);

    ScalarUcDataValue* m_ucPortSelect = nullptr;
    NodeSerialPort* m_pNodeSerialPort = nullptr;
    std::string m_portId;
    bool m_directionIn = false;
    Queue* m_pQueue = nullptr;
    bool m_addTs = false;
    bool m_webApp = false;
    uint8_t m_cycleCount = 0;
    bool m_registered = false;
};
