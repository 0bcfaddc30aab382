#pragma once
// The examples of a page of README.md or docs/, run against the real programs
// by tests/corvane_main/api_examples.py (its usage says how a page marks
// them and how each answer is checked).

#include "TestSupport.h"

#include "corvane_test_paths.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// Runs the examples of `page` (a path from the tree's root) with the
// runner's `options`; true when every one answered as the page shows.
// `report` gets the runner's lines, one per example.
inline bool docExamples(const std::string& page, const std::vector<std::string>& options, std::string& report)
{
    const std::string source = CORVANE_SOURCE_DIR;
    std::string command = "/usr/bin/python3 " + shellQuote(source + "/tests/corvane_main/api_examples.py") + " " +
                          shellQuote(source + "/" + page);
    for (const std::string& o : options)
        command += " " + shellQuote(o);
    int status = -1;
    report = commandOutput(command + " 2>&1", &status);
    return status == 0;
}

// The text of the first ```json block after the line "<!-- topology: NAME
// -->" of `page`: a topology the page gives whole, for its examples of kind
// NAME to run on. Empty when there is none.
inline std::string docTopology(const std::string& page, const std::string& name)
{
    std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/" + page, std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    const std::string text = read.str();
    const size_t mark = text.find("<!-- topology: " + name + " -->");
    if (mark == std::string::npos)
        return std::string();
    const size_t open = text.find("```json\n", mark);
    if (open == std::string::npos)
        return std::string();
    const size_t begin = open + 8;
    const size_t end = text.find("\n```", begin);
    return end == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

} // namespace testsupport
