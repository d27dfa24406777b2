#include "search/numbered_entries.h"

#include <cstring>
#include <initializer_list>

#include "host/compat.h"
#include "host/names.h"

namespace orbivane {
namespace {

constexpr char kNumberEnd[] = ". ";
constexpr char kSecondLine[] = "\n   ";
constexpr char kUrlLine[] = "\n   URL: ";
constexpr char kSeparator[] = "\n\n";
template <size_t N>
constexpr Py_ssize_t length_of(const char (&)[N]) {
  return N - 1;
}

Py_ssize_t decimal_digits(Py_ssize_t number) noexcept {
  Py_ssize_t digits = number < 0 ? 2 : 1;
  for (size_t n = number < 0 ? -static_cast<size_t>(number) : static_cast<size_t>(number); n >= 10; n /= 10) ++digits;
  return digits;
}

// Writes into a string of one kind; the kind is fixed per join.
class Writer {
 public:
  explicit Writer(PyObject* target) noexcept
      : kind_(PyUnicode_KIND(target)), data_(PyUnicode_DATA(target)), target_(target) {}

  void ascii(const char* text, Py_ssize_t length) noexcept {
    if (kind_ == PyUnicode_1BYTE_KIND) {
      std::memcpy(static_cast<char*>(data_) + position_, text, length);
    } else {
      for (Py_ssize_t i = 0; i < length; ++i) PyUnicode_WRITE(kind_, data_, position_ + i, text[i]);
    }
    position_ += length;
  }

  template <size_t N>
  void literal(const char (&text)[N]) noexcept {
    ascii(text, N - 1);
  }

  void number(Py_ssize_t value) noexcept {
    char digits[24];
    Py_ssize_t count = decimal_digits(value);
    size_t n = value < 0 ? -static_cast<size_t>(value) : static_cast<size_t>(value);
    for (Py_ssize_t i = count - 1; i >= 0; --i, n /= 10) digits[i] = static_cast<char>('0' + n % 10);
    if (value < 0) digits[0] = '-';
    ascii(digits, count);
  }

  void text(PyObject* source) noexcept {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    const int kind = PyUnicode_KIND(source);
    if (kind == kind_) {
      std::memcpy(static_cast<char*>(data_) + position_ * kind, PyUnicode_DATA(source), length * kind);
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
  for (size_t i = 0; i < count_; ++i) {
    Py_XDECREF(entries_[i].first);
    Py_XDECREF(entries_[i].second);
    Py_XDECREF(entries_[i].url);
  }
  PyMem_Free(entries_);
}

bool NumberedEntries::reserve(size_t count) noexcept {
  if (count <= capacity_) return true;
  auto* grown = count <= PY_SSIZE_T_MAX / sizeof(Entry)
                    ? static_cast<Entry*>(PyMem_Realloc(entries_, count * sizeof(Entry)))
                    : nullptr;
  if (grown == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  entries_ = grown;
  capacity_ = count;
  return true;
}

bool NumberedEntries::add(Py_ssize_t number, Ref first, Ref second, Ref url) noexcept {
  Py_ssize_t length = decimal_digits(number) + length_of(kNumberEnd) + PyUnicode_GET_LENGTH(first.get()) +
                      length_of(kUrlLine) + PyUnicode_GET_LENGTH(url.get());
  for (PyObject* text : {first.get(), second.get(), url.get()}) {
    if (text && PyUnicode_MAX_CHAR_VALUE(text) > max_char_) max_char_ = PyUnicode_MAX_CHAR_VALUE(text);
  }
  if (second) length += length_of(kSecondLine) + PyUnicode_GET_LENGTH(second.get());
  if (count_ > 0) length += length_of(kSeparator);
  if (length > PY_SSIZE_T_MAX - length_) {
    PyErr_NoMemory();
    return false;
  }
  if (count_ == capacity_ && !reserve(capacity_ < 8 ? 8 : capacity_ * 2)) return false;
  // Owned by the entry from here on, written where it stays.
  Entry& entry = entries_[count_++];
  entry.number = number;
  entry.first = first.release();
  entry.second = second.release();
  entry.url = url.release();
  length_ += length;
  return true;
}

Ref NumberedEntries::join() noexcept {
  Ref content = Ref::steal(PyUnicode_New(length_, max_char_));
  if (!content) return {};
  Writer out(content.get());
  bool first_entry = true;
  for (size_t i = 0; i < count_; ++i) {
    Entry& entry = entries_[i];
    if (!first_entry) out.literal(kSeparator);
    first_entry = false;
    out.number(entry.number);
    out.literal(kNumberEnd);
    out.text(entry.first);
    Py_CLEAR(entry.first);
    if (entry.second) {
      out.literal(kSecondLine);
      out.text(entry.second);
      Py_CLEAR(entry.second);
    }
    out.literal(kUrlLine);
    out.text(entry.url);
    Py_CLEAR(entry.url);
  }
  count_ = 0;
  return content;
}

}  // namespace orbivane
