// Keeps the caller's warning filters through a search. A client may rewrite
// the process-wide `warnings.filters` (duckduckgo_search 8.1.1's DDGS()
// calls warnings.simplefilter("always")); after every call of execute() the
// filters hold what they held before it, whatever the client did.
//
// The filters belong to the whole process, so overlapping calls on several
// threads share one baseline: the filters as they were when the first of
// them began. Each call puts that baseline back when it returns; so does a
// search abandoned at its deadline when it finally ends. A change that other
// code makes to the filters' own list while such calls run is undone with
// the client's; a change made by swapping in another list (as
// warnings.catch_warnings() does) is left to its owner.
#pragma once

#include <Python.h>

namespace orbivane::search {

namespace detail {
// The built-in `_warnings`, in the module's process record
// (module/process_record.h); imported at the first use.
extern PyObject*& the_builtin_warnings;
}

class WarningFiltersGuard {
 public:
  // `on_return`: the guard of the caller's own call, which also puts back a
  // filters list that was replaced; a search that ran on past its caller
  // only ever restores the baseline list in place.
  explicit WarningFiltersGuard(bool on_return = true) noexcept;
  ~WarningFiltersGuard();
  WarningFiltersGuard(const WarningFiltersGuard&) = delete;
  WarningFiltersGuard& operator=(const WarningFiltersGuard&) = delete;

 private:
  bool entered_;
  bool on_return_;
};

}  // namespace orbivane::search
