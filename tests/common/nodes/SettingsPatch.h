#pragma once
// Node settings for deployment tests: JSON text parsed and written back on
// one line, and a base object with some settings changed or removed.

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

namespace deploytest {

inline Json::Value parseJson(const std::string& text)
{
    Json::Value v;
    std::istringstream in(text);
    Json::CharReaderBuilder b;
    std::string errs;
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << errs << text;
    return v;
}

inline std::string writeJson(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

// The members of a settings object as text, without its braces, to be
// placed in a topology element.
inline std::string membersText(const Json::Value& settings)
{
    const std::string text = writeJson(settings);
    return text.substr(1, text.size() - 2);
}

// `base` with the members of `changes` set; a null member removes the setting.
inline Json::Value patchedSettings(const std::string& base, const std::string& changes)
{
    Json::Value node = parseJson(base);
    const Json::Value patch = parseJson(changes);
    for (const std::string& key : patch.getMemberNames()) {
        if (patch[key].isNull())
            node.removeMember(key);
        else
            node[key] = patch[key];
    }
    return node;
}

} // namespace deploytest
