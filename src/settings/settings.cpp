#include "settings/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "host/names.h"
#include "settings/proxy_url.h"

extern char** environ;

namespace orbivane::search {
namespace {

constexpr char kPrefix[] = "ORBIVANE_SEARCH_";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
// What the settings' prefix shares with the Instant Answer host's name.
constexpr size_t kCommonLength = sizeof "ORBIVANE_" - 1;
constexpr char kAnswerHost[] = "ORBIVANE_INSTANT_ANSWER_HOST=";
constexpr size_t kAnswerHostLength = sizeof kAnswerHost - 1;

// What the reader makes of a value.
enum class Verdict {
  readable,
  unreadable,   // not what the setting must be
  above_limit,  // seconds beyond threading.TIMEOUT_MAX, the longest wait the host's locks take
};

// How a stripped, non-empty value [begin, end) is read. *end is a blank or
// the terminating NUL, so the C readers stop there at the latest.
using Parser = Verdict (*)(const char* begin, const char* end, Settings& settings) noexcept;

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Verdict readable_if(bool readable) noexcept { return readable ? Verdict::readable : Verdict::unreadable; }

// Plain digits with an optional point and at most 15 digits in all (the
// usual "60" or "0.5"), read exactly: the digits as an integer below 2^53
// divided by a power of ten up to 10^15, both exact doubles, is one
// correctly rounded division, the value the host's reader gives. False
// for anything else, which the host's reader then reads.
bool read_plain_decimal(const char* begin, const char* end, double& seconds) noexcept {
  static constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  constexpr int kMostDigits = 15;
  std::int64_t digits = 0;
  int count = 0, after_point = -1;
  for (const char* p = begin; p < end; ++p) {
    if (*p == '.' && after_point < 0) {
      after_point = 0;
      continue;
    }
    if (*p < '0' || *p > '9' || ++count > kMostDigits) return false;
    digits = digits * 10 + (*p - '0');
    if (after_point >= 0) ++after_point;
  }
  if (count == 0) return false;
  seconds = static_cast<double>(digits) / kPowersOfTen[after_point < 0 ? 0 : after_point];
  return true;
}

// A decimal number of seconds, finite, read the same whatever the C locale
// (the host's own reader, as float() uses it).
bool read_seconds(const char* begin, const char* end, double& seconds) noexcept {
  if (read_plain_decimal(begin, end, seconds)) return true;
  char* stop = nullptr;
  seconds = PyOS_string_to_double(begin, &stop, nullptr);
  if (stop == begin) {
    PyErr_Clear();  // the reader's ValueError for "no number here"; the caller words its own
    return false;
  }
  return stop == end && std::isfinite(seconds);
}

// Seconds that some wait will be given to the host: within its limit.
Verdict within_limit(double seconds) noexcept {
  return seconds > host_names().timeout_max ? Verdict::above_limit : Verdict::readable;
}

// Seconds that a wait (the deadline, a request's timeout, pacing's turn) will be given.
Verdict read_wait(const char* begin, const char* end, double& seconds) noexcept {
  if (!read_seconds(begin, end, seconds) || !(seconds > 0)) return Verdict::unreadable;
  return within_limit(seconds);
}

Verdict parse_package(const char* begin, const char* end, Settings& s) noexcept {
  static constexpr struct {
    const char* name;
    Package package;
  } kPackages[] = {
      {"duckduckgo_search", Package::duckduckgo_search},
      {"ddgs", Package::ddgs},
      {"auto", Package::automatic},
      {"instant_answer", Package::instant_answer},
  };
  const size_t length = static_cast<size_t>(end - begin);
  for (const auto& known : kPackages) {
    if (std::strlen(known.name) == length && std::memcmp(begin, known.name, length) == 0) {
      s.around.package = known.package;
      return Verdict::readable;
    }
  }
  return Verdict::unreadable;
}

Verdict parse_deadline(const char* begin, const char* end, Settings& s) noexcept {
  return read_wait(begin, end, s.around.deadline);
}

Verdict parse_retries(const char* begin, const char* end, Settings& s) noexcept {
  char* stop = nullptr;
  errno = 0;
  s.around.retries = std::strtoll(begin, &stop, 10);
  return readable_if(stop != begin && errno != ERANGE && stop == end && s.around.retries >= 0);
}

Verdict parse_backoff(const char* begin, const char* end, Settings& s) noexcept {
  if (!read_seconds(begin, end, s.backoff) || !(s.backoff >= 0)) return Verdict::unreadable;
  return within_limit(s.backoff);
}

Verdict parse_cache_ttl(const char* begin, const char* end, Settings& s) noexcept {
  s.around.has_cache = read_seconds(begin, end, s.around.cache_ttl) && s.around.cache_ttl >= 0;
  return readable_if(s.around.has_cache);
}

template <size_t N>
bool keep_text(const char* begin, const char* end, SettingText<N>& field) noexcept {
  const size_t length = static_cast<size_t>(end - begin);
  if (length >= N) return false;
  std::memcpy(field.text, begin, length);
  field.text[length] = '\0';
  return true;
}

bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

// Two lowercase letters, a hyphen, two lowercase letters ("wt-wt" included).
Verdict parse_region(const char* begin, const char* end, Settings& s) noexcept {
  const bool shaped = end - begin == 5 && is_lower(begin[0]) && is_lower(begin[1]) && begin[2] == '-' &&
                      is_lower(begin[3]) && is_lower(begin[4]);
  return readable_if(shaped && keep_text(begin, end, s.region));
}

// One of `words` (null-ended), kept in `field`.
template <size_t N>
Verdict keep_one_of(const char* begin, const char* end, const char* const* words, SettingText<N>& field) noexcept {
  const size_t length = static_cast<size_t>(end - begin);
  for (; *words; ++words)
    if (std::strlen(*words) == length && std::memcmp(begin, *words, length) == 0)
      return readable_if(keep_text(begin, end, field));
  return Verdict::unreadable;
}

Verdict parse_safesearch(const char* begin, const char* end, Settings& s) noexcept {
  static const char* const kLevels[] = {"on", "moderate", "off", nullptr};
  return keep_one_of(begin, end, kLevels, s.safesearch);
}

Verdict parse_timelimit(const char* begin, const char* end, Settings& s) noexcept {
  static const char* const kLimits[] = {"d", "w", "m", "y", nullptr};
  return keep_one_of(begin, end, kLimits, s.timelimit);
}

// Names of lowercase letters, digits and "_", one comma between two.
Verdict parse_backend(const char* begin, const char* end, Settings& s) noexcept {
  bool in_name = false;
  for (const char* p = begin; p != end; ++p) {
    if (is_lower(*p) || (*p >= '0' && *p <= '9') || *p == '_') {
      in_name = true;
    } else if (*p == ',' && in_name) {
      in_name = false;
    } else {
      return Verdict::unreadable;
    }
  }
  return readable_if(in_name && keep_text(begin, end, s.backend));
}

Verdict parse_proxy(const char* begin, const char* end, Settings& s) noexcept {
  ProxyUrl url;
  return readable_if(keep_text(begin, end, s.proxy) && parse_proxy_url(s.proxy.text, url));
}

Verdict parse_timeout(const char* begin, const char* end, Settings& s) noexcept {
  return read_wait(begin, end, s.timeout);
}

Verdict parse_min_interval(const char* begin, const char* end, Settings& s) noexcept {
  return read_wait(begin, end, s.around.min_interval);
}

// Every setting: its name after the prefix, how it is read, what it must be
// (said in the error), and whether its value may be shown there at all (a
// secret, such as a password in a URL, never is). Unset or empty leaves the
// default of Settings.
struct SettingSpec {
  std::string_view suffix;  // a literal, and so ended by a NUL
  Parser parse;
  const char* expected;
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
     "optional port",
     true},
    {"TIMEOUT", parse_timeout, "a positive number of seconds"},
    {"MIN_INTERVAL", parse_min_interval, "a positive number of seconds"},
};

constexpr size_t kSettingCount = sizeof kSettings / sizeof kSettings[0];

void describe(UnreadableSetting& unreadable, const SettingSpec& spec, Verdict verdict, const char* begin,
              const char* end) noexcept {
  unreadable.suffix = spec.suffix.data();
  unreadable.expected = spec.expected;
  unreadable.secret = spec.secret;
  unreadable.above_limit = verdict == Verdict::above_limit;
  // One byte more than is shown tells the message that the value was cut.
  const size_t length = static_cast<size_t>(end - begin);
  unreadable.length = length < kShownValueBytes + 1 ? length : kShownValueBytes + 1;
  std::memcpy(unreadable.value, begin, unreadable.length);
  unreadable.value[unreadable.length] = '\0';
}

}  // namespace

void strip_blanks(const char*& begin, const char*& end) noexcept {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
}

namespace {

// Whether `variable` goes on as `prefix` does from byte `From` to byte
// `Length`, the bytes before `From` known to match. Byte by byte, so that
// a shorter variable ends the test at its NUL; with constant bounds, so
// that the test compiles to straight code.
template <size_t From, size_t Length>
bool continues_with(const char* variable, const char* prefix) noexcept {
  for (size_t i = From; i < Length; ++i)
    if (variable[i] != prefix[i]) return false;
  return true;
}

// The Instant Answer host's value into `settings`, stripped.
void note_answer_host(const char* value, Settings& settings) noexcept {
  const char* begin = value;
  const char* end = begin + std::strlen(begin);
  strip_blanks(begin, end);
  const auto length = static_cast<size_t>(end - begin);
  if (length >= sizeof settings.answer_host.text) {
    settings.answer_host_too_long = true;
    return;
  }
  std::memcpy(settings.answer_host.text, begin, length);
  settings.answer_host.text[length] = '\0';
}

// One setting's value into `settings`; false with `unreadable` filled.
bool read_value(const SettingSpec& spec, const char* value, Settings& settings,
                UnreadableSetting& unreadable) noexcept {
  const char* begin = value;
  const char* end = begin + std::strlen(begin);
  strip_blanks(begin, end);
  if (begin == end) return true;  // blanks only: as unset
  const Verdict verdict = spec.parse(begin, end, settings);
  if (verdict == Verdict::readable) return true;
  describe(unreadable, spec, verdict, begin, end);
  return false;
}

}  // namespace

bool read_settings(Settings& settings, UnreadableSetting& unreadable) noexcept {
  // Made anew in place: assigning Settings() would copy every byte of the
  // texts, set or not.
  ::new (static_cast<void*>(&settings)) Settings();
  char** entry = environ;
  if (entry == nullptr) return true;
  // Copied once the scan has ended (nothing in it runs host code, so the
  // environment stands as it was).
  const char* answer_host = nullptr;
  bool seen[kSettingCount] = {};
  // One pass over the environment: an unset configuration costs a scan and
  // nothing more.
  for (; *entry; ++entry) {
    const char* variable = *entry;
    if (!continues_with<0, kCommonLength>(variable, kPrefix)) continue;
    if (variable[kCommonLength] == kAnswerHost[kCommonLength] &&
        std::strncmp(variable + kCommonLength, kAnswerHost + kCommonLength, kAnswerHostLength - kCommonLength) == 0) {
      if (answer_host == nullptr) answer_host = variable + kAnswerHostLength;  // the first, as getenv() finds
      continue;
    }
    if (!continues_with<kCommonLength, kPrefixLength>(variable, kPrefix)) continue;
    const char* suffix = variable + kPrefixLength;
    const char* equals = std::strchr(suffix, '=');
    if (equals == nullptr) continue;
    const size_t suffix_length = static_cast<size_t>(equals - suffix);
    for (size_t i = 0; i < kSettingCount; ++i) {
      if (kSettings[i].suffix != std::string_view(suffix, suffix_length)) continue;
      // A parent may hand execve() a name twice: the first entry is the
      // one getenv() and os.environ read, and the one a value set from
      // Python replaces, so it alone decides, even when empty or
      // unreadable.
      if (seen[i]) break;
      seen[i] = true;
      if (equals[1] != '\0' && !read_value(kSettings[i], equals + 1, settings, unreadable)) return false;
      break;
    }
  }
  if (answer_host != nullptr) note_answer_host(answer_host, settings);
  return true;
}

bool read_setting(const char* suffix, Settings& settings, UnreadableSetting& unreadable) noexcept {
  for (const SettingSpec& spec : kSettings) {
    if (spec.suffix != suffix) continue;
    char name[64];
    std::snprintf(name, sizeof name, "%s%s", kPrefix, suffix);
    const char* value = std::getenv(name);
    return value == nullptr || read_value(spec, value, settings, unreadable);
  }
  return true;
}

Ref readable_setting_value(const char* value, size_t length) noexcept {
  if (length <= kShownValueBytes)
    return Ref::steal(PyUnicode_DecodeUTF8(value, static_cast<Py_ssize_t>(length), "backslashreplace"));
  // Decoded as a stream that stops at the cut: a character the cut splits
  // is left out whole rather than shown as stray bytes.
  Py_ssize_t consumed = 0;
  return Ref::steal(PyUnicode_DecodeUTF8Stateful(value, kShownValueBytes, "backslashreplace", &consumed));
}

Ref unreadable_setting_text(const UnreadableSetting& unreadable) noexcept {
  if (unreadable.secret)
    return Ref::steal(PyUnicode_FromFormat("%s%s must be %s (its value is not shown)", kPrefix, unreadable.suffix,
                                           unreadable.expected));
  Ref value = readable_setting_value(unreadable.value, unreadable.length);
  if (!value) return {};
  if (!unreadable.above_limit)
    return Ref::steal(PyUnicode_FromFormat("%s%s must be %s, not '%U'", kPrefix, unreadable.suffix, unreadable.expected,
                                           value.get()));
  char* limit = PyOS_double_to_string(host_names().timeout_max, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (!limit) return {};
  Ref text = Ref::steal(PyUnicode_FromFormat("%s%s must be at most threading.TIMEOUT_MAX (%s seconds), not '%U'",
                                             kPrefix, unreadable.suffix, limit, value.get()));
  PyMem_Free(limit);
  return text;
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
