#pragma once
// Where each variable name first came from, for node kinds that gather
// variables from several upstream wires. A name arriving from another origin
// is a wiring mistake (two boxes produce the same variable): the node gets a
// permanent WARNING naming it, and the value is still used.

#include <cstdint>
#include <string>
#include <unordered_map>

class Node;

class VariableOrigins
{
public:
    // An origin as the kind defines it: a channel, or an input and a channel.
    static uint16_t origin(uint8_t input, uint8_t channel) { return uint16_t(input << 8 | channel); }

    // Records the origin of a new name (true); for a known name from another
    // origin sets the WARNING on `node` (false either way).
    bool note(Node& node, const std::string& name, uint16_t origin);

private:
    std::unordered_map<std::string, uint16_t> m_first;
};
