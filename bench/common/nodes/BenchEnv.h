#pragma once
// Keeps the alarm log of the value extras out of the real /var/log.

#include <cstdlib>
#include <string>
#include <sys/stat.h>

inline void benchDeviceRoot()
{
    static bool done = [] {
        char tmpl[] = "/tmp/corvane-bench-XXXXXX";
        if (!mkdtemp(tmpl))
            return false;
        std::string root = tmpl;
        mkdir((root + "/var").c_str(), 0755);
        mkdir((root + "/var/log").c_str(), 0755);
        mkdir((root + "/tmp").c_str(), 0755);
        setenv("CORVANE_DEVICE_ROOT", root.c_str(), 1);
        return true;
    }();
    (void)done;
}
