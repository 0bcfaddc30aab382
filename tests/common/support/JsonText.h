#pragma once
// JSON text of a test (a topology, a reply, a saved file) as a value. Text
// that does not parse is a test failure and gives null.

#include <gtest/gtest.h>
#include <json/json.h>

#include <sstream>
#include <string>

namespace testsupport {

inline Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &v, &errs)) {
        ADD_FAILURE() << "not JSON: " << errs << "\n" << text;
        return Json::Value();
    }
    return v;
}

} // namespace testsupport
