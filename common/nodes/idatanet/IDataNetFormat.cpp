/*
 * Formats a node's message as a text datagram, with a number of decimals chosen by value name.
 * configure() fills the default and the per-name table, and build() only reads them, so
 * configuration has to come first.
 */
#include "nodes/idatanet/IDataNetFormat.h"

#include "nodes/NodeData.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <json/json.h>
#include <sstream>

namespace {

// Decimals held to 0..255, `def` when absent; one that is no whole number
// puts its error in `refused` (the first one kept) and reads `def`.
uint8_t decimals(const Json::Value& object, uint8_t def, std::string& refused)
{
    if (TopologyFile::at(object, "decimals").isNull())
        return def;
    long long n = 0;
    std::string error;
    if (!NodeSettings::integer(object, "decimals", n, error)) {
        if (refused.empty())
            refused = error;
        return def;
    }
    // Clamped before narrowing: 300 becomes 255, where a bare cast would give 44, and -3 becomes
    // 0.
    return uint8_t(n < 0 ? 0 : n > 255 ? 255 : n);
}

} // namespace

void IDataNetFormat::configure(const Json::Value& node, std::string& duplicates)
{
    duplicates.clear();
    m_refused.clear();
    // Read before the variables, because their entries fall back on this value.
    m_decimals = decimals(node, DEFAULT_DECIMALS, m_refused);
    const Json::Value& vars = node["variables"];
    if (!vars.isArray())
        return;
    for (const Json::Value& v : vars) {
        if (!v.isObject() || !v["name"].isString())
            continue;
        std::string name = v["name"].asString();
        if (m_specificDecimalsMap.count(name)) {
            // Only the first repeated name is reported; later ones are skipped silently.
            if (duplicates.empty())
                duplicates = name;
            continue;
        }
        // An entry without usable decimals takes the node's default.
        m_specificDecimalsMap[name] = decimals(v, m_decimals, m_refused);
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
            // At most 1 + 309 + 1 + 255 = 566 characters, which fits the buffer. snprintf returns
            // the length it wanted, hence the cap below, and a negative result writes nothing.
            // With 1 decimal, 21.46 is written as "21.5".
            int n = snprintf(text, sizeof text, "%.*f", int(decimalsFor(entry.first)),
                             v.isDouble() ? v.asDouble() : double(v.asFloat()));
            out.write(text, n > 0 ? std::min<std::streamsize>(n, sizeof text - 1) : 0);
        } else {
            out << v;
        }
    }
    // Inserted as a character, so it counts in the string's size; a sender must use size(), since
    // strlen() would miss it.
    out << '\0';
    return out.str();
}
