/*
 * Reads typed settings out of a node's JSON object and words the error when one cannot be used.
 * Readers that return a bool fill `out` and explain a failure in `error`; their counterparts that
 * take `refused` return a value in any case and keep only the first error, so one string can
 * collect over many settings. Whole numbers all go through readWhole(), which classifies the JSON
 * value before a range is applied. Apart from the lenient readers, an absent setting is no error:
 * it gives the default, or 0 where the reader takes none.
 */
#include "nodes/NodeSettings.h"

#include "nodes/TopologyFile.h"
#include "utils/Utils.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace NodeSettings {

namespace {

// Empty text counts as blank too, because nothing but blanks and tabs is found in it. A line break
// does not.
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

// `expected` carries its own article, as in "a text", since it is put straight after "is not".
std::string wrongType(const char* key, const char* expected)
{
    return std::string("Configuration error: \"") + key + "\" is not " + expected;
}

} // namespace

// Accepts a JSON number or a text that is wholly a number: "12 " reads as 12, while "12abc" is
// refused. The default is returned as given, without the finite check, and `out` is untouched on
// failure.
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
        // A Boolean does not get here, so true is refused and not read as 1.
        d = v.asDouble();
        ok = true;
    }
    // Also catches texts that strtod accepts, such as "inf" and "nan", and overflows such as
    // "1e999".
    if (!ok || !std::isfinite(d)) {
        error = notFinite(key);
        return false;
    }
    out = d;
    return true;
}

// Adds the float range to the double reader: 1e39 is finite as a double but above the float
// maximum of about 3.4e38, so it is refused. The default passes the same test, so an infinite one
// is refused while a NaN one goes through.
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

// Takes the leading number and ignores the rest: "12abc" gives 12, and text without a leading
// number gives 0. Only a result that is not finite fails.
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

// Returns `refusedValue` on failure, so the caller can go on reading and look at `refused` at the
// end.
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
    // Tested before the text is parsed, so that a blank text means absent and not a malformed
    // number.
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
    // Comes after the isInt64 test, so only values above the long long maximum are left here.
    if (v.isUInt64()) {
        n = std::numeric_limits<long long>::max();
        return Whole::ABOVE;
    }
    // Integral doubles within range, such as 3.0, have already returned above. What is left has a
    // fraction, like 10.5, or is out of range, like 1e30.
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

// An absent setting gives 0 and succeeds, so a caller cannot tell it from a written 0.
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

// Gives 0 when the setting is not a whole number; the error is kept only if `refused` is still
// empty.
long long integer(const Json::Value& object, const char* key, std::string& refused)
{
    long long n = 0;
    std::string error;
    if (!integer(object, key, n, error) && refused.empty())
        refused = error;
    return n;
}

namespace {

// The default is not held against min and max, so a caller may pass one outside them to recognise
// an absent setting.
bool bounded(const Json::Value& value, const char* key, long long min, long long max, long long def,
             long long& out, std::string& error)
{
    long long n = 0;
    const Whole whole = readWhole(value, n);
    if (whole == Whole::ABSENT) {
        out = def;
        return true;
    }
    // ABOVE and BELOW must fail by themselves: their n is an end of the long long range and would
    // pass when max or min is that same end.
    if (whole != Whole::NUMBER || n < min || n > max) {
        error = std::string("Configuration error: \"") + key + "\" is not a whole number from " +
                std::to_string(min) + " to " + std::to_string(max);
        return false;
    }
    out = n;
    return true;
}

long long boundedOrDefault(const Json::Value& value, const char* key, long long min, long long max, long long def,
                           std::string& refused)
{
    // bounded() leaves n alone on failure, so a refused setting also ends up as the default.
    long long n = def;
    std::string error;
    if (!bounded(value, key, min, max, def, n, error) && refused.empty())
        refused = error;
    return n;
}

} // namespace

bool integer(const Json::Value& object, const char* key, long long min, long long max, long long def,
             long long& out, std::string& error)
{
    return bounded(TopologyFile::at(object, key), key, min, max, def, out, error);
}

long long integer(const Json::Value& object, const char* key, long long min, long long max, long long def,
                  std::string& refused)
{
    return boundedOrDefault(TopologyFile::at(object, key), key, min, max, def, refused);
}

// Takes the value itself, for instance a list element; `key` serves only to name it in the error.
long long integerItem(const Json::Value& item, const char* key, long long min, long long max, long long def,
                      std::string& refused)
{
    return boundedOrDefault(item, key, min, max, def, refused);
}

// Digits are read as hexadecimal with or without the 0x prefix, and also when the setting is a
// JSON number: 10 is read through its text and gives 16.
bool hexadecimal(const Json::Value& object, const char* key, unsigned long long max, unsigned long long def,
                 unsigned long long& out, std::string& error)
{
    const Json::Value& v = TopologyFile::at(object, key);
    const std::string text = v.isString() || (v.isNumeric() && !v.isBool()) ? v.asString() : std::string();
    if (v.isNull() || (v.isString() && blank(text))) {
        out = def;
        return true;
    }
    size_t i = text.find_first_not_of(" \t");
    if (i != std::string::npos && (text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0))
        i += 2;
    const size_t digits = i;
    unsigned long long n = 0;
    bool within = true;
    for (; i < text.size() && isxdigit(static_cast<unsigned char>(text[i])); ++i) {
        const char c = char(tolower(static_cast<unsigned char>(text[i])));
        // Subtracting '0' or 'a' works for lower case only, hence the tolower above: 'f' gives 15.
        const unsigned digit = unsigned(c <= '9' ? c - '0' : c - 'a' + 10);
        // Stops growing once beyond the range, so that it never wraps.
        within = within && digit <= max && n <= (max - digit) / 16;
        // With max 0xFF, "1F" goes 1, then 31. For "100" n reaches 16, which exceeds 255 / 16 =
        // 15, so `within` turns false and stays so. The digit <= max test keeps max - digit from
        // wrapping when max is below 15.
        if (within)
            n = n * 16 + digit;
    }
    // A Boolean, a list or an object gives no text: no digits either.
    if (i == digits || !blank(text.substr(i)) || !within) {
        std::ostringstream range;
        range << std::hex << std::uppercase << max;
        error = std::string("Configuration error: \"") + key + "\" is not a hexadecimal number from 0 to 0x" +
                range.str();
        return false;
    }
    out = n;
    return true;
}

unsigned long long hexadecimal(const Json::Value& object, const char* key, unsigned long long max,
                               unsigned long long def, std::string& refused)
{
    unsigned long long n = def;
    std::string error;
    if (!hexadecimal(object, key, max, def, n, error) && refused.empty())
        refused = error;
    return n;
}

// Words must match exactly, so "True", " true" and the number 1 are refused.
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

// Unlike the other readers, only an absent setting gives the default; empty text is kept as
// written. Numbers and Booleans are taken in their text form, lists and objects are refused.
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

// Lists, objects and null are named in words first, since lists and objects have no text form that
// asString() could return.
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
        // Bytes of the form 10xxxxxx continue a UTF-8 character. If a three-byte character starts
        // at byte 39, the cut moves from 40 back to 39 and the whole character is dropped.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = text.substr(0, cut) + "...";
    }
    return text;
}

} // namespace NodeSettings
