// The library search: the client's context, its text search (or its news
// search, when the call asks for news), and the numbered hits with the
// items themselves: lines 42 to 49 of the listing (contract/listing.h), with
// one mend. A client whose __exit__ swallows a failure would make the
// `with` fall through and return None, which callers cannot read; the
// swallowed failure becomes the failure record instead. What the client's
// constructor does to the warning filters is undone (warning_filters.h).
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane::search {

// The result, or null with the error set; runs inside the caller's `try`.
// The client's calls take the options `settings` set (client_arguments.h).
Ref library_search(PyObject* ddgs_class, PyObject* query, PyObject* max_results, PyObject* globals,
                   const settings::Settings& settings) noexcept;

}  // namespace orbivane::search
