#include "search/result_copy.h"

#include <cstdint>
#include <cstring>

#include "host/compat.h"

namespace orbivane::search {
namespace {

// Deeper than any answer of a search service; the one-pass copy recurses on
// the C stack, so it stops here and leaves the rest to copy.deepcopy.
constexpr int kMaxDepth = 64;

bool is_immutable_scalar(PyObject* value) noexcept {
  return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
         PyFloat_CheckExact(value) || PyBool_Check(value);
}

// The addresses of the containers a walk has met, in an open-addressed
// table that doubles as it fills; the first few need no allocation. Only
// compared, never dereferenced: an address freed and reused while the walk
// runs reads as "met before", which sends the value to copy.deepcopy.
class SeenContainers {
 public:
  SeenContainers() noexcept = default;
  SeenContainers(const SeenContainers&) = delete;
  SeenContainers& operator=(const SeenContainers&) = delete;
  ~SeenContainers() {
    if (slots_ != inline_) PyMem_Free(slots_);
  }

  // 1 when `object` is new (and now recorded), 0 when met before, -1 with
  // MemoryError set.
  int add(PyObject* object) noexcept {
    if ((count_ + 1) * 2 > capacity_ && !grow()) return -1;
    std::size_t i = slot_of(object, capacity_);
    while (slots_[i] != nullptr) {
      if (slots_[i] == object) return 0;
      i = (i + 1) & (capacity_ - 1);
    }
    slots_[i] = object;
    ++count_;
    return 1;
  }

 private:
  static constexpr std::size_t kInline = 32;

  static std::size_t slot_of(PyObject* object, std::size_t capacity) noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h ^ (h >> 32)) & (capacity - 1);
  }

  bool grow() noexcept {
    const std::size_t capacity = capacity_ * 2;
    auto** slots = static_cast<PyObject**>(PyMem_Calloc(capacity, sizeof(PyObject*)));
    if (slots == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    for (std::size_t j = 0; j < capacity_; ++j) {
      if (slots_[j] == nullptr) continue;
      std::size_t i = slot_of(slots_[j], capacity);
      while (slots[i] != nullptr) i = (i + 1) & (capacity - 1);
      slots[i] = slots_[j];
    }
    if (slots_ != inline_) PyMem_Free(slots_);
    slots_ = slots;
    capacity_ = capacity;
    return true;
  }

  PyObject* inline_[kInline] = {};
  PyObject** slots_ = inline_;
  std::size_t capacity_ = kInline;
  std::size_t count_ = 0;
};

// The estimate as a walk adds it up, against its limit.
struct Tally {
  std::size_t limit;
  std::size_t bytes = 0;
  bool too_large = false;

  // One value's slot and text; false once past the limit.
  bool add(PyObject* value) noexcept {
    bytes += kCostPerValue;
    if (PyUnicode_CheckExact(value)) bytes += text_bytes(value);
    too_large = bytes > limit;
    return !too_large;
  }
  // A dictionary key's text; its slot is counted with its value.
  bool add_key(PyObject* key) noexcept {
    if (PyUnicode_CheckExact(key)) bytes += text_bytes(key);
    too_large = bytes > limit;
    return !too_large;
  }
};

// The one-pass copy of a JSON-shaped value. Every method returns the copy,
// or empty: with the host's error set on a failure, else with `declined`
// (copy.deepcopy takes the value) or `tally.too_large` set.
//
// The copy allocates, and before 3.12 an allocation may start a collection
// that runs host code (finalizers, gc callbacks) in the middle of it. So
// nothing read from a container is trusted after an allocation: each value
// is held by a strong reference from the moment it is read, a list's size is
// read again before each item, and a list or dictionary that changed under
// the copy is declined.
class JsonCopy {
 public:
  explicit JsonCopy(std::size_t limit) noexcept : tally{limit} {}

  Tally tally;
  bool declined = false;

  // `value` must be held by the caller.
  Ref value(PyObject* value, int depth) noexcept {
    if (!tally.add(value)) return {};
    if (is_immutable_scalar(value)) return Ref::borrow(value);
    const bool is_list = PyList_CheckExact(value);
    if ((!is_list && !PyDict_CheckExact(value)) || depth >= kMaxDepth) return decline();
    const int added = seen_.add(value);
    if (added <= 0) return added < 0 ? Ref() : decline();  // met before: shared, or a cycle
    return is_list ? list(value, depth + 1) : dict(value, depth + 1);
  }

 private:
  Ref decline() noexcept {
    declined = true;
    return {};
  }

  Ref list(PyObject* source, int depth) noexcept {
    const Py_ssize_t n = PyList_GET_SIZE(source);
    Ref copy = Ref::steal(PyList_New(n));
    if (!copy) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (PyList_GET_SIZE(source) != n) return decline();
      Ref item = Ref::borrow(PyList_GET_ITEM(source, i));
      Ref item_copy = value(item.get(), depth);
      if (!item_copy) return {};
      PyList_SET_ITEM(copy.get(), i, item_copy.release());
    }
    return copy;
  }

  // A shallow copy first, made by the host in one go, then its containers
  // replaced by their copies: the walk runs over this copy, not over the
  // source that host code might change.
  Ref dict(PyObject* source, int depth) noexcept {
    Ref copy = Ref::steal(PyDict_Copy(source));
    if (!copy) return {};
    const Py_ssize_t size = PyDict_GET_SIZE(copy.get());
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (PyDict_Next(copy.get(), &position, &key, &item)) {
      if (!is_immutable_scalar(key)) return decline();
      if (!tally.add_key(key)) return {};
      if (is_immutable_scalar(item)) {
        if (!tally.add(item)) return {};
        continue;
      }
      Ref held_key = Ref::borrow(key);
      Ref held_item = Ref::borrow(item);
      Ref item_copy = value(held_item.get(), depth);
      // Setting an existing key keeps the table, so the walk goes on in place.
      if (!item_copy || PyDict_SetItem(copy.get(), held_key.get(), item_copy.get()) != 0) return {};
      if (PyDict_GET_SIZE(copy.get()) != size) return decline();
    }
    return copy;
  }

  SeenContainers seen_;
};

// A stack of borrowed containers still to be walked.
class PendingContainers {
 public:
  PendingContainers() noexcept = default;
  PendingContainers(const PendingContainers&) = delete;
  PendingContainers& operator=(const PendingContainers&) = delete;
  ~PendingContainers() { PyMem_Free(items_); }

  bool push(PyObject* container) noexcept {
    if (count_ == capacity_) {
      const std::size_t capacity = capacity_ ? capacity_ * 2 : 64;
      auto** items = static_cast<PyObject**>(PyMem_Realloc(items_, capacity * sizeof(PyObject*)));
      if (items == nullptr) {
        PyErr_NoMemory();
        return false;
      }
      items_ = items;
      capacity_ = capacity;
    }
    items_[count_++] = container;
    return true;
  }
  PyObject* pop() noexcept { return count_ ? items_[--count_] : nullptr; }

 private:
  PyObject** items_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t count_ = 0;
};

// The estimate of a value that copy.deepcopy is to copy: the same count,
// through exact lists, tuples and dictionaries at any depth, each container
// once (deepcopy's copy shares what the original shares); any other object
// counts its slot alone. The walk runs no host code and makes no object, so
// the borrowed containers it reads stay as they are; its stack is its own,
// not the C stack. 1, 0 when past the limit, -1 with the error set.
int measure(PyObject* value, Tally& tally) noexcept {
  SeenContainers seen;
  PendingContainers pending;
  auto reach = [&](PyObject* item) noexcept -> int {
    if (!tally.add(item)) return 0;
    if (!PyList_CheckExact(item) && !PyTuple_CheckExact(item) && !PyDict_CheckExact(item)) return 1;
    const int added = seen.add(item);
    if (added <= 0) return added;
    return pending.push(item) ? 1 : -1;
  };
  int status = reach(value);
  for (PyObject* container; status > 0 && (container = pending.pop()) != nullptr;) {
    if (PyDict_CheckExact(container)) {
      Py_ssize_t position = 0;
      PyObject *key, *item;
      while (status > 0 && PyDict_Next(container, &position, &key, &item))
        status = tally.add_key(key) ? reach(item) : 0;
      continue;
    }
    const bool is_list = PyList_CheckExact(container);
    const Py_ssize_t n = is_list ? PyList_GET_SIZE(container) : PyTuple_GET_SIZE(container);
    for (Py_ssize_t i = 0; status > 0 && i < n; ++i)
      status = reach(is_list ? PyList_GET_ITEM(container, i) : PyTuple_GET_ITEM(container, i));
  }
  if (status < 0) return -1;
  return tally.too_large ? 0 : 1;
}

Ref copy_module_deep_copy(PyObject* value) noexcept {
  Ref copy_module = Ref::steal(PyImport_ImportModule("copy"));
  if (!copy_module) return {};
  Ref deepcopy = Ref::steal(PyObject_GetAttrString(copy_module.get(), "deepcopy"));
  return deepcopy ? Ref::steal(PyObject_CallOneArg(deepcopy.get(), value)) : Ref();
}

}  // namespace

std::size_t text_bytes(PyObject* text) noexcept { return compat::text_storage_bytes(text); }

CopyOfHits copy_hits(PyObject* items, std::size_t limit, bool json_shaped) noexcept {
  CopyOfHits result;
  Ref held = Ref::borrow(items);
  if (json_shaped) {
    JsonCopy json(limit);
    result.copy = json.value(items, 0);
    result.bytes = json.tally.bytes;
    result.json_shaped = bool(result.copy);
    if (!json.declined) return result;  // copied, too large, or failed
  }
  Tally tally{limit};
  if (limit != kNoLimit && measure(items, tally) <= 0) return {};
  result.copy = copy_module_deep_copy(items);
  result.bytes = tally.bytes;
  result.json_shaped = false;
  return result;
}

}  // namespace orbivane::search
