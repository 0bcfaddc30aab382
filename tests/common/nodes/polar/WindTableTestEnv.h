#pragma once
// Shared by the wind table tests: the python oracle (table_oracle.py), the
// file fixtures and a few ways to fill a table.

#include "../../support/TestSupport.h"
#include "corvane_test_paths.h"
#include "nodes/polar/PolarTable.h"
#include "nodes/polar/UpwashTable.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace windtest {

inline std::string dataDir() { return CORVANE_TEST_DATA_DIR; }

// One answer line per request line, from table_oracle.py.
inline std::vector<std::string> askOracle(const std::vector<std::string>& requests)
{
    testsupport::TempDir dir;
    std::string in = dir.path() + "/requests.txt";
    {
        std::ofstream f(in);
        for (const std::string& r : requests)
            f << r << '\n';
    }
    std::string cmd = "/usr/bin/python3 " CORVANE_SOURCE_DIR "/tests/common/nodes/polar/table_oracle.py < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> out;
    std::string line;
    int c;
    while (p && (c = fgetc(p)) != EOF) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line.push_back(char(c));
        }
    }
    if (p)
        pclose(p);
    return out;
}

inline std::vector<double> numbersOf(const std::string& line)
{
    std::vector<double> v;
    const char* s = line.c_str();
    char* end = nullptr;
    for (double x = strtod(s, &end); end != s; x = strtod(s, &end)) {
        v.push_back(x);
        s = end;
    }
    return v;
}

// A polar table that reads `file` of `format` from `dir` (ending with "/").
inline void selectPolarFile(PolarTable& t, const std::string& dir, const std::string& file, int format)
{
    t.m_userPath = dir;
    t.m_tableList[0].fileName = file;
    t.m_curTable = 0;
    t.m_format = format;
}

inline void selectUpwashFiles(UpwashTable& t, const std::string& dir, const std::string& twa, const std::string& tws,
                              int format)
{
    t.m_userPath = dir;
    t.m_tableList[0].fileNameTwa = twa;
    t.m_tableList[0].fileNameTws = tws;
    t.m_curTable = 0;
    t.m_format = format;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

} // namespace windtest
