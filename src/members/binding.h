// Binding a call's arguments by its member's row. In Python terms, for
//   def execute(self, query="", max_results=5, **kwargs)
// it does what the host's own binding does, with three differences callers
// see: extra keywords are dropped unseen where the row discards them, a
// parameter with the int_from_number rule becomes an exact int (int(x) for
// any number), and one with the exact_str rule must be exactly a str.
// Conversions run before type tests, so `max_results` is converted before
// `query` is checked.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "members/tool_function.h"

namespace orbivane {

// Whether the keyword `key` (a str, ready) names a parameter `name` by
// value, as the host compares keyword names: 1, 0, or -1 with the error set.
int keyword_equals_name(PyObject* key, PyObject* name) noexcept;

// Fills `bound` (one slot per parameter, borrowed) from a vectorcall; a
// converted argument is owned by its slot of `converted`; `keywords` says
// which of the call's keywords filled which parameter (the rest are extra).
// Allocates nothing when the arguments already have the exact types. False
// with the host's error set, and with the member's traceback entry added for
// every refusal but that of a str parameter's type, which reaches the caller
// with only its own entries.
//
// The common call, positional values only and of the exact types, is bound
// inline: nothing to check but the count and the types, nothing to convert.
namespace detail {
bool bind_any(const ToolFunction& function, PyObject* const* args, size_t nargsf, PyObject* kwnames,
              PyObject* bound[kMaxParameters], Ref converted[kMaxParameters], CallKeywords& keywords) noexcept;
}  // namespace detail

inline bool bind_arguments(const ToolFunction& function, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                           PyObject* bound[kMaxParameters], Ref converted[kMaxParameters],
                           CallKeywords& keywords) noexcept {
  const Py_ssize_t given = PyVectorcall_NARGS(nargsf);
  const int count = function.member->parameters.count;
  const int required = function.required;
  if (kwnames == nullptr && given >= required && given <= count) {
    for (int i = 0; i < count; ++i) bound[i] = i < given ? args[i] : PyTuple_GET_ITEM(function.defaults, i - required);
    bool exact = true;
    for (int i = 0; i < count && exact; ++i) {
      const unsigned bit = 1u << static_cast<unsigned>(i);
      exact = !((function.exact_str_parameters & bit) && !PyUnicode_CheckExact(bound[i])) &&
              !((function.exact_int_parameters & bit) && !PyLong_CheckExact(bound[i]));
    }
    if (exact) return true;
  }
  return detail::bind_any(function, args, nargsf, kwnames, bound, converted, keywords);
}

}  // namespace orbivane
