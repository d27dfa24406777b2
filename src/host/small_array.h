// A growing array for the module's own short lists: the first `kInPlace`
// elements stand inside the object, with nothing allocated; past that they
// move to memory of the host's raw allocator. Not a std::vector: the module
// is built without C++ exceptions (host/build_rules.h), so running out of
// memory must come back as MemoryError; and the raw allocator starts no
// collection, so growing the array runs no host code.
//
// Elements are plain values (borrowed PyObject*, structs of numbers) or
// owning ones (Ref, structs of Refs). The array lets go of them last first,
// as the host's own list and tuple release their items (or first to last
// when drained), and each element has left the array before it is
// destroyed, so code that a release runs never finds it half there.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "host/build_rules.h"

namespace orbivane {

template <class T, std::size_t kInPlace>
class SmallArray {
  static_assert(kInPlace > 0, "the doubling starts from the room in place");
  static_assert(std::is_nothrow_move_constructible_v<T> && std::is_nothrow_destructible_v<T>);

 public:
  SmallArray() noexcept = default;
  SmallArray(const SmallArray&) = delete;
  SmallArray& operator=(const SmallArray&) = delete;
  ~SmallArray() {
    clear();
    if (items_ != in_place()) PyMem_RawFree(static_cast<void*>(items_));
  }

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  T* data() noexcept { return items_; }
  const T* data() const noexcept { return items_; }
  T& operator[](std::size_t i) noexcept { return items_[i]; }
  const T& operator[](std::size_t i) const noexcept { return items_[i]; }
  T& back() noexcept { return items_[count_ - 1]; }
  T* begin() noexcept { return items_; }
  T* end() noexcept { return items_ + count_; }

  // Room for `count` elements in all, so that appending up to that many
  // allocates nothing. False with MemoryError set.
  bool reserve(std::size_t count) noexcept {
    if (count <= capacity_) return true;
    T* grown = count <= static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(T)
                   ? static_cast<T*>(PyMem_RawMalloc(count * sizeof(T)))
                   : nullptr;
    if (grown == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count_ != 0) std::memcpy(static_cast<void*>(grown), static_cast<const void*>(items_), count_ * sizeof(T));
    } else {
      for (std::size_t i = 0; i < count_; ++i) {
        ::new (static_cast<void*>(grown + i)) T(std::move(items_[i]));
        items_[i].~T();
      }
    }
    if (items_ != in_place()) PyMem_RawFree(static_cast<void*>(items_));
    items_ = grown;
    capacity_ = count;
    return true;
  }

  // A new last element made from `args`; null with MemoryError set, and
  // nothing made (an owning argument passed as a temporary is released by
  // the caller's expression).
  template <class... Args>
  T* append(Args&&... args) noexcept {
    if (count_ == capacity_ && !reserve(capacity_ * 2)) return nullptr;
    T* item = ::new (static_cast<void*>(items_ + count_)) T(std::forward<Args>(args)...);
    ++count_;
    return item;
  }

  // The last element, taken out; the array must not be empty.
  T pop() noexcept {
    T* last = items_ + --count_;
    T item(std::move(*last));
    last->~T();
    return item;
  }

  // Hands the elements from `first` on to `visit`, in order, each
  // destroyed right after its visit: one pass, while each is in cache. The
  // array ends before `first` from the start, so code that a destructor
  // runs finds none of them in it.
  template <class Visit>
  void drain(Visit&& visit, std::size_t first = 0) noexcept {
    const std::size_t count = count_;
    count_ = first;
    for (std::size_t i = first; i < count; ++i) {
      visit(items_[i]);
      items_[i].~T();
    }
  }

  // Lets go of the elements from `count` on, last first.
  void truncate(std::size_t count) noexcept {
    while (count_ > count) items_[--count_].~T();
  }
  void clear() noexcept { truncate(0); }

 private:
  T* in_place() noexcept { return reinterpret_cast<T*>(in_place_); }

  alignas(T) unsigned char in_place_[kInPlace * sizeof(T)];
  T* items_ = reinterpret_cast<T*>(in_place_);
  std::size_t count_ = 0;
  std::size_t capacity_ = kInPlace;
};

}  // namespace orbivane
