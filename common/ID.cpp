#include "ID.h"

#include <ostream>

std::ostream& operator<<(std::ostream& os, const ID& id)
{
    return os << unsigned(id.groupId) << '.' << unsigned(id.varId);
}
