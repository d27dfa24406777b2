#include "configured_search.h"

#include <cstdio>

#include "../constants.h"
#include "../importer.h"
#include "../tool_results.h"
#include "deadline.h"
#include "result_cache.h"
#include "retry.h"

namespace orbivane::search {
namespace {

// The module names to try, in order; none for the Instant Answer API alone.
Py_ssize_t packages_to_try(Package package, PyObject* names[2]) noexcept {
  static PyObject* ddgs = PyUnicode_InternFromString("ddgs");  // kept for the process
  if (!ddgs) return -1;
  const Constants& k = constants();
  switch (package) {
    case Package::duckduckgo_search:
      names[0] = k.duckduckgo_search;
      return 1;
    case Package::ddgs:
      names[0] = ddgs;
      return 1;
    case Package::automatic:
      names[0] = k.duckduckgo_search;
      names[1] = ddgs;
      return 2;
    case Package::instant_answer:
      break;
  }
  return 0;
}

Ref fallback(const SearchCall& call) noexcept {
  PyObject* args[] = {call.self, call.query, call.max_results};
  return Ref::steal(PyObject_VectorcallMethod(constants().fallback_search, args, 3, nullptr));
}

// One search as execute() makes it, from the import on, with the package of
// the settings: the first that imports is searched, retried as this thread's
// context allows; with none, the fallback runs while the last import error
// is being handled, as in a plain call.
Ref search_once(const SearchCall& call) noexcept {
  const Constants& k = constants();
  PyObject* names[2];
  const Py_ssize_t count = packages_to_try(call.settings.package, names);
  if (count < 0) return {};
  if (count == 0) return fallback(call);
  Ref ddgs_class;
  for (Py_ssize_t i = 0; i < count && !ddgs_class; ++i) {
    if (i > 0) PyErr_Clear();  // the earlier package's ImportError
    if (Ref package = import_module_for(names[i], &k.DDGS, 1, call.globals))
      ddgs_class = import_name_from(package.get(), k.DDGS);
    if (!ddgs_class && !PyErr_ExceptionMatches(PyExc_ImportError)) return {};
  }
  if (!ddgs_class) {
    HandledException import_error;
    return fallback(call);
  }
  Ref result = with_retries(Source::library, [&] {
    return run_library_search(ddgs_class.get(), call.query, call.max_results, call.globals);
  });
  if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
  HandledException failure;
  return failure_record(call.globals, failure.value());
}

Ref search_with_deadline(const SearchCall& call) noexcept {
  Waited waited;
  Ref result = run_within_deadline(search_once, call, steady_seconds() + call.settings.deadline, waited);
  if (waited == Waited::timed_out) {
    char text[96];
    std::snprintf(text, sizeof text, "Search timed out after %g seconds", call.settings.deadline);
    return failure_with_text(call.globals, text);
  }
  if (waited == Waited::not_started && PyErr_ExceptionMatches(PyExc_Exception)) {
    HandledException failure;
    return failure_record(call.globals, failure.value());
  }
  return result;
}

}  // namespace

Ref failure_with_text(PyObject* globals, const char* text) noexcept {
  Ref error = Ref::steal(PyUnicode_DecodeFSDefault(text));
  return error ? failure_record(globals, error.get()) : Ref();
}

Ref configured_search(PyObject* self, PyObject* query, PyObject* max_results, PyObject* globals,
                      const Settings& settings) noexcept {
  if (settings.has_cache) {
    Ref kept = cached_result(settings.package, query, max_results, settings.cache_ttl, globals);
    if (kept || PyErr_Occurred()) return kept;
  }
  const SearchCall call{self, query, max_results, globals, settings};
  Ref result;
  if (settings.deadline > 0) {
    result = search_with_deadline(call);
  } else {
    const SearchContext context{settings.retries, settings.backoff, 0, nullptr};
    ContextScope scope(&context);
    result = search_once(call);
  }
  // A result that cannot be copied into the cache is still the answer.
  if (result && settings.has_cache && !keep_result(settings.package, query, max_results, result.get()))
    PyErr_Clear();
  return result;
}

}  // namespace orbivane::search
