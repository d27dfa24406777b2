#include "search/configured_search.h"

#include <cstdio>

#include "host/handled_exception.h"
#include "members/listing.h"
#include "search/deadline.h"
#include "search/guard.h"
#include "search/result_cache.h"
#include "search/retry.h"
#include "search/search_texts.h"

namespace orbivane::search {
namespace {

// The packages to try, in order; none for the Instant Answer API alone.
Py_ssize_t packages_to_try(Package package, PyObject* names[2]) noexcept {
  const SearchTexts& s = search_texts();
  switch (package) {
    case Package::duckduckgo_search:
      names[0] = s.str_duckduckgo_search;
      return 1;
    case Package::ddgs:
      names[0] = s.str_ddgs;
      return 1;
    case Package::automatic:
      names[0] = s.str_duckduckgo_search;
      names[1] = s.str_ddgs;
      return 2;
    case Package::instant_answer:
      break;
  }
  return 0;
}

// One search as execute() makes it, from the import on, with the package
// the settings name, retried as this thread's context allows.
Ref search_once(const SearchCall& call, int& line) noexcept {
  PyObject* names[2];
  const Py_ssize_t count = packages_to_try(call.settings.package, names);
  return search_from_import(call, names, count, line);
}

// The worker's view of it: its lines go nowhere, since the caller's member
// adds the entry for whatever reaches it.
Ref search_on_worker(const SearchCall& call) noexcept {
  int line = kLineLibrarySearch;
  return search_once(call, line);
}

Ref search_with_deadline(const SearchCall& call, int& line) noexcept {
  line = kLineLibrarySearch;
  Waited waited;
  Ref result = run_within_deadline(search_on_worker, call, steady_seconds() + call.settings.deadline, waited);
  if (waited == Waited::timed_out) {
    char text[96];
    std::snprintf(text, sizeof text, "Search timed out after %g seconds", call.settings.deadline);
    return failure_record_with_text(call.globals, text);
  }
  // A worker that could not be started fails the search like any failure
  // inside it; an interrupt of the wait, or the search's own exception
  // carried over from the worker, goes on as it is.
  if (waited == Waited::not_started) return guard_exceptions(std::move(result), call.globals, line, kLineSearchFailure);
  return result;
}

}  // namespace

Ref configured_search(const SearchCall& call, int& line) noexcept {
  const Settings& settings = call.settings;
  if (settings.has_cache) {
    Ref kept = cached_result(settings, call.query, call.max_results, settings.cache_ttl, call.globals);
    if (kept || PyErr_Occurred()) return kept;
  }
  Ref result;
  if (settings.deadline > 0) {
    result = search_with_deadline(call, line);
  } else {
    const SearchContext context{settings.retries, settings.backoff, 0, nullptr, settings.min_interval, nullptr};
    ContextScope scope(&context);
    result = search_once(call, line);
  }
  if (result && settings.has_cache && !keep_result(settings, call.query, call.max_results, result.get())) {
    // The answer stands even when it cannot be copied into the cache.
    PyErr_Clear();
  }
  return result;
}

}  // namespace orbivane::search
