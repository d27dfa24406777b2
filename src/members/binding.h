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

enum class Binding {
  bound,
  failed,                // error set; the member adds its traceback entry
  failed_without_entry,  // error set; reaches the caller with only its own entries
};

// Fills `bound` (one slot per parameter, borrowed) from a vectorcall; a
// converted argument is owned by its slot of `converted`. Allocates nothing
// when the arguments already have the exact types.
Binding bind_arguments(const ToolFunction& function, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                       PyObject* bound[kMaxParameters], Ref converted[kMaxParameters]) noexcept;

}  // namespace orbivane
