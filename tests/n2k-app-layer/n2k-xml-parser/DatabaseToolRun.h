// Runs the offline database tool and other programs of the tests through the
// shell, with their exit status and standard output; loads a database in the
// test's own process.
#ifndef DATABASE_TOOL_RUN_H
#define DATABASE_TOOL_RUN_H

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "N2kModelJson.h"
#include "corvane_test_paths.h"

namespace n2kdbtest {

inline const std::string kTool =
    std::string(CORVANE_BINARY_DIR) + "/n2k-app-layer/n2k-xml-parser/n2k_database_tool";

struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs a shell command line (paths of the test only); its standard error is
// dropped unless the line redirects it itself.
inline ToolRun run(const std::string& line, bool keepStderr = false)
{
    ToolRun r;
    FILE* p = popen((line + (keepStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
    if (!p)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string tool(const std::string& args)
{
    return kTool + " " + args;
}

// A database loaded with its log kept away from the test's output.
inline std::unique_ptr<N2kXmlParser> load(const std::string& path, bool* parsed)
{
    std::unique_ptr<N2kXmlParser> p;
    capture([&] {
        p = std::make_unique<N2kXmlParser>(QString::fromStdString(path));
        *parsed = p->parse();
    });
    return p;
}

} // namespace n2kdbtest

#endif
