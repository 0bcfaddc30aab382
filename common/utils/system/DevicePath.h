#pragma once
// Every fixed path of the unit (sysfs, /dev, /var/log, /proc, mount points)
// goes through here, so a test can move the whole tree under a temporary root.

#include <string>

namespace DevicePath {

// Name of the environment variable that holds the optional root.
constexpr const char* ROOT_ENV = "CORVANE_DEVICE_ROOT";

// The root (empty for the real paths).
std::string root();

// `path` (absolute) under the root: "/sys/class/gpio" -> "<root>/sys/class/gpio".
std::string get(const std::string& path);

} // namespace DevicePath
