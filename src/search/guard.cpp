/*
 * Turns a Python Exception raised during a call into a failure record, while finished results and
 * errors outside Exception, such as KeyboardInterrupt, pass through untouched.
 */
#include "search/guard.h"

#include "host/handled_exception.h"
#include "host/names.h"
#include "members/results.h"
#include "members/tool_function.h"

namespace orbivane {

Ref failure_record(PyObject* globals, PyObject* exception) noexcept {
  PendingRecord<3> record(globals, kFailureShape);
  if (!record) return {};
  // str() can run the exception's own code and raise; the new error then stays set.
  Ref text = Ref::steal(PyObject_Str(exception));
  if (!text) return {};
  return record.build({host_names().text_empty, Py_False, text.get()});
}

Ref guard_exceptions(Ref result, BodyCall& call, int handler_line) noexcept {
  if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
  call.line = handler_line;
  HandledException failure;
  return failure_record(call.function->globals, failure.value());
}

}  // namespace orbivane
