/*
 * Turns the ORBIVANE_SEARCH_* environment variables into a Settings, or into a message naming the
 * variable that cannot be read. A table ties each name to the parser that checks its text and
 * stores it, and to the words an error uses. read_settings() starts from the defaults and scans
 * the whole environment, while read_setting() looks up one name and leaves the other fields alone.
 * Both go through read_value(); after a false return the Settings may hold a rejected or partial
 * result, so only the message is of use.
 */
#include "search/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "search/proxy_url.h"

extern char** environ;

namespace orbivane::search {
namespace {

constexpr char kPrefix[] = "ORBIVANE_SEARCH_";
// Less one for the terminating NUL, which sizeof counts and the prefix comparison must not.
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

// How a value is read; false when it cannot be.
using Parser = bool (*)(const char* value, Settings& settings) noexcept;

const char* skip_blanks(const char* text) noexcept {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

// A decimal number of seconds, finite, read the same whatever the C locale
// (the host's own reader, as float() uses it).
bool read_seconds(const char* value, double& seconds) noexcept {
  value = skip_blanks(value);
  char* end = nullptr;
  seconds = PyOS_string_to_double(value, &end, nullptr);
  if (end == value) {
    PyErr_Clear();  // the reader's ValueError; the caller words its own
    return false;
  }
  // The reader stops at the first character it cannot use, so "5 " passes and "5s" does not. Text
  // such as "1e999" comes back as infinity without an error, and "nan" is a number to the reader;
  // isfinite turns both away.
  return *skip_blanks(end) == '\0' && std::isfinite(seconds);
}

bool parse_package(const char* value, Settings& s) noexcept {
  static constexpr struct {
    const char* name;
    Package package;
  } kPackages[] = {
      {"duckduckgo_search", Package::duckduckgo_search},
      {"ddgs", Package::ddgs},
      {"auto", Package::automatic},
      {"instant_answer", Package::instant_answer},
  };
  for (const auto& known : kPackages) {
    if (std::strcmp(value, known.name) == 0) {
      s.package = known.package;
      return true;
    }
  }
  return false;
}

bool parse_deadline(const char* value, Settings& s) noexcept {
  return read_seconds(value, s.deadline) && s.deadline > 0;
}

bool parse_retries(const char* value, Settings& s) noexcept {
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good value.
  errno = 0;
  s.retries = std::strtoll(value, &end, 10);
  if (end == value || errno == ERANGE) return false;
  // "3.5" stops at the point and is refused here, as is "-1" by its sign.
  return *skip_blanks(end) == '\0' && s.retries >= 0;
}

bool parse_backoff(const char* value, Settings& s) noexcept {
  return read_seconds(value, s.backoff) && s.backoff >= 0;
}

bool parse_cache_ttl(const char* value, Settings& s) noexcept {
  // A lifetime of 0 is accepted and still sets has_cache, which keeps it distinct from a variable
  // left unset.
  s.has_cache = read_seconds(value, s.cache_ttl) && s.cache_ttl >= 0;
  return s.has_cache;
}

template <size_t N>
bool keep_text(const char* value, SettingText<N>& field) noexcept {
  const size_t length = std::strlen(value);
  // N includes the terminating NUL, so the longest text kept has N - 1 characters; a longer one is
  // refused, not cut.
  if (length >= N) return false;
  std::memcpy(field.text, value, length + 1);
  return true;
}

bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

// Two lowercase letters, a hyphen, two lowercase letters ("wt-wt" included).
bool parse_region(const char* value, Settings& s) noexcept {
  // The length is tested first, so the indexes after it stay inside the string.
  const bool shaped = std::strlen(value) == 5 && is_lower(value[0]) && is_lower(value[1]) && value[2] == '-' &&
                      is_lower(value[3]) && is_lower(value[4]);
  return shaped && keep_text(value, s.region);
}

bool is_one_of(const char* value, const char* const* words) noexcept {
  for (; *words; ++words)
    if (std::strcmp(value, *words) == 0) return true;
  return false;
}

bool parse_safesearch(const char* value, Settings& s) noexcept {
  static const char* const kLevels[] = {"on", "moderate", "off", nullptr};
  return is_one_of(value, kLevels) && keep_text(value, s.safesearch);
}

bool parse_timelimit(const char* value, Settings& s) noexcept {
  static const char* const kLimits[] = {"d", "w", "m", "y", nullptr};
  return is_one_of(value, kLimits) && keep_text(value, s.timelimit);
}

// Names of lowercase letters, digits and "_", one comma between two.
bool parse_backend(const char* value, Settings& s) noexcept {
  // True while the last character read belongs to a name. A comma needs it true, which refuses
  // ",a" and "a,,b"; the final test refuses "a," and an empty value.
  bool in_name = false;
  for (const char* p = value; *p; ++p) {
    if (is_lower(*p) || (*p >= '0' && *p <= '9') || *p == '_') {
      in_name = true;
    } else if (*p == ',' && in_name) {
      in_name = false;
    } else {
      return false;
    }
  }
  return in_name && keep_text(value, s.backend);
}

bool parse_proxy(const char* value, Settings& s) noexcept {
  // Parsed only to check the form; the setting keeps the text as it was given.
  ProxyUrl url;
  return parse_proxy_url(value, url) && keep_text(value, s.proxy);
}

bool parse_timeout(const char* value, Settings& s) noexcept {
  return read_seconds(value, s.timeout) && s.timeout > 0;
}

bool parse_min_interval(const char* value, Settings& s) noexcept {
  return read_seconds(value, s.min_interval) && s.min_interval > 0;
}

// Every setting: its name after the prefix, how it is read, and what it must
// be (said in the error). Unset or empty leaves the default of Settings.
struct SettingSpec {
  const char* suffix;
  Parser parse;
  // Completes the sentence "<name> must be ...".
  const char* expected;
  // A value that may hold a password is never quoted back.
  bool secret = false;
};

constexpr SettingSpec kSettings[] = {
    {"PACKAGE", parse_package, "one of duckduckgo_search, ddgs, auto, instant_answer"},
    {"DEADLINE", parse_deadline, "a positive number of seconds"},
    {"RETRIES", parse_retries, "a whole number, 0 or more"},
    {"BACKOFF", parse_backoff, "a number of seconds, 0 or more"},
    {"CACHE_TTL", parse_cache_ttl, "a number of seconds, 0 or more"},
    {"REGION", parse_region, "a region code such as us-en, de-de or wt-wt"},
    {"SAFESEARCH", parse_safesearch, "one of on, moderate, off"},
    {"TIMELIMIT", parse_timelimit, "one of d, w, m, y"},
    {"BACKEND", parse_backend, "auto or engine names (a-z, 0-9, _), comma-separated"},
    {"PROXY", parse_proxy,
     "a proxy URL, http://, https://, socks5:// or socks5h:// with an optional user:password@, a host and an "
     "optional port (the value is not shown)",
     true},
    {"TIMEOUT", parse_timeout, "a positive number of seconds"},
    {"MIN_INTERVAL", parse_min_interval, "a positive number of seconds"},
};

// Writes `message` only on failure, cut to `size`. For RETRIES set to "-1" it reads
// "ORBIVANE_SEARCH_RETRIES must be a whole number, 0 or more, not '-1'".
bool read_value(const SettingSpec& spec, const char* value, Settings& settings, char* message, size_t size) noexcept {
  if (spec.parse(value, settings)) return true;
  if (spec.secret) {
    std::snprintf(message, size, "%s%s must be %s", kPrefix, spec.suffix, spec.expected);
  } else {
    std::snprintf(message, size, "%s%s must be %s, not '%.200s'", kPrefix, spec.suffix, spec.expected, value);
  }
  return false;
}

}  // namespace

bool read_settings(Settings& settings, char* message, size_t size) noexcept {
  settings = Settings();
  // One pass over the environment: most entries fail on the first byte, so
  // an unset configuration costs a scan and nothing more.
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* variable = *entry;
    if (variable[0] != 'O' || std::strncmp(variable, kPrefix, kPrefixLength) != 0) continue;
    const char* suffix = variable + kPrefixLength;
    const char* equals = std::strchr(suffix, '=');
    if (equals == nullptr || equals[1] == '\0') continue;
    const size_t suffix_length = static_cast<size_t>(equals - suffix);
    for (const SettingSpec& spec : kSettings) {
      // The suffix runs on into "=value", so its length is compared too; without that, a variable
      // ending in PRO would match PROXY. A name that matches no row is ignored.
      if (std::strlen(spec.suffix) != suffix_length || std::strncmp(suffix, spec.suffix, suffix_length) != 0) continue;
      if (!read_value(spec, equals + 1, settings, message, size)) return false;
      break;
    }
  }
  return true;
}

// Does not reset `settings` first. A suffix absent from the table, or a variable unset or empty,
// counts as success and changes nothing.
bool read_setting(const char* suffix, Settings& settings, char* message, size_t size) noexcept {
  for (const SettingSpec& spec : kSettings) {
    if (std::strcmp(spec.suffix, suffix) != 0) continue;
    // The suffix equals a table entry by now; the longest, MIN_INTERVAL, makes 16 + 12 characters
    // and a NUL.
    char name[64];
    std::snprintf(name, sizeof name, "%s%s", kPrefix, suffix);
    const char* value = std::getenv(name);
    return value == nullptr || *value == '\0' || read_value(spec, value, settings, message, size);
  }
  return true;
}

// The inverse of parse_package's table, so the two must change together. A value outside the
// enumerators also gets the final name.
const char* package_name(Package package) noexcept {
  switch (package) {
    case Package::ddgs:
      return "ddgs";
    case Package::automatic:
      return "auto";
    case Package::instant_answer:
      return "instant_answer";
    case Package::duckduckgo_search:
      break;
  }
  return "duckduckgo_search";
}

}  // namespace orbivane::search
