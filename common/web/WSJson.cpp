#include "web/WSJson.h"

#include <json/writer.h>

#include <memory>
#include <sstream>

namespace WSJson {
namespace {

// The library's compact writer, one per thread (making one per value costs
// more than the writing).
std::string libraryCompact(const Json::Value& v)
{
    thread_local std::unique_ptr<Json::StreamWriter> writer([] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b.newStreamWriter();
    }());
    thread_local std::ostringstream out;
    out.str(std::string());
    out.clear();
    writer->write(v, &out);
    return out.str();
}

// Quoted text as the library writes it; false for what this short path
// leaves to the library (non-ASCII bytes, unusual control characters).
bool appendQuoted(const char* b, const char* e, std::string& out)
{
    out += '"';
    for (const char* p = b; p != e; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c >= 0x80)
                return false;
            out += char(c);
        }
    }
    out += '"';
    return true;
}

// The compact text of the values websocket messages carry (objects, arrays,
// texts, integers, booleans); false when a member needs the library (real
// numbers, whose formatting is the library's own).
bool appendFast(const Json::Value& v, std::string& out)
{
    switch (v.type()) {
    case Json::nullValue:
        out += "null";
        return true;
    case Json::intValue:
        out += std::to_string(v.asLargestInt());
        return true;
    case Json::uintValue:
        out += std::to_string(v.asLargestUInt());
        return true;
    case Json::booleanValue:
        out += v.asBool() ? "true" : "false";
        return true;
    case Json::stringValue: {
        const char* b = nullptr;
        const char* e = nullptr;
        return v.getString(&b, &e) ? appendQuoted(b, e, out) : (out += "\"\"", true);
    }
    case Json::arrayValue: {
        out += '[';
        for (Json::ArrayIndex i = 0; i < v.size(); ++i) {
            if (i)
                out += ',';
            if (!appendFast(v[i], out))
                return false;
        }
        out += ']';
        return true;
    }
    case Json::objectValue: {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += ',';
            first = false;
            const char* end = nullptr;
            const char* name = it.memberName(&end);
            if (!appendQuoted(name, end, out))
                return false;
            out += ':';
            if (!appendFast(*it, out))
                return false;
        }
        out += '}';
        return true;
    }
    default:
        return false;
    }
}

} // namespace

std::string compact(const Json::Value& v)
{
    std::string out;
    if (appendFast(v, out))
        return out;
    return libraryCompact(v);
}

std::string event(const std::string& name, const std::string& payloadJson)
{
    std::string ret;
    ret.reserve(name.size() + payloadJson.size() + 8);
    ret += "{";
    ret += compact(Json::Value(name));
    ret += ":";
    ret += payloadJson;
    ret += "}\n";
    return ret;
}

} // namespace WSJson
