#pragma once
// A graph element as the lines of a failed deployment name it, so that a
// user finds in the topology file the one element the line is about.

#include "nodes/NodeBase.h"
#include "nodes/TopologyFile.h"

#include <json/value.h>
#include <string>

namespace ElementName {

// "<name> (<type>, id <id>)", the name and the type left out when empty.
inline std::string describe(const std::string& name, const std::string& type, const std::string& id)
{
    std::string out = name.empty() ? "(" : name + " (";
    if (!type.empty())
        out += type + ", ";
    return out + "id " + id + ")";
}

// The element of a topology object, before it is made.
inline std::string describe(const Json::Value& object)
{
    return describe(TopologyFile::member(object, "name"), TopologyFile::member(object, "type"),
                    TopologyFile::member(object, "id"));
}

// A made element, by the name it goes by.
inline std::string describe(const NodeBase& element)
{
    return describe(element.getName(), element.getType(), element.getID());
}

} // namespace ElementName
