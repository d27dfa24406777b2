#include "settings/pacing.h"

#include <algorithm>
#include <atomic>

#include "host/ref.h"
#include "settings/retry.h"

namespace orbivane::search {
namespace {

// The longest piece of a wait given to one time.sleep(): 3.11 and later
// refuse one that would end past the monotonic clock's limit (EINVAL), which
// a wait of nearly threading.TIMEOUT_MAX does; a day is well inside it.
constexpr double kLongestSleep = 86400;

}  // namespace

bool sleep_until(double at) noexcept {
  // The time left is read from the clock at each step, never counted down:
  // one sleep is capped at kLongestSleep, and may end a little short of `at`.
  for (;;) {
    const double left = at - steady_seconds();
    if (!(left > 0)) return true;  // written so that a NaN waits for nothing
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    Ref slept = time ? Ref::steal(PyObject_CallMethod(time.get(), "sleep", "d", std::min(left, kLongestSleep))) : Ref();
    if (!slept) return false;
  }
}

bool wait_for_turn(const SearchContext& context) noexcept {
  std::atomic_ref<double> latest_start(detail::the_latest_start);
  double previous = latest_start.load();
  double start;
  do {
    const double now = steady_seconds();
    start = previous == 0 ? now : std::max(now, previous + context.min_interval);
    if (context.deadline_at != 0 && start > context.deadline_at) {
      if (context.paced_past_deadline) *context.paced_past_deadline = true;
      PyErr_SetString(PyExc_TimeoutError,
                      "the search's turn under ORBIVANE_SEARCH_MIN_INTERVAL comes after its deadline");
      return false;
    }
  } while (!latest_start.compare_exchange_weak(previous, start));
  if (!sleep_until(start)) return false;
  if (context.abandoned && *context.abandoned) {
    // Nobody waits for this search any more: its turn passes unused.
    PyErr_SetString(PyExc_TimeoutError, "the search was abandoned while it waited for its turn");
    return false;
  }
  return true;
}

}  // namespace orbivane::search
