#include "host/lookups.h"

#include <utility>

#include "host/compat.h"
#include "host/names.h"

namespace orbivane {

PyObject* loaded_modules() noexcept {
  if (compat::is_finalizing()) {
    // Asked for a module by name, the host says whether the registry is
    // gone with an error instead.
    Ref name = Ref::steal(PyUnicode_FromString("sys"));
    Ref sys = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
    if (!sys && PyErr_Occurred()) return nullptr;
  }
  return PyImport_GetModuleDict();
}

Ref lookup_builtin(PyObject* name) noexcept {
  Ref builtin = Ref::steal(PyObject_GetAttr(host_names().builtins, name));
  if (!builtin && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return builtin;
}

Ref lookup_global(PyObject* globals, PyObject* name) noexcept {
  PyObject* value = PyDict_GetItemWithError(globals, name);
  if (value) return Ref::borrow(value);
  if (PyErr_Occurred()) return {};
  return lookup_builtin(name);
}

int optional_attribute(PyObject* object, PyObject* name, Ref& value) noexcept {
  PyObject* found = nullptr;
  const int outcome = compat::get_optional_attribute(object, name, &found);
  value = Ref::steal(found);
  return outcome;
}

int find_on_type(PyTypeObject* type, PyObject* name, Ref& found) noexcept {
  // Held for the walk: a key's __eq__ may change the class's bases, and
  // with them its MRO, while a dictionary is searched.
  Ref mro = Ref::borrow(type->tp_mro);
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* dict = compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i)));
    if (dict == nullptr) continue;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value) {
      found = Ref::borrow(value);
      return 1;
    }
    if (PyErr_Occurred()) return -1;
  }
  return 0;
}

bool SpecialMethod::find(PyObject* object, PyObject* name) noexcept {
  // Held while its __get__ runs, as the caller of any function keeps its
  // arguments alive: the descriptor may drop the type's reference to it.
  Ref descriptor;
  const int found = find_on_type(Py_TYPE(object), name, descriptor);
  if (found < 0) return false;
  if (found == 0) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return false;
  }
  // The function type's __get__ is fixed (no class derives from it) and
  // makes a method that only prepends the object.
  if (PyFunction_Check(descriptor.get())) {
    callable_ = std::move(descriptor);
    self_ = Ref::borrow(object);
    return true;
  }
  descrgetfunc get = Py_TYPE(descriptor.get())->tp_descr_get;
  callable_ = get ? Ref::steal(get(descriptor.get(), object, reinterpret_cast<PyObject*>(Py_TYPE(object))))
                  : std::move(descriptor);
  return static_cast<bool>(callable_);
}

namespace {

Ref import_level_zero(PyObject* module_name, PyObject* globals, PyObject* fromlist) noexcept {
  Ref locals = Ref::steal(PyDict_New());
  if (!locals) return {};
  return Ref::steal(PyImport_ImportModuleLevelObject(module_name, globals, locals.get(), fromlist, 0));
}

}  // namespace

Ref import_module(PyObject* module_name, PyObject* globals) noexcept {
  Ref fromlist = Ref::steal(PyList_New(0));
  if (!fromlist) return {};
  return import_level_zero(module_name, globals, fromlist.get());
}

Ref import_module_for(PyObject* module_name, PyObject* const* names, Py_ssize_t count, PyObject* globals) noexcept {
  // Held while its attributes are tested: a module's __getattr__ may take it
  // out of the registry.
  PyObject* registry = loaded_modules();
  if (!registry) return {};
  Ref loaded = Ref::borrow(PyDict_GetItemWithError(registry, module_name));
  if (loaded) {
    bool has_all = true;
    for (Py_ssize_t i = 0; i < count && has_all; ++i) has_all = compat::has_attribute(loaded.get(), names[i]);
    if (has_all) return loaded;
  } else if (PyErr_Occurred()) {
    return {};
  }
  Ref fromlist = Ref::steal(PyList_New(count));
  if (!fromlist) return {};
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_INCREF(names[i]);
    PyList_SET_ITEM(fromlist.get(), i, names[i]);
  }
  return import_level_zero(module_name, globals, fromlist.get());
}

namespace {

// sys.modules[f"{module.__name__}.{name}"]: a submodule that was imported
// but not bound as an attribute. Null when there is none, error or not.
Ref loaded_submodule(PyObject* module, PyObject* name) noexcept {
  Ref package = Ref::steal(PyObject_GetAttr(module, host_names().str___name__));
  Ref full_name = package ? Ref::steal(PyUnicode_FromFormat("%S.%U", package.get(), name)) : Ref();
  PyObject* registry = full_name ? loaded_modules() : nullptr;
  if (!registry) return {};
  return Ref::borrow(PyDict_GetItemWithError(registry, full_name.get()));
}

}  // namespace

Ref import_name_from(PyObject* module, PyObject* name, ReadFailure failure) noexcept {
  Ref value = Ref::steal(PyObject_GetAttr(module, name));
  if (value) return value;
  const bool attribute_missing = PyErr_ExceptionMatches(PyExc_AttributeError);
  if (!attribute_missing && failure == ReadFailure::propagates) return {};
  PyErr_Clear();  // matched: the name is missing, or counts as missing here
  if (attribute_missing) {
    if (Ref submodule = loaded_submodule(module, name)) return submodule;
    // Whatever went wrong looking for the submodule, the name is missing,
    // which is what the ImportError below says.
    PyErr_Clear();
  }
  PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
  return {};
}

Ref import_from(PyObject* module_name, PyObject* name, PyObject* globals) noexcept {
  PyObject* registry = loaded_modules();
  if (!registry) return {};
  // For a plain module the attribute read finds its namespace's entry:
  // every attribute of the module type is a dunder, which `name` is not,
  // and the type cannot be changed. A module __getattr__ is asked only
  // when the namespace lacks the name, which the general path handles.
  // Held while its namespace is searched: a key's __eq__ may take it out
  // of the registry.
  Ref loaded = Ref::borrow(PyDict_GetItemWithError(registry, module_name));
  // A failed registry lookup (a key's __eq__ may raise) fails the import,
  // as the import system's own lookup would: asked again, it may not fail.
  if (!loaded && PyErr_Occurred()) return {};
  if (loaded && PyModule_CheckExact(loaded.get())) {
    if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(loaded.get()), name)) return Ref::borrow(value);
  }
  // A failed namespace lookup counts as "no such name", as the general
  // path's own first look at the module does; the import then meets
  // whatever the module does again.
  if (PyErr_Occurred()) PyErr_Clear();
  Ref module = import_module_for(module_name, &name, 1, globals);
  if (!module) return {};
  return import_name_from(module.get(), name, ReadFailure::propagates);
}

}  // namespace orbivane
