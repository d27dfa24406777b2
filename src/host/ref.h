// host/: glue to the CPython host, knowing nothing of web search.
//
//   ref.h                the owning reference handle (this file)
//   small_array.h        a growing array with room in place, in host memory
//   compat.h             every difference between the host versions built for
//   version.h            reading the host's version string
//   names.h              interned names the glue itself needs, made once
//   text_table.h         making a table of texts into host strings
//   lookups.h            global and built-in names, imports, optional
//                        attributes, special-method lookup, mapping.get
//   handled_exception.h  the exception in hand inside an `except` clause
//   class_statement.h    the class statement, as __build_class__ runs it
//   traceback.h          traceback entries for functions without frames
//   build_rules.h        what every unit is built with (no C++ exceptions)
//
// Nothing here includes anything outside host/.
//
// Owning reference to a host object.
//
// Every new reference the module takes lives in a Ref, so an error path is a
// plain `return {};`. There is deliberately no implicit conversion back to
// PyObject*: handing a reference on is always spelled `get()` or `release()`.
#pragma once

#include <Python.h>

#include "host/build_rules.h"

namespace orbivane {

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    PyObject* old = object_;
    object_ = other.object_;
    other.object_ = nullptr;
    Py_XDECREF(old);
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  PyObject* release() noexcept {
    PyObject* object = object_;
    object_ = nullptr;
    return object;
  }
  void reset() noexcept { Py_CLEAR(object_); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace orbivane
