// execute() once any ORBIVANE_SEARCH_* setting asks for more than the plain
// search: the package it names, a cache in front, retries, and a deadline
// around the whole search.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "search/search_call.h"

namespace orbivane::search {

// The search of one execute() call, after its query check. `line` follows
// the statement running, for traceback entries.
Ref configured_search(const SearchCall& call, int& line) noexcept;

}  // namespace orbivane::search
