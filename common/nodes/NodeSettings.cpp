#include "nodes/NodeSettings.h"

#include "nodes/TopologyFile.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace NodeSettings {

namespace {

bool blank(const std::string& text)
{
    return text.find_first_not_of(" \t") == std::string::npos;
}

std::string notFinite(const char* key)
{
    return std::string("Configuration error: \"") + key + "\" is not a finite number";
}

} // namespace

bool number(const Json::Value& object, const char* key, double def, double& out, std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isNull() || (v.isString() && blank(v.asString()))) {
        out = def;
        return true;
    }
    double d = 0;
    bool ok = false;
    if (v.isString()) {
        const std::string text = v.asString();
        const char* begin = text.c_str();
        char* end = nullptr;
        d = strtod(begin, &end);
        // The whole text (trailing blanks aside) must be the number.
        ok = end != begin && blank(end);
    } else if (v.isNumeric() && !v.isBool()) {
        d = v.asDouble();
        ok = true;
    }
    if (!ok || !std::isfinite(d)) {
        error = notFinite(key);
        return false;
    }
    out = d;
    return true;
}

bool number(const Json::Value& object, const char* key, float def, float& out, std::string& error)
{
    double d = 0;
    if (!number(object, key, double(def), d, error))
        return false;
    // Beyond the float range the conversion itself would be undefined.
    if (std::fabs(d) > double(std::numeric_limits<float>::max())) {
        error = notFinite(key);
        return false;
    }
    out = float(d);
    return true;
}

} // namespace NodeSettings
