/*
 * Reads typed settings out of a JSON object without throwing on a wrong type: each reader checks
 * that the node is an object, that the key exists and what type it holds before converting. The
 * two port readers gather the number in a wide integer, check its range there, and narrow it to 16
 * bits last. They differ on absence: one takes it as port 0, the other refuses it.
 */
#include "utils/network/PortSettings.h"

#include "utils/Utils.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <json/json.h>

namespace PortSettings {

bool flag(const Json::Value& node, const char* key, bool def)
{
    // A value of another type counts as absent: the text "true" gives `def`.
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
    // Decimal text read whole or a whole JSON number: "80.5", "8080x" and
    // "1e3" name no port. A magnitude beyond 64 bits reads as the nearest
    // end of the range, which is no port either.
    long long p = 0;
    bool whole = true;
    const Json::Value* v = node.isObject() && node.isMember(key) ? &node[key] : nullptr;
    // An empty text, or a value that is neither text nor number, matches no branch: p stays 0 and
    // is accepted as port 0.
    if (v && v->isString() && !v->asString().empty()) {
        whole = Utils::readDecimal(v->asString(), p) != Utils::DecimalText::NOT_NUMBER;
    } else if (v && v->isIntegral()) {
        // A whole double such as 8080.0 comes through here too. An unsigned value too large for 64
        // signed bits becomes LLONG_MAX, which the range check refuses.
        p = v->isInt64() ? v->asInt64() : LLONG_MAX;
    } else if (v && v->isDouble()) {
        const double d = v->asDouble();
        whole = d == std::trunc(d);
        // Converting a double that long long cannot hold is undefined, so both ends are cut off at
        // 9.2e18, just inside the limit of about 9.22e18.
        p = d >= 9.2e18 ? LLONG_MAX : d <= -9.2e18 ? LLONG_MIN : whole ? static_cast<long long>(d) : 0;
    }
    if (!whole || p < 0 || p > 65535) {
        // `whole` can be false only after a value was read, so v is not null here.
        const std::string text = whole ? std::to_string(p) : v->asString();
        reason = std::string("Configuration error: \"") + key + "\" is not a port number: " +
                 (text.size() > 40 ? text.substr(0, 40) + "..." : text);
        return false;
    }
    port = uint16_t(p);
    return true;
}

bool requiredPort(const Json::Value& node, const char* key, uint16_t& port, std::string& reason)
{
    // Starting at -1 lets a missing key, a wrong type and unreadable text all fail the one range
    // check below.
    long p = -1;
    const Json::Value* v = node.isObject() && node.isMember(key) ? &node[key] : nullptr;
    if (v && v->isString()) {
        const char* text = v->asCString();
        char* end = nullptr;
        errno = 0;
        const long n = strtol(text, &end, 10);
        // Spaces after the number are accepted: "8080 " gives 8080, while "8080x" stops at the x
        // and leaves p at -1.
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
