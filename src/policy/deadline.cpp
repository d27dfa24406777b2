#include "policy/deadline.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <utility>

#include "host/compat.h"
#include "host/names.h"
#include "policy/tries.h"

namespace orbivane::policy {

// One worker thread and the search it is handed. Owned by a capsule, held
// by the thread for its whole life, by the caller while it waits, and by
// the worker itself while it is listed as idle; every field is touched with
// the host's lock held.
struct detail::Worker {
  PyThread_type_lock wake = nullptr;  // held while it has nothing to do; released to hand it a search
  PyThread_type_lock done = nullptr;  // held while a search is out; released once its outcome is in
  PyObject* capsule = nullptr;        // borrowed: the capsule that owns this worker

  // The search handed over, and its outcome: a result, or the exception raised.
  Ref self, query, max_results, globals;
  settings::Settings settings;
  double deadline_at = 0;
  Ref result, exception;

  bool abandoned = false;            // its caller stopped waiting: the worker ends after this search
  bool paced_past_deadline = false;  // a try's turn came after the deadline
  bool holds_slot = false;           // abandoned, and counted against kMostAbandoned
  bool ended = false;                // told to end while it waited for a search, or idle too long
  bool single_use = false;           // ends after its search, and its caller waits for the thread to end

  // In the list of idle workers (the newest first), holding itself alive there.
  Ref listed;
  Worker* previous = nullptr;
  Worker* next = nullptr;

  ~Worker() {
    if (wake) PyThread_free_lock(wake);
    if (done) PyThread_free_lock(done);
  }
};

namespace {

using detail::Worker;

constexpr char kCapsuleName[] = "orbivane.tools.search.worker";

detail::DeadlineWorkers& workers() noexcept { return detail::the_deadline_workers; }

// Counted up each time the runtime finalises. A worker waits for its next
// search with the host's lock released; one that wakes in a later runtime
// than the one it went to sleep in has no thread state any more, and a new
// runtime may be running: it ends there, before it takes the host's lock.
std::atomic<unsigned> runtime_generation{0};

Worker* worker_of(PyObject* capsule) noexcept {
  return static_cast<Worker*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

void destroy_worker(PyObject* capsule) noexcept { delete worker_of(capsule); }

void list_idle(Worker& w) noexcept {
  w.listed = Ref::borrow(w.capsule);
  w.previous = nullptr;
  w.next = workers().first_idle;
  if (workers().first_idle) workers().first_idle->previous = &w;
  workers().first_idle = &w;
}

// Takes `w` off the idle list; the list's reference goes to the caller.
Ref unlist(Worker& w) noexcept {
  if (w.previous) w.previous->next = w.next;
  if (w.next) w.next->previous = w.previous;
  if (workers().first_idle == &w) workers().first_idle = w.next;
  w.previous = w.next = nullptr;
  return std::move(w.listed);
}

// In a forked child the workers listed are records of the parent's
// threads: forgotten, never woken, and none of the parent's abandoned
// searches counts here.
void forget_workers_of_another_process() noexcept {
  const pid_t process = getpid();
  if (workers().process == process) return;
  workers().process = process;
  workers().abandoned = 0;
  Ref kept;
  while (workers().first_idle) kept = unlist(*workers().first_idle);  // frees no host object but the capsules
}

// Waits for `lock` until `deadline_at` with the host's lock released; a
// signal runs its handler here, as lock.acquire(timeout=...) does. 1 when
// acquired, 0 when the deadline came, -1 with the handler's exception set.
int acquire_until(PyThread_type_lock lock, double deadline_at) noexcept {
  const double longest = host_names().timeout_max * 1e6;
  for (;;) {
    double microseconds = (deadline_at - steady_seconds()) * 1e6;
    microseconds = microseconds < 0 ? 0 : microseconds > longest ? longest : microseconds;
    PyLockStatus got;
    Py_BEGIN_ALLOW_THREADS
    got = PyThread_acquire_lock_timed(lock, static_cast<long long>(microseconds), 1);
    Py_END_ALLOW_THREADS
    if (got == PY_LOCK_ACQUIRED) return 1;
    if (got == PY_LOCK_FAILURE) return 0;
    if (Py_MakePendingCalls() < 0) return -1;
  }
}

// The search handed over, in a context of its own as on a new thread, so
// that nothing a client sets in one search is seen by the next.
void run_search(Worker& w) noexcept {
  Ref variables = Ref::steal(PyContext_New());
  if (!variables || PyContext_Enter(variables.get()) != 0) {
    w.exception = Ref::steal(compat::fetch_exception());
    return;
  }
  {
    const search::ContextScope scope(
        search_context(w.settings, w.deadline_at, &w.abandoned, &w.paced_past_deadline, w.capsule));
    if (scope) {
      search::SearchCall call{w.self.get(), w.query.get(), w.max_results.get(), w.globals.get(), w.settings};
      int line = 0;  // the lines go nowhere: the caller's member adds the entry for whatever reaches it
      w.result = search::search_from_import(call, line);
    }
    if (!w.result) w.exception = Ref::steal(compat::fetch_exception());
  }
  if (PyContext_Exit(variables.get()) != 0) PyErr_WriteUnraisable(variables.get());
}

// After a search: the outcome handed over, then true when the worker waits
// for the next search, false when it ends (its caller has gone). The
// caller lists it as idle once it has taken the outcome, so that no other
// call can hand it a search before then.
bool finish_search(Worker& w) noexcept {
  // The call's own references go first (which may run host code, and let
  // other threads in); what is decided after it runs none.
  w.globals.reset();
  w.max_results.reset();
  w.query.reset();
  w.self.reset();
  // A client that forked leaves this worker alone in the child, where no
  // caller waits for it: it ends, as the thread of an abandoned search.
  const bool drops = w.abandoned || workers().process != getpid();
  const bool ends = drops || w.single_use;
  if (w.holds_slot) --workers().abandoned;
  PyThread_release_lock(w.done);
  // Nobody takes a dropped outcome: it goes now, not with the worker, which
  // a copy of the search's contextvars context may keep alive.
  if (drops) {
    w.result.reset();
    w.exception.reset();
  }
  return !ends;
}

// Waits for the next search; false when the worker is to end: told so, or
// idle for kIdleSeconds.
bool wait_for_search(Worker& w) noexcept {
  PyLockStatus got;
  const unsigned generation = runtime_generation.load();
  Py_BEGIN_ALLOW_THREADS
  got = PyThread_acquire_lock_timed(w.wake, static_cast<long long>(kIdleSeconds * 1e6), 0);
  // pthread_exit itself rather than the host's wrapper of it, which 3.14
  // deprecates: the wrapper adds nothing on POSIX, and this thread's frames
  // are the ones deadline.h explains are safe to end this way.
  if (runtime_generation.load() != generation) pthread_exit(nullptr);
  Py_END_ALLOW_THREADS
  // A caller hands over a search and releases `wake` with the host's lock
  // held: one that took this worker just as the wait ran out has done both.
  if (got != PY_LOCK_ACQUIRED && PyThread_acquire_lock(w.wake, NOWAIT_LOCK)) got = PY_LOCK_ACQUIRED;
  if (w.ended) return false;
  if (got == PY_LOCK_ACQUIRED) return true;
  // Nothing handed over for kIdleSeconds: the worker ends, listed or not. A
  // caller interrupted while it started this worker never lists it, and one
  // that has not yet taken its outcome finds it ended and lists it no more.
  Ref list_reference = w.listed ? unlist(w) : Ref();  // the thread's own reference keeps `w`
  w.ended = true;
  return false;
}

// The worker thread's body.
PyObject* serve_searches(PyObject*, PyObject* capsule) noexcept {
  Worker* w = worker_of(capsule);
  if (!w) return nullptr;
  do {
    run_search(*w);
  } while (finish_search(*w) && wait_for_search(*w));
  Py_RETURN_NONE;
}

PyMethodDef kServeSearches = {"orbivane_search_worker", serve_searches, METH_O, nullptr};

// A worker with its locks held, not yet started.
Ref new_worker() noexcept {
  Worker* w = new (std::nothrow) Worker;
  if (!w) return Ref::steal(PyErr_NoMemory());
  Ref capsule = Ref::steal(PyCapsule_New(w, kCapsuleName, destroy_worker));
  if (!capsule) {
    delete w;
    return {};
  }
  w->capsule = capsule.get();
  w->wake = PyThread_allocate_lock();
  w->done = PyThread_allocate_lock();
  if (!w->wake || !w->done) return Ref::steal(PyErr_NoMemory());
  PyThread_acquire_lock(w->wake, WAIT_LOCK);
  PyThread_acquire_lock(w->done, WAIT_LOCK);
  return capsule;
}

// The worker's thread, started.
Ref start_thread(PyObject* capsule) noexcept {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref thread_class = threading ? Ref::steal(PyObject_GetAttrString(threading.get(), "Thread")) : Ref();
  Ref target = thread_class ? Ref::steal(PyCFunction_New(&kServeSearches, nullptr)) : Ref();
  Ref keywords = target ? Ref::steal(Py_BuildValue("{s:O,s:(O),s:s,s:O}", "target", target.get(), "args", capsule,
                                                   "name", "orbivane-search", "daemon", Py_True))
                        : Ref();
  Ref thread = keywords ? Ref::steal(PyObject_VectorcallDict(thread_class.get(), nullptr, 0, keywords.get())) : Ref();
  if (!thread || !Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr))) return {};
  return thread;
}

}  // namespace

void forget_workers_of_the_runtime() noexcept { ++runtime_generation; }

void end_idle_workers() noexcept {
  if (!workers().first_idle) return;
  forget_workers_of_another_process();
  Ref kept;
  while (workers().first_idle) {
    Worker& w = *workers().first_idle;
    kept = unlist(w);  // the thread's own reference keeps `w`
    w.ended = true;
    PyThread_release_lock(w.wake);
  }
}

Ref run_within_deadline(const search::SearchCall& call, double deadline_at, Waited& waited) noexcept {
  waited = Waited::not_started;
  // What 3.12 and later say when asked for a thread now; 3.10 and 3.11
  // would start one that never runs, and wait for it for ever.
  if (compat::is_finalizing()) {
    PyErr_SetString(PyExc_RuntimeError, "can't create new thread at interpreter shutdown");
    return {};
  }
  forget_workers_of_another_process();
  if (workers().abandoned >= kMostAbandoned) {
    waited = Waited::too_many;
    return {};
  }
  // A thread of a sub-interpreter still running when that interpreter ends
  // aborts the process: there no worker waits for another search, and a
  // call returns once its worker's thread has ended.
  const bool single_use = PyInterpreterState_Get() != PyInterpreterState_Main();
  const bool reused = !single_use && workers().first_idle;
  Ref capsule = reused ? unlist(*workers().first_idle) : new_worker();
  if (!capsule) return {};
  Worker& w = *worker_of(capsule.get());
  w.self = Ref::borrow(call.self);
  w.query = Ref::borrow(call.query);
  w.max_results = Ref::borrow(call.max_results);
  w.globals = Ref::borrow(call.globals);
  w.settings = call.settings;
  w.deadline_at = deadline_at;
  w.paced_past_deadline = false;
  w.single_use = single_use;
  Ref thread;
  if (reused) {
    PyThread_release_lock(w.wake);
  } else {
    thread = start_thread(capsule.get());
    if (!thread) {
      // Thread.start() waits for the thread to begin, and an interrupt of
      // that wait leaves it running the search: it is abandoned then (the
      // count is not told, since a thread that never began never ends). One
      // whose search came back already is listed nowhere, and ends when it
      // has waited kIdleSeconds.
      w.abandoned = true;
      return {};
    }
  }

  const int acquired = acquire_until(w.done, deadline_at);
  // The outcome may have come in while this thread waited for the host's
  // lock after its wait ran out.
  if (acquired != 1 && !PyThread_acquire_lock(w.done, NOWAIT_LOCK)) {
    w.abandoned = w.holds_slot = true;
    ++workers().abandoned;
    waited = acquired == 0 ? Waited::timed_out : Waited::interrupted;
    return {};
  }
  Ref result = std::move(w.result);
  Ref exception = std::move(w.exception);
  if (single_use) {
    // An interrupt of the wait above is set aside for the join, and stays
    // pending over whatever the join raised.
    PyObject* interrupt = compat::fetch_exception();
    Ref joined = Ref::steal(PyObject_CallMethod(thread.get(), "join", nullptr));
    if (interrupt) compat::restore_exception(interrupt);
    if (interrupt || !joined) {
      waited = Waited::interrupted;
      return {};
    }
  } else if (!w.ended) {
    list_idle(w);
  }
  if (acquired == -1) {
    waited = Waited::interrupted;
    return {};
  }
  if (w.paced_past_deadline) {
    // The search gave up early, its turn being too late: the call still
    // ends at its deadline, as one that waited for its turn would.
    waited = sleep_until(deadline_at) ? Waited::timed_out : Waited::interrupted;
    return {};
  }
  waited = Waited::finished;
  if (exception) {
    compat::restore_exception(exception.release());
    return {};
  }
  return result;
}

}  // namespace orbivane::policy
