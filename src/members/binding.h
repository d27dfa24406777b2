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

// Fills `bound` (one slot per parameter, borrowed) from a vectorcall; a
// converted argument is owned by its slot of `converted`. Allocates nothing
// when the arguments already have the exact types. False with the host's
// error set, and with the member's traceback entry added for every refusal
// but that of a str parameter's type, which reaches the caller with only
// its own entries.
bool bind_arguments(const ToolFunction& function, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                    PyObject* bound[kMaxParameters], Ref converted[kMaxParameters]) noexcept;

}  // namespace orbivane
