// Traceback entries for the module's own functions, which have no Python
// frames: an empty code object named like the function, at a fixed line.
#pragma once

#include <Python.h>

namespace orbivane {

// The file named by the traceback entries and the members' code objects.
inline constexpr char kSourceFile[] = "orbivane/tools/search";

// Adds an entry to the traceback of the pending exception. `globals` is the
// module namespace the entry's frame reports. Keeps the pending exception
// whatever happens while the entry is made.
void add_traceback_entry(const char* function_name, int line, PyObject* globals) noexcept;

}  // namespace orbivane
