// A table of texts, one row per field of a struct of host strings, made
// into string objects once.
#pragma once

#include <Python.h>

#include "host/build_rules.h"

namespace orbivane {

template <class Owner>
struct TextRow {
  PyObject* Owner::*field;
  const char* utf8;
  // Names compared as keywords or looked up as attributes are interned, so
  // that the host's matching succeeds by identity; plain values are not.
  bool interned;
};

// Fills every field of `owner` that is still empty; false with the host's
// error set. Fields made by an earlier, failed attempt are kept, so a retry
// after a failed import finishes the job.
template <class Owner, size_t N>
bool make_texts(Owner& owner, const TextRow<Owner> (&rows)[N]) noexcept {
  for (const TextRow<Owner>& row : rows) {
    if (owner.*row.field != nullptr) continue;
    PyObject* text = row.interned ? PyUnicode_InternFromString(row.utf8) : PyUnicode_FromString(row.utf8);
    if (text == nullptr) return false;
    owner.*row.field = text;
  }
  return true;
}

}  // namespace orbivane
