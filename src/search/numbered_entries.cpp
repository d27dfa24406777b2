#include "search/numbered_entries.h"

#include <cstring>

namespace orbivane {
namespace {

constexpr char kNumberEnd[] = ". ";
constexpr char kSecondLine[] = "\n   ";
constexpr char kUrlLine[] = "\n   URL: ";
constexpr char kSeparator[] = "\n\n";

// The decimal digits of `value`, ending just before `end`.
void write_digits(char* end, Py_ssize_t value, const char* pairs) noexcept {
  size_t n = value < 0 ? -static_cast<size_t>(value) : static_cast<size_t>(value);
  for (; n >= 100; n /= 100) {
    end -= 2;
    std::memcpy(end, pairs + 2 * (n % 100), 2);
  }
  if (n >= 10) {
    end -= 2;
    std::memcpy(end, pairs + 2 * n, 2);
  } else {
    *--end = static_cast<char>('0' + n);
  }
  if (value < 0) *--end = '-';
}

// Writes into a string of one kind; the kind is fixed per join. `kNarrow`:
// the target and every text are one byte per character (the common case,
// Latin-1 text), so nothing needs a test of kinds.
template <bool kNarrow>
class Writer {
 public:
  explicit Writer(PyObject* target) noexcept
      : kind_(kNarrow ? static_cast<int>(PyUnicode_1BYTE_KIND) : static_cast<int>(PyUnicode_KIND(target))),
        data_(PyUnicode_DATA(target)),
        target_(target) {}

  void ascii(const char* text, Py_ssize_t length) noexcept {
    if (kNarrow || kind_ == PyUnicode_1BYTE_KIND) {
      std::memcpy(static_cast<char*>(data_) + position_, text, static_cast<size_t>(length));
    } else {
      for (Py_ssize_t i = 0; i < length; ++i) PyUnicode_WRITE(kind_, data_, position_ + i, text[i]);
    }
    position_ += length;
  }

  template <size_t N>
  void literal(const char (&text)[N]) noexcept {
    ascii(text, N - 1);
  }

  // Written in place, two digits per step from a table, last digits
  // first; `digits` is the count of characters, sign included.
  void number(Py_ssize_t value, Py_ssize_t digits) noexcept {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    if (!kNarrow && kind_ != PyUnicode_1BYTE_KIND) {
      char text[24];
      write_digits(text + digits, value, kPairs);
      ascii(text, digits);
      return;
    }
    write_digits(static_cast<char*>(data_) + position_ + digits, value, kPairs);
    position_ += digits;
  }

  void text(PyObject* source) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    if (kNarrow) {
      std::memcpy(static_cast<char*>(data_) + position_, PyUnicode_DATA(source), static_cast<size_t>(length));
    } else if (const int kind = PyUnicode_KIND(source); kind == kind_) {
      std::memcpy(static_cast<char*>(data_) + position_ * kind, PyUnicode_DATA(source),
                  static_cast<size_t>(length * kind));
    } else {
      // Only ever widening: the target's kind fits the widest source.
      PyUnicode_CopyCharacters(target_, position_, source, 0, length);
    }
    position_ += length;
  }

 private:
  int kind_;
  void* data_;
  PyObject* target_;
  Py_ssize_t position_ = 0;
};

}  // namespace

Ref format_text(Ref value) noexcept {
  if (!value) return {};
  if (!PyUnicode_CheckExact(value.get())) value = Ref::steal(PyObject_Format(value.get(), host_names().text_empty));
  if (value && compat::ready(value.get()) < 0) return {};
  return value;
}

NumberedEntries::~NumberedEntries() {
  for (size_t i = 0; i < count_; ++i)
    for (PyObject* text : entries_[i].texts) Py_XDECREF(text);
  if (entries_ != in_place_) PyMem_Free(entries_);
}

bool NumberedEntries::reserve(size_t count) noexcept {
  if (count <= capacity_) return true;
  const bool moving_out = entries_ == in_place_;
  auto* grown = count <= PY_SSIZE_T_MAX / sizeof(Entry)
                    ? static_cast<Entry*>(PyMem_Realloc(moving_out ? nullptr : entries_, count * sizeof(Entry)))
                    : nullptr;
  if (grown == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  if (moving_out) std::memcpy(static_cast<void*>(grown), in_place_, count_ * sizeof(Entry));
  entries_ = grown;
  capacity_ = count;
  return true;
}

Ref NumberedEntries::join() noexcept {
  const Py_UCS4 max_char = (kinds_ & PyUnicode_4BYTE_KIND)   ? 0x10ffff
                           : (kinds_ & PyUnicode_2BYTE_KIND) ? 0xffff
                           : not_ascii_                      ? 0xff
                                                             : 0x7f;
  Ref content = Ref::steal(PyUnicode_New(length_, max_char));
  if (!content) return {};
  if (kinds_ == PyUnicode_1BYTE_KIND) {
    write_entries(Writer<true>(content.get()));
  } else {
    write_entries(Writer<false>(content.get()));
  }
  count_ = 0;
  return content;
}

template <class Out>
void NumberedEntries::write_entries(Out out) noexcept {
  for (size_t i = 0; i < count_; ++i) {
    Entry& entry = entries_[i];
    if (i > 0) out.literal(kSeparator);
    out.number(entry.number, decimal_digits(entry.number));
    out.literal(kNumberEnd);
    // Released right after the copy, without clearing the slots: nothing
    // after this can fail, join() forgets every entry once done, and code
    // that a release may run (the __del__ of a str subclass that a
    // __format__ returned) cannot reach them.
    out.text(entry.texts[0]);
    Py_DECREF(entry.texts[0]);
    if (entry.texts[1]) {
      out.literal(kSecondLine);
      out.text(entry.texts[1]);
      Py_DECREF(entry.texts[1]);
    }
    out.literal(kUrlLine);
    out.text(entry.texts[2]);
    Py_DECREF(entry.texts[2]);
  }
}

}  // namespace orbivane
