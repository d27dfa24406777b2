// Building ToolResult records, and the failure record both guards return.
#pragma once

#include <Python.h>

#include "compat.h"
#include "ref.h"

namespace orbivane {

// The exception in hand inside an `except` clause: takes the pending
// exception and makes it what sys.exc_info() reports until the scope ends,
// so that errors raised meanwhile chain to it.
class HandledException {
 public:
  HandledException() noexcept;
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;

  PyObject* value() const noexcept { return value_.get(); }
  // `raise` with no argument: the exception is pending again.
  void reraise() noexcept;

 private:
  compat::HandledSlot outer_;  // declared first: restored last, after value_ is gone
  Ref value_;
};

// ToolResult(**dict(zip(keywords, values))), looked up by name first.
Ref make_tool_result(PyObject* tool_result, PyObject* const* values, PyObject* keywords) noexcept;

// ToolResult(content="", success=False, error=str(exception)).
Ref failure_record(PyObject* globals, PyObject* exception) noexcept;

}  // namespace orbivane
