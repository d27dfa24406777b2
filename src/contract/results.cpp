#include "contract/results.h"

#include "contract/contract.h"
#include "host/compat.h"
#include "host/lookups.h"
#include "host/names.h"

namespace orbivane {
namespace {

template <std::size_t N>
bool prepare(const ResultShape<N>& shape) noexcept {
  PyObject*& kept = detail::the_result_keywords.*shape.keyword_names;
  if (kept) return true;
  Ref names = Ref::steal(PyTuple_New(N));
  if (!names) return false;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* name = PyUnicode_InternFromString(shape.keywords[i]);
    if (name == nullptr) return false;
    PyTuple_SET_ITEM(names.get(), i, name);
  }
  kept = names.release();
  return true;
}

}  // namespace

bool prepare_result_shapes() noexcept {
  return prepare(kFailureShape) && prepare(kSearchHitsShape) && prepare(kContentShape);
}

Ref lookup_tool_result(PyObject* globals) noexcept { return lookup_global(globals, contract_names().str_ToolResult); }

namespace {

// `name` as type.__call__ finds it on `type`: the value stored in the first
// namespace along the MRO that holds it, descriptors and all (a
// staticmethod stays one, where class attribute access would unwrap it).
// Null when absent, or with the error set.
Ref find_on_mro(PyTypeObject* type, PyObject* name) noexcept {
  // Held: a lookup that compares keys may run code that replaces __mro__.
  Ref mro = Ref::borrow(type->tp_mro);
  if (!mro) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
    PyObject* dict = compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i)));
    if (!dict) continue;
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value || PyErr_Occurred()) return Ref::borrow(value);
  }
  return {};
}

// The __init__ of a plain class: metaclass exactly `type`, object's __new__,
// not abstract, and a function written in Python found as __init__ on the
// MRO. Null for anything else.
PyObject* plain_class_init(PyObject* tool_result, Ref& init) noexcept {
  if (Py_TYPE(tool_result) != &PyType_Type) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(tool_result);
  if (type->tp_new != PyBaseObject_Type.tp_new || PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) return nullptr;
  init = find_on_mro(type, host_names().str___init__);
  if (!init) {
    PyErr_Clear();  // whatever failed, the general call below meets it again
    return nullptr;
  }
  return PyFunction_Check(init.get()) ? init.get() : nullptr;
}

}  // namespace

Ref call_tool_result(PyObject* tool_result, PyObject* const* values, PyObject* keyword_names) noexcept {
  const Py_ssize_t count = PyTuple_GET_SIZE(keyword_names);
  Ref init;
  if (PyObject* function = plain_class_init(tool_result, init)) {
    // What type.__call__ does for such a class, less the dictionary it
    // makes of the keywords: object.__new__ allocates, __init__ takes the
    // keywords as they are, and must return None.
    auto* type = reinterpret_cast<PyTypeObject*>(tool_result);
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return {};
    PyObject* args[1 + kMaxRecordKeywords];
    args[0] = self.get();
    for (Py_ssize_t i = 0; i < count; ++i) args[1 + i] = values[i];
    Ref returned = Ref::steal(PyObject_Vectorcall(function, args, 1, keyword_names));
    if (!returned) return {};
    if (returned.get() != Py_None) {
      PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(returned.get())->tp_name);
      return {};
    }
    return self;
  }
  return Ref::steal(PyObject_Vectorcall(tool_result, values, 0, keyword_names));
}

}  // namespace orbivane
