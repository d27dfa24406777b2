// module/: the module definition, its create and exec steps (module.cpp),
// the class statement for WebSearchTool, pairing each member's row with its
// body (class_definition.cpp), and the process record (process_record.h).
// May use every folder below it.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane {

// `class WebSearchTool(Tool): ...` run against the module namespace
// `globals`, with `property` taken from the builtins. The new class, or
// null with the host's error set.
Ref define_web_search_tool(PyObject* globals, PyObject* property) noexcept;

}  // namespace orbivane
