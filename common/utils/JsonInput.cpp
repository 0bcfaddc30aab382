#include "utils/JsonInput.h"

#include <json/reader.h>

#include <algorithm>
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

size_t valueCount(const char* begin, const char* end, size_t stopAt)
{
    // Every value but the root is a member of a list or object, which holds
    // one member more than its commas when it is not empty: the root, every
    // comma and every list or object with something in it.
    const size_t n = end > begin ? size_t(end - begin) : 0;
    size_t count = 0;
    bool opened = false; // just after '[' or '{'
    for (size_t i = 0; i < n && count <= stopAt; ++i) {
        const char c = begin[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
            continue;
        if (c == '/' && i + 1 < n && (begin[i + 1] == '/' || begin[i + 1] == '*')) {
            if (begin[i + 1] == '/') {
                while (i < n && begin[i] != '\n')
                    ++i;
            } else {
                for (i += 2; i + 1 < n && !(begin[i] == '*' && begin[i + 1] == '/');)
                    ++i;
                ++i;
            }
            continue;
        }
        if (count == 0)
            count = 1; // the root
        if (opened && c != ']' && c != '}')
            ++count;
        opened = c == '[' || c == '{';
        if (c == ',') {
            ++count;
        } else if (c == '"') {
            // A text ends at its first quote that is not escaped.
            for (++i; i < n && begin[i] != '"'; ++i)
                if (begin[i] == '\\')
                    ++i;
        }
    }
    return count;
}

namespace {

// A quoted piece of the input longer than this is cut in a reason: a 50 MB
// number would otherwise make a log line that no logger keeps.
constexpr size_t MAX_QUOTED = 40;

// `text` with long quoted pieces cut and every byte that is not printable
// ASCII (line breaks aside) written \xNN.
std::string printable(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\'') {
            const size_t close = text.find('\'', i + 1);
            if (close != std::string::npos && close - i - 1 > MAX_QUOTED) {
                out += '\'' + printable(text.substr(i + 1, MAX_QUOTED)) + "...' (" + std::to_string(close - i - 1) +
                       " characters)";
                i = close;
                continue;
            }
        }
        if (c == '\n' || (c >= 0x20 && c < 0x7F)) {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The words of `text` with single spaces between them.
std::string words(const std::string& text)
{
    std::string out;
    bool space = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

// The parser's reasons ("* Line 1, Column 6\n  Syntax error: ...\n", one
// block per reason) as one line of printable text: "Line 1, Column 6:
// Syntax error: ...", the reasons joined with "; ". Never empty.
std::string oneLine(const std::string& errors)
{
    const std::string text = printable(errors);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const bool block = text.compare(pos, 2, "* ") == 0;
        size_t next = text.find("\n* ", pos);
        next = next == std::string::npos ? text.size() : next + 1;
        std::string reason;
        if (block) {
            const size_t eol = std::min(text.find('\n', pos), next);
            const std::string where = words(text.substr(pos + 2, eol - pos - 2));
            const std::string what = eol < next ? words(text.substr(eol, next - eol)) : std::string();
            reason = what.empty() ? where : where + ": " + what;
        } else {
            reason = words(text.substr(pos, next - pos));
        }
        if (!reason.empty())
            out += (out.empty() ? "" : "; ") + reason;
        pos = next;
    }
    return out.empty() ? std::string("the parser gave no reason") : out;
}

} // namespace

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
        if (!reader->parse(begin, end, &root, &errors)) {
            errors = oneLine(errors);
            return false;
        }
        out.swap(root);
        return true;
    } catch (const std::exception& e) {
        errors = oneLine(e.what());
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
