/*
 * Type-checked reading of node settings: a value of the wrong type ends in a false result or a
 * logged default, so a constructor can go on or refuse.
 */
#include "nodes/wind/WindSettings.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"

#include <cstdlib>

namespace WindSettings {

const char* const REVISION_MISMATCH = "Node revision mismatch, please replace this box";

bool revisionMatches(const Json::Value& object, unsigned tens)
{
    const Json::Value& revision = TopologyFile::at(object, "revision");
    // isUInt64 holds for integral doubles in range too, so asUInt64 cannot throw.
    if (revision.isBool() || !revision.isUInt64())
        return false;
    // 27 gives 2, and so does 283, whose low 8 bits are 27. Hundreds are kept: 125 gives 12, which
    // does not match 2.
    return (revision.asUInt64() & 0xFFu) / 10 == tens;
}

float numberOrDefault(const Json::Value& object, const char* key, float def, const std::string& node)
{
    float value = def;
    std::string error;
    if (!NodeSettings::number(object, key, def, value, error)) {
        Log << "WARNING, " << node << ": " << error << ", " << def << " used" << std::endl;
        value = def;
    }
    return value;
}

bool flag(const Json::Value& object, const char* key, bool def, bool& out, std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isNull()) {
        out = def;
        return true;
    }
    // Numbers such as 0 or 1 and texts such as "true" are refused, and `out` is then left as it
    // was.
    if (v.isBool()) {
        out = v.asBool();
        return true;
    }
    error = std::string("Configuration error: \"") + key + "\" is not a boolean";
    return false;
}

} // namespace WindSettings
