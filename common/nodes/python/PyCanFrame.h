#pragma once
// The CAN frame type of the script module: "CanFrame" objects with an "id"
// (the whole identifier word, flag bits included) and "bytes" (normally a
// bytearray), and their conversions to and from the SocketCAN frame record.
// Every call here needs the interpreter lock.

#include <linux/can.h>

typedef struct _object PyObject;

// Creates the type and adds it to `module` as "CanFrame"; 0 on success, -1
// with a pending interpreter error otherwise.
int addPythonCanFrameType(PyObject* module);
// Forgets the type (the interpreter is being finalised).
void releasePythonCanFrameType();

// Non-zero when `o` is a CanFrame or an object of a subtype.
int PyCanFrame_Check(PyObject* o);
// A new CanFrame holding the frame's identifier word unchanged and a
// bytearray of its data (at most 8 bytes); null with a pending error.
PyObject* PyCanFrame_FromSocketCanFrame(const can_frame& frame);
// Fills `frame` from a CanFrame object (see the identifier rule in the .cpp).
void PyCanFrame_AsSocketCanFrame(PyObject* o, can_frame& frame);
