// The numbered plain-text entries both searches hand back:
//
//   1. <first line>
//      <second line>          (library hits and the abstract only)
//      URL: <link>
//
// entries joined with a blank line. Values are converted as format(value, "")
// does; the whole content is written in one pass into one string.
//
// An entry's values are taken over as strong references, each held from
// the moment it was read, so that nothing the next read runs (a dictionary
// key's __eq__, an item's own `get`) can free one of them; they are
// converted once the entry has all three.
//
// The per-hit parts are inline: the library search runs them once per hit.
#pragma once

#include <Python.h>

#include <utility>

#include "host/compat.h"
#include "host/names.h"
#include "host/ref.h"
#include "host/small_array.h"

namespace orbivane::search {

// Makes `text` format(text, "") in place: an exact str stays as it is, the
// same reference, without a call. False with the host's error set.
inline bool make_text(Ref& text) noexcept {
  if (!PyUnicode_CheckExact(text.get())) {
    text = Ref::steal(PyObject_Format(text.get(), host_names().text_empty));
    if (!text) return false;
  }
  return compat::ready(text.get()) >= 0;
}

class NumberedEntries {
 public:
  NumberedEntries() = default;
  NumberedEntries(const NumberedEntries&) = delete;
  NumberedEntries& operator=(const NumberedEntries&) = delete;

  // Room for `count` entries up front. False with MemoryError set.
  bool reserve(size_t count) noexcept { return entries_.reserve(count); }
  bool empty() const noexcept { return entries_.empty(); }
  size_t size() const noexcept { return entries_.size(); }

  // An entry numbered `number` (from 1 up) of the values `first`, `second`
  // and `link`, converted in that order as format(value, "") does, and
  // counted. `second` may be empty: the entry has no second line. The
  // values belong to the entries, error or not. False with the host's error
  // set (MemoryError included, inside the caller's `try`).
  bool add(Py_ssize_t number, Ref first, Ref second, Ref link) noexcept {
    Entry* entry = entries_.append(number, std::move(first), std::move(second), std::move(link));
    return entry != nullptr && count(*entry);
  }

  // All entries, joined; null with the host's error set. Spends the
  // entries: each text is released right after it is copied.
  Ref join() noexcept;

 private:
  // ". " after the number and "\n   URL: " before the link; "\n   " before
  // a second line; "\n\n" between entries.
  static constexpr Py_ssize_t kFixedLength = 2 + 9;
  static constexpr Py_ssize_t kSecondLineLength = 4;
  static constexpr Py_ssize_t kSeparatorLength = 2;

  struct Entry {
    Entry(Py_ssize_t n, Ref first, Ref second, Ref link) noexcept
        : number(n), texts{std::move(first), std::move(second), std::move(link)} {}
    Py_ssize_t number;
    Ref texts[3];  // in the order they are written; the middle one may be empty
  };

  // Converts the new entry's values and adds its length to the total.
  bool count(Entry& entry) noexcept {
    for (Ref& text : entry.texts)
      if (text && !make_text(text)) return false;  // an empty one: no second line
    PyObject* const first = entry.texts[0].get();
    PyObject* const second = entry.texts[1].get();
    PyObject* const link = entry.texts[2].get();
    Py_ssize_t length = decimal_digits(entry.number) + kFixedLength + (entries_.size() > 1 ? kSeparatorLength : 0) +
                        PyUnicode_GET_LENGTH(first) + PyUnicode_GET_LENGTH(link);
    // The kinds (1, 2 and 4) as bits, and whether every text is ASCII,
    // decide the content's maximum character.
    unsigned kinds = PyUnicode_KIND(first) | PyUnicode_KIND(link);
    bool ascii = PyUnicode_IS_ASCII(first) && PyUnicode_IS_ASCII(link);
    if (second) {
      length += kSecondLineLength + PyUnicode_GET_LENGTH(second);
      kinds |= PyUnicode_KIND(second);
      ascii = ascii && PyUnicode_IS_ASCII(second);
    }
    // A text's length is bounded by the address space, far below
    // PY_SSIZE_T_MAX / 4, so one entry's sum cannot wrap; the running total
    // (the same long text may come back in every hit) can outgrow a string.
    if (length > PY_SSIZE_T_MAX - length_) {
      PyErr_NoMemory();
      return false;
    }
    length_ += length;
    kinds_ |= kinds;
    not_ascii_ = not_ascii_ || !ascii;
    return true;
  }

  template <class Out>
  void write_entries(Out out) noexcept;

  static Py_ssize_t decimal_digits(Py_ssize_t number) noexcept {
    Py_ssize_t digits = 1;
    for (; number >= 10; number /= 10) ++digits;
    return digits;
  }

  // The entries of a page of hits (duckduckgo_search's default page holds
  // ten) stand in place, with nothing allocated.
  SmallArray<Entry, 16> entries_;
  Py_ssize_t length_ = 0;
  unsigned kinds_ = PyUnicode_1BYTE_KIND;  // every text's kind, as bits
  bool not_ascii_ = false;
};

}  // namespace orbivane::search
