/* The cheapest call the host can make into C with the fast-call convention
 * and keywords: the floor against which the tool's own getters are timed.
 * bench/run.py compiles it into a temporary directory at every run. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyObject *
noop(PyObject *module, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    (void)module;
    (void)args;
    (void)nargs;
    (void)kwnames;
    Py_RETURN_NONE;
}

static PyMethodDef noop_methods[] = {
    {"noop", (PyCFunction)(void (*)(void))noop, METH_FASTCALL | METH_KEYWORDS,
     "Takes any arguments and returns None."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef noop_module = {
    PyModuleDef_HEAD_INIT, "noop_fastcall", NULL, -1, noop_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_noop_fastcall(void)
{
    return PyModule_Create(&noop_module);
}
