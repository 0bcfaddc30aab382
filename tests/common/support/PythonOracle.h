#pragma once
// Runs a python3 script of the source tree as an independent oracle: the
// input text on its standard input, one row of numbers per output line
// ("nan" and "inf" read as such).

#include "corvane_test_paths.h"
#include "tests/common/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// `script` is relative to the source tree.
inline std::vector<std::vector<double>> pythonOracle(const std::string& script, const std::string& input)
{
    TempDir dir;
    const std::string in = dir.write("oracle-input.txt", input);
    const std::string cmd = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/" + script + " < " + in;
    std::vector<std::vector<double>> rows;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return rows;
    char buf[8192];
    while (fgets(buf, sizeof buf, p)) {
        std::istringstream line(buf);
        std::vector<double> row;
        std::string word;
        while (line >> word)
            row.push_back(strtod(word.c_str(), nullptr));
        rows.push_back(row);
    }
    pclose(p);
    return rows;
}

} // namespace testsupport
