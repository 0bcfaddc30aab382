#include "utils/JsonInput.h"

#include <json/reader.h>

#include <exception>
#include <istream>
#include <memory>

namespace JsonInput {

unsigned nestingDepth(const char* begin, const char* end, unsigned stopAt)
{
    const size_t n = end > begin ? size_t(end - begin) : 0;
    unsigned depth = 0, deepest = 0;
    for (size_t i = 0; i < n; ++i) {
        switch (begin[i]) {
        case '[':
        case '{':
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > stopAt)
                    return deepest;
            }
            break;
        case ']':
        case '}':
            if (depth)
                --depth;
            break;
        case '"':
            // Brackets inside a text do not nest; an escaped quote does not
            // end it.
            for (++i; i < n && begin[i] != '"'; ++i)
                if (begin[i] == '\\')
                    ++i;
            break;
        case '/':
            if (i + 1 < n && begin[i + 1] == '/') {
                while (i < n && begin[i] != '\n')
                    ++i;
            } else if (i + 1 < n && begin[i + 1] == '*') {
                for (i += 2; i + 1 < n && !(begin[i] == '*' && begin[i + 1] == '/');)
                    ++i;
                ++i;
            }
            break;
        default:
            break;
        }
    }
    return deepest;
}

bool parse(const char* begin, const char* end, Json::Value& out, std::string& errors, const Options& options)
{
    out = Json::Value();
    errors.clear();
    const unsigned depth = nestingDepth(begin, end);
    if (depth > MAX_DEPTH) {
        errors = "nesting deeper than " + std::to_string(MAX_DEPTH) + " levels";
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["collectComments"] = options.collectComments;
    builder["failIfExtra"] = options.failIfExtra;
    // A second fence behind the count above: the parser itself stops there.
    builder["stackLimit"] = MAX_DEPTH + 1;
    try {
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        if (!reader->parse(begin, end, &root, &errors))
            return false;
        out.swap(root);
        return true;
    } catch (const std::exception& e) {
        errors = e.what();
    } catch (...) {
        errors = "unreadable JSON";
    }
    out = Json::Value();
    return false;
}

bool parse(const std::string& text, Json::Value& out, std::string& errors, const Options& options)
{
    return parse(text.data(), text.data() + text.size(), out, errors, options);
}

bool parse(std::istream& in, Json::Value& out, std::string& errors, const Options& options)
{
    // Read in blocks: a character at a time costs seconds on a topology of
    // some tens of megabytes.
    std::string text;
    char block[16384];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        text.append(block, size_t(in.gcount()));
    if (in.bad()) {
        out = Json::Value();
        errors = "read error";
        return false;
    }
    return parse(text, out, errors, options);
}

} // namespace JsonInput
