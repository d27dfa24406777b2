// WebSearchTool itself: its members and the class statement that makes it.
#pragma once

#include <Python.h>

#include "ref.h"

namespace orbivane {

// `class WebSearchTool(Tool): ...` run against the module namespace
// `globals`, with `property` taken from the builtins. The new class, or
// null with the host's error set.
Ref define_web_search_tool(PyObject* globals, PyObject* property) noexcept;

}  // namespace orbivane
