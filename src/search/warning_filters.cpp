#include "search/warning_filters.h"

#include <utility>

#include "host/compat.h"
#include "host/lookups.h"
#include "search/search_texts.h"

namespace orbivane::search {
namespace {

using S = SearchTexts;

// How the warning machinery is told that its filters changed, so that the
// decisions it caches per warning site go stale: every host from 3.10 to
// 3.13 has the first name; the second is the one later hosts moved to. The
// first that the module has is called.
PyObject* S::* const kFiltersMutated[] = {&S::str__filters_mutated, &S::str__filters_mutated_lock_held};

// The built-in `_warnings`, imported once and kept in the process record.
PyObject* builtin_warnings() noexcept {
  PyObject*& module = detail::the_builtin_warnings;
  if (module == nullptr) module = PyImport_ImportModule("_warnings");
  return module;
}

// The module whose `filters` the warning machinery reads: `warnings` once it
// is imported, else the built-in `_warnings`, whose list it will adopt.
Ref warnings_module(PyObject* builtin) noexcept {
  PyObject* registry = loaded_modules();
  PyObject* loaded = registry ? PyDict_GetItemWithError(registry, search_texts().str_warnings) : nullptr;
  // Looking up an exact str fails only for lack of memory, and the registry
  // is gone only late in the host's finalisation; the built-in module then
  // stands in, as it does before `warnings` is imported.
  if (!loaded) PyErr_Clear();
  return Ref::borrow(loaded ? loaded : builtin);
}

// Equal to ("always", None, Warning, None, 0), the entry simplefilter("always")
// makes, in the sense of the list.remove() it calls. Runs no host code, so
// nothing changes the list while the guard reads it.
bool is_always_entry(PyObject* entry) noexcept {
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 5) return false;
  PyObject* action = PyTuple_GET_ITEM(entry, 0);
  PyObject* lineno = PyTuple_GET_ITEM(entry, 4);
  if (action != search_texts().str_always &&
      !(PyUnicode_Check(action) && PyUnicode_CompareWithASCIIString(action, "always") == 0))
    return false;
  if (PyTuple_GET_ITEM(entry, 1) != Py_None || PyTuple_GET_ITEM(entry, 2) != PyExc_Warning ||
      PyTuple_GET_ITEM(entry, 3) != Py_None || !PyLong_Check(lineno))
    return false;
  int overflow = 0;
  return PyLong_AsLongAndOverflow(lineno, &overflow) == 0 && overflow == 0;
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

// Where `object` itself stands in `items` (a list or a tuple), or -1.
Py_ssize_t position(PyObject* items, PyObject* object) noexcept {
  PyObject** item = PySequence_Fast_ITEMS(items);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i)
    if (item[i] == object) return i;
  return -1;
}

bool filters_mutated(PyObject* module) noexcept {
  for (PyObject* S::*name : kFiltersMutated) {
    PyObject* function = nullptr;
    const int found = compat::get_optional_attribute(module, search_texts().*name, &function);
    if (found < 0) return false;
    if (found == 0) continue;
    Ref held = Ref::steal(function);
    return static_cast<bool>(Ref::steal(PyObject_CallNoArgs(held.get())));
  }
  return true;
}

// The filters as they are now, after putting `found` back in place of a
// missing attribute or one that is not a list. Null with the error set.
Ref mended_filters(PyObject* module, PyObject* found) noexcept {
  PyObject* value = nullptr;
  const int present = compat::get_optional_attribute(module, search_texts().str_filters, &value);
  if (present < 0) return {};
  Ref filters = Ref::steal(value);
  if (present && PyList_Check(filters.get())) return filters;
  if (PyObject_SetAttr(module, search_texts().str_filters, found) != 0 || !filters_mutated(module)) return {};
  return Ref::borrow(found);
}

// del found[0] when it is an always entry that `entries` did not hold, and
// the entry equal to it that simplefilter took out put back where it stood.
bool take_back_always(PyObject* module, PyObject* found, PyObject* entries) noexcept {
  if (PyList_GET_SIZE(found) == 0) return true;
  Ref added = Ref::borrow(PyList_GET_ITEM(found, 0));
  if (!is_always_entry(added.get()) || position(entries, added.get()) >= 0) return true;
  if (PyList_SetSlice(found, 0, 1, nullptr) != 0) return false;

  const Py_ssize_t count = PyTuple_GET_SIZE(entries);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* displaced = PyTuple_GET_ITEM(entries, i);
    if (!is_always_entry(displaced)) continue;
    if (position(found, displaced) < 0) {
      // Before the entry that followed it; at its old index if that one is
      // gone too; at the end if it stood last.
      const Py_ssize_t size = PyList_GET_SIZE(found);
      Py_ssize_t at = i + 1 < count ? position(found, PyTuple_GET_ITEM(entries, i + 1)) : size;
      if (at < 0) at = i < size ? i : size;
      if (PyList_Insert(found, at, displaced) != 0) return false;
    }
    break;  // simplefilter takes out the first equal entry only
  }
  return filters_mutated(module);
}

}  // namespace

ClientFilters::ClientFilters() noexcept {
  PyObject* builtin = builtin_warnings();
  Ref filters = builtin ? filters_attribute(warnings_module(builtin).get()) : Ref();
  Ref entries = filters && PyList_Check(filters.get()) ? Ref::steal(PyList_AsTuple(filters.get())) : Ref();
  if (!entries) {
    // Without a readable list there is nothing to keep; the search goes on.
    PyErr_Clear();
    return;
  }
  found_ = std::move(filters);
  entries_ = std::move(entries);
}

void ClientFilters::constructor_returned() noexcept {
  if (!found_) return;
  PyObject* pending = compat::fetch_exception();
  Ref module = warnings_module(builtin_warnings());  // imported when the call began
  Ref filters = mended_filters(module.get(), found_.get());
  // A different list is another scope's (catch_warnings() swaps one in): not ours.
  if (!filters || (filters.get() == found_.get() && !take_back_always(module.get(), found_.get(), entries_.get())))
    PyErr_WriteUnraisable(found_.get());
  if (pending) compat::restore_exception(pending);
}

ClientFilters::~ClientFilters() {
  if (!found_) return;
  PyObject* pending = compat::fetch_exception();
  if (!mended_filters(warnings_module(builtin_warnings()).get(), found_.get())) PyErr_WriteUnraisable(found_.get());
  if (pending) compat::restore_exception(pending);
}

}  // namespace orbivane::search
