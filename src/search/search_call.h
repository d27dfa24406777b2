// What execute() does from the import of the client package on, shared by
// the plain call (call/) and the calls that the ORBIVANE_SEARCH_* settings
// shape (policy/configured_search.h).
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane {

// One call's search: its arguments, the module namespace, its settings.
struct SearchCall {
  PyObject* self;
  PyObject* query;
  PyObject* max_results;
  PyObject* globals;
  search::Settings settings;
};

// `from <package> import DDGS` for each of `packages` in turn until one
// imports; when none does (or none is given), self._fallback_search(query,
// max_results), returned as it is (for news, which the Instant Answer API
// has not, the failure record that says so); else the library search inside the
// `except Exception` handler (failure_record.h), tried again as this thread's retry context
// allows. `line` follows the statement running, for traceback entries.
Ref search_from_import(const SearchCall& call, PyObject* const* packages, Py_ssize_t count, int& line) noexcept;

}  // namespace orbivane
