#pragma once
// Pieces of the test topologies of the autopilot nodes.

#include <string>

namespace pilottest {

// A wire to input `port` of `node`.
inline std::string wire(const std::string& node, int port)
{
    return R"({"node":")" + node + R"(","targetPort":)" + std::to_string(port) + "}";
}

// A "tube" named `id` whose output 0 goes to input `port` of `target`
// (a test sends through it with deploytest::sendValues), with a trailing comma.
inline std::string tube(const std::string& id, const std::string& target, int port)
{
    return R"({"id":")" + id + R"(","type":"tube","name":")" + id + R"(","wires":[[)" + wire(target, port) + "]]},";
}

} // namespace pilottest
