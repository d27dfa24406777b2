// Tries again after a rate limit or a timeout. A search that fails that way
// is repeated from the start, up to ORBIVANE_SEARCH_RETRIES more times,
// after a wait of backoff * 2^k seconds with full jitter (a uniform draw
// from zero to that bound), and never past the call's deadline. Any other
// failure ends the search at once.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane::search {

// What execute() asks of the search in progress on this thread. The
// fallback reads it too, since execute() reaches it through a method call
// that can carry nothing else.
struct SearchContext {
  const Settings* settings;  // the call's, as execute() read them
  long long retries;
  double backoff;
  double deadline_at;         // on steady_seconds(); 0: no deadline
  const bool* abandoned;      // set once the caller stopped waiting; null: never
  double min_interval;        // pacing.h; 0: none
  bool* paced_past_deadline;  // set when a try's turn came after the deadline; null: not told
};

// The context of a search made with `settings` (which must outlive it),
// with the deadline's parts when it runs on a deadline's worker.
inline SearchContext search_context(const Settings& settings, double deadline_at = 0,
                                    const bool* abandoned = nullptr, bool* paced_past_deadline = nullptr) noexcept {
  return {.settings = &settings,
          .retries = settings.around.retries,
          .backoff = settings.backoff,
          .deadline_at = deadline_at,
          .abandoned = abandoned,
          .min_interval = settings.around.min_interval,
          .paced_past_deadline = paced_past_deadline};
}

// Monotonic seconds.
double steady_seconds() noexcept;

// The context of this thread's search, or null outside a call of execute()
// (_fallback_search called on its own, or on a thread of the client's).
const SearchContext* current_context() noexcept;

// Makes `context` this thread's for the scope, and the previous one after.
class ContextScope {
 public:
  explicit ContextScope(const SearchContext* context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const SearchContext* previous_;
};

// Which failures count as transient, worth another try.
enum class Source {
  library,         // a class named RatelimitException or TimeoutException in the MRO
  instant_answer,  // HTTP 429 or 5xx, or a socket timeout
};

// With try number `tries_done` (from 0) failed and its exception pending:
// true, the exception dropped and the wait over, when another try follows;
// false with the last error pending (or an interrupt of the wait).
bool another_try(const SearchContext& context, long long tries_done, Source source) noexcept;

// `attempt(context)` (returning a Ref, empty with the host's error set)
// repeated as this thread's context allows; once outside a call of
// execute() (the context is then null).
template <class Attempt>
Ref with_retries(Source source, Attempt&& attempt) noexcept {
  const SearchContext* context = current_context();
  for (long long tries_done = 0;; ++tries_done) {
    Ref result = attempt(context);
    if (result || context == nullptr || !another_try(*context, tries_done, source)) return result;
  }
}

}  // namespace orbivane::search
