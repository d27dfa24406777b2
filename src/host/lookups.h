// Lookups and imports done the way compiled module code does them: global
// and built-in names, optional attributes, special methods, imports, and
// `mapping.get(...)`.
#pragma once

#include <Python.h>

#include "host/names.h"
#include "host/ref.h"

namespace orbivane {

// `name` as module code sees it: the module namespace, then the builtins;
// NameError "name '...' is not defined" when neither has it.
Ref lookup_global(PyObject* globals, PyObject* name) noexcept;

// A built-in name; NameError "name '...' is not defined" when missing.
Ref lookup_builtin(PyObject* name) noexcept;

// The registry of loaded modules (sys.modules as imports use it), borrowed;
// null with the import system's RuntimeError once the host, late in its
// finalisation, has dropped it. A finaliser run then may still call the
// tool, and PyImport_GetModuleDict() would end the process.
PyObject* loaded_modules() noexcept;

// getattr(object, name) where AttributeError means "absent": 1 with `value`
// set, 0 when absent (no error set), -1 on any other error.
int optional_attribute(PyObject* object, PyObject* name, Ref& value) noexcept;

// `name` on the type's MRO, skipping the instance, as special-method lookup
// finds it: 1 with `found` set, 0 when no class has it, -1 on error.
int find_on_type(PyTypeObject* type, PyObject* name, Ref& found) noexcept;

// `type(object).name` bound to `object`, as the `with` statement finds
// __enter__ and __exit__, and called as that bound method would be. A plain
// function is kept as it is, with the object, and called with the object
// first: what calling the method object that binding makes would do, less
// making it.
class SpecialMethod {
 public:
  // False with the error set: AttributeError with the bare name when no
  // class has it, or whatever the descriptor's __get__ raised.
  bool find(PyObject* object, PyObject* name) noexcept;

  // The method called with `args`. A template on their count, so that the
  // array with the object in front is sized where it is called.
  template <size_t N>
  Ref call(PyObject* const (&args)[N]) const noexcept {
    if (!self_) return Ref::steal(PyObject_Vectorcall(callable_.get(), args, N, nullptr));
    PyObject* with_self[1 + N];
    with_self[0] = self_.get();
    for (size_t i = 0; i < N; ++i) with_self[1 + i] = args[i];
    return Ref::steal(PyObject_Vectorcall(callable_.get(), with_self, 1 + N, nullptr));
  }
  Ref call() const noexcept {
    if (!self_) return Ref::steal(PyObject_CallNoArgs(callable_.get()));
    PyObject* self = self_.get();
    return Ref::steal(PyObject_Vectorcall(callable_.get(), &self, 1, nullptr));
  }

 private:
  Ref callable_;  // the bound method, or the plain function
  Ref self_;      // the object, when `callable_` is the plain function
};

// mapping.get(key, fallback), or mapping.get(key) when `fallback` is null.
// A plain dict is read directly: nothing of its class can differ. Inline:
// the library search reads three values per hit.
inline Ref mapping_get(PyObject* mapping, PyObject* key, PyObject* fallback) noexcept {
  if (PyDict_CheckExact(mapping)) {
    // Held at once: the next lookup may run a key's __eq__, which may
    // remove this value from the dictionary.
    PyObject* value = PyDict_GetItemWithError(mapping, key);
    if (value) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    return Ref::borrow(fallback ? fallback : Py_None);
  }
  PyObject* args[] = {mapping, key, fallback};
  return Ref::steal(PyObject_VectorcallMethod(host_names().str_get, args, fallback ? 3 : 2, nullptr));
}

// `import module` with no names taken: the top-level package, as the
// statement binds it.
Ref import_module(PyObject* module_name, PyObject* globals) noexcept;

// The module of `from module import names...`. A module already in the
// registry that has every name is used as it is, without the import system.
Ref import_module_for(PyObject* module_name, PyObject* const* names, Py_ssize_t count, PyObject* globals) noexcept;

// What a failing attribute read means to import_name_from.
enum class ReadFailure {
  propagates,     // as the host's `from m import name`: only AttributeError means "missing"
  means_missing,  // the module's own initialisation: any failing read means "missing"
};

// One name taken from that module: the attribute, else an already imported
// submodule of that name, else ImportError "cannot import name ...".
Ref import_name_from(PyObject* module, PyObject* name, ReadFailure failure) noexcept;

// `from module import name`, the two steps above with ReadFailure::propagates,
// for a `name` that is not a dunder. A plain module object already in the
// registry whose namespace holds the name gives that entry at once, without
// reading the attribute twice.
Ref import_from(PyObject* module_name, PyObject* name, PyObject* globals) noexcept;

}  // namespace orbivane
