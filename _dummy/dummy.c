/* The "_dummy" extension module: importing it gives an empty module, so that
 * the name can be imported wherever the unit's Python looks for it. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyMethodDef dummyMethods[] = {
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef dummyModule = {
    PyModuleDef_HEAD_INIT,
    "_dummy",     /* name */
    NULL,         /* no documentation */
    0,            /* no state */
    dummyMethods, /* no methods */
    NULL,
    NULL,
    NULL,
    NULL,
};

PyMODINIT_FUNC PyInit__dummy(void) { return PyModule_Create(&dummyModule); }
