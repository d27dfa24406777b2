// The rules each try of a search keeps, as the search asks them through its
// context (search/search_context.h).
//
// Retries: a search that fails on a rate limit or a timeout is repeated
// from the start, up to ORBIVANE_SEARCH_RETRIES more times, after a wait of
// backoff * 2^k seconds with full jitter (a uniform draw from zero to that
// bound), and never past the call's deadline. Any other failure ends the
// search at once.
//
// Pacing (ORBIVANE_SEARCH_MIN_INTERVAL): each try that calls the client or
// sends the Instant Answer request starts at least that long after the
// previous one of the process started, whichever thread (or interpreter)
// made it; a cached answer is none. Every try takes the next free start,
// max(now, previous start + interval), claimed with one compare-and-swap on
// a process-wide time, so no lock is held (and none can be left held by a
// fork), then waits for it with the host's lock released. A start past the
// call's deadline is not claimed: the try does not happen and the call
// times out at its deadline.
#pragma once

#include "search/search_context.h"
#include "settings/settings.h"

namespace orbivane::policy {

namespace detail {
// When the latest claimed try starts, on steady_seconds(); 0: none yet.
// In the module's process record (module/process_record.h), read and
// written only through std::atomic_ref.
extern double& the_latest_start;
}  // namespace detail

// Monotonic seconds.
double steady_seconds() noexcept;

// Sleeps until `at` (steady_seconds()), interruptibly, with the host's lock
// released; false with the interrupt's error set.
bool sleep_until(double at) noexcept;

// The context of a search made with `settings` (a scope copies both),
// with the deadline's parts when it runs on a deadline's worker (`owner`
// holds the two flags).
search::SearchContext search_context(const settings::Settings& settings, double deadline_at = 0,
                                     const bool* abandoned = nullptr, bool* paced_past_deadline = nullptr,
                                     PyObject* owner = nullptr) noexcept;

}  // namespace orbivane::policy
