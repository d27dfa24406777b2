// Everything that differs between the host versions the module builds for.
// The rest of the sources call these and never test PY_VERSION_HEX.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstddef>

namespace orbivane::compat {

// The pending exception, normalised and carrying its traceback, as one
// object; the indicator is cleared. Null if nothing is pending.
inline PyObject* fetch_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  if (!PyErr_Occurred()) return nullptr;  // the common case, without the three stores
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

// The handled-exception slot of the running frame, as `try`/`except` in
// host code saves and restores it. sys.exc_info() reports the topmost
// non-empty slot, which may belong to a caller or to the code that resumed
// a generator; saving that and writing it back into our own slot would pin
// an outer exception where the frame had none.
class HandledSlot {
 public:
  // Takes the slot's own value, so that it can be put back unchanged.
  HandledSlot() noexcept {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX >= 0x030B0000
    value_ = Py_XNewRef(slot->exc_value);
#else
    type_ = Py_XNewRef(slot->exc_type);
    value_ = Py_XNewRef(slot->exc_value);
    traceback_ = Py_XNewRef(slot->exc_traceback);
#endif
  }
  HandledSlot(const HandledSlot&) = delete;
  HandledSlot& operator=(const HandledSlot&) = delete;
  ~HandledSlot() {
    _PyErr_StackItem* slot = PyThreadState_Get()->exc_info;
#if PY_VERSION_HEX >= 0x030B0000
    Py_XSETREF(slot->exc_value, value_);
#else
    Py_XSETREF(slot->exc_type, type_);
    Py_XSETREF(slot->exc_value, value_);
    Py_XSETREF(slot->exc_traceback, traceback_);
#endif
  }

  // Makes `exception` (borrowed) the one being handled, in this slot.
  static void handle(PyObject* exception) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    PyErr_SetExcInfo(Py_NewRef(type), Py_NewRef(exception), PyException_GetTraceback(exception));
#endif
  }

 private:
#if PY_VERSION_HEX < 0x030B0000
  PyObject* type_;
  PyObject* traceback_;
#endif
  PyObject* value_;
};

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 on the host counts C calls against a fixed budget (10000 on
// 3.13) apart from the recursion limit, and a chain of member calls through
// user code runs out of C stack long before that budget. Each member call
// counts here against the recursion limit instead, as the Python frame it
// stands for would.
inline thread_local int member_call_depth = 0;
#endif

// A call of a member, counted against the host's recursion limit; false with
// RecursionError set. Pair with leave_recursive_call().
inline bool enter_recursive_call() noexcept {
  if (Py_EnterRecursiveCall(" while calling a Python object")) return false;
#if PY_VERSION_HEX >= 0x030C0000
  if (++member_call_depth > Py_GetRecursionLimit()) {
    --member_call_depth;
    Py_LeaveRecursiveCall();
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return false;
  }
#endif
  return true;
}

inline void leave_recursive_call() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  --member_call_depth;
#endif
  Py_LeaveRecursiveCall();
}

// getattr(object, name) where AttributeError means "absent", in the shape
// of the host's PyObject_GetOptionalAttr: 1 with *value set (a new
// reference), 0 when absent, -1 with the error set.
inline int get_optional_attribute(PyObject* object, PyObject* name, PyObject** value) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return PyObject_GetOptionalAttr(object, name, value);
#else
  *value = PyObject_GetAttr(object, name);
  if (*value != nullptr) return 1;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
  PyErr_Clear();  // matched: this absence is the answer, not an error
  return 0;
#endif
}

// A type's own namespace, borrowed. Static built-in types keep theirs out
// of tp_dict from 3.12 on; a class made at run time (a heap type, such as
// any class statement makes) still has it there.
inline PyObject* type_dict(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) return type->tp_dict;
  PyObject* dict = PyType_GetDict(type);  // new reference
  Py_XDECREF(dict);                       // the type keeps it alive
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
  if (found < 0) PyErr_Clear();  // any failing read means "absent" here, as before 3.13
  return found > 0;
#else
  return PyObject_HasAttr(object, name);
#endif
}

// sys.is_finalizing(): the host has begun to shut down, and threads it
// starts from now on never run (3.12 and later refuse to start them).
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// The warnings context in effect on this thread, where the host keeps the
// warning filters per context: from 3.14 on, with context-aware warnings
// turned on (-X context_aware_warnings, PYTHON_CONTEXT_AWARE_WARNINGS=1; the
// default of free-threaded builds), catch_warnings() sets `context_var` (the
// built-in `_warnings`' `_warnings_context`) to a context holding a list of
// its own, and the machinery reads that list instead of `warnings.filters`.
// 1 with *context set (a new reference), 0 where no context is set or the
// host keeps one list for all, -1 with the error set.
inline int warnings_context(PyObject* builtin_warnings, PyObject* var_name, PyObject** context) noexcept {
  *context = nullptr;
#if PY_VERSION_HEX >= 0x030E0000
  PyObject* flag = PyConfig_Get("context_aware_warnings");
  if (flag == nullptr) return -1;
  const int on = PyObject_IsTrue(flag);
  Py_DECREF(flag);
  if (on <= 0) return on;
  PyObject* var = PyObject_GetAttr(builtin_warnings, var_name);
  if (var == nullptr) return -1;
  const int got = PyContextVar_Get(var, nullptr, context);
  Py_DECREF(var);
  if (got < 0) return -1;
  return *context != nullptr;
#else
  (void)builtin_warnings;
  (void)var_name;
  return 0;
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

// The bytes a str's text takes as the host stores it; a string the legacy
// API built and nobody has readied yet still holds only its wchar_t form.
inline std::size_t text_storage_bytes(PyObject* text) noexcept {
#if PY_VERSION_HEX < 0x030C0000
  // Deprecated on 3.10 and 3.11 (3.12 drops the wide form and never
  // compiles this), and still the one way to size a string not readied yet.
  // Clang warns where GCC does not (the call comes from the host's macro);
  // a pragma, because a NOLINT cannot hold back what -Werror made an error.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!PyUnicode_IS_READY(text)) return static_cast<std::size_t>(PyUnicode_WSTR_LENGTH(text)) * sizeof(wchar_t);
#pragma GCC diagnostic pop
#endif
  return static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * PyUnicode_KIND(text);
}

}  // namespace orbivane::compat
