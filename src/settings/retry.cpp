#include "settings/retry.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "host/compat.h"
#include "host/lookups.h"
#include "host/names.h"

namespace orbivane::search {
namespace {

thread_local const SearchContext* this_threads_context = nullptr;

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

// time.sleep(seconds): interruptible, with the host's lock released. Some
// hosts refuse a single sleep near their limit (3.13 fails one of
// threading.TIMEOUT_MAX with EINVAL), so a long wait goes in pieces of a day.
bool sleep_for(double seconds) noexcept {
  constexpr double kLongestSleep = 86400;
  Ref time = Ref::steal(PyImport_ImportModule("time"));
  if (!time) return false;
  while (seconds > 0) {
    const double piece = seconds < kLongestSleep ? seconds : kLongestSleep;
    Ref slept = Ref::steal(PyObject_CallMethod(time.get(), "sleep", "d", piece));
    if (!slept) return false;
    seconds -= piece;
  }
  return true;
}

}  // namespace

double steady_seconds() noexcept {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const SearchContext* current_context() noexcept { return this_threads_context; }

ContextScope::ContextScope(const SearchContext* context) noexcept : previous_(this_threads_context) {
  this_threads_context = context;
}

ContextScope::~ContextScope() { this_threads_context = previous_; }

bool another_try(const SearchContext& context, long long tries_done, Source source) noexcept {
  if (tries_done >= context.retries || !PyErr_ExceptionMatches(PyExc_Exception)) return false;
  if (context.paced_past_deadline && *context.paced_past_deadline) return false;
  Ref last_error = Ref::steal(compat::fetch_exception());
  const bool transient = source == Source::library ? is_library_rate_limit_or_timeout(last_error.get())
                                                   : is_instant_answer_transient_failure(last_error.get());
  const double wait = transient ? jittered_wait(context.backoff, tries_done) : 0;
  const bool in_time = context.deadline_at == 0 || steady_seconds() + wait < context.deadline_at;
  if (!transient || !in_time || (context.abandoned && *context.abandoned)) {
    compat::restore_exception(last_error.release());
    return false;
  }
  if (!sleep_for(wait)) return false;  // the interrupt takes the last error's place
  if (context.abandoned && *context.abandoned) {
    compat::restore_exception(last_error.release());
    return false;
  }
  return true;
}

}  // namespace orbivane::search
