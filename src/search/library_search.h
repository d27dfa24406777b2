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

namespace orbivane {

// What the hits record that the library search built last holds: its
// content and the list of items in its data. The result cache keeps these
// rather than read them back off the record.
struct BuiltHits {
  Ref record, content, items;
};

// While one lives, the library searches on this thread note in `hits` the
// hits record each builds (the latest wins); none on a deadline's worker.
// Scopes nest, as calls back into the tool from a client do.
class BuiltHitsNote {
 public:
  explicit BuiltHitsNote(BuiltHits* hits) noexcept;
  ~BuiltHitsNote();
  BuiltHitsNote(const BuiltHitsNote&) = delete;
  BuiltHitsNote& operator=(const BuiltHitsNote&) = delete;

 private:
  BuiltHits* outer_;
};

// Notes a hits record just built, if a note is open on this thread.
void note_built_hits(PyObject* record, PyObject* content, PyObject* items) noexcept;

// The result, or null with the error set; runs inside the caller's `try`.
// The client's calls take the options `settings` set (client_arguments.h).
Ref library_search(PyObject* ddgs_class, PyObject* query, PyObject* max_results, PyObject* globals,
                   const search::Settings& settings) noexcept;

}  // namespace orbivane
