#include "search/numbered_entries.h"

#include <cstring>

namespace orbivane::search {
namespace {

constexpr char kNumberEnd[] = ". ";
constexpr char kSecondLine[] = "\n   ";
constexpr char kUrlLine[] = "\n   URL: ";
constexpr char kSeparator[] = "\n\n";

// `value` (from 1 up) in decimal, its last digit just before `end`.
void write_decimal(char* end, Py_ssize_t value) noexcept {
  do {
    *--end = static_cast<char>('0' + value % 10);
  } while ((value /= 10) != 0);
}

// Writes into a string of one kind; the kind is fixed per join. `kNarrow`:
// the target and every text are one byte per character (the common case,
// Latin-1 text), so every copy is a plain memcpy.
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

  // `value` (from 1 up) in decimal, `digits` characters long; written in
  // place when the target is one byte per character.
  void number(Py_ssize_t value, Py_ssize_t digits) noexcept {
    if (kNarrow || kind_ == PyUnicode_1BYTE_KIND) {
      write_decimal(static_cast<char*>(data_) + position_ + digits, value);
      position_ += digits;
    } else {
      char text[24];
      write_decimal(text + digits, value);
      ascii(text, digits);
    }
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
  return content;
}

template <class Out>
void NumberedEntries::write_entries(Out out) noexcept {
  bool first_entry = true;
  // Each entry's texts are released right after their copies (nothing
  // after this can fail), and code that a release may run (the __del__ of
  // a str subclass that a __format__ returned) cannot reach the entries.
  entries_.drain([&](Entry& entry) noexcept {
    if (!first_entry) out.literal(kSeparator);
    first_entry = false;
    out.number(entry.number, decimal_digits(entry.number));
    out.literal(kNumberEnd);
    out.text(entry.texts[0].get());
    if (entry.texts[1]) {
      out.literal(kSecondLine);
      out.text(entry.texts[1].get());
    }
    out.literal(kUrlLine);
    out.text(entry.texts[2].get());
  });
}

}  // namespace orbivane::search
