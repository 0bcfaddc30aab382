#include "nodes/idatanet/IDataNetFormat.h"

#include "nodes/NodeData.h"
#include "utils/network/PortSettings.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <json/json.h>
#include <sstream>

namespace {

uint8_t clampDecimals(long d)
{
    return uint8_t(d < 0 ? 0 : d > 255 ? 255 : d);
}

} // namespace

void IDataNetFormat::configure(const Json::Value& node, std::string& duplicates)
{
    duplicates.clear();
    m_decimals = clampDecimals(PortSettings::decimal(node, "decimals", DEFAULT_DECIMALS));
    const Json::Value& vars = node["variables"];
    if (!vars.isArray())
        return;
    for (const Json::Value& v : vars) {
        if (!v.isObject() || !v["name"].isString())
            continue;
        std::string name = v["name"].asString();
        if (m_specificDecimalsMap.count(name)) {
            if (duplicates.empty())
                duplicates = name;
            continue;
        }
        // An entry without usable decimals takes the node's default.
        m_specificDecimalsMap[name] = clampDecimals(PortSettings::decimal(v, "decimals", m_decimals));
    }
}

uint8_t IDataNetFormat::decimalsFor(const std::string& name) const
{
    auto it = m_specificDecimalsMap.find(name);
    return it == m_specificDecimalsMap.end() ? m_decimals : it->second;
}

std::string IDataNetFormat::build(const NodeData& msg) const
{
    std::ostringstream out;
    out << "iDataNet";
    for (const auto& entry : msg) {
        const NodeDataValue& v = *entry.second;
        out << '@' << entry.first << ';';
        if (v.isFloat() || v.isDouble()) {
            // Sign, 309 integer digits, point and up to 255 decimals.
            char text[600];
            int n = snprintf(text, sizeof text, "%.*f", int(decimalsFor(entry.first)),
                             v.isDouble() ? v.asDouble() : double(v.asFloat()));
            out.write(text, n > 0 ? std::min<std::streamsize>(n, sizeof text - 1) : 0);
        } else {
            out << v;
        }
    }
    out << '\0';
    return out.str();
}
