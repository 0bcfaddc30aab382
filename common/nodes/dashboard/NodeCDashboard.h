#pragma once
// Shared part of the dashboard value nodes ("button", "scalar", "string",
// "table"): one user-controlled value, sent on output 0 under the name
// "dataname" (default: the node's name). The value is declared at connect()
// unless the node is disabled or in ERROR; a node without a value ignores
// ticks and inputs. Every 100 ms tick: the first one makes the node
// OPERATIONAL and sends; with a period the value is sent every period,
// otherwise whenever it differs from the last value sent. After each input
// the value is sent when it differs from the last value sent.

#include "nodes/Node.h"

#include <string>

class NodeCDashboard : public Node
{
public:
    explicit NodeCDashboard(const Json::Value& object);

    bool connect() override;
    void onCycleTick() override;
    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    const std::string& getValueName() const { return m_outdataname; }
    bool hasValue() const { return m_declared; }

protected:
    // Declares the kind's value; false when refused.
    virtual bool declareValue() = 0;
    // Handles one message (node mutex held, value declared).
    virtual void handleInput(const NodeData* message, uint8_t input) = 0;
    virtual bool differsFromLastSent() = 0;
    // Writes the value into output 0 and remembers it as the last sent.
    virtual void storeOutput() = 0;

    // Stores, remembers and sends (node mutex held).
    void sendValue();
    // The first value of a message, whatever its name (the null value when empty).
    static const NodeDataValue& firstValue(const NodeData* message);
    // A reset level: true on a change from false to true.
    static bool risingEdge(bool level, bool& previous);
    // Handles a Reset input: booleans only; true on a rising edge.
    bool resetEdge(const NodeData* message);
    static std::string setting(const Json::Value& object, const char* key);

    std::string m_ucdataname;
    std::string m_outdataname;
    bool m_save = false;
    uint32_t m_periodMs = 0;
    uint32_t m_count = 0;
    bool m_once = false;
    bool m_prevResetVal = false;
    bool m_extCtrl = false;
    bool m_declared = false;
};
