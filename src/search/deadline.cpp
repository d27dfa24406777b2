#include "search/deadline.h"

#include <new>

#include "host/compat.h"
#include "search/pacing.h"
#include "search/retry.h"

namespace orbivane::search {
namespace {

constexpr char kCapsuleName[] = "orbivane.tools.search.job";

// Shared by the caller and its worker through a capsule, so it lives until
// the later of the two lets go; both touch it with the host's lock held.
struct Job {
  SearchFunction search;
  Ref self, query, max_results, globals;
  Settings settings;
  double deadline_at;
  Ref done;           // a lock held until the outcome is in
  Ref result;         // the outcome: a result,
  Ref exception;      // or the exception the search raised
  bool abandoned = false;
  bool paced_past_deadline = false;  // a try's turn came after the deadline
};

void destroy_job(PyObject* capsule) noexcept {
  delete static_cast<Job*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// The worker's body: the search with this thread's context, then the
// outcome handed over (or dropped, when nobody waits for it any more).
PyObject* run_job(PyObject*, PyObject* capsule) noexcept {
  Job* job = static_cast<Job*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!job) return nullptr;
  {
    SearchContext context{job->settings.retries,      job->settings.backoff,      job->deadline_at,
                          &job->abandoned,            job->settings.min_interval, &job->paced_past_deadline};
    ContextScope scope(&context);
    SearchCall call{job->self.get(), job->query.get(), job->max_results.get(), job->globals.get(), job->settings};
    job->result = job->search(call);
    if (!job->result) job->exception = Ref::steal(compat::fetch_exception());
  }
  if (job->abandoned) {
    job->result.reset();
    job->exception.reset();
  }
  Ref released = Ref::steal(PyObject_CallMethod(job->done.get(), "release", nullptr));
  if (!released) PyErr_WriteUnraisable(job->done.get());
  Py_RETURN_NONE;
}

PyMethodDef kRunJob = {"orbivane_search_worker", run_job, METH_O, nullptr};

Ref start_worker(PyObject* capsule) noexcept {
  Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  Ref thread_class = threading ? Ref::steal(PyObject_GetAttrString(threading.get(), "Thread")) : Ref();
  Ref target = thread_class ? Ref::steal(PyCFunction_New(&kRunJob, nullptr)) : Ref();
  Ref args = target ? Ref::steal(PyTuple_Pack(1, capsule)) : Ref();
  Ref keywords = args ? Ref::steal(Py_BuildValue("{s:O,s:O,s:s,s:O}", "target", target.get(), "args", args.get(),
                                                  "name", "orbivane-search", "daemon", Py_True))
                      : Ref();
  Ref empty = keywords ? Ref::steal(PyTuple_New(0)) : Ref();
  Ref thread = empty ? Ref::steal(PyObject_Call(thread_class.get(), empty.get(), keywords.get())) : Ref();
  if (!thread) return {};
  return Ref::steal(PyObject_CallMethod(thread.get(), "start", nullptr));
}

}  // namespace

Ref run_within_deadline(SearchFunction search, const SearchCall& call, double deadline_at, Waited& waited) noexcept {
  waited = Waited::not_started;
  Ref thread_module = Ref::steal(PyImport_ImportModule("_thread"));
  Ref done = thread_module ? Ref::steal(PyObject_CallMethod(thread_module.get(), "allocate_lock", nullptr)) : Ref();
  if (!done) return {};
  Job* job = new (std::nothrow) Job{search,
                                    Ref::borrow(call.self),
                                    Ref::borrow(call.query),
                                    Ref::borrow(call.max_results),
                                    Ref::borrow(call.globals),
                                    call.settings,
                                    deadline_at,
                                    Ref::borrow(done.get()),
                                    {},
                                    {},
                                    false};
  if (!job) return Ref::steal(PyErr_NoMemory());
  Ref capsule = Ref::steal(PyCapsule_New(job, kCapsuleName, destroy_job));
  if (!capsule) {
    delete job;
    return {};
  }
  Ref held = Ref::steal(PyObject_CallMethod(done.get(), "acquire", nullptr));
  if (!held || !start_worker(capsule.get())) return {};

  const double remaining = deadline_at - steady_seconds();
  Ref finished = Ref::steal(PyObject_CallMethod(done.get(), "acquire", "Od", Py_True, remaining > 0 ? remaining : 0.0));
  if (!finished || finished.get() != Py_True) {
    job->abandoned = true;
    waited = finished ? Waited::timed_out : Waited::interrupted;
    return {};
  }
  if (job->paced_past_deadline) {
    // The search gave up early, its turn being too late: the call still
    // ends at its deadline, as one that waited for its turn would.
    job->exception.reset();
    job->result.reset();
    waited = sleep_until(deadline_at) ? Waited::timed_out : Waited::interrupted;
    return {};
  }
  waited = Waited::finished;
  if (job->exception) {
    compat::restore_exception(job->exception.release());
    return {};
  }
  return std::move(job->result);
}

}  // namespace orbivane::search
