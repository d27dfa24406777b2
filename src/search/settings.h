// The tool's production settings, read from the environment at every call
// of execute(), so that a changed value takes effect at once. With none of
// them set the tool searches exactly as it always has.
#pragma once

#include <Python.h>

#include "host/build_rules.h"

namespace orbivane::search {

// Which client the library search uses.
enum class Package {
  duckduckgo_search,  // the legacy package; the default
  ddgs,               // its maintained successor
  automatic,          // duckduckgo_search if it imports, else ddgs
  instant_answer,     // no library: the Instant Answer API only
};

struct Settings {
  Package package = Package::duckduckgo_search;
  double deadline = 0;    // seconds; 0: none
  long long retries = 0;  // further tries after a rate limit or a timeout
  double backoff = 1;     // seconds before the first retry, doubled after each
  double cache_ttl = 0;   // seconds; 0 with has_cache false: no cache
  bool has_cache = false;

  // Nothing asks for more than the plain search.
  bool plain() const noexcept {
    return package == Package::duckduckgo_search && deadline == 0 && retries == 0 && !has_cache;
  }
};

// Fills `settings` from the environment. On a value that cannot be read,
// returns false with `message` (of `size` bytes) naming the setting and the
// value; the host's error state is not touched.
bool read_settings(Settings& settings, char* message, size_t size) noexcept;

// The name of a package as the cache keys it.
const char* package_name(Package package) noexcept;

}  // namespace orbivane::search
