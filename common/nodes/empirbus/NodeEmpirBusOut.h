#pragma once
// "empirbus_out": up to 12 named input values packed by the node's data
// model into "Instance" and "EmpirBusByte3" to "EmpirBusByte7" on output 0,
// for a "net2000_out" node to encode. The byte values stay from message to
// message, so entries (and messages) build a byte bit by bit or nibble by
// nibble; a byte exists once written.

#include "nodes/Node.h"
#include "nodes/empirbus/EmpirBusModel.h"

#include <cstdint>
#include <string>
#include <vector>

class NodeEmpirBusOut : public Node
{
public:
    struct VarInfo {
        std::string name;
        long field = 0;
    };

    explicit NodeEmpirBusOut(const Json::Value& value);
    ~NodeEmpirBusOut() override;

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // The 16-bit collision mask of a field number; 0 outside 0 to 15.
    static uint16_t fieldMask(long field);

private:
    void write(NodeData& out, const EmpirBus::Field& f, int32_t v);

    uint8_t m_instance = 0;
    uint8_t m_dataModel = 0;
    std::vector<VarInfo> m_vars;
};
