#include "utils/system/DevicePath.h"

#include <cstdlib>

namespace DevicePath {

std::string root()
{
    const char* r = getenv(ROOT_ENV);
    std::string s = r ? r : "";
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

std::string get(const std::string& path)
{
    return root() + path;
}

} // namespace DevicePath
