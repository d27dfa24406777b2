// ORBIVANE_SEARCH_DEADLINE: the whole search of one call, retries
// included, runs on a daemon worker thread while the caller waits for it,
// interruptibly, until the deadline. A search that misses it is abandoned:
// it may run on in the background, but its result is dropped, it starts no
// further try, and it holds nothing of the caller's but its own references.
//
// A daemon worker that wakes while the host finalizes is ended with
// pthread_exit, whose forced unwinding would run the cleanups of every C++
// frame on its stack, releasing references without the host's lock. The
// module is built without C++ exceptions (CMakeLists.txt), so its frames
// have no cleanups: the unwinding passes them by and the thread just ends.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "search/execute.h"

namespace orbivane::search {

using SearchFunction = Ref (*)(const SearchCall&) noexcept;

enum class Waited {
  finished,     // the search's result, or its exception pending again here
  timed_out,    // the deadline came first; nothing is pending
  interrupted,  // the wait was interrupted; that exception is pending
  not_started,  // no worker could be started; that error is pending
};

// `search(call)` on a worker, awaited until `deadline_at` (steady_seconds()).
Ref run_within_deadline(SearchFunction search, const SearchCall& call, double deadline_at, Waited& waited) noexcept;

}  // namespace orbivane::search
