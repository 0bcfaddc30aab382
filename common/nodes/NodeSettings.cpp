#include "nodes/NodeSettings.h"

#include "nodes/TopologyFile.h"
#include "utils/Utils.h"

#include <cmath>
#include <cstdint>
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

bool lenientNumber(const Json::Value& object, const char* key, double& out, std::string& error)
{
    const double d = strtod(TopologyFile::member(object, key).c_str(), nullptr);
    if (!std::isfinite(d)) {
        error = notFinite(key);
        return false;
    }
    out = d;
    return true;
}

bool lenientNumber(const Json::Value& object, const char* key, float& out, std::string& error)
{
    double d = 0;
    if (!lenientNumber(object, key, d, error))
        return false;
    // Beyond the float range the conversion itself would be undefined.
    if (std::fabs(d) > double(std::numeric_limits<float>::max())) {
        error = notFinite(key);
        return false;
    }
    out = float(d);
    return true;
}

float lenientNumber(const Json::Value& object, const char* key, std::string& refused, float refusedValue)
{
    float v = 0;
    std::string error;
    if (lenientNumber(object, key, v, error))
        return v;
    if (refused.empty())
        refused = error;
    return refusedValue;
}

namespace {

// What a whole-number setting spells, read once for both readers below.
enum class Whole : uint8_t { ABSENT, NUMBER, ABOVE, BELOW, NOT_WHOLE };

// `n` is the number for NUMBER, the nearest end of the long long range for
// ABOVE and BELOW (a magnitude beyond 64 bits, or beyond 9.2e18 written as a
// JSON number with a fraction part or exponent).
Whole readWhole(const Json::Value& v, long long& n)
{
    n = 0;
    if (v.isNull() || (v.isString() && blank(v.asString())))
        return Whole::ABSENT;
    if (v.isString()) {
        switch (Utils::readDecimal(v.asString(), n)) {
        case Utils::DecimalText::NUMBER:
            return Whole::NUMBER;
        case Utils::DecimalText::ABOVE:
            return Whole::ABOVE;
        case Utils::DecimalText::BELOW:
            return Whole::BELOW;
        case Utils::DecimalText::NOT_NUMBER:
            break;
        }
        return Whole::NOT_WHOLE;
    }
    if (v.isInt64()) {
        n = v.asInt64();
        return Whole::NUMBER;
    }
    if (v.isUInt64()) {
        n = std::numeric_limits<long long>::max();
        return Whole::ABOVE;
    }
    if (v.isDouble()) {
        const double d = v.asDouble();
        if (std::isnan(d) || d != std::trunc(d))
            return Whole::NOT_WHOLE;
        // Converting a double beyond the range would be undefined.
        if (d >= 9.2e18) {
            n = std::numeric_limits<long long>::max();
            return Whole::ABOVE;
        }
        if (d <= -9.2e18) {
            n = std::numeric_limits<long long>::min();
            return Whole::BELOW;
        }
        n = static_cast<long long>(d);
        return Whole::NUMBER;
    }
    return Whole::NOT_WHOLE;
}

} // namespace

bool integer(const Json::Value& object, const char* key, long long& out, std::string& error)
{
    // Beyond the range reads as its nearest end: the caller's own range
    // check then refuses it.
    const Whole whole = readWhole(TopologyFile::at(object, key), out);
    if (whole == Whole::NOT_WHOLE) {
        out = 0;
        error = notWhole(key);
        return false;
    }
    return true;
}

bool integer(const Json::Value& object, const char* key, long long min, long long max, long long def,
             long long& out, std::string& error)
{
    long long n = 0;
    const Whole whole = readWhole(TopologyFile::at(object, key), n);
    if (whole == Whole::ABSENT) {
        out = def;
        return true;
    }
    if (whole != Whole::NUMBER || n < min || n > max) {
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
