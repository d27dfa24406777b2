// The result cache's own copies of search hits, and the copies each answer
// from it hands out: nothing a caller or a client does to one, at any depth,
// reaches another.
//
// The clients return JSON-shaped values (exact dict, list, str, int, float,
// bool, None). Those are kept frozen: one flat tuple of the scalars in
// order, each list and dictionary as a header (a marker and its length)
// before its items, made in one pass that also estimates the memory kept,
// and hidden from the collector, so that no gc callback can find and change
// it. Each answer thaws new lists and dictionaries out of it. Anything
// else, a cycle, or nesting deeper than a JSON answer ever goes is kept as
// copy.deepcopy makes it (its memo keeps sharing and cycles as they are,
// the host's recursion limit bounds its depth), and each answer is a
// copy.deepcopy of that.
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane::policy {

// What kept hits are estimated to hold: for every value in them, a fixed
// cost for the slot that holds it and its share of the container it is in,
// and for every value and dictionary key its own size, whatever its type
// (own_bytes() in result_copy.cpp).
inline constexpr std::size_t kCostPerValue = 64;

// What a str holds itself, as str.__sizeof__ counts it: its header, its
// text with the closing NUL, and the UTF-8 form the host keeps beside a
// text not in ASCII once that has been asked for.
std::size_t str_bytes(PyObject* text) noexcept;

struct KeptHits {
  Ref kept;               // empty: see keep_copy_of()
  std::size_t bytes = 0;  // the estimate
  bool frozen = true;     // the flat tuple, else copy.deepcopy's copy
};

// The cache's copy of `items`, which the caller holds. Empty without an
// error when its estimate passes `limit` (nothing large is copied only to
// be dropped), empty with the host's error set when it cannot be copied.
KeptHits keep_copy_of(PyObject* items, std::size_t limit) noexcept;

// A new copy of what keep_copy_of() made, which the caller holds, for one
// answer; empty with the error set on a failure.
Ref copy_of_kept(PyObject* kept, bool frozen) noexcept;

}  // namespace orbivane::policy
