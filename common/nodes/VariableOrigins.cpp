/*
 * Keeps the first origin seen for each variable name; emplace() never overwrites it, so later
 * arrivals are compared with that first one.
 */
#include "nodes/VariableOrigins.h"

#include "nodes/Node.h"

bool VariableOrigins::note(Node& node, const std::string& name, uint16_t origin)
{
    auto seen = m_first.emplace(name, origin);
    if (seen.second)
        return true;
    if (seen.first->second != origin)
        node.setState(NodeBase::WARNING, "Configuration error: Variable '" + name + "' comes from different boxes.",
                      true);
    return false;
}
