#include "search/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orbivane::search {
namespace {

constexpr char kPrefix[] = "ORBIVANE_SEARCH_";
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
  errno = 0;
  s.retries = std::strtoll(value, &end, 10);
  if (end == value || errno == ERANGE) return false;
  return *skip_blanks(end) == '\0' && s.retries >= 0;
}

bool parse_backoff(const char* value, Settings& s) noexcept {
  return read_seconds(value, s.backoff) && s.backoff >= 0;
}

bool parse_cache_ttl(const char* value, Settings& s) noexcept {
  s.has_cache = read_seconds(value, s.cache_ttl) && s.cache_ttl >= 0;
  return s.has_cache;
}

// Every setting: its name after the prefix, how it is read, and what it must
// be (said in the error). Unset or empty leaves the default of Settings.
struct SettingSpec {
  const char* suffix;
  Parser parse;
  const char* expected;
};

constexpr SettingSpec kSettings[] = {
    {"PACKAGE", parse_package, "one of duckduckgo_search, ddgs, auto, instant_answer"},
    {"DEADLINE", parse_deadline, "a positive number of seconds"},
    {"RETRIES", parse_retries, "a whole number, 0 or more"},
    {"BACKOFF", parse_backoff, "a number of seconds, 0 or more"},
    {"CACHE_TTL", parse_cache_ttl, "a number of seconds, 0 or more"},
};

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
      if (std::strlen(spec.suffix) != suffix_length || std::strncmp(suffix, spec.suffix, suffix_length) != 0) continue;
      if (!spec.parse(equals + 1, settings)) {
        std::snprintf(message, size, "%s%s must be %s, not '%.200s'", kPrefix, spec.suffix, spec.expected,
                      equals + 1);
        return false;
      }
      break;
    }
  }
  return true;
}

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
