// execute(): the tool call. In Python terms (lines as in members/listing.h):
//
//   def execute(self, query="", max_results=5, **kwargs):
//       if not query:
//           return ToolResult(content="", success=False, error="No query provided")
//       try:
//           from duckduckgo_search import DDGS
//       except ImportError:
//           return self._fallback_search(query, max_results)
//       try:
//           <the library search, library_search.h>
//       except Exception as e:
//           return ToolResult(content="", success=False, error=str(e))
#include "host/compat.h"
#include "host/handled_exception.h"
#include "host/lookups.h"
#include "host/names.h"
#include "members/member_table.h"
#include "members/results.h"
#include "members/tool_function.h"
#include "search/guard.h"
#include "search/library_search.h"
#include "search/search_texts.h"

namespace orbivane {
namespace {

// `from duckduckgo_search import DDGS`: the class, or null with the error
// set (an ImportError when there is no such package or name).
Ref import_ddgs(PyObject* globals) noexcept {
  const SearchTexts& s = search_texts();
  Ref package = import_module_for(s.str_duckduckgo_search, &s.str_DDGS, 1, globals);
  if (!package) return {};
  return import_name_from(package.get(), s.str_DDGS, ReadFailure::propagates);
}

}  // namespace

Ref execute_body(BodyCall& call) {
  const SearchTexts& s = search_texts();
  PyObject* self = call.args[0];
  PyObject* query = call.args[1];
  PyObject* max_results = call.args[2];
  PyObject* globals = call.function->globals;

  call.line = kLineNoQuery;
  if (compat::ready(query) < 0) return {};
  if (PyUnicode_GET_LENGTH(query) == 0) {
    PendingRecord<3> refusal(globals, kFailureShape);
    if (!refusal) return {};
    return refusal.build({host_names().text_empty, Py_False, s.text_no_query_provided});
  }

  call.line = kLineImportDDGS;
  Ref ddgs_class = import_ddgs(globals);
  if (!ddgs_class) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return {};
    call.line = kLineHandOver;
    HandledException import_error;
    PyObject* args[] = {self, query, max_results};
    return Ref::steal(PyObject_VectorcallMethod(s.str__fallback_search, args, 3, nullptr));
  }

  call.line = kLineLibrarySearch;
  return guard_exceptions(library_search(ddgs_class.get(), query, max_results, globals), call, kLineSearchFailure);
}

}  // namespace orbivane
