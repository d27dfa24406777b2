// One call's search from the import of the client package on: the part of
// execute() that the plain call and the configured one (policy/) share.
#include "search/search_call.h"

#include <utility>

#include "contract/listing.h"
#include "host/handled_exception.h"
#include "host/lookups.h"
#include "search/client_texts.h"
#include "search/failure_record.h"
#include "search/library_search.h"
#include "search/search_context.h"

namespace orbivane::search {
namespace {

// `from package import DDGS`: the class, or null with the error set (an
// ImportError when there is no such package or name).
Ref import_ddgs(PyObject* package, PyObject* globals) noexcept {
  return import_from(package, client_texts().str_DDGS, globals);
}

// self._fallback_search(query, max_results), by ordinary attribute lookup;
// for news, which the Instant Answer API has not, the refusal instead.
Ref hand_over_to_fallback(const SearchCall& call) noexcept {
  if (call.settings.source.set())
    return failure_record_with_text(call.globals, "News needs the client package; the Instant Answer API has no news");
  PyObject* args[] = {call.self, call.query, call.max_results};
  return Ref::steal(PyObject_VectorcallMethod(client_texts().str__fallback_search, args, 3, nullptr));
}

}  // namespace

Ref search_from_import(const SearchCall& call, int& line) noexcept {
  const settings::PackageChoice& choice = settings::package_choice(call.settings.package);
  line = kLineHandOver;
  if (choice.count == 0) return hand_over_to_fallback(call);
  line = kLineImportDDGS;
  Ref ddgs_class;
  for (size_t i = 0; i < choice.count && !ddgs_class; ++i) {
    if (i > 0) PyErr_Clear();  // the earlier package's ImportError, matched below
    ddgs_class = import_ddgs(client_texts().str_client_packages[static_cast<size_t>(choice.tries[i])], call.globals);
    if (!ddgs_class && !PyErr_ExceptionMatches(PyExc_ImportError)) return {};
  }
  if (!ddgs_class) {
    line = kLineHandOver;
    HandledException import_error;  // the fallback runs while it is being handled
    return hand_over_to_fallback(call);
  }
  line = kLineLibrarySearch;
  Ref result = with_retries(Source::library, [&] {
    return library_search(ddgs_class.get(), call.query, call.max_results, call.globals, call.settings);
  });
  return except_exception_as_failure(std::move(result), call.globals, line, kLineSearchFailure);
}

}  // namespace orbivane::search
