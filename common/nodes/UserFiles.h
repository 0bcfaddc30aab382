#pragma once
// Names of files in the configuration directory's "userfiles", as node
// settings give them.

#include "utils/Utils.h"

#include <string>

namespace UserFiles {

// No ".." step of `name` may lead out of the user files.
inline bool staysInside(const std::string& name)
{
    for (const std::string& step : Utils::split(name, "/"))
        if (step == "..")
            return false;
    return true;
}

} // namespace UserFiles
