// Traceback entries for functions that have no Python frames of their own:
// an empty code object named like the function, at a fixed line.
#pragma once

#include <Python.h>

namespace orbivane {

// Adds an entry to the traceback of the pending exception, for `function`
// in `file` at `line`, its frame reporting `globals` as its namespace. Keeps
// the pending exception whatever happens while the entry is made.
void add_traceback_entry(const char* file, const char* function, int line, PyObject* globals) noexcept;

}  // namespace orbivane
