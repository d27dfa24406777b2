// search/: the two searches, from the import of the client package to the
// record, and what only they need.
//
//   search_call.h          one call's search from the import on: the library
//                          search, or the hand-over to _fallback_search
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
//   parameter_schema.h     the `parameters` getter's body and its prepared parts
//   model_options.h        the options the model may give a call, checked and taken
//
// May use settings/, contract/, members/ and host/; knows nothing of what the
// settings put around a search (policy/) or of the call (call/).
#pragma once
