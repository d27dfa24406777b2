// The result cache's own copies of search hits, and the copies each answer
// from it hands out: nothing a caller or a client does to one, at any depth,
// reaches another.
//
// The clients return JSON-shaped values (exact dict, list, str, int, float,
// bool, None). Those are kept frozen: one flat tuple of the scalars in
// order, each list and dictionary as a header (a marker and its length)
// before its items, made in one pass that also estimates the memory kept
// (the usual hits, a list of dictionaries of scalars, straight into a tuple
// sized from their lengths).
// The first answer thaws new lists and dictionaries out of it, and leaves
// rows for the next ones to copy from: one for each hit, a scalar as it is,
// a dictionary of scalars alone (the usual hit) as a private dictionary
// that PyDict_Copy copies in one step, anything else as its part of the
// frozen tuple. A miss that is never asked again so pays for one pass and
// one tuple. Anything else, a cycle, or nesting deeper than a JSON answer
// ever goes is kept as copy.deepcopy makes it, whose memo keeps sharing and
// cycles as they are and whose depth the host's recursion limit bounds,
// and each answer is a copy.deepcopy of that:
//
//   try:
//       kept = freeze(items)             # declines what it does not take
//   except Declined:
//       kept = copy.deepcopy(items)
//
// What is kept frozen or in rows holds scalars alone (and tuples and
// dictionaries of them), and is hidden from the collector: no gc callback
// walking the tracked objects finds it, and so none can change it.
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane::search {

// What kept hits are estimated to hold: for every value in them, a fixed
// cost for the slot that holds it and its share of the container it is in,
// and for every value and dictionary key its own size, whatever its type
// (own_bytes() in result_copy.cpp).
inline constexpr std::size_t kCostPerValue = 64;

// What a str holds itself, as str.__sizeof__ counts it: its header, its
// text with the closing NUL, and the UTF-8 form the host keeps beside a
// text not in ASCII once that has been asked for.
std::size_t str_bytes(PyObject* text) noexcept;

enum class KeptForm : unsigned char {
  frozen,     // keep_copy_of()'s flat tuple
  rows,       // rows_of() that tuple
  deep_copy,  // copy.deepcopy's copy
};

struct KeptHits {
  Ref kept;               // empty: see keep_copy_of()
  std::size_t bytes = 0;  // the estimate
  KeptForm form = KeptForm::frozen;
};

// The cache's copy of `items`. Empty without an error when its estimate
// passes `limit` (nothing large is copied only to be dropped), empty with
// the host's error set when it cannot be copied.
KeptHits keep_copy_of(PyObject* items, std::size_t limit) noexcept;

// The rows of a frozen copy of a list (the hits, as a search returns
// them), which copy as the frozen copy would; empty with the error set on
// a failure.
Ref rows_of(PyObject* frozen) noexcept;

// A new copy of what keep_copy_of() or rows_of() made, for one answer;
// empty with the error set on a failure.
Ref copy_of_kept(PyObject* kept, KeptForm form) noexcept;

}  // namespace orbivane::search
