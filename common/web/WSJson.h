#pragma once
// Compact JSON texts of websocket messages: {event: payload} on one line
// followed by a line feed, as the JSON library's compact writer gives them.
// A message is built from already compact parts so that one rendering of a
// value serves every client.

#include <json/value.h>
#include <string>

namespace WSJson {
// Compact text of `v`, without line feed.
std::string compact(const Json::Value& v);
// {"event":payloadJson}\n with payloadJson already compact.
std::string event(const std::string& name, const std::string& payloadJson);
} // namespace WSJson
