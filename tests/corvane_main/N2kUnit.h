#pragma once
// A unit whose NMEA 2000 stack joins the test bus hub of a directory instead
// of can0, with the database and sources file under its installation root.

#include "CorvaneProcess.h"
#include "support/LoopbackSocket.h"

#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

struct N2kUnit {
    N2kUnit(const std::string& hubDir, const std::string& topology)
    {
        port = freePort();
        env = unitEnvironment(dir, port, topology);
        std::filesystem::create_directories(dir.path() + "/root/resources");
        for (const char* f : {"N2KdatabaseSorted.xml", "n2k_sources.json"})
            std::filesystem::create_symlink(std::string(CORVANE_SOURCE_DIR) + "/resources/" + f,
                                            dir.path() + "/root/resources/" + f);
        env["CORVANE_N2K_CAN"] = "testbus";
        env["CORVANE_N2K_TESTBUS_DIR"] = hubDir;
        env["DISABLE_CAN0"] = "";
    }
    TempDir dir;
    int port = 0;
    std::map<std::string, std::string> env;
};

} // namespace testsupport
