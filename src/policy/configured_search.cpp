#include "policy/configured_search.h"

#include <cstdio>

#include "contract/listing.h"
#include "host/handled_exception.h"
#include "policy/deadline.h"
#include "policy/result_cache.h"
#include "policy/tries.h"
#include "search/failure_record.h"

namespace orbivane::policy {
namespace {

Ref search_with_deadline(const search::SearchCall& call, int& line) noexcept {
  line = kLineLibrarySearch;
  Waited waited;
  Ref result = run_within_deadline(call, steady_seconds() + call.settings.around.deadline, waited);
  if (waited == Waited::timed_out) {
    // As %g writes it, but with a point whatever LC_NUMERIC the host set.
    char* seconds = PyOS_double_to_string(call.settings.around.deadline, 'g', 6, 0, nullptr);
    if (!seconds) return {};
    char text[96];
    std::snprintf(text, sizeof text, "Search timed out after %s seconds", seconds);
    PyMem_Free(seconds);
    return search::failure_record_with_text(call.globals, text);
  }
  if (waited == Waited::too_many) {
    char text[96];
    std::snprintf(text, sizeof text, "Too many searches still running past their deadline (%d)", kMostAbandoned);
    return search::failure_record_with_text(call.globals, text);
  }
  // A worker that could not be started fails the search like any failure
  // inside it; an interrupt of the wait, or the search's own exception
  // carried over from the worker, goes on as it is.
  if (waited == Waited::not_started)
    return search::except_exception_as_failure(std::move(result), call.globals, line, kLineSearchFailure);
  return result;
}

}  // namespace

Ref plain_search(const search::SearchCall& call, int& line) noexcept {
  end_idle_workers();
  forget_results();
  // The call's settings and the rules of its tries, down to the search and
  // its fallback; the password mask takes the proxy from there too.
  const search::ContextScope scope(search_context(call.settings));
  if (!scope) return {};
  return search::search_from_import(call, line);
}

Ref configured_search(const search::SearchCall& call, int& line) noexcept {
  const settings::Settings& settings = call.settings;
  if (settings.around.deadline == 0) end_idle_workers();
  // Turning the cache off frees what it holds (nothing to do when empty).
  if (!settings.around.has_cache()) forget_results();
  Ref key;
  if (settings.around.has_cache()) {
    key = cache_key(call);
    if (!key && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
      PyErr_Clear();  // a key that cannot be made: the call searches without the cache
    }
    if (key) {
      Ref kept = cached_result(key.get(), settings.around.cache_ttl, call.globals);
      if (kept || PyErr_Occurred()) return kept;
    }
  }
  Ref result;
  {
    // With a deadline the worker opens its own, for the search; this one
    // masks what the wait's own failures say.
    const search::ContextScope scope(search_context(settings));
    if (!scope) return {};
    result = settings.around.deadline != 0 ? search_with_deadline(call, line) : search::search_from_import(call, line);
  }
  // The answer stands whether or not it can be kept; only an interrupt
  // while copying it goes on instead.
  if (result && key && !keep_result(key.get(), result.get())) return {};
  return result;
}

}  // namespace orbivane::policy
