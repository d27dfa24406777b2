#include "policy/tries.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "host/compat.h"
#include "host/lookups.h"
#include "host/names.h"

namespace orbivane::policy {
namespace {

using search::SearchContext;
using search::Source;

// The bare class name: a class defined in Python keeps it as its tp_name, a
// built-in one after its module's dotted name.
const char* bare_name(PyTypeObject* type) noexcept {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

bool is_library_rate_limit_or_timeout(PyObject* exception) noexcept {
  PyObject* mro = Py_TYPE(exception)->tp_mro;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro); ++i) {
    const char* name = bare_name(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
    if (std::strcmp(name, "RatelimitException") == 0 || std::strcmp(name, "TimeoutException") == 0) return true;
  }
  return false;
}

// An attribute of a module already loaded (urlopen loads urllib.error).
Ref loaded_attribute(const char* module, const char* name) noexcept {
  PyObject* registry = loaded_modules();
  PyObject* loaded = registry ? PyDict_GetItemString(registry, module) : nullptr;
  if (!loaded) {
    PyErr_Clear();  // no registry left (late in finalisation): nothing of it is loaded
    return {};
  }
  Ref value = Ref::steal(PyObject_GetAttrString(loaded, name));
  if (!value) PyErr_Clear();  // a module without that class: nothing of it is retried
  return value;
}

bool is_instance(PyObject* object, PyObject* type) noexcept {
  if (!type || !PyType_Check(type)) return false;
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(type));
}

bool is_instant_answer_transient_failure(PyObject* exception) noexcept {
  if (PyErr_GivenExceptionMatches(exception, PyExc_TimeoutError)) return true;
  Ref http_error = loaded_attribute("urllib.error", "HTTPError");
  if (is_instance(exception, http_error.get())) {
    Ref code = Ref::steal(PyObject_GetAttrString(exception, "code"));
    const long status = code && PyLong_Check(code.get()) ? PyLong_AsLong(code.get()) : 0;
    PyErr_Clear();  // a status that cannot be read (or is out of range) is no 429 or 5xx
    return status == 429 || (status >= 500 && status <= 599);
  }
  // urlopen wraps a timeout while connecting or sending in URLError.
  Ref url_error = loaded_attribute("urllib.error", "URLError");
  if (!is_instance(exception, url_error.get())) return false;
  Ref reason = Ref::steal(PyObject_GetAttrString(exception, "reason"));
  PyErr_Clear();  // likewise a reason that cannot be read is no timeout
  return reason && PyErr_GivenExceptionMatches(reason.get(), PyExc_TimeoutError);
}

// The doubled bound stops at threading.TIMEOUT_MAX (the reader keeps the
// backoff itself within it): however many retries, a wait is one the host
// can make.
double jittered_wait(double backoff, long long tries_done) noexcept {
  thread_local std::mt19937_64 generator(
      std::random_device{}() ^
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const double doubled = backoff * std::ldexp(1.0, static_cast<int>(tries_done < 1000 ? tries_done : 1000));
  const double bound = std::fmin(doubled, host_names().timeout_max);
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator) * bound;
}

bool abandoned(const SearchContext& context) noexcept { return context.abandoned && *context.abandoned; }

bool another_try(const SearchContext& context, long long tries_done, Source source) noexcept {
  if (tries_done >= context.settings->retries || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
  if (context.paced_past_deadline && *context.paced_past_deadline) return false;
  Ref last_error = Ref::steal(compat::fetch_exception());
  const bool transient = source == Source::library ? is_library_rate_limit_or_timeout(last_error.get())
                                                   : is_instant_answer_transient_failure(last_error.get());
  const double wait_ends = steady_seconds() + (transient ? jittered_wait(context.settings->backoff, tries_done) : 0);
  const bool in_time = context.deadline_at == 0 || wait_ends < context.deadline_at;
  if (!transient || !in_time || abandoned(context)) {
    compat::restore_exception(last_error.release());
    return false;
  }
  if (!sleep_until(wait_ends)) return false;  // the interrupt takes the last error's place
  if (abandoned(context)) {
    compat::restore_exception(last_error.release());
    return false;
  }
  return true;
}

bool wait_for_turn(const SearchContext& context) noexcept {
  const double interval = context.settings->min_interval;
  if (interval <= 0) return true;
  std::atomic_ref<double> latest_start(detail::the_latest_start);
  double previous = latest_start.load();
  double start;
  do {
    const double now = steady_seconds();
    start = previous == 0 ? now : std::max(now, previous + interval);
    if (context.deadline_at != 0 && start > context.deadline_at) {
      if (context.paced_past_deadline) *context.paced_past_deadline = true;
      PyErr_SetString(PyExc_TimeoutError,
                      "the search's turn under ORBIVANE_SEARCH_MIN_INTERVAL comes after its deadline");
      return false;
    }
  } while (!latest_start.compare_exchange_weak(previous, start));
  if (!sleep_until(start)) return false;
  if (abandoned(context)) {
    // Nobody waits for this search any more: its turn passes unused.
    PyErr_SetString(PyExc_TimeoutError, "the search was abandoned while it waited for its turn");
    return false;
  }
  return true;
}

}  // namespace

double steady_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool sleep_until(double at) noexcept {
  // One time.sleep() is at most a day: some hosts refuse one that would end
  // past the monotonic clock's limit (from 3.11 on, one of nearly
  // threading.TIMEOUT_MAX with EINVAL). The time left is read from the
  // clock at each step, never counted down, since a sleep may end a little
  // short.
  constexpr double kLongestSleep = 86400;
  for (;;) {
    const double left = at - steady_seconds();
    if (!(left > 0)) return true;  // written so that a NaN waits for nothing
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    Ref slept = time ? Ref::steal(PyObject_CallMethod(time.get(), "sleep", "d", std::min(left, kLongestSleep))) : Ref();
    if (!slept) return false;
  }
}

SearchContext search_context(const settings::Settings& settings, double deadline_at, const bool* abandoned,
                             bool* paced_past_deadline, PyObject* owner) noexcept {
  return {.settings = &settings,
          .deadline_at = deadline_at,
          .abandoned = abandoned,
          .paced_past_deadline = paced_past_deadline,
          .owner = owner,
          .wait_for_turn = wait_for_turn,
          .another_try = another_try};
}

}  // namespace orbivane::policy
