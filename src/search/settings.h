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

// A text setting kept by value, so that a copy (the deadline's worker keeps
// one) never points into an environment another thread may change.
template <size_t N>
struct SettingText {
  char text[N] = {};
  bool set() const noexcept { return text[0] != '\0'; }
};

struct Settings {
  Package package = Package::duckduckgo_search;
  double deadline = 0;    // seconds; 0: none
  long long retries = 0;  // further tries after a rate limit or a timeout
  double backoff = 1;     // seconds before the first retry, doubled after each
  double cache_ttl = 0;   // seconds; 0 with has_cache false: no cache
  bool has_cache = false;

  // What the client is asked for; unset, the client's own defaults apply.
  SettingText<8> region;        // "us-en"
  SettingText<16> safesearch;   // "on", "moderate", "off"
  SettingText<2> timelimit;     // "d", "w", "m", "y"
  SettingText<256> backend;     // "auto" or engine names, comma-separated
  SettingText<1024> proxy;      // a proxy URL (proxy_url.h)
  double timeout = 0;           // seconds per request; 0: the client's own
  double min_interval = 0;      // seconds between the starts of searches; 0: no pacing

  // Nothing asks for more than the plain search: the options of the client
  // and of the request are passed on the plain path too, pacing is not.
  bool plain() const noexcept {
    return package == Package::duckduckgo_search && deadline == 0 && retries == 0 && !has_cache &&
           min_interval == 0;
  }
};

// Fills `settings` from the environment. On a value that cannot be read,
// returns false with `message` (of `size` bytes) naming the setting and the
// value; the host's error state is not touched.
bool read_settings(Settings& settings, char* message, size_t size) noexcept;

// One setting alone, by its name after ORBIVANE_SEARCH_ ("PROXY"), into
// `settings`, as read_settings reads it; for the Instant Answer request
// when _fallback_search is called on its own.
bool read_setting(const char* suffix, Settings& settings, char* message, size_t size) noexcept;

// The name of a package as the cache keys it.
const char* package_name(Package package) noexcept;

}  // namespace orbivane::search
