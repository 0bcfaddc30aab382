#include "nodes/wind/WindSettings.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/TopologyFile.h"

#include <cmath>
#include <cstdlib>

namespace WindSettings {

const char* const REVISION_MISMATCH = "Node revision mismatch, please replace this box";

bool revisionMatches(const Json::Value& object, unsigned tens)
{
    const Json::Value& revision = TopologyFile::at(object, "revision");
    // isUInt64 holds for integral doubles in range too, so asUInt64 cannot throw.
    if (revision.isBool() || !revision.isUInt64())
        return false;
    return (revision.asUInt64() & 0xFFu) / 10 == tens;
}

namespace {

bool finiteFloat(double d, float& out)
{
    if (!std::isfinite(d) || !std::isfinite(float(d)))
        return false;
    out = float(d);
    return true;
}

bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t") == std::string::npos;
}

} // namespace

bool number(const Json::Value& object, const char* key, float def, float& out, std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    bool ok = false;
    if (v.isNull() || (v.isString() && blank(v.asString()))) {
        out = def;
        ok = true;
    } else if (v.isString()) {
        const std::string text = v.asString();
        const char* begin = text.c_str();
        char* end = nullptr;
        double d = strtod(begin, &end);
        // The whole text (trailing blanks aside) must be the number; strtod's
        // own words for infinity and NaN are no calibration values.
        bool whole = end != begin && blank(end);
        ok = whole && finiteFloat(d, out);
    } else if (v.isNumeric() && !v.isBool()) {
        ok = finiteFloat(v.asDouble(), out);
    }
    if (!ok)
        error = std::string("Configuration error: \"") + key + "\" is not a finite number";
    return ok;
}

float numberOrDefault(const Json::Value& object, const char* key, float def, const std::string& node)
{
    float value = def;
    std::string error;
    if (!number(object, key, def, value, error)) {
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
    if (v.isBool()) {
        out = v.asBool();
        return true;
    }
    error = std::string("Configuration error: \"") + key + "\" is not a boolean";
    return false;
}

} // namespace WindSettings
