// Binding a call's arguments to a member's parameters.
#pragma once

#include <Python.h>

#include "ref.h"
#include "tool_function.h"

namespace orbivane {

enum class Binding {
  bound,
  failed,              // error set; the member adds its traceback entry
  failed_without_entry,  // error set; reaches the caller with only its own entries
};

// Fills `bound` (one slot per parameter, borrowed) from a vectorcall. A
// converted `max_results` is owned by `converted`. Allocates nothing when
// the arguments already have the exact types.
Binding bind_arguments(const MemberSpec& spec, PyObject* const* args, size_t nargsf, PyObject* kwnames,
                       PyObject* bound[3], Ref& converted) noexcept;

}  // namespace orbivane
