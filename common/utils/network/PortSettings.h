#pragma once
// Reading the settings of port and output nodes from their topology object:
// numbers come as JSON strings read in base 10 (a missing key reads the
// default), flags as booleans read only when present.

#include <cstdint>
#include <string>

namespace Json { class Value; }

namespace PortSettings {

bool flag(const Json::Value& node, const char* key, bool def);
std::string text(const Json::Value& node, const char* key);
// A port number (missing: 0): decimal text or a JSON number, whole. Out of
// 0..65535, or not a whole number: false, `port` unchanged and `reason` set
// to the node's configuration error text.
bool port(const Json::Value& node, const char* key, uint16_t& port, std::string& reason);
// A port number that must be given: decimal text (or an integral number)
// from 1 to 65535. Missing, not a number or out of range: false, `port`
// unchanged and `reason` naming the key.
bool requiredPort(const Json::Value& node, const char* key, uint16_t& port, std::string& reason);

} // namespace PortSettings
