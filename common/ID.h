#pragma once
// Identifier of a value across the system: the global group identifier and the
// global variable identifier, also seen as one 32-bit number
// (group * 65536 + variable) that browsers use as the value's "id".

#include <cstdint>
#include <iosfwd>

typedef uint16_t VarId;
typedef uint16_t GroupId;
typedef uint32_t RawId;

constexpr VarId unsetVarId = 0xFFFF;
constexpr GroupId unsetGroupId = 0xFFFF;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "ID overlays the pair on its raw form");

union ID {
    struct {
        VarId varId;
        GroupId groupId;
    };
    RawId raw;

    ID() : raw(RawId(unsetGroupId) << 16 | unsetVarId) {}
    ID(GroupId group, VarId var) : raw(RawId(group) << 16 | var) {}
    explicit ID(RawId r) : raw(r) {}

    bool operator==(const ID& o) const { return raw == o.raw; }
    bool operator!=(const ID& o) const { return raw != o.raw; }
};
static_assert(sizeof(ID) == 4, "ID is one 32-bit word");

class ApplicationLogger;

// "group.variable", both in decimal, to an output stream, a string stream
// (which stays a string stream for what follows) and the logger.
std::ostream& operator<<(std::ostream& os, const ID& id);
std::stringstream& operator<<(std::stringstream& ss, const ID& id);
ApplicationLogger& operator<<(ApplicationLogger& log, const ID& id);
