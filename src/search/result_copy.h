// Copies of search hits for the result cache: what the cache keeps, and what
// each answer from it hands out, shares nothing mutable with anything else.
//
// The clients return JSON-shaped values (exact dict, list, str, int, float,
// bool, None); those are copied here in one pass that also estimates the
// memory the copy holds. Anything else, a container met a second time
// (shared, or on a cycle), or nesting deeper than a JSON answer ever goes,
// is copied by copy.deepcopy instead, whose memo keeps sharing and cycles as
// they are and whose depth the host's recursion limit bounds:
//
//   try:
//       copy = json_copy(items)          # declines what it does not take
//   except Declined:
//       copy = copy.deepcopy(items)
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane::search {

// What a copy is estimated to hold: the bytes of its str values (keys
// included) and a fixed cost per value, since the values' objects and the
// slots that point at them are memory too.
inline constexpr std::size_t kCostPerValue = 64;

// The limit of a copy that is to be made whatever its size.
inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// Bytes of a str's text as the host stores it.
std::size_t text_bytes(PyObject* text) noexcept;

struct CopyOfHits {
  Ref copy;                 // empty: see copy_hits()
  std::size_t bytes = 0;    // the estimate
  bool json_shaped = false; // made by the one-pass copy, so a copy of it can take that path again
};

// A deep copy of `items`. Empty without an error when its estimate passes
// `limit` (nothing large is copied only to be dropped); empty with the
// host's error set when it cannot be copied. `json_shaped` false skips the
// one-pass copy, for a value known not to fit it.
CopyOfHits copy_hits(PyObject* items, std::size_t limit, bool json_shaped = true) noexcept;

}  // namespace orbivane::search
