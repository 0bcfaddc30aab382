#pragma once
// What one message of the camera server says: its object proposals, read
// with every field's JSON type checked, so that a malformed message is
// refused as a whole with a reason instead of half applied. No engine.

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace OscarDetections {

struct Proposal {
    // Without "distance" an object counts as infinitely far.
    bool hasDistance = false;
    float distance = 0;
    int32_t detectionCount = 0;
    uint16_t trackerId = 0;
    float angle = 0;
    float size = 0;
    float velocity[3] = {0, 0, 0};
};

struct Message {
    // False for a message without "proposals": it only ages the slots.
    bool hasProposals = false;
    std::vector<Proposal> proposals;
};

// Reads a parsed message; false with `error` for a root that is no object or
// a field of an unexpected type (a negative or fractional "trackerId",
// a text where a number belongs, "proposals" that is no array...). A member
// that is null counts as absent.
bool read(const Json::Value& root, Message& out, std::string& error);

} // namespace OscarDetections
