// Tries again after a rate limit or a timeout. A search that fails that way
// is repeated from the start, up to ORBIVANE_SEARCH_RETRIES more times,
// after a wait of backoff * 2^k seconds with full jitter (a uniform draw
// from zero to that bound), and never past the call's deadline. Any other
// failure ends the search at once.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane::search {

// What execute() asks of the search in progress on this thread. The
// fallback reads it too, since execute() reaches it through a method call.
struct SearchContext {
  long long retries = 0;
  double backoff = 1;
  double deadline_at = 0;               // on steady_seconds(); 0: no deadline
  const bool* abandoned = nullptr;      // set once the caller stopped waiting
  double min_interval = 0;              // pacing.h; 0: none
  bool* paced_past_deadline = nullptr;  // set when a try's turn came after the deadline
};

// Monotonic seconds.
double steady_seconds() noexcept;

// The context of this thread's search, or null outside a configured call
// (a plain call of execute(), or _fallback_search called directly).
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
// repeated as this thread's context allows; once outside a configured call
// (the context is then null).
template <class Attempt>
Ref with_retries(Source source, Attempt&& attempt) noexcept {
  const SearchContext* context = current_context();
  for (long long tries_done = 0;; ++tries_done) {
    Ref result = attempt(context);
    if (result || context == nullptr || !another_try(*context, tries_done, source)) return result;
  }
}

}  // namespace orbivane::search
