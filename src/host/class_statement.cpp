/*
 * Builds a class from a name, a tuple of declared bases and a callback that fills the namespace.
 * The resolved bases decide the metaclass, and the metaclass supplies the namespace, so the steps
 * cannot be reordered. Each step returns null with the host's error set when it fails, and the
 * statement ends there.
 */
#include "host/class_statement.h"

#include "host/lookups.h"
#include "host/names.h"

namespace orbivane {
namespace {

// PEP 560: a base that is not a class may stand for others. Null on error;
// `replaced` tells whether any base did.
Ref resolve_bases(PyObject* declared, bool& replaced) noexcept {
  // Set before anything can fail, because the caller passes it in uninitialised.
  replaced = false;
  Ref resolved = Ref::steal(PyList_New(0));
  if (!resolved) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared); ++i) {
    PyObject* base = PyTuple_GET_ITEM(declared, i);
    Ref entries;
    if (!PyType_Check(base)) {
      Ref method;
      const int found = optional_attribute(base, host_names().str___mro_entries__, method);
      if (found < 0) return {};
      if (found) {
        // The method receives the whole declared tuple, not just the base it belongs to.
        entries = Ref::steal(PyObject_CallOneArg(method.get(), declared));
        if (!entries) return {};
        if (!PyTuple_Check(entries.get())) {
          PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
          return {};
        }
        // Counts as replaced even if the returned tuple holds only the same base.
        replaced = true;
      }
    }
    if (entries) {
      // With (A, g) declared and g standing for (B, C), the result is (A, B, C); an empty tuple
      // drops the base.
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); ++j)
        if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(entries.get(), j)) != 0) return {};
    } else if (PyList_Append(resolved.get(), base) != 0) {
      return {};
    }
  }
  if (!replaced) return Ref::borrow(declared);
  return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases; `type` when there are none.
Ref choose_metaclass(PyObject* bases) noexcept {
  PyTypeObject* winner = nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    // The winner changes only to its own subclass: metaclasses type, ABCMeta, type give ABCMeta.
    // Two that are unrelated in both directions are a conflict.
    if (winner == nullptr || PyType_IsSubtype(candidate, winner)) {
      winner = candidate;
    } else if (!PyType_IsSubtype(winner, candidate)) {
      PyErr_SetString(PyExc_TypeError,
                      "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                      "metaclasses of all its bases");
      return {};
    }
  }
  return Ref::borrow(reinterpret_cast<PyObject*>(winner ? winner : &PyType_Type));
}

// metaclass.__prepare__(name, bases) where the metaclass has one, else {}.
Ref prepare_namespace(PyObject* metaclass, PyObject* name, PyObject* bases) noexcept {
  Ref prepare;
  const int found = optional_attribute(metaclass, host_names().str___prepare__, prepare);
  if (found < 0) return {};
  if (found == 0) return Ref::steal(PyDict_New());
  PyObject* args[] = {name, bases};
  return Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
}

}  // namespace

Ref run_class_statement(PyObject* name, PyObject* declared_bases, ClassBody body, void* context) noexcept {
  bool replaced;
  Ref bases = resolve_bases(declared_bases, replaced);
  if (!bases) return {};
  Ref metaclass = choose_metaclass(bases.get());
  if (!metaclass) return {};
  Ref ns = prepare_namespace(metaclass.get(), name, bases.get());
  // The body gets the declared bases, while the metaclass below is called with the resolved ones.
  if (!ns || !body(ns.get(), declared_bases, replaced, context)) return {};
  PyObject* args[] = {name, bases.get(), ns.get()};
  return Ref::steal(PyObject_Vectorcall(metaclass.get(), args, 3, nullptr));
}

}  // namespace orbivane
