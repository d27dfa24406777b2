// search/: the two searches, from the import of the client package to the
// record, and what only they need.
//
//   search_call.h          one call's search from the import on: the library
//                          search, or the hand-over to _fallback_search (this file)
//   search_context.h       what the call asks of the search in progress
//   library_search.h       `with DDGS() as ddgs: ...`
//   client_arguments.h     the options the settings add to the client's calls
//   warning_filters.h      what the client does to the warning filters, undone
//   client_texts.h         the library search's names and texts
//   fallback.h             _fallback_search's body: the Instant Answer search
//   instant_answer_host.h  the Instant Answer host setting
//   instant_answer_proxy.h the Instant Answer request through the proxy set
//   instant_answer_texts.h the Instant Answer request's names and texts
//   numbered_entries.h     the numbered plain-text entries both searches give
//   failure_record.h       the failure record and the `except Exception` handler
//   password_mask.h        the proxy's password masked in every text handed back
//   model_options.h        the options the model may give a call, checked and taken
//
// May use contract/, settings/, members/ and host/; knows nothing of what
// the settings put around a search (policy/) or of the call (execute/).
//
// What execute() does from the import of the client package on, shared by
// the plain call and the calls that the ORBIVANE_SEARCH_* settings shape
// (policy/configured_search.h).
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane::search {

// One call's search: its arguments, the module namespace, and its
// settings, all held by whoever runs the search for as long as it runs.
struct SearchCall {
  PyObject* self;
  PyObject* query;
  PyObject* max_results;
  PyObject* globals;
  const settings::Settings& settings;
};

// `from <package> import DDGS` for each package the call's settings choose,
// in turn until one imports; when none does (or none is chosen), self._fallback_search(query,
// max_results), returned as it is (for news, which the Instant Answer API
// has not, the failure record that says so); else the library search inside the
// `except Exception` handler (failure_record.h), tried again as the search context
// allows. `line` follows the statement running, for traceback entries.
Ref search_from_import(const SearchCall& call, int& line) noexcept;

}  // namespace orbivane::search
