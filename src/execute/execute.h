// execute/: execute(), the tool call, above the opt-in layer (policy/) and the
// searches (search/): the query check, the settings read at every call,
// then the plain search or the configured one. May use every folder below
// it; only module/ includes it.
#pragma once

#include "host/ref.h"
#include "members/members.h"

namespace orbivane {

// execute(self, query, max_results, **kwargs)'s body.
Ref execute_body(BodyCall& call);

}  // namespace orbivane
