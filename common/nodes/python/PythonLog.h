#pragma once
// The logger's rendering of interpreter objects (the interpreter lock must
// be held): a dict as "{" entries "}" (a list value alone, otherwise
// "'" key "':" value), entries separated by ", " and a line end; a list as
// "[" elements "]", separated by "," and a line end; a str, bytes or
// bytearray as its bytes in lower-case hex between brackets ("AB" gives
// [41,42]; a str by its UTF-8 bytes); anything else as its str(); null as
// "NULL".

class ApplicationLogger;
typedef struct _object PyObject;

ApplicationLogger& operator<<(ApplicationLogger& log, PyObject* object);
