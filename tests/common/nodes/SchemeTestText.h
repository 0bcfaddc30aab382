#pragma once
// Pieces of the deployment tests of the per-variable node kinds (damping,
// moving statistics): topology text for tubes and wires, and the refresh that
// the engine's cycle thread would run.

#include "nodes/Node.h"

#include <string>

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

// The engine's 20 ticks of one refresh.
inline void refresh(Node* n)
{
    for (int i = 0; i < 20; ++i)
        n->onCycleTick();
}

} // namespace deploytest
