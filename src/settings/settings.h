// settings/: reading the ORBIVANE_SEARCH_* settings (settings.h), the table
// of the client's options among them (client_options.h) and the proxy URL
// (proxy_url.h). May use members/ and host/.
//
// The tool's production settings, read from the environment at every call
// of execute(), so that a changed value takes effect at once. With none of
// them set the tool searches exactly as it always has.
//
// Every value is read the same way: blanks around it (ASCII whitespace, a
// trailing newline included) are stripped, and a value left empty counts
// as unset.
#pragma once

#include <Python.h>

#include <cstddef>
#include <iterator>

#include "host/build_rules.h"
#include "host/ref.h"

namespace orbivane::settings {

// Which client the library search uses: one of kPackageChoices.
enum class Package {
  duckduckgo_search,  // the legacy package; the default
  ddgs,               // its maintained successor
  automatic,          // ddgs if it imports, else duckduckgo_search
  instant_answer,     // no library: the Instant Answer API only
};

// The packages the library search may import DDGS from.
enum class ClientPackage : unsigned char { duckduckgo_search, ddgs };
inline constexpr const char* kClientPackageNames[] = {"duckduckgo_search", "ddgs"};

// One row per Package, in its order: the value ORBIVANE_SEARCH_PACKAGE
// names it by, and the client packages it tries, in order (none: the
// Instant Answer API alone).
struct PackageChoice {
  const char* name;
  size_t count;
  ClientPackage tries[2];
};
inline constexpr PackageChoice kPackageChoices[] = {
    {"duckduckgo_search", 1, {ClientPackage::duckduckgo_search}},
    {"ddgs", 1, {ClientPackage::ddgs}},
    {"auto", 2, {ClientPackage::ddgs, ClientPackage::duckduckgo_search}},
    {"instant_answer", 0, {}},
};
static_assert(std::size(kPackageChoices) == static_cast<size_t>(Package::instant_answer) + 1, "one row per Package");

inline const PackageChoice& package_choice(Package package) noexcept {
  return kPackageChoices[static_cast<size_t>(package)];
}

// A text setting kept by value, so that a copy (the deadline's worker keeps
// one) never points into an environment another thread may change. Empty
// when unset; the reader refuses a value too long for it.
template <size_t N>
struct SettingText {
  char text[N] = {};
  bool set() const noexcept { return text[0] != '\0'; }
};

// What takes a call off the plain search: either of these set sends it
// through the configured search (policy/configured_search.h). Every other
// setting is taken on the plain path too.
struct AroundSearch {
  double deadline = 0;    // seconds; 0: none
  double cache_ttl = -1;  // seconds a result is kept; below 0: no cache

  bool has_cache() const noexcept { return cache_ttl >= 0; }
  bool operator==(const AroundSearch&) const = default;
};

// Every field starts at its default, as when its setting is unset, however
// the Settings is made. The reader finds a field by its offset (offsetof
// needs a standard-layout struct), so the fields stay in this one struct.
struct Settings {
  // The client's options, one field per row of kClientOptions
  // (client_options.h); unset, the client's own defaults apply.
  SettingText<8> region;       // "us-en"
  SettingText<16> safesearch;  // "on", "moderate", "off"
  SettingText<2> timelimit;    // "d", "w", "m", "y"
  SettingText<256> backend;    // "auto" or engine names, comma-separated
  SettingText<1024> proxy;     // a proxy URL (proxy_url.h)
  double timeout = 0;          // seconds per request; 0: the client's own
  SettingText<8> source;       // "news", else unset: web pages

  AroundSearch around;
  Package package = Package::duckduckgo_search;
  long long retries = 0;    // further tries after a rate limit or a timeout
  double backoff = 1;       // seconds before the first retry, doubled after each (only with retries)
  double min_interval = 0;  // seconds between the starts of searches; 0: no pacing

  // ORBIVANE_INSTANT_ANSWER_HOST as the scan met it, stripped, for the
  // cache's key and the fallback of this call; unset when absent or blank.
  // A value too long for it sets `api_host_too_long`, and the cache's key
  // and the fallback read ORBIVANE_INSTANT_ANSWER_HOST from the environment
  // instead.
  SettingText<256> api_host;
  bool api_host_too_long = false;

  // ORBIVANE_SEARCH_MODEL_OPTIONS: bit i set when the option at model
  // place i (client_options.h) is offered to the model; 0: none is, and
  // the call's extra keywords are dropped unseen.
  unsigned model_options = 0;
  bool offers(size_t place) const noexcept { return (model_options >> place) & 1u; }

  // Nothing asks for more than the plain search.
  bool plain() const noexcept { return around == AroundSearch{}; }
};

// What kind of value a setting takes, and so the type of its field:
// settings.cpp reads each kind, and says what a refused value must be.
enum class ValueKind {
  package,           // a name in kPackageChoices
  count,             // a whole number, 0 or more; a long long
  seconds,           // a wait: a positive number, at most threading.TIMEOUT_MAX; a double
  backoff,           // a wait that may be 0
  lifetime,          // how long a result is kept, 0 or more: no wait, so no limit
  model_options,     // names of the options with a model place; their bits
  region_code,       // two lowercase letters, a hyphen, two lowercase letters; this and the rest are texts
  safesearch_level,  // on, moderate, off
  time_limit,        // d, w, m, y
  engine_names,      // names of a-z, 0-9 and _, comma-separated
  proxy_url,         // proxy_url.h; a secret, never shown
  source,            // web, news (only the model gives it)
};

// How many bytes of a refused value its message shows.
constexpr size_t kShownValueBytes = 200;

// A value the reader refused, kept apart from the environment (which host
// code may change before the message is made).
struct UnreadableSetting {
  const char* suffix;                // the name after ORBIVANE_SEARCH_
  const char* expected;              // what the value must be
  bool secret;                       // the value is never shown
  bool above_limit;                  // a number of seconds beyond threading.TIMEOUT_MAX
  char value[kShownValueBytes + 2];  // the stripped value's first bytes, NUL-ended
  size_t length;                     // how many of them; above kShownValueBytes: the value was cut
};

// Reads the environment into `settings`, which comes fresh (every field at
// its default). On a value that cannot be read, returns false with
// `unreadable` describing it, and `settings` is not to be used; the host's
// error state is not touched.
bool read_settings(Settings& settings, UnreadableSetting& unreadable) noexcept;

// One setting alone, by its name after ORBIVANE_SEARCH_ ("PROXY"), into
// `settings`, as read_settings reads it; for the Instant Answer request
// when _fallback_search is called on its own.
bool read_setting(const char* suffix, Settings& settings, UnreadableSetting& unreadable) noexcept;

// The message of a refused value: it names the setting, what it must be and
// (unless secret) the value; null with the host's error set.
Ref unreadable_setting_text(const UnreadableSetting& unreadable) noexcept;

// A setting's value as it goes into a message: at most its first
// kShownValueBytes bytes, cut before a character the cut would split, with
// bytes that are not UTF-8 escaped as \xNN, so that the message is text a
// reader can take as it is. Null with the host's error set.
Ref readable_setting_value(const char* value, size_t length) noexcept;

// [*begin, *end) stripped of ASCII whitespace on both sides.
void strip_blanks(const char*& begin, const char*& end) noexcept;

}  // namespace orbivane::settings
