/*
 * Prefixes absolute paths with a root that is read from the environment on each call, and opens
 * logs with one warning per failing path. openLog() uses its path as given, so a caller wanting
 * the root applies get() first.
 */
#include "utils/system/DevicePath.h"

#include "application_logger/ApplicationLogger.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace DevicePath {

std::string root()
{
    const char* r = getenv(ROOT_ENV);
    std::string s = r ? r : "";
    // "/tmp/t/" becomes "/tmp/t", and "/" becomes empty.
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

std::string get(const std::string& path)
{
    return root() + path;
}

FILE* openLog(const std::string& path, const char* mode)
{
    FILE* file = fopen(path.c_str(), mode);
    if (file)
        return file;
    // Kept before the lock, the set and the logger can change errno.
    const int error = errno;
    static std::mutex mutex;
    static std::set<std::string>* warned = new std::set<std::string>; // lives as long as the process
    std::lock_guard<std::mutex> lock(mutex);
    if (warned->insert(path).second)
        Log << "WARNING, unable to open " << path << " (" << strerror(error)
            << "): its lines are not written" << std::endl;
    return nullptr;
}

} // namespace DevicePath
