// module/: the module definition, its create and exec steps (module.cpp),
// and the class statement for WebSearchTool (class_definition.cpp). May use
// search/, members/ and host/.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane {

// `class WebSearchTool(Tool): ...` run against the module namespace
// `globals`, with `property` taken from the builtins. The new class, or
// null with the host's error set.
Ref define_web_search_tool(PyObject* globals, PyObject* property) noexcept;

}  // namespace orbivane
