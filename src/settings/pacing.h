// ORBIVANE_SEARCH_MIN_INTERVAL: each search of the process starts at least
// that long after the previous one started, whichever thread (or
// interpreter) made it. A search, for pacing, is each try that calls the
// client or sends the Instant Answer request; a cached answer is none.
//
// Every try takes the next free start: max(now, previous start + interval),
// claimed with one compare-and-swap on a process-wide time, so no lock is
// held (and none can be left held by a fork), then waits for it with the
// host's lock released. A start past the call's deadline is not claimed:
// the try does not happen and the call times out at its deadline.
#pragma once

#include <Python.h>

#include "settings/retry.h"

namespace orbivane::search {

namespace detail {
// When the latest claimed search starts, on steady_seconds(); 0: none yet.
// In the module's process record (module/process_record.h), read and
// written only through std::atomic_ref.
extern double& the_latest_start;
}  // namespace detail

// Waits for this try's start, as the thread's search context `context`
// asks (null outside a call of execute() that sets the interval). False
// with an error set when the wait was interrupted, or when the start would
// fall past the deadline (TimeoutError, with the context told so: see
// SearchContext). Inline, so that an unpaced try costs two tests.
bool wait_for_turn(const SearchContext& context) noexcept;
inline bool pace_this_try(const SearchContext* context) noexcept {
  return context == nullptr || context->min_interval <= 0 || wait_for_turn(*context);
}

// Sleeps until `at` (steady_seconds()), interruptibly, in steps no longer
// than threading.TIMEOUT_MAX; false with the interrupt's error set.
bool sleep_until(double at) noexcept;

}  // namespace orbivane::search
