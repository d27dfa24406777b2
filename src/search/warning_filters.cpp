#include "search/warning_filters.h"

#include "host/compat.h"
#include "host/ref.h"
#include "search/search_texts.h"

namespace orbivane::search {
namespace {

// Shared by every call in progress; touched only with the host's lock held
// and without running host code in between.
long active_calls = 0;
PyObject* baseline_list = nullptr;   // the filters list when the first call began
PyObject* baseline_items = nullptr;  // its items then, as a tuple

// The built-in `_warnings`, imported once and kept for the process (the
// module lives in one interpreter and is never torn down).
PyObject* builtin_warnings() noexcept {
  static PyObject* module = nullptr;
  if (module == nullptr) module = PyImport_ImportModule("_warnings");
  return module;
}

// The module whose `filters` the warning machinery reads: `warnings` once it
// is imported, else the built-in `_warnings`, whose list it will adopt.
Ref warnings_module(PyObject* builtin) noexcept {
  PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), search_texts().str_warnings);
  // Looking up an exact str fails only for lack of memory; the built-in
  // module then stands in, as it does before `warnings` is imported.
  if (!loaded) PyErr_Clear();
  return Ref::borrow(loaded ? loaded : builtin);
}

// `module.filters`. For a plain module object that is its namespace's entry
// whenever there is one: nothing on the module type is named `filters`, so
// the attribute read would find the same value, only later; without an
// entry (a module __getattr__ may answer) the attribute is read.
Ref filters_attribute(PyObject* module) noexcept {
  PyObject* name = search_texts().str_filters;
  if (PyModule_CheckExact(module)) {
    if (PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name)) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
  }
  return Ref::steal(PyObject_GetAttr(module, name));
}

Ref current_filters(PyObject* module) noexcept {
  Ref filters = filters_attribute(module);
  if (filters && !PyList_Check(filters.get())) filters.reset();  // not ours to mend
  return filters;
}

bool same_items(PyObject* list, PyObject* items) noexcept {
  const Py_ssize_t n = PyTuple_GET_SIZE(items);
  if (PyList_GET_SIZE(list) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(list, i) != PyTuple_GET_ITEM(items, i)) return false;
  return true;
}

// Puts the baseline back; true when nothing had to change or all went well.
bool restore(PyObject* builtin, bool on_return) noexcept {
  const SearchTexts& s = search_texts();
  Ref module = warnings_module(builtin);
  Ref filters = current_filters(module.get());
  if (!filters) return !PyErr_Occurred();
  Ref baseline = Ref::borrow(baseline_list);
  Ref items = Ref::borrow(baseline_items);
  bool changed = false;
  if (filters.get() != baseline.get()) {
    if (!on_return) return true;  // another scope owns the filters now
    if (PyObject_SetAttr(module.get(), s.str_filters, baseline.get()) != 0) return false;
    changed = true;
  }
  if (!same_items(baseline.get(), items.get())) {
    if (PyList_SetSlice(baseline.get(), 0, PyList_GET_SIZE(baseline.get()), items.get()) != 0) return false;
    changed = true;
  }
  if (!changed) return true;
  // Cached decisions of the warning machinery go stale with the filters.
  Ref mutated = Ref::steal(PyObject_CallMethodNoArgs(module.get(), s.str__filters_mutated));
  return static_cast<bool>(mutated);
}

}  // namespace

WarningFiltersGuard::WarningFiltersGuard(bool on_return) noexcept : entered_(false), on_return_(on_return) {
  if (active_calls > 0) {
    ++active_calls;
    entered_ = true;
    return;
  }
  PyObject* builtin = builtin_warnings();
  Ref filters = builtin ? current_filters(warnings_module(builtin).get()) : Ref();
  Ref items = filters ? Ref::steal(PyList_AsTuple(filters.get())) : Ref();
  if (!items) {
    // Without a readable list there is nothing to keep; the search goes on.
    PyErr_Clear();
    return;
  }
  if (active_calls > 0) {  // another thread began meanwhile: its baseline holds
    ++active_calls;
    entered_ = true;
    return;
  }
  baseline_list = filters.release();
  baseline_items = items.release();
  active_calls = 1;
  entered_ = true;
}

WarningFiltersGuard::~WarningFiltersGuard() {
  if (!entered_) return;
  // Whatever is pending (a result's absence, an interrupt) stays pending.
  PyObject* pending = compat::fetch_exception();
  PyObject* builtin = builtin_warnings();  // imported when the guard was entered
  if (!builtin || !restore(builtin, on_return_)) PyErr_WriteUnraisable(baseline_list);
  if (--active_calls == 0) {
    PyObject* list = baseline_list;
    PyObject* items = baseline_items;
    baseline_list = baseline_items = nullptr;
    Py_DECREF(list);
    Py_DECREF(items);
  }
  if (pending) compat::restore_exception(pending);
}

}  // namespace orbivane::search
