#pragma once
// Reading the topology file: a JSON array with one object per graph element.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace TopologyFile {

enum class Result { OK, MISSING, INVALID, TOO_LARGE };

// A topology is read whole into a tree of values, several times the size of
// its text in memory: past these a file is refused before it is parsed, so
// that a wrong one cannot exhaust the unit's memory. Both are far beyond any
// graph the editor writes (a large boat's is about a megabyte and 50,000
// values).
constexpr size_t MAX_BYTES = 16 * 1024 * 1024;
constexpr size_t MAX_VALUES = 500000;

// Parses the whole file into `root`. MISSING when it cannot be opened,
// INVALID when it is not one JSON value, TOO_LARGE when it passes one of the
// limits above (the reason in `errors`).
Result read(const std::string& path, Json::Value& root, std::string& errors);

// The graph elements of a parsed file: the items of a root array in order; a
// root object gives its member values in member-name order; any other root
// gives none.
std::vector<Json::Value> elements(const Json::Value& root);
// The same, the values moved out of `root` (left null) rather than copied: a
// large topology is then held once, not twice, while it is deployed.
std::vector<Json::Value> elements(Json::Value&& root);

// A member read as a string the way the engine reads "id", "type", "z" and
// "name": strings as they are, numbers and booleans in their text form,
// anything else (absent, null, array, object, or a non-object element) empty.
std::string member(const Json::Value& object, const char* key);

// Safe walks of hand-written or exported files: a member or item of
// something that is not an object or array is null, never an exception.
const Json::Value& at(const Json::Value& object, const char* key);
const Json::Value& at(const Json::Value& array, Json::ArrayIndex index);

// A port number ("targetPort", "port"): an unsigned number or numeric text,
// its low 8 bits; 0 when absent or not a number.
uint8_t portNumber(const Json::Value& object, const char* key);

} // namespace TopologyFile
