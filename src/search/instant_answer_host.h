// The host of the Instant Answer API: api.duckduckgo.com, unless the
// setting ORBIVANE_INSTANT_ANSWER_HOST names another (a mirror, or a test
// server). Read at every call, so that a changed setting takes effect at once.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane::search {

// The host as a string, or null with ValueError set when the setting holds
// more than a host and a port: it goes into the URL, where a path, a query
// or user information would change what the request means. As `settings`
// found it (a call's), or as the environment holds it now when null.
Ref api_host(const settings::Settings* settings) noexcept;

// The host as the setting names it (the default when unset or empty), valid
// or not: the same text whenever the request would go to the same place.
// Read as the call's settings found it. Null with the error set only when
// the text cannot be made.
Ref api_host_text(const settings::Settings& settings) noexcept;

}  // namespace orbivane::search
