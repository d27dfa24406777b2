#include "policy/result_copy.h"

#include <limits>
#include <utility>

#include "host/compat.h"
#include "host/small_array.h"

namespace orbivane::policy {
namespace {

// Deeper than any answer of a search service. Freezing and thawing recurse
// on the C stack, so they stop here and leave the rest to copy.deepcopy.
constexpr int kMaxDepth = 64;

// The headers of a frozen list and dictionary: singletons that are never
// one of the scalars a frozen tuple holds, each followed by the length.
PyObject* list_header() noexcept { return Py_Ellipsis; }
PyObject* dict_header() noexcept { return Py_NotImplemented; }

bool is_immutable_scalar(PyObject* value) noexcept {
  return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) || PyFloat_CheckExact(value) ||
         PyBool_Check(value);
}

// What stands for a size that cannot be read: more than any answer kept,
// so that the answer is not kept, as for any other failure of the cache;
// small enough that adding it to a tally never wraps.
constexpr std::size_t kUnknownSize = std::numeric_limits<std::size_t>::max() / 4;

// Objects whose insides a copy shares with the rest of the program:
// classes, functions, code and weak references, which copy.deepcopy keeps
// as they are, and modules, which it refuses.
bool shared_with_the_program(PyObject* object) noexcept {
  return PyType_Check(object) || PyFunction_Check(object) || PyCFunction_Check(object) || PyCode_Check(object) ||
         PyModule_Check(object) || PyWeakref_Check(object);
}

// Whether object's own __sizeof__ tells what an instance of `type` holds:
// false where a class in its order defines __sizeof__ of its own (array,
// Decimal and their like keep their data outside the object, which only
// that method knows). An answer holding such a value is not kept, since its
// size cannot be trusted without running the method. The classes'
// dictionaries are read key by key, comparing str keys by their text, so no
// host code runs: a lookup would run the __eq__ of a key of a class's own
// whose hash is that of "__sizeof__".
bool sized_as_an_object(PyTypeObject* type) noexcept {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == &PyBaseObject_Type) return true;
    PyObject* dict = compat::type_dict(base);
    if (dict == nullptr) return false;
    Py_ssize_t position = 0;
    PyObject *name, *value;
    while (PyDict_Next(dict, &position, &name, &value))
      if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__sizeof__") == 0) return false;
  }
  return true;
}

// What `value` holds itself, as the __sizeof__ of the builtin type it is an
// instance of says: str's for a subclass of str, and so on, object's (its
// type's basic size and items) for the rest. That is the interpreter's own
// C function, never a method of the value's class, so no host code runs,
// and what the call makes (ints) the collector does not track. An exact
// str is read as str_bytes() reads it, None and the bools (the host's own,
// which no answer adds to) as nothing, and an int within a C long without a
// call.
std::size_t own_bytes(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return str_bytes(value);
  if (value == Py_None || PyBool_Check(value)) return 0;
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    (void)PyLong_AsLongAndOverflow(value, &overflow);  // cannot fail for an exact int
    if (overflow == 0) return sizeof(PyLongObject) + sizeof(long);
  }
  PyTypeObject* sized_as = PyUnicode_Check(value)     ? &PyUnicode_Type
                           : PyLong_Check(value)      ? &PyLong_Type
                           : PyBytes_Check(value)     ? &PyBytes_Type
                           : PyByteArray_Check(value) ? &PyByteArray_Type
                           : PyList_Check(value)      ? &PyList_Type
                           : PyDict_Check(value)      ? &PyDict_Type
                           : PySet_Check(value)       ? &PySet_Type
                           : PyFrozenSet_Check(value) ? &PyFrozenSet_Type
                                                      : &PyBaseObject_Type;
  if (sized_as == &PyBaseObject_Type && !shared_with_the_program(value) && !sized_as_an_object(Py_TYPE(value)))
    return kUnknownSize;
  Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(sized_as), "__sizeof__"));
  Ref size = method ? Ref::steal(PyObject_CallOneArg(method.get(), value)) : Ref();
  const std::size_t bytes = size ? PyLong_AsSize_t(size.get()) : static_cast<std::size_t>(-1);
  if (bytes != static_cast<std::size_t>(-1)) return bytes;
  PyErr_Clear();  // a MemoryError, or an object's size below zero
  return kUnknownSize;
}

// The estimate as a walk adds it up; false once past its limit.
struct Tally {
  std::size_t limit;
  std::size_t bytes = 0;

  bool add(std::size_t more) noexcept {
    bytes += more;
    return bytes <= limit;
  }
};

// Strong references on their way into a list or a tuple; growing the
// array runs no host code (host/small_array.h).
using References = SmallArray<Ref, 128>;  // ten hits of three fields, and more

// The references from `first` on as a new list or tuple (`make`), which
// takes them over. Made once they are all there and filled with no
// allocation between: a collection never sees it with empty slots.
Ref sequence_of(References& references, std::size_t first, PyObject* (*make)(Py_ssize_t)) noexcept {
  Ref sequence = Ref::steal(make(static_cast<Py_ssize_t>(references.size() - first)));
  if (!sequence) return {};
  PyObject** slots = PySequence_Fast_ITEMS(sequence.get());
  references.drain([&](Ref& item) noexcept { *slots++ = item.release(); }, first);
  return sequence;
}

// The one pass that freezes a JSON-shaped value. It makes no object the
// collector tracks (only ints: the lengths, and sizes), so no collection,
// finalizer or other thread runs while it reads: what it reads borrowed
// stays as it is until the walk ends.
class Freezer {
 public:
  explicit Freezer(std::size_t limit) noexcept : tally{limit} {}

  Tally tally;
  bool declined = false;  // not JSON-shaped as this takes it: copy.deepcopy instead
  References frozen;

  // 1 when frozen, 0 when declined or past the limit, -1 with the error set.
  // Every value takes a slot; a list or dictionary is rebuilt, so its own
  // size is that of its header's slots.
  int value(PyObject* value, int depth) noexcept {
    const bool is_list = PyList_CheckExact(value);
    if (!is_list && !PyDict_CheckExact(value)) {
      if (!is_immutable_scalar(value)) return decline();  // measured where copy.deepcopy copies it
      if (!tally.add(kCostPerValue + own_bytes(value))) return 0;
      return frozen.append(Ref::borrow(value)) ? 1 : -1;
    }
    if (!tally.add(kCostPerValue)) return 0;
    if (depth == kMaxDepth) return decline();
    for (int i = 0; i < depth; ++i)
      if (path_[i] == value) return decline();  // a cycle
    path_[depth] = value;
    return is_list ? list(value, depth) : dict(value, depth);
  }

 private:
  int decline() noexcept {
    declined = true;
    return 0;
  }

  bool header(PyObject* marker, Py_ssize_t length) noexcept {
    if (!frozen.append(Ref::borrow(marker))) return false;
    Ref count = Ref::steal(PyLong_FromSsize_t(length));
    return count && frozen.append(std::move(count));
  }

  int list(PyObject* source, int depth) noexcept {
    const Py_ssize_t n = PyList_GET_SIZE(source);
    if (!header(list_header(), n)) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const int status = value(PyList_GET_ITEM(source, i), depth + 1);
      if (status <= 0) return status;
    }
    return 1;
  }

  // A key's own size counts; its slot is counted with its value.
  int dict(PyObject* source, int depth) noexcept {
    if (!header(dict_header(), PyDict_GET_SIZE(source))) return -1;
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (PyDict_Next(source, &position, &key, &item)) {
      if (!is_immutable_scalar(key)) return decline();
      if (!tally.add(own_bytes(key))) return 0;
      if (!frozen.append(Ref::borrow(key))) return -1;
      const int status = value(item, depth + 1);
      if (status <= 0) return status;
    }
    return 1;
  }

  PyObject* path_[kMaxDepth];
};

// New lists and dictionaries out of a frozen tuple, which the caller holds
// and nobody can change: the collections that the allocations here may
// start change nothing this reads. A list's items are made before the list
// (on one stack for all the lists being thawed), since a collection, which
// any allocation may start before 3.12, runs host code (gc callbacks) that
// can reach every list there is.
class Thawer {
 public:
  explicit Thawer(PyObject* frozen) noexcept : frozen_(frozen) {}

  Ref value() noexcept {
    PyObject* item = next();
    if (item == list_header()) return list(PyLong_AsSsize_t(next()));
    if (item == dict_header()) return dict(PyLong_AsSsize_t(next()));
    return Ref::borrow(item);
  }

 private:
  PyObject* next() noexcept { return PyTuple_GET_ITEM(frozen_, position_++); }

  Ref list(Py_ssize_t n) noexcept {
    const std::size_t first = made_.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = value();
      if (!item || !made_.append(std::move(item))) return {};
    }
    return sequence_of(made_, first, PyList_New);
  }

  Ref dict(Py_ssize_t n) noexcept {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* key = next();
      Ref item = value();
      if (!item || PyDict_SetItem(dict.get(), key, item.get()) != 0) return {};
    }
    return dict;
  }

  PyObject* frozen_;
  Py_ssize_t position_ = 0;
  References made_;  // the items of the lists being thawed, innermost last
};

// The estimate of a value that copy.deepcopy is to copy, or of the copy it
// made: every object it holds at any depth counted once (a copy shares what
// the original shares), with its slot and its own size. The objects it
// holds are found as the collector finds them, through their types'
// traverse functions (the dictionaries' keys too), so what an instance
// holds in its attributes counts as well. It runs no host code, and once
// its set of the objects met is made, what it makes (sizes and addresses as
// ints) the collector does not track, so the borrowed objects it reads stay
// as they are; its stack is its own, not the C stack. 1, 0 when past the
// limit, -1 with the error set.
class Measure {
 public:
  explicit Measure(Tally& tally) noexcept : tally_(tally) {}

  int of(PyObject* value) noexcept {
    // Made before the walk, and hidden from the collector: adding the
    // addresses (ints) to it makes nothing the collector tracks.
    seen_ = Ref::steal(PySet_New(nullptr));
    if (!seen_) return -1;
    PyObject_GC_UnTrack(seen_.get());
    status_ = reach(value);
    while (status_ > 0 && !pending_.empty()) {
      PyObject* object = pending_.pop();
      if (PyDict_Check(object)) {
        Py_ssize_t position = 0;
        PyObject *key, *item;
        while (status_ > 0 && PyDict_Next(object, &position, &key, &item)) {
          status_ = reach(key);
          if (status_ > 0) status_ = reach(item);
        }
        if (PyDict_CheckExact(object)) continue;  // else what an instance of a subclass holds besides
      }
      if (status_ > 0) Py_TYPE(object)->tp_traverse(object, visit, this);  // stops at the first reach() not 1
    }
    return status_;
  }

 private:
  static int visit(PyObject* object, void* self) noexcept {
    auto* measure = static_cast<Measure*>(self);
    measure->status_ = measure->reach(object);
    return measure->status_ > 0 ? 0 : 1;
  }

  // Counts an object met for the first time, and walks into it unless it
  // holds nothing or is shared with the program.
  int reach(PyObject* object) noexcept {
    const Py_ssize_t met = PySet_GET_SIZE(seen_.get());
    Ref address = Ref::steal(PyLong_FromVoidPtr(object));
    if (!address || PySet_Add(seen_.get(), address.get()) != 0) return -1;
    if (PySet_GET_SIZE(seen_.get()) == met) return 1;
    if (!tally_.add(kCostPerValue + own_bytes(object))) return 0;
    if (!PyObject_IS_GC(object) || shared_with_the_program(object)) return 1;
    return pending_.append(object) ? 1 : -1;
  }

  Tally& tally_;
  int status_ = 1;                     // what the last reach() returned
  Ref seen_;                           // a set of the addresses met
  SmallArray<PyObject*, 64> pending_;  // borrowed: what is still to be walked
};

Ref deep_copy(PyObject* value) noexcept {
  Ref copy_module = Ref::steal(PyImport_ImportModule("copy"));
  if (!copy_module) return {};
  Ref deepcopy = Ref::steal(PyObject_GetAttrString(copy_module.get(), "deepcopy"));
  return deepcopy ? Ref::steal(PyObject_CallOneArg(deepcopy.get(), value)) : Ref();
}

}  // namespace

KeptHits keep_copy_of(PyObject* items, std::size_t limit) noexcept {
  {
    Freezer freezer(limit);
    const int status = freezer.value(items, 0);
    if (status < 0) return {};
    if (status > 0) {
      Ref frozen = sequence_of(freezer.frozen, 0, PyTuple_New);
      if (frozen) PyObject_GC_UnTrack(frozen.get());
      return {std::move(frozen), freezer.tally.bytes, true};
    }
    if (!freezer.declined) return {};  // past the limit
  }
  Tally tally{limit};
  if (Measure(tally).of(items) <= 0) return {};
  Ref copy = deep_copy(items);
  if (!copy) return {};
  // What the copy holds, which its own __deepcopy__ methods chose: the
  // original's parts it shares, and whatever they made.
  Tally kept{limit};
  if (Measure(kept).of(copy.get()) <= 0) return {};
  return {std::move(copy), kept.bytes, false};
}

Ref copy_of_kept(PyObject* kept, bool frozen) noexcept { return frozen ? Thawer(kept).value() : deep_copy(kept); }

std::size_t str_bytes(PyObject* text) noexcept {
  const bool compact_ascii = PyUnicode_IS_COMPACT_ASCII(text);
  const std::size_t header = compact_ascii                ? sizeof(PyASCIIObject)
                             : PyUnicode_IS_COMPACT(text) ? sizeof(PyCompactUnicodeObject)
                                                          : sizeof(PyUnicodeObject);
  // The NUL at the widest a character takes.
  std::size_t bytes = header + compat::text_storage_bytes(text) + sizeof(Py_UCS4);
  if (!compact_ascii) {
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(text);
    // A text in ASCII not stored compact shares its UTF-8 form with its text.
    if (compact->utf8 != nullptr && compact->utf8 != PyUnicode_DATA(text))
      bytes += static_cast<std::size_t>(compact->utf8_length) + 1;
  }
  return bytes;
}

}  // namespace orbivane::policy
