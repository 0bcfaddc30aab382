#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include "nodes/python/PyCanFrame.h"

#include "utils/Utils.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct CanFrameObject {
    PyObject_HEAD
    uint32_t canId;
    PyObject* canData;
};

PyTypeObject* g_canFrameType = nullptr;

CanFrameObject* frameOf(PyObject* self) { return reinterpret_cast<CanFrameObject*>(self); }

PyObject* CanFrame_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    frameOf(self)->canId = 0;
    frameOf(self)->canData = PyByteArray_FromStringAndSize(nullptr, 0);
    if (!frameOf(self)->canData) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

int CanFrame_init(PyObject* self, PyObject* args, PyObject* kwds)
{
    static const char* kwlist[] = {"id", "bytes", nullptr};
    unsigned int id = 0;
    PyObject* bytes = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "IO", const_cast<char**>(kwlist), &id, &bytes)) {
        PySys_WriteStderr("CanFrame_init: failed to parse args\n");
        return -1;
    }
    frameOf(self)->canId = id;
    Py_INCREF(bytes);
    Py_XSETREF(frameOf(self)->canData, bytes);
    return 0;
}

void CanFrame_dealloc(PyObject* self)
{
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(frameOf(self)->canData);
    type->tp_free(self);
    Py_DECREF(type); // instances of a heap type hold a reference on it
}

PyObject* CanFrame_getBytes(PyObject* self, void*)
{
    PyObject* data = frameOf(self)->canData;
    if (!data)
        data = Py_None;
    Py_INCREF(data);
    return data;
}

int CanFrame_setBytes(PyObject* self, PyObject* value, void*)
{
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Cannot set NULL bytes");
        return -1;
    }
    if (!PyByteArray_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "Argument must be a byte array");
        return -1;
    }
    Py_INCREF(value);
    Py_XSETREF(frameOf(self)->canData, value);
    return 0;
}

// The frame's data as bytes: a bytearray first, then bytes (the byte string
// of the scripts' former language); any other object holds no data.
bool dataBytes(PyObject* data, const char*& bytes, Py_ssize_t& size)
{
    if (data && PyByteArray_Check(data)) {
        bytes = PyByteArray_AS_STRING(data);
        size = PyByteArray_GET_SIZE(data);
        return true;
    }
    if (data && PyBytes_Check(data)) {
        bytes = PyBytes_AS_STRING(data);
        size = PyBytes_GET_SIZE(data);
        return true;
    }
    return false;
}

PyObject* CanFrame_repr(PyObject* self)
{
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    std::string hex;
    if (dataBytes(frameOf(self)->canData, bytes, size))
        hex = Utils::bytesToString(bytes, size_t(size), 0);
    return PyUnicode_FromFormat("{ ID: %d, bytes: [%s]}", int(int32_t(frameOf(self)->canId)), hex.c_str());
}

PyMemberDef CanFrame_members[] = {
    {"id", T_UINT, offsetof(CanFrameObject, canId), 0, "can id"},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef CanFrame_getseters[] = {
    {"bytes", CanFrame_getBytes, CanFrame_setBytes, "can data", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots hold untyped pointers; each function keeps its own signature.
template <typename F>
void* slot(F f)
{
    return reinterpret_cast<void*>(f);
}

} // namespace

int addPythonCanFrameType(PyObject* module)
{
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("CanFrame objects")},
        {Py_tp_members, CanFrame_members},
        {Py_tp_getset, CanFrame_getseters},
        {Py_tp_new, slot(CanFrame_new)},
        {Py_tp_init, slot(CanFrame_init)},
        {Py_tp_repr, slot(CanFrame_repr)},
        {Py_tp_dealloc, slot(CanFrame_dealloc)},
        {0, nullptr},
    };
    PyType_Spec typeDesc = {"kalvo.CanFrame", int(sizeof(CanFrameObject)), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                        slots};
    PyObject* type = PyType_FromSpec(&typeDesc);
    if (!type) {
        fprintf(stderr, "BUG !!!\n");
        return -1;
    }
    // The module keeps the reference on success; the node code reads the
    // type through this pointer while the interpreter lives.
    g_canFrameType = reinterpret_cast<PyTypeObject*>(type);
    int result = PyModule_AddObject(module, "CanFrame", type);
    if (result < 0) {
        g_canFrameType = nullptr;
        Py_DECREF(type);
    }
    return result;
}

void releasePythonCanFrameType() { g_canFrameType = nullptr; }

int PyCanFrame_Check(PyObject* o)
{
    return g_canFrameType && o && PyObject_TypeCheck(o, g_canFrameType);
}

PyObject* PyCanFrame_FromSocketCanFrame(const can_frame& frame)
{
    if (!g_canFrameType) {
        PyErr_SetString(PyExc_RuntimeError, "kalvo.CanFrame is not ready");
        return nullptr;
    }
    PyObject* self = g_canFrameType->tp_alloc(g_canFrameType, 0);
    if (!self)
        return nullptr;
    // A length code above 8 (CAN FD style) never reads past the data field.
    const Py_ssize_t len = std::min<Py_ssize_t>(frame.can_dlc, CAN_MAX_DLEN);
    frameOf(self)->canId = frame.can_id;
    frameOf(self)->canData = PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(frame.data), len);
    if (!frameOf(self)->canData) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

void PyCanFrame_AsSocketCanFrame(PyObject* o, can_frame& frame)
{
    const CanFrameObject* f = frameOf(o);
    // Standard identifiers are 0 to 0x7FF once the flag bits are set aside, so
    // a received standard remote frame keeps its form; a larger identifier is
    // sent extended unless it is an error frame.
    const uint32_t bare = f->canId & ~(CAN_EFF_FLAG | CAN_RTR_FLAG | CAN_ERR_FLAG);
    if (bare < 0x800 || (f->canId & CAN_ERR_FLAG))
        frame.can_id = f->canId;
    else
        frame.can_id = f->canId | CAN_EFF_FLAG;

    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    memset(frame.data, 0, sizeof frame.data);
    if (dataBytes(f->canData, bytes, size)) {
        frame.can_dlc = uint8_t(std::min<Py_ssize_t>(size, CAN_MAX_DLEN));
        memcpy(frame.data, bytes, frame.can_dlc);
    } else {
        frame.can_dlc = 0; // no data of a known kind: an empty frame
    }
}
