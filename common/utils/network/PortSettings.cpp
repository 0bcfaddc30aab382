#include "utils/network/PortSettings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <json/json.h>

namespace PortSettings {

long decimal(const Json::Value& node, const char* key, long def)
{
    if (!node.isObject() || !node.isMember(key))
        return def;
    const Json::Value& v = node[key];
    if (v.isString())
        return strtol(v.asCString(), nullptr, 10);
    if (v.isIntegral())
        return long(v.asInt64());
    if (v.isDouble()) {
        // Saturated: a huge number stays out of every range it is checked against.
        const double d = v.asDouble();
        return d >= double(LONG_MAX) ? LONG_MAX : d <= double(LONG_MIN) ? LONG_MIN : long(d);
    }
    return def;
}

bool flag(const Json::Value& node, const char* key, bool def)
{
    if (!node.isObject() || !node.isMember(key) || !node[key].isBool())
        return def;
    return node[key].asBool();
}

std::string text(const Json::Value& node, const char* key)
{
    if (!node.isObject() || !node.isMember(key) || !node[key].isString())
        return std::string();
    return node[key].asString();
}

bool port(const Json::Value& node, const char* key, uint16_t& port, std::string& reason)
{
    long p = decimal(node, key);
    if (p < 0 || p > 65535) {
        reason = std::string("Configuration error: \"") + key + "\" is not a port number: " + std::to_string(p);
        return false;
    }
    port = uint16_t(p);
    return true;
}

bool requiredPort(const Json::Value& node, const char* key, uint16_t& port, std::string& reason)
{
    long p = -1;
    const Json::Value* v = node.isObject() && node.isMember(key) ? &node[key] : nullptr;
    if (v && v->isString()) {
        const char* text = v->asCString();
        char* end = nullptr;
        errno = 0;
        const long n = strtol(text, &end, 10);
        while (end && isspace(static_cast<unsigned char>(*end)))
            ++end;
        if (end != text && end && *end == '\0' && errno == 0)
            p = n;
    } else if (v && v->isIntegral() && v->isInt64()) {
        p = long(v->asInt64());
    }
    if (p < 1 || p > 65535) {
        reason = std::string("Configuration error: \"") + key + "\" is required, a port number from 1 to 65535";
        return false;
    }
    port = uint16_t(p);
    return true;
}

} // namespace PortSettings
