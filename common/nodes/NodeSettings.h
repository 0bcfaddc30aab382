#pragma once
// Reading number settings of node kinds without trusting their types: the
// editor writes them as text, hand-written files sometimes as JSON numbers.

#include <json/value.h>
#include <string>

namespace NodeSettings {

// A number setting written as text (or as a JSON number). Absent or empty
// text gives `def`; true when `out` holds a finite number, false (with
// `error` naming the key: "Configuration error: ...") for anything else,
// strtod's words for infinity and NaN and trailing junk included.
bool number(const Json::Value& object, const char* key, double def, double& out, std::string& error);
// The same, the number also finite in single precision.
bool number(const Json::Value& object, const char* key, float def, float& out, std::string& error);

// A whole-number setting written as decimal text (or as a JSON number),
// before any narrowing, so the caller range-checks the number it spells: a
// magnitude beyond 64 bits reads as the nearest end of the long long range
// (still too large, never wrapped). Absent, null or empty text gives 0.
// False (with `error` naming the key) for text that is not wholly one
// decimal integer ("12x", "1e20", "2.5"), a JSON number with a fraction,
// NaN, or another type (Boolean, array, object).
bool integer(const Json::Value& object, const char* key, long long& out, std::string& error);

} // namespace NodeSettings
