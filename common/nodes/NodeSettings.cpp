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

std::string notWhole(const char* key)
{
    return std::string("Configuration error: \"") + key + "\" is not a whole number";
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

bool integer(const Json::Value& object, const char* key, long long& out, std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    out = 0;
    if (v.isNull() || (v.isString() && blank(v.asString())))
        return true;
    if (v.isString()) {
        const std::string text = v.asString();
        const char* begin = text.c_str();
        char* end = nullptr;
        const long long n = strtoll(begin, &end, 10);
        // The whole text (trailing blanks aside) must be the number;
        // strtoll already gives the range's end for one beyond it.
        if (end == begin || !blank(end)) {
            error = notWhole(key);
            return false;
        }
        out = n;
        return true;
    }
    if (v.isInt64()) {
        out = v.asInt64();
        return true;
    }
    if (v.isUInt64()) {
        out = std::numeric_limits<long long>::max();
        return true;
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (std::isnan(d) || d != std::trunc(d)) {
            error = notWhole(key);
            return false;
        }
        // Converting a double beyond the range would be undefined.
        if (d >= 9.2e18)
            out = std::numeric_limits<long long>::max();
        else if (d <= -9.2e18)
            out = std::numeric_limits<long long>::min();
        else
            out = static_cast<long long>(d);
        return true;
    }
    error = notWhole(key);
    return false;
}

} // namespace NodeSettings
