#pragma once
// JSON text of a test (a topology, a reply, a saved file) as a value. Text
// that does not parse is a test failure and gives null.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// The whole lines of a file of JSON lines that a running program appends
// to (its last line may be half written), each parsed.
inline std::vector<Json::Value> jsonLines(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::vector<Json::Value> lines;
    for (size_t from = 0, end; (end = all.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(parseJson(all.substr(from, end - from)));
    return lines;
}

// What the command `cmd` prints as JSON; a failing command is a test failure.
inline Json::Value commandJson(const std::string& cmd)
{
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run " << cmd;
        return Json::Value();
    }
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << cmd;
    return parseJson(out);
}

} // namespace testsupport
