#pragma once
// Reads a websocket client's message as a command without building a
// document of the whole text. A message may be as large as the frame limit
// allows (256 KiB), and a JSON document of it costs about a hundred bytes a
// value, which the worker thread's heap then keeps: only the members that
// name a command are kept, a command's value is kept only while it stays as
// small as a command's value is, and identifier lists are kept as numbers.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace WsCommandReader {

// Values a command's member may hold (an identifier list's elements aside):
// the largest command, an object with "kalvo_id" and "red_id", holds three.
constexpr size_t MAX_COMMAND_VALUES = 64;

struct Command {
    const char* name;
    // Its value is a list of identifiers (values, groups, dashboard values).
    bool idList;
};

struct Member {
    bool present = false;
    // Its value held more than MAX_COMMAND_VALUES values: not kept.
    bool tooLarge = false;
    // The value, unless it is an identifier list that was read as one.
    Json::Value value;
    bool isIdList = false;
    // The list's whole non-negative numbers below 65536, as a set of 8 KiB
    // whatever the list's length (a subscription sets or clears each once,
    // in any order); other elements are skipped, as the subscriptions skip
    // them.
    std::vector<uint64_t> ids;
    bool hasId(size_t id) const { return id / 64 < ids.size() && (ids[id / 64] >> (id % 64)) & 1; }
    void addId(uint16_t id)
    {
        ids.resize(65536 / 64);
        ids[id / 64] |= uint64_t(1) << (id % 64);
    }
};

struct Message {
    enum class Kind {
        MALFORMED,  // not JSON, or nested deeper than JsonInput::MAX_DEPTH
        NOT_OBJECT, // JSON, but its root is no object
        OBJECT,
    };
    Kind kind = Kind::MALFORMED;
    std::string error; // MALFORMED: why, one line
    // OBJECT: how many members the root holds, and one entry per command of
    // the table given to read(), in its order (the last of a repeated name
    // wins, as in a document).
    size_t rootMembers = 0;
    std::vector<Member> commands;
};

// Reads `data` (comments allowed, text after the root value ignored) in one
// pass: beside a copy of the text, its memory follows the commands' values,
// not the text.
Message read(const char* data, size_t length, const Command* commands, size_t count);

} // namespace WsCommandReader
