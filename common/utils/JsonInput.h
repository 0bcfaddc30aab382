#pragma once
// The one way JSON from outside the process is read: request bodies,
// websocket texts and the files a user or a browser writes (topology,
// configuration, hardware description). Nesting is bounded before the parser
// recurses, so a text of many thousand "[" is refused instead of exhausting
// the stack of the thread reading it; nothing here throws.

#include <json/value.h>

#include <iosfwd>
#include <string>

namespace JsonInput {

// Arrays and objects nested deeper than this are refused. No text the unit
// or its browser pages write comes near it.
constexpr unsigned MAX_DEPTH = 64;

struct Options {
    bool collectComments = false;
    // Text after the root value is an error (damaged or concatenated files).
    bool failIfExtra = false;
};

// Deepest nesting of arrays and objects in `text` (strings and comments
// skipped), counting stops once beyond `stopAt`.
unsigned nestingDepth(const char* begin, const char* end, unsigned stopAt = MAX_DEPTH);

// About how many values (numbers, texts, literals, lists and objects, object
// members counted once) `text` holds, strings and comments skipped: exact for
// JSON, a count of its separators for anything else. Counting stops once
// beyond `stopAt`.
size_t valueCount(const char* begin, const char* end, size_t stopAt);

// False with a readable reason in `errors` for text that is not JSON, that
// nests deeper than MAX_DEPTH, or that the parser refuses in any other way;
// `out` is then null. The reason is one line of printable ASCII, never empty:
// where ("Line 1, Column 6: ") and what was wrong, a long piece of the input
// it quotes cut to its first 40 bytes.
bool parse(const char* begin, const char* end, Json::Value& out, std::string& errors,
           const Options& options = Options());
bool parse(const std::string& text, Json::Value& out, std::string& errors, const Options& options = Options());
// The whole stream as one text (a stream that cannot be read is an error).
bool parse(std::istream& in, Json::Value& out, std::string& errors, const Options& options = Options());

} // namespace JsonInput
