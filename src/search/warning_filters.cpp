#include "search/warning_filters.h"

#include <utility>

#include "host/compat.h"
#include "host/lookups.h"
#include "host/text_table.h"

namespace orbivane::search {
namespace {

using S = WarningFilterNames;

const TextRow<S> kNames[] = {
    {&S::str_warnings, "warnings", true},
    {&S::str_filters, "filters", true},
    {&S::str_always, "always", true},
    {&S::str__filters_mutated, "_filters_mutated", true},
    {&S::str__filters_mutated_lock_held, "_filters_mutated_lock_held", true},
};

// How the warning machinery is told that its filters changed, so that the
// decisions it caches per warning site go stale: every host from 3.10 to
// 3.13 has the first name; the second is the one later hosts moved to. The
// first that the module has is called.
PyObject* S::*const kFiltersMutated[] = {&S::str__filters_mutated, &S::str__filters_mutated_lock_held};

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
  PyObject* loaded = registry ? PyDict_GetItemWithError(registry, warning_filter_names().str_warnings) : nullptr;
  // Looking up an exact str fails only for lack of memory, and the registry
  // is gone only late in the host's finalisation; the built-in module then
  // stands in, as it does before `warnings` is imported.
  if (!loaded) PyErr_Clear();
  return Ref::borrow(loaded ? loaded : builtin);
}

// The module to read and mend now: the one the call found, unless that was
// the built-in stand-in for a `warnings` not yet imported. A `warnings` the
// client imports meanwhile adopts the built-in's list, and the machinery
// reads the filters from it from then on.
Ref module_now(PyObject* found) noexcept {
  PyObject* builtin = builtin_warnings();
  return found == builtin ? warnings_module(builtin) : Ref::borrow(found);
}

// Equal to ("always", None, Warning, None, 0), the entry simplefilter("always")
// makes, in the sense of the list.remove() it calls. Runs no host code, so
// nothing changes the list while it is read.
bool is_always_entry(PyObject* entry) noexcept {
  if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 5) return false;
  // The fields that compare by identity first: they turn away the host's
  // own entries (each names a narrower category) before any text is read.
  if (PyTuple_GET_ITEM(entry, 1) != Py_None || PyTuple_GET_ITEM(entry, 2) != PyExc_Warning ||
      PyTuple_GET_ITEM(entry, 3) != Py_None)
    return false;
  PyObject* action = PyTuple_GET_ITEM(entry, 0);
  PyObject* lineno = PyTuple_GET_ITEM(entry, 4);
  if (action != warning_filter_names().str_always &&
      !(PyUnicode_Check(action) && PyUnicode_CompareWithASCIIString(action, "always") == 0))
    return false;
  if (!PyLong_Check(lineno)) return false;
  int overflow = 0;
  return PyLong_AsLongAndOverflow(lineno, &overflow) == 0 && overflow == 0;
}

// `module.filters`: 1 with it in `value`, 0 when there is none, -1 with
// the error set. For a plain module object that is its namespace's entry
// whenever there is one: nothing on the module type is named `filters`, so
// the attribute read would find the same value, only later; without an
// entry (a module __getattr__ may answer) the attribute is read.
int optional_filters(PyObject* module, Ref& value) noexcept {
  PyObject* name = warning_filter_names().str_filters;
  if (PyModule_CheckExact(module)) {
    if (PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module), name)) {
      value = Ref::borrow(found);
      return 1;
    }
    if (PyErr_Occurred()) return -1;
  }
  PyObject* found = nullptr;
  const int present = compat::get_optional_attribute(module, name, &found);
  value = Ref::steal(found);
  return present;
}

// Where `object` itself stands among the noted entries, or -1.
Py_ssize_t position(const Ref* entries, Py_ssize_t count, PyObject* object) noexcept {
  for (Py_ssize_t i = 0; i < count; ++i)
    if (entries[i].get() == object) return i;
  return -1;
}

// Where `object` itself stands in the list `list`, or -1.
Py_ssize_t position_in(PyObject* list, PyObject* object) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (PyList_GET_ITEM(list, i) == object) return i;
  return -1;
}

bool filters_mutated(PyObject* module) noexcept {
  for (PyObject* S::*name : kFiltersMutated) {
    PyObject* function = nullptr;
    const int found = compat::get_optional_attribute(module, warning_filter_names().*name, &function);
    if (found < 0) return false;
    if (found == 0) continue;
    Ref held = Ref::steal(function);
    return static_cast<bool>(Ref::steal(PyObject_CallNoArgs(held.get())));
  }
  return true;
}

// Whether `found` is still the filters in a plain module's namespace, as
// most clients leave them: one lookup, nothing held. A failing lookup
// counts as "not known", and mended_filters meets the failure again.
bool still_in_place(PyObject* module, PyObject* found) noexcept {
  if (!PyModule_CheckExact(module)) return false;
  PyObject* entry = PyDict_GetItemWithError(PyModule_GetDict(module), warning_filter_names().str_filters);
  if (entry == nullptr && PyErr_Occurred()) PyErr_Clear();
  return entry == found;
}

// The filters as they are now, after putting `found` back in place of a
// missing attribute or one that is not a list. Null with the error set.
Ref mended_filters(PyObject* module, PyObject* found) noexcept {
  Ref filters;
  const int present = optional_filters(module, filters);
  if (present < 0) return {};
  if (present && PyList_Check(filters.get())) return filters;
  if (PyObject_SetAttr(module, warning_filter_names().str_filters, found) != 0 || !filters_mutated(module)) return {};
  return Ref::borrow(found);
}

// del found[0] when it is an always entry that `entries[0..count)` did not
// hold, and the entry equal to it that simplefilter took out put back where
// it stood.
bool take_back_always(PyObject* module, PyObject* found, const Ref* entries, Py_ssize_t count) noexcept {
  if (PyList_GET_SIZE(found) == 0) return true;
  Ref added = Ref::borrow(PyList_GET_ITEM(found, 0));
  // Whether it stood there before is asked first: for a client that leaves
  // the filters alone (most do) the answer is the first comparison.
  if (position(entries, count, added.get()) >= 0 || !is_always_entry(added.get())) return true;
  if (PyList_SetSlice(found, 0, 1, nullptr) != 0) return false;

  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* displaced = entries[i].get();
    if (!is_always_entry(displaced)) continue;
    if (position_in(found, displaced) < 0) {
      // Before the entry that followed it; at its old index if that one is
      // gone too; at the end if it stood last.
      const Py_ssize_t size = PyList_GET_SIZE(found);
      Py_ssize_t at = i + 1 < count ? position_in(found, entries[i + 1].get()) : size;
      if (at < 0) at = i < size ? i : size;
      if (PyList_Insert(found, at, displaced) != 0) return false;
    }
    break;  // simplefilter takes out the first equal entry only
  }
  return filters_mutated(module);
}

}  // namespace

bool make_warning_filter_names() noexcept { return make_texts(detail::the_warning_filter_names, kNames); }

ClientFilters::ClientFilters() noexcept {
  PyObject* builtin = builtin_warnings();
  if (builtin == nullptr) {
    PyErr_Clear();  // without the machinery's module there is nothing to keep; the search goes on
    return;
  }
  Ref module = warnings_module(builtin);
  Ref filters;
  if (optional_filters(module.get(), filters) <= 0 || !PyList_Check(filters.get())) {
    PyErr_Clear();  // as without the module: nothing to keep
    return;
  }
  // Nothing between reading the length and holding the last entry runs
  // host code (the raw allocator starts no collection), so the entries
  // are the list's as it stood.
  const Py_ssize_t count = PyList_GET_SIZE(filters.get());
  if (!entries_.reserve(static_cast<size_t>(count))) {
    PyErr_Clear();  // the MemoryError of the line above: as without a list, nothing to keep
    return;
  }
  for (Py_ssize_t i = 0; i < count; ++i) entries_.append(Ref::borrow(PyList_GET_ITEM(filters.get(), i)));
  found_ = std::move(filters);
  module_ = std::move(module);
}

void ClientFilters::constructor_returned() noexcept {
  if (!found_) return;
  // Set aside first: finding the module now may clear a failed lookup.
  PyObject* pending = compat::fetch_exception();
  Ref module = module_now(module_.get());
  // The list in place, and its first entry one that stood in it before: no
  // simplefilter() put one in front, and nothing is to be done (nor any
  // exception to put back).
  if (!pending && still_in_place(module.get(), found_.get()) &&
      (PyList_GET_SIZE(found_.get()) == 0 || position(entries_.data(), noted(), PyList_GET_ITEM(found_.get(), 0)) >= 0))
    return;
  Ref filters = mended_filters(module.get(), found_.get());
  // A different list is another scope's (catch_warnings() swaps one in): not ours.
  if (!filters ||
      (filters.get() == found_.get() && !take_back_always(module.get(), found_.get(), entries_.data(), noted())))
    PyErr_WriteUnraisable(found_.get());
  module.reset();  // a last reference's finalizers must not find an exception pending
  if (pending) compat::restore_exception(pending);
}

ClientFilters::~ClientFilters() {
  if (!found_) return;
  PyObject* pending = compat::fetch_exception();
  Ref module = module_now(module_.get());
  if (!still_in_place(module.get(), found_.get()) && !mended_filters(module.get(), found_.get()))
    PyErr_WriteUnraisable(found_.get());
  // Last first, and before the list: the order in which a tuple of them
  // would be let go of. Before the caller's exception is back, since letting
  // go may run a finalizer, which must not find an exception pending.
  entries_.clear();
  found_.reset();
  module.reset();
  module_.reset();
  if (pending) compat::restore_exception(pending);
}

}  // namespace orbivane::search
