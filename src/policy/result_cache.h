// Successful results kept for ORBIVANE_SEARCH_CACHE_TTL seconds, keyed by
// everything that shapes a search (cache_key()): at most 256 of them and
// an estimated 64 MiB for the process, the least recently used dropped
// first; a result estimated above a quarter of that is not kept, nor is a
// failure. A call that finds the setting unset empties the cache.
//
// A hit is a new ToolResult built with the keywords of the original record,
// whose data["results"] is a new list of copies of the kept items
// (result_copy.h): nothing a caller does to one result, at any depth,
// reaches another. A kept answer that cannot be handed out again (its
// copy or its record fails) is dropped, and the call searches afresh.
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"
#include "search/library_search.h"
#include "search/search_call.h"

namespace orbivane::search {

namespace detail {
struct KeptAnswer;  // result_cache.cpp: a key, and the answer kept under it

// The table's slots: a power of two, of which about a quarter at most are
// taken (at most 256 entries, and one more until the eviction after it), so
// that a lookup rarely steps past its home slot.
inline constexpr std::size_t kKeptSlots = 1024;

// The kept results: a table of entries by key, the entries in the order of
// their last use, and the bytes they are estimated to hold. In the module's
// process record (module/process_record.h), table and all, so that nothing
// outlives a runtime that ends; the type of the entries is made by the exec
// step.
struct KeptResults {
  PyTypeObject* entry_type = nullptr;  // strong; a heap type, one per runtime
  KeptAnswer* slots[kKeptSlots] = {};  // the table: strong references, open addressing
  Py_ssize_t count = 0;
  KeptAnswer* oldest = nullptr;  // the order of use, through the entries' links
  KeptAnswer* newest = nullptr;
  std::size_t bytes = 0;
};
extern KeptResults& the_kept_results;
}  // namespace detail

// A record's fields, as the cache reads them back, made by the exec step and
// kept in the process record.
struct RecordFields {
  PyObject *str_content, *str_success, *str_error, *str_data, *str_results;
};

namespace detail {
extern RecordFields& the_record_fields;  // bound to its part of the process record
}

// Valid once make_cache_parts() has succeeded.
inline const RecordFields& record_fields() noexcept { return detail::the_record_fields; }

// The record's fields and the type of the entries. Idempotent; false with
// the host's error set.
bool make_cache_parts() noexcept;

// What tells the answer of `call` from another: an entry that holds the
// values that shape the search (the tool's class, the package, the Instant
// Answer host, the query, the count, the client's options) and their hash,
// computed once; comparing two runs no host code. The same object becomes
// the entry when keep_result() keeps the answer. Empty without an error
// when the call is not to be cached (a tool class whose metaclass defines
// its own == or hash, or a time to keep of 0), empty with the error set on
// a failure.
Ref cache_key(const SearchCall& call) noexcept;

// The kept answer for `key` as a new record; empty without an error on a
// miss, empty with the error set only for what no search would catch either
// (an interrupt, an exit).
Ref cached_result(PyObject* key, double ttl, PyObject* globals) noexcept;

// Keeps `result` under `key` (made by cache_key() for this call, and used
// once) when it is a success this module knows how to rebuild and can copy.
// When `result` is the record `built` notes and still reads back as a
// success holding the noted list, its parts are taken from `built`; any
// other record is read back. False with the error set only for what no
// search would catch either; a result that cannot be kept is simply not.
bool keep_result(PyObject* key, PyObject* result, const BuiltHits& built) noexcept;

// Forgets every kept answer (a call without the setting).
void forget_results() noexcept;

}  // namespace orbivane::search
