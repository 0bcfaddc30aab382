#pragma once
// Text out of interpreter objects (the interpreter lock must be held). Never
// leaves an interpreter error pending.

#include <string>

typedef struct _object PyObject;

namespace PythonText {

// The UTF-8 bytes of a str; code points that cannot be encoded (lone
// surrogates other than escaped bytes) come out as backslash escapes.
std::string utf8(PyObject* str);
// The text of str() of any object; "NULL" for a null object or when str() fails.
std::string str(PyObject* object);
// The name of the object's type ("int", "tuple", ...).
std::string typeName(PyObject* object);

} // namespace PythonText
