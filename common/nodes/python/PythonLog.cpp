#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nodes/python/PythonLog.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/python/PythonText.h"
#include "utils/Utils.h"

#include <string>

namespace {

// Containers nest at most this deep in one log line.
constexpr int MAX_DEPTH = 32;

void appendBytes(ApplicationLogger& log, const char* bytes, Py_ssize_t size)
{
    log << "[" << Utils::bytesToString(bytes, size_t(size), ',') << "]";
}

void appendContainer(ApplicationLogger& log, PyObject* object);

// Lists and dicts are walked element by element: one that holds itself, or
// nests deeper than MAX_DEPTH, is written "..." there, as the walk runs on
// the C stack.
void appendNested(ApplicationLogger& log, PyObject* object)
{
    static thread_local int depth = 0;
    if (depth >= MAX_DEPTH) {
        log << "...";
        return;
    }
    const int entered = Py_ReprEnter(object);
    if (entered != 0) {
        PyErr_Clear();
        log << "...";
        return;
    }
    ++depth;
    appendContainer(log, object);
    --depth;
    Py_ReprLeave(object);
}

void appendContainer(ApplicationLogger& log, PyObject* object)
{
    // Items are held while written: str() of one may run user code that
    // changes the container.
    if (PyDict_Check(object)) {
        log << "{";
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        bool first = true;
        while (PyDict_Next(object, &pos, &key, &value)) {
            Py_INCREF(key);
            Py_INCREF(value);
            if (!first)
                log << ", \n";
            first = false;
            if (PyList_Check(value))
                log << value;
            else
                log << "'" << key << "':" << value;
            Py_DECREF(key);
            Py_DECREF(value);
        }
        log << "}";
        return;
    }
    log << "[";
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
        PyObject* item = PyList_GET_ITEM(object, i);
        Py_INCREF(item);
        if (i)
            log << ",\n";
        log << item;
        Py_DECREF(item);
    }
    log << "]";
}

} // namespace

ApplicationLogger& operator<<(ApplicationLogger& log, PyObject* object)
{
    if (!object)
        return log << "NULL";
    if (PyDict_Check(object) || PyList_Check(object)) {
        appendNested(log, object);
        return log;
    }
    if (PyUnicode_Check(object)) {
        std::string utf8 = PythonText::utf8(object);
        appendBytes(log, utf8.data(), Py_ssize_t(utf8.size()));
        return log;
    }
    if (PyByteArray_Check(object)) {
        appendBytes(log, PyByteArray_AS_STRING(object), PyByteArray_GET_SIZE(object));
        return log;
    }
    if (PyBytes_Check(object)) {
        appendBytes(log, PyBytes_AS_STRING(object), PyBytes_GET_SIZE(object));
        return log;
    }
    return log << PythonText::str(object);
}
