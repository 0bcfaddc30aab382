/*
 * Turns a data type into its printable name through a table indexed by the enumerators, whose
 * order it must follow.
 */
#include "nodes/DataValue.h"

namespace {
const char* const TYPE_NAMES[] = {
    "UnknownDt", "Boolean", "Integer", "Float", "String", "CanFrame", "Opaque", "FloatArray", "FloatTable", "TimeStamp",
    "Double",
};
} // namespace

const char* DataValue::ValueTypeName(DataType type)
{
    unsigned t = type;
    if (t >= sizeof TYPE_NAMES / sizeof TYPE_NAMES[0])
        return "Unknown";
    return TYPE_NAMES[t];
}
