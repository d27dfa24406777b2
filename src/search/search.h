// search/: the two searches and what they need: execute's body and the
// library search, the Instant Answer fallback, the numbered-text builder,
// the descriptors' bodies, and the texts of both searches.
//
//   search_texts.h      interned names and fixed texts of the searches
//   guard.h             the failure record and the `except Exception` guard
//   library_search.h    `with DDGS() as ddgs: ...`
//   numbered_entries.h  the numbered plain-text entries both searches give
//   instant_answer_host.h  the Instant Answer host setting
//   instant_answer_proxy.h the Instant Answer request through the proxy set
//   client_arguments.h  the options the settings add to the client's calls
//   proxy_url.h         the proxy setting read, and its password masked
//   pacing.h            ORBIVANE_SEARCH_MIN_INTERVAL's turns
//   prepared_schema.h   the parameter schema's parts, made once
//   execute.cpp, fallback.cpp, descriptors.cpp   the members' bodies
//
// May use members/ and host/; nothing here includes module/.
#pragma once
