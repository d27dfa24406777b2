// What the call asks of the search in progress. The search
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
  PyObject* owner;                     // borrowed: what holds the two flags; null: nothing
  // Before a try: false with an error set when it may not start. Null,
  // with another_try, for a search that is tried once as it comes.
  bool (*wait_for_turn)(const SearchContext& context) noexcept;
  // With try number `tries_done` (from 0) failed and its exception pending:
  // true, the exception dropped, when another try follows; false with the
  // last error pending.
  bool (*another_try)(const SearchContext& context, long long tries_done, Source source) noexcept;
};

// The context is kept in a context variable, not in the thread: calls that
// take turns on one thread (greenlets, each with its own contextvars
// context) each see their own, and none sees one whose call has ended. A
// scope keeps its own copy of the context and of the settings, held by the
// variable's value, so that a copy of the contextvars context made during
// the call (a thread that inherits it, copy_context()) never points into a
// frame: once the scope ends, such a copy sees no context at all.

namespace detail {
extern PyObject*& the_context_variable;  // bound to its part of the process record
}

// Idempotent; false with the host's error set.
bool make_context_variable() noexcept;

// The context of the search in progress here, kept alive by `held`; null
// outside a call of execute() (_fallback_search called on its own, or on a
// thread of the client's) or after its call ended.
const SearchContext* current_context(Ref& held) noexcept;

// Makes a copy of `context` (and of its settings) the one in effect for
// the scope, and the previous one after, so that a call of execute()
// nested in another sees its own. False in a test of the scope, with the
// host's error set, when it could not be made so.
class ContextScope {
 public:
  explicit ContextScope(const SearchContext& context) noexcept;
  ~ContextScope();
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;
  explicit operator bool() const noexcept { return static_cast<bool>(token_); }

 private:
  Ref record_;
  Ref token_;
};

// `attempt()` (returning a Ref, empty with the host's error set), each try
// in its turn and repeated as the search context allows; once outside a
// call of execute().
template <class Attempt>
Ref with_retries(Source source, Attempt&& attempt) noexcept {
  Ref held;
  const SearchContext* context = current_context(held);
  if (context == nullptr || context->wait_for_turn == nullptr) return attempt();
  for (long long tries_done = 0;; ++tries_done) {
    if (!context->wait_for_turn(*context)) return {};
    Ref result = attempt();
    if (result || !context->another_try(*context, tries_done, source)) return result;
  }
}

}  // namespace orbivane::search
