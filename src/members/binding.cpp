#include "members/binding.h"

#include "host/compat.h"
#include "host/names.h"

namespace orbivane {
namespace {

// What the count message says of a member: "takes exactly 3", "at least 1"
// or "at most 3" positional arguments.
struct Counts {
  int parameters;
  int required;
  bool all_required() const { return required == parameters; }
};

// A refusal that carries the member's entry, at the line of its `def`.
bool refuse(const ToolFunction& function) noexcept {
  add_member_traceback_entry(function, function.member->line);
  return false;
}

// "f() takes exactly 3 positional arguments (2 given)".
void raise_count_error(const Member& member, const char* relation, int expected, Py_ssize_t given) noexcept {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", member.name, relation,
               static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s", given);
}

// The parameter a keyword names: 1 with `index` set, 0 for none, -1 on
// error. Parameters not yet filled by a positional value are searched
// first; identity first, since the host hands us interned names, then by
// value, as the host compares keyword names.
int find_parameter(PyObject* names, PyObject* key, Py_ssize_t positional, int& index) noexcept {
  const int count = static_cast<int>(PyTuple_GET_SIZE(names));
  const int filled = static_cast<int>(positional < count ? positional : count);
  auto name = [&](int i) { return PyTuple_GET_ITEM(names, i); };
  // Unfilled parameters first, then the filled ones.
  auto search = [&](auto matches) -> int {
    for (int pass = 0; pass < 2; ++pass) {
      const int from = pass == 0 ? filled : 0;
      const int to = pass == 0 ? count : filled;
      for (int i = from; i < to; ++i) {
        const int found = matches(name(i));
        if (found < 0) return -1;
        if (found) {
          index = i;
          return 1;
        }
      }
    }
    return 0;
  };
  if (search([&](PyObject* n) { return n == key ? 1 : 0; })) return 1;

  if (compat::ready(key) < 0) return -1;  // a name built by the legacy API
  return search([&](PyObject* n) { return keyword_equals_name(key, n); });
}

// The refusal of a value its rule does not take; `note` follows for a
// subclass of str.
void raise_type_error(const char* parameter, const char* expected, PyObject* value, const char* note_separator,
                      PyObject* note) noexcept {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U", parameter,
               expected, Py_TYPE(value)->tp_name, note_separator, note);
}

bool accepted_as_str(PyObject* value) noexcept {
#ifdef ORBIVANE_LENIENT_ARGUMENT_TYPES
  return PyUnicode_Check(value);
#else
  return PyUnicode_CheckExact(value);
#endif
}

constexpr char kSubclassNote[] =
    "This tool checks argument types more strictly than the type-hint rules of PEP 484 and "
    "rejects subclasses of built-in types. To let subclasses pass, build the module with "
    "ORBIVANE_STRICT_ARGUMENT_TYPES=OFF, which switches off typing by annotations.";

// The type rules, once every parameter has its value: conversions first,
// then the tests.
bool apply_type_rules(const ToolFunction& function, PyObject* bound[], Ref converted[]) noexcept {
  const ParameterList& parameters = function.member->parameters;
  for (int i = 0; i < parameters.count; ++i) {
    if (parameters[i].rule != TypeRule::int_from_number || PyLong_CheckExact(bound[i])) continue;
    if (!PyNumber_Check(bound[i])) {
      raise_type_error(parameters[i].name, "int", bound[i], "", host_names().text_empty);
      return refuse(function);
    }
    converted[i] = Ref::steal(PyNumber_Long(bound[i]));
    if (!converted[i]) return refuse(function);
    bound[i] = converted[i].get();
  }
  for (int i = 0; i < parameters.count; ++i) {
    if (parameters[i].rule != TypeRule::exact_str || accepted_as_str(bound[i])) continue;
    if (PyUnicode_Check(bound[i])) {
      Ref note = Ref::steal(PyUnicode_FromString(kSubclassNote));
      if (!note) return false;
      raise_type_error(parameters[i].name, "str", bound[i], ". ", note.get());
    } else {
      raise_type_error(parameters[i].name, "str", bound[i], "", host_names().text_empty);
    }
    return false;  // no entry of ours: the refusal points at the caller's line
  }
  return true;
}

}  // namespace

int keyword_equals_name(PyObject* key, PyObject* name) noexcept {
  if (PyUnicode_CheckExact(key)) {
    if (PyUnicode_GET_LENGTH(name) != PyUnicode_GET_LENGTH(key)) return 0;
    const int order = PyUnicode_Compare(name, key);
    if (order == -1 && PyErr_Occurred()) return -1;
    return order == 0;
  }
  return PyObject_RichCompareBool(name, key, Py_EQ);
}

bool detail::bind_any(const ToolFunction& function, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                      PyObject* bound[kMaxParameters], Ref converted[kMaxParameters],
                      CallKeywords& call_keywords) noexcept {
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);

  const Member& member = *function.member;
  const Counts counts{member.parameters.count, function.required};
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

  // 1. Positional count, before any keyword is looked at.
  if (given > counts.parameters || (keywords == 0 && given < counts.required)) {
    if (counts.all_required())
      raise_count_error(member, "exactly", counts.parameters, given);
    else if (given > counts.parameters)
      raise_count_error(member, "at most", counts.parameters, given);
    else
      raise_count_error(member, "at least", counts.required, given);
    return refuse(function);
  }

  // 2. Positional values fill the first parameters.
  for (int i = 0; i < counts.parameters; ++i) bound[i] = i < given ? args[i] : nullptr;

  // 3. Keywords, in the order of the call; extra ones are kept unlooked-at
  // for a body that may want them.
  if (keywords > 0) {
    call_keywords.names = kwnames;
    call_keywords.values = args + given;
  }
  for (Py_ssize_t j = 0; j < keywords; ++j) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, j);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", member.name);
      return refuse(function);
    }
    int index = -1;
    const int found = find_parameter(function.parameter_names, key, given, index);
    if (found < 0) return refuse(function);
    if (found && index >= given) {
      bound[index] = args[given + j];
      call_keywords.filled[index] = j;
    } else if (found) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", member.name, key);
      return refuse(function);
    } else if (member.extra_keywords == ExtraKeywords::rejected) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", member.name, key);
      return refuse(function);
    }
  }

  // 4. Defaults, from the tuple __defaults__ shows.
  for (int i = counts.required; i < counts.parameters; ++i)
    if (bound[i] == nullptr) bound[i] = PyTuple_GET_ITEM(function.defaults, i - counts.required);

  // 5. Required parameters.
  for (int i = 0; i < counts.required; ++i) {
    if (bound[i] == nullptr) {
      raise_count_error(member, counts.all_required() ? "exactly" : "at least",
                        counts.all_required() ? counts.parameters : counts.required, i);
      return refuse(function);
    }
  }

  // 6 and 7. The type rules.
  return apply_type_rules(function, bound, converted);
}

}  // namespace orbivane
