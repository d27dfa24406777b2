// What the call asks of the search in progress on this thread. The search
// is reached through a method call (self._fallback_search(query,
// max_results)) that can carry nothing else, so execute() opens this
// context around it instead. It brings the call's settings and the rules of
// its tries, which are the policy's (policy/tries.h): the
// search asks them before each try and after each failed one, and knows no
// more of them than that.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane::search {

// Which failures count as transient, worth another try.
enum class Source {
  library,         // a class named RatelimitException or TimeoutException in the MRO
  instant_answer,  // HTTP 429 or 5xx, or a socket timeout
};

struct SearchContext {
  const settings::Settings* settings;  // the call's, as execute() read them
  double deadline_at;                  // on policy::steady_seconds(); 0: no deadline
  const bool* abandoned;               // set once the caller stopped waiting; null: never
  bool* paced_past_deadline;           // set when a try's turn came after the deadline; null: not told
  // Before a try: false with an error set when it may not start.
  bool (*wait_for_turn)(const SearchContext& context) noexcept;
  // With try number `tries_done` (from 0) failed and its exception pending:
  // true, the exception dropped, when another try follows; false with the
  // last error pending.
  bool (*another_try)(const SearchContext& context, long long tries_done, Source source) noexcept;
};

// The context of this thread's search, or null outside a call of execute()
// (_fallback_search called on its own, or on a thread of the client's).
const SearchContext* current_context() noexcept;

// Makes `context` this thread's for the scope, and the previous one after,
// so that a call of execute() nested in another sees its own.
class ContextScope {
 public:
  explicit ContextScope(const SearchContext* context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  const SearchContext* previous_;
};

// `attempt()` (returning a Ref, empty with the host's error set), each try
// in its turn and repeated as this thread's context allows; once outside a
// call of execute().
template <class Attempt>
Ref with_retries(Source source, Attempt&& attempt) noexcept {
  const SearchContext* context = current_context();
  if (context == nullptr) return attempt();
  for (long long tries_done = 0;; ++tries_done) {
    if (!context->wait_for_turn(*context)) return {};
    Ref result = attempt();
    if (result || !context->another_try(*context, tries_done, source)) return result;
  }
}

}  // namespace orbivane::search
