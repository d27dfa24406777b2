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
// that method knows). Read from the classes' dictionaries, so no host code
// runs; an answer holding such a value is not kept, since its size cannot
// be trusted without running the method.
bool sized_as_an_object(PyTypeObject* type) noexcept {
  PyObject* mro = type->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
    if (base == &PyBaseObject_Type) return true;
    PyObject* dict = compat::type_dict(base);
    if (dict == nullptr) return false;
    if (PyDict_GetItemString(dict, "__sizeof__") != nullptr) return false;
  }
  return true;
}

// What `value` holds itself as the __sizeof__ of the builtin type it is an
// instance of says: str's for a subclass of str, and so on, object's (its
// type's basic size and items) for the rest. That is the interpreter's own
// C function, never a method of the value's class, so no host code runs,
// and what the call makes (ints) the collector does not track.
std::size_t host_sizeof(PyObject* value) noexcept {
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

// What `value` holds itself: at least its size as sys.getsizeof() reads
// it for the scalars of an answer (read here, without a call, for all but
// an int beyond a C long), host_sizeof() for anything else.
std::size_t own_bytes(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return str_bytes(value);
  if (value == Py_None || PyBool_Check(value)) return 0;  // the host's own, which no answer adds to
  if (PyFloat_CheckExact(value)) return sizeof(PyFloatObject);
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    (void)PyLong_AsLongAndOverflow(value, &overflow);  // cannot fail for an exact int
    if (overflow == 0) return sizeof(PyLongObject) + sizeof(long);
  }
  return host_sizeof(value);
}

// The estimate as a walk adds it up, against its limit.
struct Tally {
  std::size_t limit;
  std::size_t bytes = 0;

  // One value's slot, and its own size unless it is a list or dictionary
  // that a frozen copy rebuilds (whose headers take slots of their own);
  // false once past the limit.
  bool add(PyObject* value) noexcept {
    bytes += kCostPerValue;
    if (!PyList_CheckExact(value) && !PyDict_CheckExact(value)) bytes += own_bytes(value);
    return bytes <= limit;
  }
  // One value of what copy.deepcopy is to copy: its slot and its own size,
  // whatever it is.
  bool add_object(PyObject* value) noexcept {
    bytes += kCostPerValue + own_bytes(value);
    return bytes <= limit;
  }
  // A dictionary key's own size; its slot is counted with its value.
  bool add_key(PyObject* key) noexcept {
    bytes += own_bytes(key);
    return bytes <= limit;
  }
};

// Strong references on their way into a list or a tuple; growing the
// array runs no host code (host/small_array.h).
using References = SmallArray<Ref, 128>;  // ten hits of three fields, and more

// The references from `first` on as a new list or tuple (`make` and `set`
// say which), which takes them over. Made once they are all there and filled
// with no allocation between: a collection never sees it with empty slots.
template <class Make, class Set>
Ref sequence_of(References& references, std::size_t first, Make make, Set set) noexcept {
  Ref sequence = Ref::steal(make(static_cast<Py_ssize_t>(references.size() - first)));
  if (!sequence) return {};
  Py_ssize_t i = 0;
  references.drain([&](Ref& item) noexcept { set(sequence.get(), i++, item.release()); }, first);
  return sequence;
}

Ref list_of(References& references, std::size_t first) noexcept {
  return sequence_of(references, first, PyList_New,
                     [](PyObject* list, Py_ssize_t i, PyObject* item) noexcept { PyList_SET_ITEM(list, i, item); });
}

Ref tuple_of(References& references) noexcept {
  return sequence_of(references, 0, PyTuple_New,
                     [](PyObject* tuple, Py_ssize_t i, PyObject* item) noexcept { PyTuple_SET_ITEM(tuple, i, item); });
}

// The one pass that freezes a JSON-shaped value. It makes no object the
// collector tracks (only the lengths, which are ints), so no collection,
// finalizer or other thread runs while it reads: what it reads borrowed
// stays as it is until the walk ends.
class Freezer {
 public:
  explicit Freezer(std::size_t limit) noexcept : tally{limit} {}

  Tally tally;
  bool declined = false;  // not JSON-shaped as this takes it: copy.deepcopy instead
  References frozen;

  // 1 when frozen, 0 when declined or past the limit, -1 with the error set.
  int value(PyObject* value, int depth) noexcept {
    // Containers tested first: a list of hits holds dictionaries.
    const bool is_list = PyList_CheckExact(value);
    if (!is_list && !PyDict_CheckExact(value)) {
      if (!is_immutable_scalar(value)) return decline();  // measured where copy.deepcopy copies it
      if (!tally.add(value)) return 0;
      return frozen.append(Ref::borrow(value)) ? 1 : -1;
    }
    if (!tally.add(value)) return 0;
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

  int dict(PyObject* source, int depth) noexcept {
    const Py_ssize_t n = PyDict_GET_SIZE(source);
    if (!header(dict_header(), n)) return -1;
    Py_ssize_t position = 0;
    PyObject *key, *item;
    while (PyDict_Next(source, &position, &key, &item)) {
      if (!is_immutable_scalar(key)) return decline();
      if (!tally.add_key(key)) return 0;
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
    if (item == list_header()) return list(length());
    if (item == dict_header()) return dict(length());
    return Ref::borrow(item);
  }

 private:
  PyObject* next() noexcept { return PyTuple_GET_ITEM(frozen_, position_++); }
  Py_ssize_t length() noexcept { return PyLong_AsSsize_t(next()); }

  Ref list(Py_ssize_t n) noexcept {
    const std::size_t first = made_.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = value();
      if (!item || !made_.append(std::move(item))) return {};
    }
    return list_of(made_, first);
  }

  Ref dict(Py_ssize_t n) noexcept {
    Ref dict = Ref::steal(PyDict_New());
    for (Py_ssize_t i = 0; dict && i < n; ++i) {
      PyObject* key = next();
      // A scalar, the usual value of a hit, goes in as the tuple holds it.
      PyObject* item = PyTuple_GET_ITEM(frozen_, position_);
      if (item != list_header() && item != dict_header()) {
        ++position_;
        if (PyDict_SetItem(dict.get(), key, item) != 0) return {};
        continue;
      }
      Ref nested = value();
      if (!nested || PyDict_SetItem(dict.get(), key, nested.get()) != 0) return {};
    }
    return dict;
  }

  PyObject* frozen_;
  Py_ssize_t position_ = 0;
  References made_;  // the items of the lists being thawed, innermost last
};

// A walk of what a copy holds counts shared objects and goes no further.
bool walked_into(PyObject* object) noexcept { return PyObject_IS_GC(object) && !shared_with_the_program(object); }

// The estimate of a value that copy.deepcopy is to copy, or of the copy it
// made: every object it holds at any depth counted once (a copy shares what
// the original shares), with its own size. The objects it holds are found
// as the collector finds them, through their types' traverse functions
// (the dictionaries' keys too), so what an instance holds in its
// attributes counts as well. It runs no host code, and once its set of the
// objects met is made, what it makes (sizes and addresses as ints) the
// collector does not track, so the borrowed objects it reads stay as they
// are; its stack is its own, not the C stack. 1, 0 when past the limit, -1
// with the error set.
class Measure {
 public:
  explicit Measure(Tally& tally) noexcept : tally_(tally) {}

  int of(PyObject* value) noexcept {
    // Made before the walk, and hidden from the collector: adding the
    // addresses (ints) to it makes nothing the collector tracks.
    seen_ = Ref::steal(PySet_New(nullptr));
    if (!seen_) return -1;
    PyObject_GC_UnTrack(seen_.get());
    int status = reach(value);
    while (status > 0 && !pending_.empty()) {
      PyObject* object = pending_.pop();
      if (PyDict_Check(object)) {
        Py_ssize_t position = 0;
        PyObject *key, *item;
        while (status > 0 && PyDict_Next(object, &position, &key, &item)) {
          status = reach(key);
          if (status > 0) status = reach(item);
        }
        if (PyDict_CheckExact(object)) continue;  // else what an instance of a subclass holds besides
      }
      if (status <= 0) break;
      status_ = 1;
      Py_TYPE(object)->tp_traverse(object, visit, this);  // stops at the first reach() that is not 1
      status = status_;
    }
    return status;
  }

 private:
  static int visit(PyObject* object, void* self) noexcept {
    auto* measure = static_cast<Measure*>(self);
    measure->status_ = measure->reach(object);
    return measure->status_ > 0 ? 0 : 1;
  }

  int reach(PyObject* object) noexcept {
    const Py_ssize_t met = PySet_GET_SIZE(seen_.get());
    Ref address = Ref::steal(PyLong_FromVoidPtr(object));
    if (!address || PySet_Add(seen_.get(), address.get()) != 0) return -1;
    if (PySet_GET_SIZE(seen_.get()) == met) return 1;  // met before
    if (!tally_.add_object(object)) return 0;
    if (!walked_into(object)) return 1;
    return pending_.append(object) ? 1 : -1;
  }

  Tally& tally_;
  int status_ = 1;                     // what the last reach() from visit() returned
  Ref seen_;                           // a set of the addresses met
  SmallArray<PyObject*, 64> pending_;  // borrowed: what is still to be walked
};

Ref copy_module_deep_copy(PyObject* value) noexcept {
  Ref copy_module = Ref::steal(PyImport_ImportModule("copy"));
  if (!copy_module) return {};
  Ref deepcopy = Ref::steal(PyObject_GetAttrString(copy_module.get(), "deepcopy"));
  return deepcopy ? Ref::steal(PyObject_CallOneArg(deepcopy.get(), value)) : Ref();
}

}  // namespace

KeptHits keep_copy_of(PyObject* items, std::size_t limit) noexcept {
  KeptHits result;
  Ref held = Ref::borrow(items);
  {
    Freezer freezer(limit);
    const int status = freezer.value(items, 0);
    if (status < 0) return {};
    if (status > 0) {
      result.kept = tuple_of(freezer.frozen);
      if (result.kept) PyObject_GC_UnTrack(result.kept.get());
      result.bytes = freezer.tally.bytes;
      result.form = KeptForm::frozen;
      return result;
    }
    if (!freezer.declined) return {};  // past the limit
  }
  Tally tally{limit};
  if (Measure(tally).of(items) <= 0) return {};
  Ref copy = copy_module_deep_copy(items);
  if (!copy) return {};
  // What the copy holds, which its own __deepcopy__ methods chose: the
  // original's parts it shares, and whatever they made.
  Tally kept{limit};
  if (Measure(kept).of(copy.get()) <= 0) return {};
  result.kept = std::move(copy);
  result.bytes = kept.bytes;
  result.form = KeptForm::deep_copy;
  return result;
}

Ref copy_of_kept(PyObject* kept, KeptForm form) noexcept {
  Ref held = Ref::borrow(kept);
  return form == KeptForm::frozen ? Thawer(kept).value() : copy_module_deep_copy(kept);
}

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
