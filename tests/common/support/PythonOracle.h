#pragma once
// Independent answers from a python3 script (numpy, scipy, datetime): one
// request line in, one answer line out, each line a list of numbers or words.

#include "corvane_test_paths.h"
#include "tests/common/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The answer lines of `script` (run by Debian's python3) to `requests`, each
// split at blanks; fewer lines than requests when the script failed.
inline std::vector<std::vector<std::string>> pythonOracle(const std::string& script,
                                                          const std::vector<std::string>& requests)
{
    TempDir dir;
    std::string text;
    for (const std::string& r : requests)
        text += r + "\n";
    const std::string in = dir.write("requests.txt", text);
    std::vector<std::vector<std::string>> out;
    FILE* p = popen(("/usr/bin/python3 " + script + " < " + in).c_str(), "r");
    if (!p)
        return out;
    char buf[65536];
    while (fgets(buf, sizeof buf, p)) {
        std::istringstream s(buf);
        std::vector<std::string> words;
        std::string w;
        while (s >> w)
            words.push_back(w);
        out.push_back(words);
    }
    pclose(p);
    return out;
}

// Rows of numbers ("nan" and "inf" read as such) that the python3 script
// `script`, relative to the source tree, prints for `input` on its standard input.
inline std::vector<std::vector<double>> pythonOracleRows(const std::string& script, const std::string& input)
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
