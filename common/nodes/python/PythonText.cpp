/*
 * Turns interpreter objects into std::string: the str() of an object goes through the same UTF-8
 * step as a plain str, and a failed conversion is cleared on the spot and yields a fallback text.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nodes/python/PythonText.h"

namespace PythonText {

std::string utf8(PyObject* str)
{
    // surrogateescape gives back the bytes of a String that was not UTF-8.
    PyObject* bytes = PyUnicode_AsEncodedString(str, "utf-8", "surrogateescape");
    if (!bytes) {
        PyErr_Clear();
        bytes = PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace");
    }
    if (!bytes) {
        PyErr_Clear();
        return std::string();
    }
    // The size is passed along, so a NUL inside the text does not cut it short.
    std::string out(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
    Py_DECREF(bytes);
    return out;
}

std::string str(PyObject* object)
{
    if (!object)
        return "NULL";
    PyObject* text = PyObject_Str(object);
    if (!text) {
        PyErr_Clear();
        return "NULL";
    }
    std::string out = utf8(text);
    Py_DECREF(text);
    return out;
}

std::string typeName(PyObject* object)
{
    return object ? Py_TYPE(object)->tp_name : "NULL";
}

} // namespace PythonText
