// The bodies of WebSearchTool's members, run once their arguments are bound.
#pragma once

#include "tool_function.h"

namespace orbivane {

// The read-only properties.
Ref name_body(BodyCall& call);
Ref description_body(BodyCall& call);
Ref parameters_body(BodyCall& call);

// execute(self, query="", max_results=5, **kwargs)
Ref execute_body(BodyCall& call);

// _fallback_search(self, query, max_results)
Ref fallback_search_body(BodyCall& call);

}  // namespace orbivane
