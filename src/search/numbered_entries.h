// The numbered plain-text entries both searches hand back:
//
//   1. <first line>
//      <second line>          (library hits and the abstract only)
//      URL: <link>
//
// entries joined with a blank line. Values are converted as format(value, "")
// does; the whole content is written in one pass into one string.
//
// An entry's values go straight into the entry's slots, each a strong
// reference from the moment it is read, so that nothing the next read runs
// (a dictionary key's __eq__, an item's own `get`) can free one of them:
//
//   PyObject** slots = entries.open_entry(number);   // three empty slots
//   ... slots[0] = first, slots[1] = second (may stay empty), slots[2] = link
//   entries.close_entry();                           // converts and counts
//
// The hot parts are inline: the library search runs them once per hit.
#pragma once

#include <Python.h>

#include "host/compat.h"
#include "host/names.h"
#include "host/ref.h"

namespace orbivane {

// format(value, ""), taking `value` over: an exact str is handed back as it
// is, the same reference, without a call; null with the error set.
Ref format_text(Ref value) noexcept;

class NumberedEntries {
 public:
  // The three values of an entry, in the order they are written.
  static constexpr int kSlots = 3;

  NumberedEntries() = default;
  NumberedEntries(const NumberedEntries&) = delete;
  NumberedEntries& operator=(const NumberedEntries&) = delete;
  ~NumberedEntries();

  // Room for `count` entries up front. False with MemoryError set.
  bool reserve(size_t count) noexcept;
  bool empty() const noexcept { return count_ == 0; }
  size_t size() const noexcept { return count_; }

  // A new entry numbered `number`, its slots empty; whatever is put into
  // them belongs to the entries from then on, error or not. Null with
  // MemoryError set.
  PyObject** open_entry(Py_ssize_t number) noexcept {
    if (count_ == capacity_ && !reserve(capacity_ < 8 ? 8 : capacity_ * 2)) return nullptr;
    Entry& entry = entries_[count_++];
    entry.number = number;
    for (PyObject*& text : entry.texts) text = nullptr;
    return entry.texts;
  }

  // Converts the open entry's values, in slot order, as format(value, "")
  // does, and counts the entry's length. The first and last slots must be
  // filled; an empty middle one means the entry has no second line. False
  // with the host's error set.
  bool close_entry() noexcept {
    Entry& entry = entries_[count_ - 1];
    PyObject** texts = entry.texts;
    if (!make_text(texts[0]) || (texts[1] && !make_text(texts[1])) || !make_text(texts[2])) return false;
    // Summed in locals and stored once at the end: the compiler must take
    // any store into the entries to be one that may change a text's header,
    // and would read the headers again after each.
    PyObject* const first = texts[0];
    PyObject* const second = texts[1];
    PyObject* const link = texts[2];
    const Py_ssize_t digits = decimal_digits(entry.number);
    Py_ssize_t length = digits + kFixedLength + (count_ > 1 ? kSeparatorLength : 0) + PyUnicode_GET_LENGTH(first) +
                        PyUnicode_GET_LENGTH(link);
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

  // An entry of texts made by format_text; `second` may be empty. False
  // with the host's error set (MemoryError included, inside the caller's
  // `try`).
  bool add(Py_ssize_t number, Ref first, Ref second, Ref url) noexcept {
    PyObject** slots = open_entry(number);
    if (slots == nullptr) return false;
    slots[0] = first.release();
    slots[1] = second.release();
    slots[2] = url.release();
    return close_entry();
  }

  // All entries, joined; null with the host's error set. Spends the
  // entries: each text is released right after it is copied, while it is
  // still in cache, rather than in a second pass over all of them.
  Ref join() noexcept;

 private:
  // ". " after the number and "\n   URL: " before the link; "\n   " before
  // a second line; "\n\n" between entries.
  static constexpr Py_ssize_t kFixedLength = 2 + 9;
  static constexpr Py_ssize_t kSecondLineLength = 4;
  static constexpr Py_ssize_t kSeparatorLength = 2;

  // Converts the value in `text` as format(value, "") does, in place, into
  // its canonical form. False with the host's error set.
  static bool make_text(PyObject*& text) noexcept {
    if (!PyUnicode_CheckExact(text)) {
      Py_SETREF(text, PyObject_Format(text, host_names().text_empty));
      if (text == nullptr) return false;
    }
    return compat::ready(text) >= 0;
  }

  template <class Out>
  void write_entries(Out out) noexcept;

  // Comparisons rather than divisions: the numbers grow one by one, so
  // every branch is predicted. Most of a page of hits is numbered 1 to 9,
  // which one test settles.
  static Py_ssize_t decimal_digits(Py_ssize_t number) noexcept {
    if (number < 0) return 1 + unsigned_digits(-static_cast<size_t>(number));
    return unsigned_digits(static_cast<size_t>(number));
  }
  static Py_ssize_t unsigned_digits(size_t n) noexcept {
    if (n < 10) return 1;
    Py_ssize_t digits = 1;
    for (; n >= 10000; n /= 10000) digits += 4;
    return digits + (n >= 10) + (n >= 100) + (n >= 1000);
  }

  struct Entry {
    Py_ssize_t number;
    PyObject* texts[kSlots];
  };
  // The entries of a page of hits (duckduckgo_search's default page holds
  // ten) stand in place, with nothing allocated; more in host memory, not a
  // std::vector: the module is built without C++ exceptions, and running
  // out of memory must be a MemoryError.
  static constexpr size_t kInPlace = 16;
  Entry in_place_[kInPlace];
  Entry* entries_ = in_place_;
  size_t count_ = 0;
  size_t capacity_ = kInPlace;
  Py_ssize_t length_ = 0;
  unsigned kinds_ = PyUnicode_1BYTE_KIND;  // every text's kind, as bits
  bool not_ascii_ = false;
};

}  // namespace orbivane
