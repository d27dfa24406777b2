// Successful results kept for ORBIVANE_SEARCH_CACHE_TTL seconds, keyed by
// package, query and max_results, and by the region, safe search, time
// limit, backend and proxy (without its credentials) when any is set: at most 256 of them for the process, the
// least recently used dropped first. Failures are never kept.
//
// A hit is a new ToolResult built with the keywords of the original record,
// whose data["results"] is a new list of copies of the kept items: nothing a
// caller does to one result, at any depth, reaches another.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "search/settings.h"

namespace orbivane::search {

namespace detail {
// The kept results' dictionary, in the module's process record
// (module/process_record.h); made at the first use.
extern PyObject*& the_kept_results;
}

// The kept answer for this search as a new record; empty without an error
// on a miss, empty with the host's error set on a failure.
Ref cached_result(const Settings& settings, PyObject* query, PyObject* max_results, double ttl,
                  PyObject* globals) noexcept;

// Keeps `result` when it is a success this module knows how to rebuild.
// False with the host's error set when copying it failed.
bool keep_result(const Settings& settings, PyObject* query, PyObject* max_results, PyObject* result) noexcept;

}  // namespace orbivane::search
