#pragma once
// Reading the settings of the wind node kinds without trusting their types.

#include <json/value.h>
#include <string>

namespace WindSettings {

// The reason of the permanent ERROR of a kind whose settings version differs.
extern const char* const REVISION_MISMATCH;

// "revision" is an unsigned whole number whose low 8 bits have `tens` as
// tens digit. Absent, text, negative, fractional or too large: false.
bool revisionMatches(const Json::Value& object, unsigned tens);

// As NodeSettings::number(), for kinds that cannot show a refusal (frozen in a permanent
// state): a refused setting is logged, naming the node and the key, and `def`
// is used.
float numberOrDefault(const Json::Value& object, const char* key, float def, const std::string& node);

// A boolean setting; absent gives `def`; false (with `error`) for another type.
bool flag(const Json::Value& object, const char* key, bool def, bool& out, std::string& error);

} // namespace WindSettings
