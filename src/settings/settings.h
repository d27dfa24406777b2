// settings/: reading the ORBIVANE_SEARCH_* settings (settings.h), the
// client's options among them (client_options.h) and the proxy URL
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
#include "settings/client_options.h"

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

// What takes a call off the plain search: either of these set sends it
// through the configured search (policy/configured_search.h). Every other
// setting is taken on the plain path too.
struct AroundSearch {
  double deadline = 0;   // seconds; 0: none
  double cache_ttl = 0;  // seconds; 0 with has_cache false: no cache
  bool has_cache = false;

  bool operator==(const AroundSearch&) const = default;
};

// Every field starts at its default, zero but for the backoff, however the
// Settings is made. The client's options (region, proxy, timeout, ...) are
// the fields of ClientOptionValues (client_options.h).
struct Settings : ClientOptionValues {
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

// Fills `settings` from the environment. On a value that cannot be read,
// returns false with `unreadable` describing it; the host's error state is
// not touched.
bool read_settings(Settings& settings, UnreadableSetting& unreadable) noexcept;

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

// One setting alone, by its name after ORBIVANE_SEARCH_ ("PROXY"), into
// `settings`, as read_settings reads it; for the Instant Answer request
// when _fallback_search is called on its own.
bool read_setting(const char* suffix, Settings& settings, UnreadableSetting& unreadable) noexcept;

// A value the model gives for a text option, put into its field if the
// option's kind takes it; false, with nothing else changed, if not. A
// value with a NUL in it is refused.
bool take_option_text(const ClientOption& option, const char* text, size_t length, ClientOptionValues& values) noexcept;

}  // namespace orbivane::settings
