// The `_fallback_search` member: the Instant Answer search (fallback.cpp).
#pragma once

#include "host/ref.h"
#include "members/members.h"

namespace orbivane::search {

// _fallback_search(self, query, max_results)'s body.
Ref fallback_search_body(BodyCall& call);

}  // namespace orbivane::search
