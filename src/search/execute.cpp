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
//
// After the query check come the ORBIVANE_SEARCH_* settings (settings.h):
// with none set the call goes on exactly as above; otherwise
// configured_search.h takes over.
#include "search/execute.h"

#include <utility>

#include "host/compat.h"
#include "host/handled_exception.h"
#include "host/lookups.h"
#include "host/names.h"
#include "members/member_table.h"
#include "members/results.h"
#include "members/tool_function.h"
#include "search/configured_search.h"
#include "search/deadline.h"
#include "search/guard.h"
#include "search/library_search.h"
#include "search/pacing.h"
#include "search/result_cache.h"
#include "search/proxy_url.h"
#include "search/retry.h"
#include "search/search_texts.h"

namespace orbivane {
namespace {

// `from package import DDGS`: the class, or null with the error set (an
// ImportError when there is no such package or name).
Ref import_ddgs(PyObject* package_name, PyObject* globals) noexcept {
  PyObject* ddgs = search_texts().str_DDGS;
  Ref package = import_module_for(package_name, &ddgs, 1, globals);
  if (!package) return {};
  return import_name_from(package.get(), ddgs, ReadFailure::propagates);
}

// self._fallback_search(query, max_results), by ordinary attribute lookup.
Ref hand_over_to_fallback(const SearchCall& call) noexcept {
  PyObject* args[] = {call.self, call.query, call.max_results};
  return Ref::steal(PyObject_VectorcallMethod(search_texts().str__fallback_search, args, 3, nullptr));
}

}  // namespace

Ref search_from_import(const SearchCall& call, PyObject* const* packages, Py_ssize_t count, int& line) noexcept {
  line = kLineHandOver;
  if (count == 0) return hand_over_to_fallback(call);
  line = kLineImportDDGS;
  Ref ddgs_class;
  for (Py_ssize_t i = 0; i < count && !ddgs_class; ++i) {
    if (i > 0) PyErr_Clear();  // the earlier package's ImportError, matched below
    ddgs_class = import_ddgs(packages[i], call.globals);
    if (!ddgs_class && !PyErr_ExceptionMatches(PyExc_ImportError)) return {};
  }
  if (!ddgs_class) {
    line = kLineHandOver;
    HandledException import_error;  // the fallback runs while it is being handled
    return hand_over_to_fallback(call);
  }
  line = kLineLibrarySearch;
  Ref result = search::with_retries(search::Source::library, [&] {
    if (!search::pace_this_try()) return Ref();
    return library_search(ddgs_class.get(), call.query, call.max_results, call.globals, call.settings);
  });
  return guard_exceptions(std::move(result), call.globals, line, kLineSearchFailure);
}

Ref execute_body(BodyCall& body) {
  const SearchTexts& s = search_texts();
  SearchCall call{body.args[0], body.args[1], body.args[2], body.function->globals, {}};

  body.line = kLineNoQuery;
  if (compat::ready(call.query) < 0) return {};
  if (PyUnicode_GET_LENGTH(call.query) == 0) {
    PendingRecord<3> refusal(call.globals, kFailureShape);
    if (!refusal) return {};
    return refusal.build({host_names().text_empty, Py_False, s.text_no_query_provided});
  }

  search::UnreadableSetting unreadable;
  if (!search::read_settings(call.settings, unreadable)) {
    Ref text = search::unreadable_setting_text(unreadable);
    return text ? failure_record(call.globals, text.get()) : Ref();
  }
  const search::ProxyInUse proxy_in_use(call.settings.proxy.text);
  if (call.settings.deadline == 0) search::end_idle_workers();
  // Turning the cache off frees what it holds (nothing to do when empty).
  if (!call.settings.has_cache) search::forget_results();
  if (!call.settings.plain()) return search::configured_search(call, body.line);
  return search_from_import(call, &s.str_duckduckgo_search, 1, body.line);
}

}  // namespace orbivane
