#pragma once
// Every fixed path of the unit (sysfs, /dev, /var/log, /proc, mount points)
// goes through here, so a test can move the whole tree under a temporary root.

#include <cstdio>
#include <string>

namespace DevicePath {

// Name of the environment variable that holds the optional root.
constexpr const char* ROOT_ENV = "CORVANE_DEVICE_ROOT";

// The root (empty for the real paths).
std::string root();

// `path` (absolute) under the root: "/sys/class/gpio" -> "<root>/sys/class/gpio".
std::string get(const std::string& path);

// Opens a log file the unit appends to (an fopen mode). A file that cannot be
// opened gives null, and one WARNING naming it: once per path for the whole
// process, however often the caller tries again.
FILE* openLog(const std::string& path, const char* mode);

} // namespace DevicePath
