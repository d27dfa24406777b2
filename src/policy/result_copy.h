// The result cache's own copies of search hits, and the copies each answer
// from it hands out: nothing a caller or a client does to one, at any depth,
// reaches another.
//
// The clients return lists of JSON-shaped values (exact dict, list, str,
// int, float, bool, None). Those are kept as rows, one for each item: a
// scalar as it is; a dictionary of scalars alone (the usual hit) as a
// private copy, which PyDict_Copy hands out again in one step; anything
// else frozen into one flat tuple of the scalars in order, each list and
// dictionary as a header (a marker and its length) before its items, which
// an answer thaws new lists and dictionaries out of. The rows also add up
// the memory kept. Anything else, a cycle, or nesting deeper than a JSON
// answer ever goes is kept as copy.deepcopy makes it, whose memo keeps
// sharing and cycles as they are and whose depth the host's recursion limit
// bounds, and each answer is a copy.deepcopy of that:
//
//   try:
//       kept = tuple(row_of(item) for item in items)   # declines what it does not take
//   except Declined:
//       kept = copy.deepcopy(items)
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane::search {

// What kept hits are estimated to hold: the bytes of their str values
// (dictionary keys included) and a fixed cost per value, for the value's
// object and the slot that holds it.
inline constexpr std::size_t kCostPerValue = 64;

// Bytes of a str's text as the host stores it.
std::size_t text_bytes(PyObject* text) noexcept;

struct KeptHits {
  Ref kept;               // empty: see keep_copy_of()
  std::size_t bytes = 0;  // the estimate
  bool rows = false;      // the tuple of rows, rather than a deepcopy
};

// The cache's copy of `items`. Empty without an error when its estimate
// passes `limit` (nothing large is copied only to be dropped), empty with
// the host's error set when it cannot be copied.
KeptHits keep_copy_of(PyObject* items, std::size_t limit) noexcept;

// A new copy of what keep_copy_of() made, for one answer; empty with the
// error set on a failure.
Ref copy_of_kept(PyObject* kept, bool rows) noexcept;

}  // namespace orbivane::search
