/*
 * Takes the host's pending exception in hand, and builds the ToolResult that reports an exception
 * as text.
 */
#include "tool_results.h"

#include "compat.h"
#include "constants.h"
#include "importer.h"

namespace orbivane {

HandledException::HandledException() noexcept : value_(Ref::steal(compat::fetch_exception())) {
  compat::HandledSlot::handle(value_.get());
}

// Gives the reference away, so value() is null afterwards and a second call does nothing.
void HandledException::reraise() noexcept {
  if (value_) compat::restore_exception(value_.release());
}

// Zero positional arguments: `values` must match `keywords` in number and order.
Ref make_tool_result(PyObject* tool_result, PyObject* const* values, PyObject* keywords) noexcept {
  return Ref::steal(PyObject_Vectorcall(tool_result, values, 0, keywords));
}

Ref failure_record(PyObject* globals, PyObject* exception) noexcept {
  const Constants& k = constants();
  Ref tool_result = lookup_global(globals, k.ToolResult);
  if (!tool_result) return {};
  Ref text = Ref::steal(PyObject_Str(exception));
  if (!text) return {};
  PyObject* values[] = {k.empty, Py_False, text.get()};
  return make_tool_result(tool_result.get(), values, k.failure_keywords);
}

}  // namespace orbivane
