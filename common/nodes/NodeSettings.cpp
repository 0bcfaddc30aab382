#include "nodes/NodeSettings.h"

#include "nodes/TopologyFile.h"

#include <cerrno>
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

std::string wrongType(const char* key, const char* expected)
{
    return std::string("Configuration error: \"") + key + "\" is not " + expected;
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

bool integer(const Json::Value& object, const char* key, long long min, long long max, long long def,
             long long& out, std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isNull() || (v.isString() && blank(v.asString()))) {
        out = def;
        return true;
    }
    bool ok = false;
    long long n = 0;
    if (v.isString()) {
        const std::string text = v.asString();
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        n = strtoll(begin, &end, 10);
        ok = end != begin && errno == 0 && blank(end);
    } else if (v.isInt64()) {
        n = v.asInt64();
        ok = true;
    } else if (v.isUInt64()) {
        ok = false; // beyond every signed range
    } else if (v.isDouble()) {
        // A JSON number written with a fraction or an exponent: range-checked
        // as a number before any conversion.
        const double d = v.asDouble();
        ok = std::isfinite(d) && d == std::floor(d) && d >= double(min) && d <= double(max);
        if (ok)
            n = (long long)d;
    }
    if (!ok || n < min || n > max) {
        error = std::string("Configuration error: \"") + key + "\" is not a whole number from " +
                std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    out = n;
    return true;
}

bool flag(const Json::Value& object, const char* key, bool def, bool& out, std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isNull() || (v.isString() && blank(v.asString()))) {
        out = def;
        return true;
    }
    if (v.isBool()) {
        out = v.asBool();
        return true;
    }
    if (v.isString() && (v.asString() == "true" || v.asString() == "false")) {
        out = v.asString() == "true";
        return true;
    }
    error = wrongType(key, "true or false");
    return false;
}

bool text(const Json::Value& object, const char* key, const std::string& def, std::string& out,
          std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    if (v.isNull()) {
        out = def;
        return true;
    }
    if (v.isString() || v.isNumeric() || v.isBool()) {
        out = v.asString();
        return true;
    }
    error = wrongType(key, "a text");
    return false;
}

std::string shown(const Json::Value& value)
{
    if (value.isArray())
        return "a list";
    if (value.isObject())
        return "an object";
    if (value.isNull())
        return "nothing";
    std::string text = value.asString();
    if (text.size() > 40) {
        // Cut before a whole character, never inside one.
        size_t cut = 40;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "...";
    }
    return text;
}

} // namespace NodeSettings
