#include "search/numbered_entries.h"

#include <cstring>

namespace orbivane {
namespace {

constexpr char kNumberEnd[] = ". ";
constexpr char kSecondLine[] = "\n   ";
constexpr char kUrlLine[] = "\n   URL: ";
constexpr char kSeparator[] = "\n\n";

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
    char* end = digits + sizeof digits;
    char* start = end;
    size_t n = value < 0 ? -static_cast<size_t>(value) : static_cast<size_t>(value);
    do {
      *--start = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    if (value < 0) *--start = '-';
    ascii(start, end - start);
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
  for (size_t i = 0; i < count_; ++i)
    for (PyObject* text : entries_[i].texts) Py_XDECREF(text);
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

Ref NumberedEntries::join() noexcept {
  Ref content = Ref::steal(PyUnicode_New(length_, max_char_));
  if (!content) return {};
  Writer out(content.get());
  for (size_t i = 0; i < count_; ++i) {
    Entry& entry = entries_[i];
    if (i > 0) out.literal(kSeparator);
    out.number(entry.number);
    out.literal(kNumberEnd);
    out.text(entry.texts[0]);
    Py_CLEAR(entry.texts[0]);
    if (entry.texts[1]) {
      out.literal(kSecondLine);
      out.text(entry.texts[1]);
      Py_CLEAR(entry.texts[1]);
    }
    out.literal(kUrlLine);
    out.text(entry.texts[2]);
    Py_CLEAR(entry.texts[2]);
  }
  count_ = 0;
  return content;
}

}  // namespace orbivane
