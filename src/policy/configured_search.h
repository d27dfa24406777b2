// policy/: what the ORBIVANE_SEARCH_* settings put around one search.
//
//   configured_search.h  the plain search and the configured one: a cache in
//                        front, a deadline around the whole search
//   tries.h              what each try keeps: its turn (pacing), and another
//                        try after a rate limit or a timeout (retries)
//   deadline.h           the deadline's worker threads
//   result_cache.h       the result cache
//   result_copy.h        the cache's copy of the hits
//
// May use search/ and below; only execute/ comes above it.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "search/search_call.h"

namespace orbivane::policy {

// The search of one execute() call, after its query check and its settings
// read: plain_search() when nothing around the search is set
// (call.settings.plain()), configured_search() otherwise. Each first lets
// go of what a setting now unset kept (idle deadline workers, kept answers),
// and runs the search in a context of the call's settings (search/search_context.h).
// `line` follows the statement running, for traceback entries.
Ref plain_search(const search::SearchCall& call, int& line) noexcept;
Ref configured_search(const search::SearchCall& call, int& line) noexcept;

}  // namespace orbivane::policy
