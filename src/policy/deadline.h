// ORBIVANE_SEARCH_DEADLINE: the whole search of one call, retries
// included, runs on a daemon worker thread while the caller waits for it,
// interruptibly, until the deadline. A search that misses it is abandoned:
// it may run on in the background, but its result is dropped, it starts no
// further try, and it holds nothing of the caller's but its own references.
//
// A worker lives between calls: after a search in time it waits for the
// next one, and ends when it has waited kIdleSeconds for nothing, or when a
// call finds no deadline set, so that without the setting the module keeps
// no thread. A worker whose search was abandoned ends with that search; the
// next call gets a new one. Outside the main interpreter each worker ends
// after its search, and its caller waits for the thread to end. At most
// kMostAbandoned searches run on past their deadline: beyond that a call
// with a deadline starts nothing. While the host finalises none is handed a
// search, and a forked child starts its own workers.
//
// A daemon worker that wakes while the host finalizes is ended with
// pthread_exit, whose forced unwinding would run the cleanups of every C++
// frame on its stack, releasing references without the host's lock. The
// module is built without C++ exceptions (CMakeLists.txt), so its frames
// have no cleanups: the unwinding passes them by and the thread just ends.
#pragma once

#include <Python.h>

#include <sys/types.h>

#include "host/ref.h"
#include "search/search_call.h"

namespace orbivane::policy {

// Fixed, not a setting: each abandoned search holds a thread (and its
// stack) until its client returns, which a hung client never does.
constexpr int kMostAbandoned = 16;
constexpr double kIdleSeconds = 5;

enum class Waited {
  finished,     // the search's result, or its exception pending again here
  timed_out,    // the deadline came first; nothing is pending
  interrupted,  // the wait was interrupted; that exception is pending
  not_started,  // no worker could be handed the search; that error is pending
  too_many,     // kMostAbandoned searches still run past their deadline; nothing is pending
};

// The call's search from the import on (search::search_from_import) on a
// worker, awaited until `deadline_at` (steady_seconds()).
Ref run_within_deadline(const search::SearchCall& call, double deadline_at, Waited& waited) noexcept;

// For a call that finds no deadline set: the workers waiting for a search end.
void end_idle_workers() noexcept;

// For the exit callback of the runtime, after it has finalised, without
// the host: marks the runtime as ended, so that a worker thread of the old
// one that wakes from its wait ends there without touching the host.
void forget_workers_of_the_runtime() noexcept;

namespace detail {
struct Worker;  // deadline.cpp

// The process's workers: those waiting for a search (the newest first), how
// many run on past their deadline, and the process they belong to (a forked
// child inherits the records of threads that it does not have).
// Part of the module's process record (module/process_record.h), which a
// runtime initialised again starts afresh.
struct DeadlineWorkers {
  Worker* first_idle = nullptr;
  int abandoned = 0;
  pid_t process = 0;
};
extern DeadlineWorkers& the_deadline_workers;  // bound to its part of the process record
}  // namespace detail

}  // namespace orbivane::policy
