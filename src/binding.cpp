// Call binding, read from the member's description. In Python terms, for
//   def execute(self, query="", max_results=5, **kwargs)
// it does what the host's own binding does, with three differences that
// callers see: extra keywords are dropped unseen, `max_results` is turned
// into an exact int (int(x) for any number), and `query` must be exactly a
// str. `max_results` is converted before `query` is checked.
#include "binding.h"

#include "compat.h"

namespace orbivane {
namespace {

// Row 1 of the messages: "f() takes exactly 3 positional arguments (2 given)".
void raise_count_error(const MemberSpec& spec, const char* relation, int expected, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.message_name,
               relation, static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", given);
}

bool all_required(const MemberSpec& spec) noexcept { return spec.required_count == spec.parameter_count; }

// The parameter a keyword names, or -1. Parameters not yet filled by a
// positional value are searched first; identity first, since the host hands
// us interned names, then by value. -2 on error.
int find_parameter(const MemberSpec& spec, PyObject* key, Py_ssize_t positional) noexcept {
  const Constants& k = constants();
  const int count = spec.parameter_count;
  for (int i = static_cast<int>(positional); i < count; ++i)
    if (k.*spec.parameters[i] == key) return i;
  for (int i = 0; i < positional && i < count; ++i)
    if (k.*spec.parameters[i] == key) return i;

  const bool exact = PyUnicode_CheckExact(key);
  if (compat::ready(key) < 0) return -2;  // a name built by the legacy API
  auto equal = [&](int i) -> int {
    PyObject* name = k.*spec.parameters[i];
    if (exact) {
      if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key)) return 0;
      const int order = PyUnicode_Compare(name, key);
      return order == -1 && PyErr_Occurred() ? -1 : order == 0;
    }
      return PyObject_RichCompareBool(name, key, Py_EQ);
  };
  for (int pass = 0; pass < 2; ++pass) {
    const int from = pass == 0 ? static_cast<int>(positional) : 0;
    const int to = pass == 0 ? count : static_cast<int>(positional < count ? positional : count);
    for (int i = from; i < to; ++i) {
      int result = equal(i);
      if (result < 0) return -2;
      if (result) return i;
    }
  }
  return -1;
}

// The common call: positional values only, of the exact types. Nothing to
// check but the count, nothing to convert.
bool bind_positional_exact(const MemberSpec& spec, PyObject* const* args, Py_ssize_t given,
                           PyObject* bound[3]) noexcept {
  if (given < spec.required_count || given > spec.parameter_count) return false;
  const Constants& k = constants();
  for (int i = 0; i < spec.parameter_count; ++i) {
    if (i < given) {
      bound[i] = args[i];
    } else if (spec.defaults[i]) {
      bound[i] = k.*spec.defaults[i];
    } else {
      return false;
    }
  }
  return !spec.typed || (PyUnicode_CheckExact(bound[1]) && PyLong_CheckExact(bound[2]));
}

}  // namespace

Binding bind_arguments(const MemberSpec& spec, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                       PyObject* bound[3], Ref& converted) noexcept {
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  if (kwnames == nullptr && bind_positional_exact(spec, args, given, bound)) return Binding::bound;

  const Constants& k = constants();
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  const int count = spec.parameter_count;

  // 1. Positional count, before any keyword is looked at.
  if (given > count || (keywords == 0 && given < spec.required_count)) {
    if (all_required(spec))
      raise_count_error(spec, "exactly", count, given);
    else if (given > count)
      raise_count_error(spec, "at most", count, given);
    else
      raise_count_error(spec, "at least", spec.required_count, given);
    return Binding::failed;
  }

  // 2. Positional values fill the first parameters.
  for (int i = 0; i < count; ++i) bound[i] = i < given ? args[i] : nullptr;

  // 3. Keywords, in the order of the call.
  for (Py_ssize_t j = 0; j < keywords; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.message_name);
      return Binding::failed;
    }
    const int index = find_parameter(spec, key, given);
    if (index == -2) return Binding::failed;
    if (index >= given) {
      bound[index] = args[given + j];
    } else if (index >= 0) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", spec.message_name, key);
      return Binding::failed;
    } else if (!spec.extra_keywords) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.message_name, key);
      return Binding::failed;
    }
  }

  // 4. Defaults.
  for (int i = spec.required_count; i < count; ++i)
    if (bound[i] == nullptr && spec.defaults[i] != nullptr) bound[i] = k.*spec.defaults[i];

  // 5. Required parameters.
  for (int i = 0; i < spec.required_count; ++i) {
    if (bound[i] == nullptr) {
      raise_count_error(spec, all_required(spec) ? "exactly" : "at least",
                        all_required(spec) ? count : spec.required_count, i);
      return Binding::failed;
    }
  }

  if (!spec.typed) return Binding::bound;

  // 6. `max_results` becomes an exact int.
  PyObject* max_results = bound[2];
  if (!PyLong_CheckExact(max_results)) {
    if (!PyNumber_Check(max_results)) {
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                   "max_results", "int", Py_TYPE(max_results)->tp_name);
      return Binding::failed;
    }
    converted = Ref::steal(PyNumber_Long(max_results));
    if (!converted) return Binding::failed;
    bound[2] = converted.get();
  }

  // 7. `query` must be a str; by default exactly one.
  PyObject* query = bound[1];
#ifdef ORBIVANE_LENIENT_ARGUMENT_TYPES
  const bool query_ok = PyUnicode_Check(query);
#else
  const bool query_ok = PyUnicode_CheckExact(query);
#endif
  if (!query_ok) {
    const bool subclass = PyUnicode_Check(query);
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", "query",
                 "str", Py_TYPE(query)->tp_name, subclass ? ". " : "", subclass ? k.subclass_note : k.empty);
    return Binding::failed_without_entry;
  }
  return Binding::bound;
}

}  // namespace orbivane
