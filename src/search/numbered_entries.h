// The numbered plain-text entries both searches hand back:
//
//   1. <first line>
//      <second line>          (library hits and the abstract only)
//      URL: <link>
//
// entries joined with a blank line. Values are converted as format(value, "")
// does; the whole content is written in one pass into one string.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane {

// format(value, ""), taking `value` over: an exact str is handed back as it
// is, the same reference, without a call; null with the error set.
Ref format_text(Ref value) noexcept;

class NumberedEntries {
 public:
  NumberedEntries() = default;
  NumberedEntries(const NumberedEntries&) = delete;
  NumberedEntries& operator=(const NumberedEntries&) = delete;
  ~NumberedEntries();

  // Room for `count` entries up front. False with MemoryError set.
  bool reserve(size_t count) noexcept;
  bool empty() const noexcept { return count_ == 0; }
  size_t size() const noexcept { return count_; }

  // Takes texts made by format_text; `second` may be empty. False with the
  // host's error set (MemoryError included, inside the caller's guard).
  bool add(Py_ssize_t number, Ref first, Ref second, Ref url) noexcept;

  // All entries, joined; null with the host's error set. Spends the
  // entries: each text is released right after it is copied, while it is
  // still in cache, rather than in a second pass over all of them.
  Ref join() noexcept;

 private:
  struct Entry {
    Py_ssize_t number;
    PyObject* first;
    PyObject* second;
    PyObject* url;
  };
  // Host memory, not a std::vector: the module is built without C++
  // exceptions, and running out of memory must be a MemoryError.
  Entry* entries_ = nullptr;
  size_t count_ = 0;
  size_t capacity_ = 0;
  Py_ssize_t length_ = 0;
  Py_UCS4 max_char_ = 0x7f;
};

}  // namespace orbivane
