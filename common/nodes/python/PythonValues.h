#pragma once
// Conversions between node values and interpreter objects for the scripts of
// "python_function" (the interpreter lock must be held).

#include <string>

class NodeData;
class NodeDataValue;
typedef struct _object PyObject;

namespace PythonValues {

// Largest String a reply str becomes (in UTF-8 bytes); a longer one is Opaque.
constexpr size_t MAX_STRING_BYTES = 31;

// The object that a script finds in "msg" for a value: bool, int, float, str
// (UTF-8, undecodable bytes escaped), CanFrame, bytearray (Opaque), list of
// floats (FloatArray), list of rows (FloatTable), [seconds, nanoseconds]
// (TimeStamp). Null without a pending error for a value of unknown type
// (no entry), null with a pending error when the interpreter fails.
PyObject* toPython(const NodeDataValue& value);

// Sets the value of `out` named by the str `key` from one entry of a reply
// dict. False with the reason in `error` for an entry it cannot convert.
bool setEntry(NodeData& out, PyObject* key, PyObject* value, std::string& error);

} // namespace PythonValues
