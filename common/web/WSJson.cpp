#include "web/WSJson.h"

#include <json/writer.h>

namespace WSJson {

std::string compact(const Json::Value& v)
{
    static const Json::StreamWriterBuilder builder = [] {
        Json::StreamWriterBuilder b;
        b["indentation"] = "";
        return b;
    }();
    return Json::writeString(builder, v);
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
