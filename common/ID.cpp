/*
 * Prints an ID as its two halves, so the raw number 65538 gives "1.2".
 */
#include "ID.h"

#include "application_logger/ApplicationLogger.h"

#include <ostream>
#include <sstream>
#include <string>

std::ostream& operator<<(std::ostream& os, const ID& id)
{
    return os << unsigned(id.groupId) << '.' << unsigned(id.varId);
}

std::stringstream& operator<<(std::stringstream& ss, const ID& id)
{
    // Without the cast this line would choose this same overload and recurse.
    static_cast<std::ostream&>(ss) << id;
    return ss;
}

ApplicationLogger& operator<<(ApplicationLogger& log, const ID& id)
{
    return log << std::to_string(id.groupId) + "." + std::to_string(id.varId);
}
