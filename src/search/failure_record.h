// The failure record, and the `except Exception` handler both searches put
// around their work:
//
//   try:
//       <region>
//   except Exception as e:
//       return ToolResult(content="", success=False, error=str(e))
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane {

// ToolResult(content="", success=False, error=str(exception)); ToolResult
// is looked up before str() runs, and the text has the password of
// ORBIVANE_SEARCH_PROXY masked (settings/proxy_url.h). Its own failures
// propagate: no handler is around it.
Ref failure_record(PyObject* globals, PyObject* exception) noexcept;

// ToolResult(content="", success=False, error=text), for failures the
// module words itself (a setting it cannot read, a deadline missed).
Ref failure_record_with_text(PyObject* globals, const char* text) noexcept;

// What leaves the `try` region: `result` itself when it holds a value or
// when the pending error is no Exception (interrupts and exit signals pass
// through); else the failure record, with `line` moved to the handler's
// statement for failures of the handler.
Ref except_exception_as_failure(Ref result, PyObject* globals, int& line, int handler_line) noexcept;

}  // namespace orbivane
