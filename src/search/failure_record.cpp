/*
 * Turns search failures into failure records; both other functions end in failure_record, so fixed
 * texts and caught exceptions alike pass through the password mask.
 */
#include "search/failure_record.h"

#include "contract/results.h"
#include "host/handled_exception.h"
#include "host/names.h"
#include "search/password_mask.h"

namespace orbivane::search {

Ref failure_record(PyObject* globals, PyObject* exception) noexcept {
  PendingRecord<3> record(globals, kFailureShape);
  if (!record) return {};
  // A client's or urllib's message may quote the proxy URL, password and all.
  Ref text = mask_proxy_password(Ref::steal(PyObject_Str(exception)));
  if (!text) return {};
  return record.build({host_names().text_empty, Py_False, text.get()});
}

Ref failure_record_with_text(PyObject* globals, const char* text) noexcept {
  Ref error = Ref::steal(PyUnicode_DecodeFSDefault(text));
  // The string stands in for the exception, since str() of a string gives the same text.
  return error ? failure_record(globals, error.get()) : Ref();
}

Ref failed_region_as_failure(PyObject* globals, int& line, int handler_line) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
  line = handler_line;
  // Keeps the exception in handling while its str() runs and the record is built.
  HandledException failure;
  return failure_record(globals, failure.value());
}

}  // namespace orbivane::search
