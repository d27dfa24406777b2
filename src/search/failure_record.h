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

namespace orbivane::search {

// ToolResult(content="", success=False, error=str(exception)); ToolResult
// is looked up before str() runs, and the text has the password of
// ORBIVANE_SEARCH_PROXY masked (password_mask.h). Its own failures
// propagate: no handler is around it.
Ref failure_record(PyObject* globals, PyObject* exception) noexcept;

// ToolResult(content="", success=False, error=text), for failures the
// module words itself (a setting it cannot read, a deadline missed).
Ref failure_record_with_text(PyObject* globals, const char* text) noexcept;

// The handler's part of except_exception_as_failure, for a region that
// failed (its error pending).
Ref failed_region_as_failure(PyObject* globals, int& line, int handler_line) noexcept;

// What leaves the `try` region: `result` itself when it holds a value or
// when the pending error is no Exception (interrupts and exit signals pass
// through); else the failure record, with `line` moved to the handler's
// statement for failures of the handler. Inline: the test for a value is
// all that most calls need.
inline Ref except_exception_as_failure(Ref result, PyObject* globals, int& line, int handler_line) noexcept {
  if (result) return result;
  return failed_region_as_failure(globals, line, handler_line);
}

}  // namespace orbivane::search
