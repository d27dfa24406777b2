/*
 * Fills the shared record of interned strings, builtins module and lock timeout limit, each step
 * skipping what an earlier call already made, so a failed attempt can be repeated.
 */
#include "host/names.h"

#include "host/ref.h"
#include "host/text_table.h"

namespace orbivane {

namespace {

using N = HostNames;

// A string field without a row here stays null, since make_texts fills only the listed ones.
const TextRow<N> kNames[] = {
    {&N::str___name__, "__name__", true},
    {&N::str___init__, "__init__", true},
    {&N::str___enter__, "__enter__", true},
    {&N::str___exit__, "__exit__", true},
    {&N::str___mro_entries__, "__mro_entries__", true},
    {&N::str___prepare__, "__prepare__", true},
    {&N::str_get, "get", true},
    {&N::str_return, "return", true},
    {&N::text_empty, "", true},
};

bool read_timeout_max(double& seconds) noexcept {
  if (seconds > 0) return true;
  Ref thread_module = Ref::steal(PyImport_ImportModule("_thread"));
  Ref limit = thread_module ? Ref::steal(PyObject_GetAttrString(thread_module.get(), "TIMEOUT_MAX")) : Ref();
  if (!limit) return false;
  const double value = PyFloat_AsDouble(limit.get());
  // -1.0 is also a valid float, so only the pending error marks a failed conversion.
  if (value == -1.0 && PyErr_Occurred()) return false;
  seconds = value;
  return true;
}

}  // namespace

bool make_host_names() noexcept {
  HostNames& names = detail::the_host_names;
  if (!make_texts(names, kNames)) return false;
  if (names.builtins == nullptr) {
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr) return false;
    // The record outlives this call, so it takes its own reference.
    names.builtins = Py_NewRef(builtins);
  }
  return read_timeout_max(names.timeout_max);
}

}  // namespace orbivane
