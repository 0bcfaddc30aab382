/*
 * Converts between node values and interpreter objects in both directions. Towards the script, the
 * stored type tag picks the object to build, and the caller receives a new reference. Back from
 * the script, one dictionary entry at a time is stored under its key, the object's type and, for a
 * list, its length and first element deciding the stored type. A value that cannot be stored
 * produces a message in `error` and a false result, with the interpreter error cleared. The
 * helpers read list elements as borrowed references, so the interpreter lock must be held
 * throughout.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nodes/python/PythonValues.h"

#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"
#include "nodes/python/PyCanFrame.h"
#include "nodes/python/PythonText.h"
#include "physical_unit_c.h"
#include "utils/Utils.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <vector>

namespace PythonValues {

namespace {

// Empty arrays and tables are stored from a valid (unread) address.
const float NO_CELLS[1] = {0.0f};

// Returns a new list of floats, or null with the error pending. PyList_SET_ITEM takes over the
// reference to each float, so dropping the half-filled list on failure also frees those already
// placed; slots not yet filled are null, which the list's deallocation accepts.
PyObject* floatList(const float* items, size_t count)
{
    PyObject* list = PyList_New(Py_ssize_t(count));
    if (!list)
        return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* f = PyFloat_FromDouble(double(items[i]));
        if (!f) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(i), f);
    }
    return list;
}

PyObject* table(const NodeDataValue& value)
{
    // Dimensions are 8-bit counts of the table record.
    const size_t rows = uint8_t(value.nbFloatTableMainItems());
    const size_t columns = uint8_t(value.nbFloatTableSecondItems());
    // One flat copy, row after row: in a table of 2 rows by 3 columns, row 1 starts at cell 3.
    // With no rows or no columns nothing is copied, and the result is an empty list or a list of
    // empty lists.
    std::vector<float> cells(rows * columns);
    if (!cells.empty())
        value.getFloatTableCopy(cells.data());
    PyObject* list = PyList_New(Py_ssize_t(rows));
    if (!list)
        return nullptr;
    for (size_t r = 0; r < rows; ++r) {
        PyObject* row = floatList(cells.data() + r * columns, columns);
        if (!row) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Py_ssize_t(r), row);
    }
    return list;
}

std::string unsupported(PyObject* offender, const std::string& name)
{
    return "Python returned an unsupported type: '" + PythonText::typeName(offender) + "' for variable " + name +
           ", value = " + PythonText::str(offender) + "\n";
}

// An int that fits the 32-bit Integer.
bool asInt32(PyObject* o, int32_t& out)
{
    // Overflow of long long is reported through the flag without an exception. A returned -1 is
    // also a legitimate value, so it counts as a failure only with an error pending. 2147483647
    // passes, 2147483648 is refused.
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred()) || v < INT32_MIN || v > INT32_MAX) {
        PyErr_Clear();
        return false;
    }
    out = int32_t(v);
    return true;
}

// A float, or an int converted.
bool asNumber(PyObject* o, float& out)
{
    if (PyFloat_Check(o)) {
        out = float(PyFloat_AS_DOUBLE(o));
        return true;
    }
    if (PyLong_Check(o)) {
        // An int too large for a double, such as 10**400, raises OverflowError here and is
        // refused. A bool is an int subtype and gets through as well: the list [0.5, True] is
        // stored as 0.5 and 1.0.
        double d = PyLong_AsDouble(o);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        out = float(d);
        return true;
    }
    return false;
}

void setOpaque(NodeDataValue& v, const char* bytes, size_t size)
{
    // Beyond the opaque size limit only the first bytes are kept (a 16-bit
    // length would otherwise wrap).
    v.setOpaque(bytes, uint16_t(std::min<size_t>(size, NodeDataValue::MAX_OPAQUE_SIZE)));
}

// Stores a list of lists as a rectangular table, cutting rows and columns beyond
// MAX_FLOAT_TABLE_DIM. The value is written only after every kept cell has been converted, so a
// refused cell leaves it as it was. Example: [[], [1, 2], [3]] takes 2 columns from its second row
// and becomes 3 rows: NaN NaN, 1 2, 3 NaN.
bool setTable(NodeDataValue& v, PyObject* list, const std::string& name, std::string& error)
{
    const Py_ssize_t rows = std::min<Py_ssize_t>(PyList_GET_SIZE(list), NodeDataValue::MAX_FLOAT_TABLE_DIM);
    // The column count comes from the first row that has an element.
    Py_ssize_t columns = -1;
    // This pass also proves that every kept row is a list; the second pass relies on it when it
    // uses the unchecked size and item macros.
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* row = PyList_GET_ITEM(list, r);
        if (!PyList_Check(row)) {
            error = unsupported(row, name);
            return false;
        }
        if (columns < 0 && PyList_GET_SIZE(row) > 0)
            columns = std::min<Py_ssize_t>(PyList_GET_SIZE(row), NodeDataValue::MAX_FLOAT_TABLE_DIM);
    }
    if (columns < 0)
        columns = 0;
    // Cells a row does not reach (rows before that first one included) are NaN.
    std::vector<float> cells(size_t(rows * columns), NAN);
    for (Py_ssize_t r = 0; r < rows; ++r) {
        PyObject* row = PyList_GET_ITEM(list, r);
        // A row longer than the chosen column count loses its extra cells; without this limit they
        // would spill into the next row of the flat buffer.
        const Py_ssize_t n = std::min(PyList_GET_SIZE(row), columns);
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* cell = PyList_GET_ITEM(row, k);
            if (!asNumber(cell, cells[size_t(r * columns + k)])) {
                error = unsupported(cell, name);
                return false;
            }
        }
    }
    v.setFloatTable(cells.empty() ? NO_CELLS : cells.data(), uint16_t(rows), uint16_t(columns));
    return true;
}

// Elements beyond MAX_FLOAT_ARRAY_ITEMS are dropped without being looked at, so an unsupported
// object among them raises no error. As with a table, the value is written only once all kept
// elements have converted.
bool setArray(NodeDataValue& v, PyObject* list, const std::string& name, std::string& error)
{
    const Py_ssize_t n = std::min<Py_ssize_t>(PyList_GET_SIZE(list), NodeDataValue::MAX_FLOAT_ARRAY_ITEMS);
    std::vector<float> items(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* e = PyList_GET_ITEM(list, i);
        if (!asNumber(e, items[size_t(i)])) {
            error = unsupported(e, name);
            return false;
        }
    }
    v.setFloatArray(items.empty() ? NO_CELLS : items.data(), uint16_t(n));
    return true;
}

// [unit name, value]: the unit always, then the value when it is a bool,
// float, int or str (a str kept as a String of at most 31 bytes).
bool setUnitPair(NodeDataValue& v, PyObject* unitName, PyObject* value, const std::string& name, std::string& error)
{
    v.setUnit(PhysicalUnit::_unitFromName(PythonText::utf8(unitName).c_str()));
    int32_t i = 0;
    if (Py_IS_TYPE(value, &PyBool_Type))
        v = value == Py_True;
    else if (PyFloat_Check(value))
        v = float(PyFloat_AS_DOUBLE(value));
    else if (PyLong_Check(value)) {
        if (!asInt32(value, i)) {
            error = unsupported(value, name);
            return false;
        }
        v = i;
    } else if (PyUnicode_Check(value))
        v = Utils::utf8Prefix(PythonText::utf8(value), MAX_STRING_BYTES);
    return true;
}

// The caller has already checked that `seconds` is an int; `nanoseconds` can be any object, so its
// type is tested here before its 32-bit range.
bool setTimeStamp(NodeDataValue& v, PyObject* seconds, PyObject* nanoseconds, const std::string& name,
                  std::string& error)
{
    int overflow = 0;
    long long s = PyLong_AsLongLongAndOverflow(seconds, &overflow);
    if (overflow || (s == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        error = unsupported(seconds, name);
        return false;
    }
    int32_t ns = 0;
    if (!PyLong_Check(nanoseconds) || !asInt32(nanoseconds, ns)) {
        error = unsupported(nanoseconds, name);
        return false;
    }
    timespec ts;
    ts.tv_sec = time_t(s);
    ts.tv_nsec = ns;
    v = ts;
    return true;
}

// Chooses what a list means. The order of the tests matters: [1, 2] is a time stamp of 1 s and 2
// ns, while [1.0, 2] and [1, 2, 3] are float arrays. A str in first place means a unit only in a
// list of exactly two; in a longer one the array conversion refuses it.
bool setList(NodeData& out, const std::string& name, PyObject* list, std::string& error)
{
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (n == 0) {
        // An empty list clears what the name already holds, by its type.
        if (!out.has(name) || out.get(name).isFloatArray())
            out[name].setFloatArray(NO_CELLS, 0);
        else if (out.get(name).isFloatTable())
            out[name].setFloatTable(NO_CELLS, 0, 0);
        else if (out.get(name).isTimeStamp())
            out[name] = timespec{0, 0};
        // A name that holds another type, an Integer for instance, keeps its value, and the empty
        // list still counts as a success.
        return true;
    }
    PyObject* first = PyList_GET_ITEM(list, 0);
    if (PyList_Check(first))
        return setTable(out[name], list, name, error);
    if (n == 2 && PyUnicode_Check(first))
        return setUnitPair(out[name], first, PyList_GET_ITEM(list, 1), name, error);
    if (n == 2 && PyLong_Check(first))
        return setTimeStamp(out[name], first, PyList_GET_ITEM(list, 1), name, error);
    return setArray(out[name], list, name, error);
}

} // namespace

// Returns a new reference. Null for UnknownDt comes without an interpreter error, whereas null
// from a failed object creation has one pending, so a caller cannot assume that an exception is
// set.
PyObject* toPython(const NodeDataValue& value)
{
    switch (value.type()) {
    case DataValue::Boolean:
        return PyBool_FromLong(value.asBoolean());
    case DataValue::Integer:
        return PyLong_FromLong(value.asInteger());
    case DataValue::Float:
        return PyFloat_FromDouble(double(value.asFloat()));
    case DataValue::Double:
        return PyFloat_FromDouble(value.asDouble());
    case DataValue::String: {
        // A byte that is not valid UTF-8 becomes a lone surrogate (0xFF becomes U+DCFF).
        // PythonText::utf8 turns it back into the same byte when the script returns the str, so
        // such a String survives the round trip.
        std::string s = value.asString();
        return PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
    }
    case DataValue::CanFrame: {
        can_frame frame{};
        value.asCanFrame(frame);
        return PyCanFrame_FromSocketCanFrame(frame);
    }
    case DataValue::Opaque: {
        std::vector<char> bytes(value.opaqueSize());
        if (!bytes.empty())
            value.getOpaqueBufferCopy(bytes.data());
        return PyByteArray_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size()));
    }
    case DataValue::FloatArray: {
        std::vector<float> items(value.nbFloatArrayItems());
        if (!items.empty())
            value.getFloatArrayCopy(items.data());
        return floatList(items.data(), items.size());
    }
    case DataValue::FloatTable:
        return table(value);
    case DataValue::TimeStamp: {
        timespec ts = value.asTimeStamp();
        // A list of two ints is the shape that setList reads back as a time stamp.
        return Py_BuildValue("[LL]", static_cast<long long>(ts.tv_sec), static_cast<long long>(ts.tv_nsec));
    }
    case DataValue::UnknownDt:
        break;
    }
    return nullptr;
}

// Stores one entry of the script's result, testing the value's type from the most specific case
// on. False means that `error` holds the text to report.
bool setEntry(NodeData& out, PyObject* key, PyObject* value, std::string& error)
{
    if (!PyUnicode_Check(key)) {
        error = "Python returned an unsupported type: '" + PythonText::typeName(key) + "' for variable " +
                PythonText::str(key) + ", value = " + PythonText::str(value) + "\n";
        return false;
    }
    const std::string name = PythonText::utf8(key);
    // Must come before the int test: bool is a subtype of int, so True would otherwise be stored
    // as the Integer 1.
    if (Py_IS_TYPE(value, &PyBool_Type)) {
        out[name] = value == Py_True;
    } else if (PyFloat_Check(value)) {
        out[name] = float(PyFloat_AS_DOUBLE(value));
    } else if (PyLong_Check(value)) {
        int32_t i = 0;
        if (!asInt32(value, i)) {
            error = unsupported(value, name);
            return false;
        }
        out[name] = i;
    } else if (PyUnicode_Check(value)) {
        // The limit counts UTF-8 bytes, not characters: "é" takes two. A longer text, or one with
        // a NUL inside, is kept as an Opaque instead of being shortened, unlike the str of a unit
        // pair, which is cut to a prefix.
        const std::string text = PythonText::utf8(value);
        if (text.size() <= MAX_STRING_BYTES && text.find('\0') == std::string::npos)
            out[name] = text;
        else
            setOpaque(out[name], text.data(), text.size());
    } else if (PyByteArray_Check(value)) {
        setOpaque(out[name], PyByteArray_AS_STRING(value), size_t(PyByteArray_GET_SIZE(value)));
    } else if (PyBytes_Check(value)) {
        setOpaque(out[name], PyBytes_AS_STRING(value), size_t(PyBytes_GET_SIZE(value)));
    } else if (PyList_Check(value)) {
        return setList(out, name, value, error);
    } else {
        error = unsupported(value, name);
        return false;
    }
    return true;
}

} // namespace PythonValues
