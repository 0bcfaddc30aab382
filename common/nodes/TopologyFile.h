#pragma once
// Reading the topology file: a JSON array with one object per graph element.

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace TopologyFile {

enum class Result { OK, MISSING, INVALID };

// Parses the whole file into `root`. MISSING when it cannot be opened,
// INVALID when it is not one JSON value (the parser's text in `errors`).
Result read(const std::string& path, Json::Value& root, std::string& errors);

// The graph elements of a parsed file: the items of a root array in order; a
// root object gives its member values in member-name order; any other root
// gives none.
std::vector<Json::Value> elements(const Json::Value& root);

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
