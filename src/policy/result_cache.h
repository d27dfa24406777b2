// Successful results kept for ORBIVANE_SEARCH_CACHE_TTL seconds, keyed by
// everything that shapes a search (cache_key()): at most 256 of them and
// an estimated 64 MiB for the process, the least recently used dropped
// first; a result estimated above a quarter of that is not kept, nor is a
// failure. A call that finds the setting unset empties the cache.
//
// As functools.lru_cache keeps its results: a dict from each key to its
// entry, and the entries in a doubly linked list in the order of their use.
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
#include "search/search_call.h"

namespace orbivane::policy {

// A record's fields, as the cache reads them back.
struct RecordFields {
  PyObject *str_content, *str_success, *str_error, *str_data, *str_results;
};

namespace detail {
struct KeptAnswer;  // result_cache.cpp: a key's entry, and the answer kept in it

// The kept results: the dict of entries by key, the entries in the order of
// their last use, how many the list holds and the bytes they are estimated
// to hold. In the module's process record (module/process_record.h), as
// the record's fields are, so that nothing outlives a runtime that ends;
// the types of keys and entries are made by the exec step.
struct KeptResults {
  PyTypeObject* key_type = nullptr;    // strong; heap types, one per runtime
  PyTypeObject* entry_type = nullptr;  // strong
  PyObject* entries = nullptr;         // strong; a dict, made when the first answer is kept
  KeptAnswer* oldest = nullptr;        // the order of use, through the entries' links
  KeptAnswer* newest = nullptr;
  Py_ssize_t count = 0;
  std::size_t bytes = 0;
};
extern KeptResults& the_kept_results;
extern RecordFields& the_record_fields;
}  // namespace detail

// The record's fields and the types of keys and entries. Idempotent; false
// with the host's error set.
bool make_cache_parts() noexcept;

// What tells the answer of `call` from another: a key that holds the values
// that shape the search (the tool's class, the package, the Instant Answer
// host, the query, the count, the client's options), hashed once; comparing
// two runs no host code. Empty without an error when the call is not to be
// cached (a tool class whose metaclass defines its own == or hash, or a time
// to keep of 0), empty with the error set on a failure.
Ref cache_key(const search::SearchCall& call) noexcept;

// The kept answer for `key` as a new record; empty without an error on a
// miss, empty with the error set only for what no search would catch either
// (an interrupt, an exit).
Ref cached_result(PyObject* key, double ttl, PyObject* globals) noexcept;

// Keeps `result` under `key` (made by cache_key() for this call) when it is
// a success this module knows how to rebuild and can copy, read back from
// the record itself. False with the error set only for what no search would
// catch either; a result that cannot be kept is simply not.
bool keep_result(PyObject* key, PyObject* result) noexcept;

// Forgets every kept answer (a call without the setting).
void forget_results() noexcept;

}  // namespace orbivane::policy
