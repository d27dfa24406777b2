// Everything that differs between the host versions the module builds for.
// The rest of the sources call these and never test PY_VERSION_HEX.
#pragma once

#include <Python.h>
#include <frameobject.h>

namespace orbivane::compat {

// The pending exception, normalised and carrying its traceback, as one
// object; the indicator is cleared. Null if nothing is pending.
inline PyObject* fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) {
    PyException_SetTraceback(value, traceback);
    Py_DECREF(traceback);
  }
  Py_DECREF(type);
  return value;
#endif
}

// Makes `exception` (stolen) pending again, with the traceback it carries.
inline void restore_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The exception being handled (what sys.exc_info() reports), as a new
// reference or null; and setting it, stealing the reference.
inline PyObject* get_handled_exception() noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  return PyErr_GetHandledException();
#else
  PyObject *type, *value, *traceback;
  PyErr_GetExcInfo(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
#endif
}

inline void set_handled_exception(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
  PyErr_SetHandledException(exception);
  Py_XDECREF(exception);
#else
  if (exception == nullptr || exception == Py_None) {
    Py_XDECREF(exception);
    PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    return;
  }
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_SetExcInfo(type, exception, PyException_GetTraceback(exception));
#endif
}

// A type's own namespace, borrowed. Static built-in types keep theirs out
// of tp_dict from 3.12 on.
inline PyObject* type_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* dict = PyType_GetDict(type);  // new reference
  Py_XDECREF(dict);  // the type keeps it alive
  return dict;
#else
  return type->tp_dict;
#endif
}

// A frame's current line, where the host lets an extension set it; later
// hosts report the code object's first line for a frame that never ran,
// which the caller makes the same number.
inline void set_frame_line(PyFrameObject* frame, int line) noexcept {
#if PY_VERSION_HEX < 0x030B0000
  frame->f_lineno = line;
#else
  (void)frame;
  (void)line;
#endif
}

// hasattr() that counts a failing read as absent, silently: from 3.13 on
// PyObject_HasAttr reports such failures as unraisable.
inline bool has_attribute(PyObject* object, PyObject* name) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  const int found = PyObject_HasAttrWithError(object, name);
  if (found < 0) PyErr_Clear();
  return found > 0;
#else
  return PyObject_HasAttr(object, name);
#endif
}

// Strings built by the legacy API may need their canonical form first.
inline int ready(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  return PyUnicode_READY(text);
#else
  (void)text;
  return 0;
#endif
}

}  // namespace orbivane::compat
