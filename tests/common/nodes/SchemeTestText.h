#pragma once
// Pieces of the deployment tests of the per-variable node kinds (damping,
// moving statistics): topology text for tubes and wires, values with units
// sent from a tube, and the refresh that the engine's cycle thread would run.

#include "nodes/Node.h"
#include "nodes/NodeBase.h"
#include "nodes/NodeData.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace deploytest {

// A "tube" node whose output 0 goes to `wires` (wire() items, comma-separated).
inline std::string tube(const std::string& id, const std::string& wires = "")
{
    return R"({"id":")" + id + R"(","type":"tube","name":")" + id + R"(","wires":[[)" + wires + "]]}";
}

inline std::string wire(const std::string& target, int port)
{
    return R"({"node":")" + target + R"(","targetPort":)" + std::to_string(port) + "}";
}

// A value to send, with its unit.
struct UnitValue {
    template <typename T>
    UnitValue(std::string n, T value, PhysicalUnit::UNIT u = PhysicalUnit::UNSET)
        : name(std::move(n)), v(value), unit(u)
    {
    }
    std::string name;
    NodeDataValue v;
    PhysicalUnit::UNIT unit;
};

// Sends the values on output 0 of the tube `id`, that output cleared first.
inline void sendWithUnits(const std::string& id, const std::vector<UnitValue>& values)
{
    Node* n = dynamic_cast<Node*>(NodeBase::getNodeBaseByID(id));
    NodeData* out = n->getOutput(0);
    out->clear();
    for (const UnitValue& v : values) {
        (*out)[v.name] = v.v;
        (*out)[v.name].setUnit(v.unit);
    }
    n->send(out, 0);
}

// Node `id`, deployed from its settings, runs (`reason` null: not in ERROR)
// or was refused with a permanent ERROR for that reason.
inline void expectSettingsOutcome(const std::string& id, const char* reason)
{
    Node* n = dynamic_cast<Node*>(NodeBase::getNodeBaseByID(id));
    ASSERT_NE(n, nullptr) << id;
    if (!reason) {
        EXPECT_NE(n->getState(), NodeBase::ERROR) << id << ": " << n->getStateReason();
        return;
    }
    EXPECT_EQ(n->getState(), NodeBase::ERROR) << id;
    EXPECT_TRUE(n->isStatePermanent()) << id;
    EXPECT_EQ(n->getStateReason(), reason) << id;
}

// The engine's 20 ticks of one refresh.
inline void refresh(Node* n)
{
    for (int i = 0; i < 20; ++i)
        n->onCycleTick();
}

} // namespace deploytest
