#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nodes/python/PythonLog.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/python/PythonText.h"
#include "utils/Utils.h"

#include <string>

namespace {

void appendBytes(ApplicationLogger& log, const char* bytes, Py_ssize_t size)
{
    log << "[" << Utils::bytesToString(bytes, size_t(size), ',') << "]";
}

} // namespace

ApplicationLogger& operator<<(ApplicationLogger& log, PyObject* object)
{
    if (!object)
        return log << "NULL";
    if (PyDict_Check(object)) {
        log << "{";
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        bool first = true;
        while (PyDict_Next(object, &pos, &key, &value)) {
            if (!first)
                log << ", \n";
            first = false;
            if (PyList_Check(value))
                log << value;
            else
                log << "'" << key << "':" << value;
        }
        return log << "}";
    }
    if (PyList_Check(object)) {
        log << "[";
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i) {
            if (i)
                log << ",\n";
            log << PyList_GET_ITEM(object, i);
        }
        return log << "]";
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
