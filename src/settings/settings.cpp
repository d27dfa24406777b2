#include "settings/settings.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "host/compat.h"
#include "host/names.h"
#include "settings/proxy_url.h"

extern char** environ;

namespace orbivane::settings {
namespace {

constexpr char kPrefix[] = "ORBIVANE_SEARCH_";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kApiHostEntry[] = "ORBIVANE_INSTANT_ANSWER_HOST=";

// What the reader makes of a value.
enum class Verdict {
  readable,
  unreadable,   // not what the setting must be
  above_limit,  // seconds beyond threading.TIMEOUT_MAX, the longest wait the host's locks take
};

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

Verdict readable_if(bool readable) noexcept { return readable ? Verdict::readable : Verdict::unreadable; }

// Whether `text` starts with `prefix`. Tried on every variable of the
// environment at every call, most of which differ at their first byte: a
// loop that stops there costs less than a library call per variable.
bool starts_with(const char* text, const char* prefix) noexcept {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

// Whether the `length` bytes at `text` (no NUL among them) are `word`.
bool is_word(const char* text, size_t length, const char* word) noexcept {
  return std::strncmp(text, word, length) == 0 && word[length] == '\0';
}

// Whether the bytes are one of `words` (null-ended).
bool is_one_of(const char* text, size_t length, const char* const* words) noexcept {
  for (; *words; ++words)
    if (is_word(text, length, *words)) return true;
  return false;
}

// A decimal number of seconds, finite, as the host's own reader (float()'s)
// reads it, whatever the C locale. That reader raises ValueError when no
// number starts the value: here that is an answer, not a failure of the
// call, so it is taken back, and an error the caller had set stays as it was.
bool read_seconds(const char* begin, const char* end, double& seconds) noexcept {
  PyObject* pending = compat::fetch_exception();  // none when the host calls us as it should
  char* stop = nullptr;
  seconds = PyOS_string_to_double(begin, &stop, nullptr);
  if (stop == begin) PyErr_Clear();  // the reader raises only when it read nothing
  if (pending != nullptr) compat::restore_exception(pending);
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

// How a stripped, non-empty value [begin, end) of one of the settings below
// is read. *end is a blank or the terminating NUL, so the C readers stop
// there at the latest.
using Parser = Verdict (*)(const char* begin, const char* end, Settings& settings) noexcept;

Verdict parse_package(const char* begin, const char* end, Settings& s) noexcept {
  for (size_t i = 0; i < std::size(kPackageChoices); ++i) {
    if (is_word(begin, static_cast<size_t>(end - begin), kPackageChoices[i].name)) {
      s.package = static_cast<Package>(i);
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
  s.retries = std::strtoll(begin, &stop, 10);
  return readable_if(stop != begin && errno != ERANGE && stop == end && s.retries >= 0);
}

Verdict parse_backoff(const char* begin, const char* end, Settings& s) noexcept {
  if (!read_seconds(begin, end, s.backoff) || !(s.backoff >= 0)) return Verdict::unreadable;
  return within_limit(s.backoff);
}

Verdict parse_cache_ttl(const char* begin, const char* end, Settings& s) noexcept {
  s.around.has_cache = read_seconds(begin, end, s.around.cache_ttl) && s.around.cache_ttl >= 0;
  return readable_if(s.around.has_cache);
}

Verdict parse_min_interval(const char* begin, const char* end, Settings& s) noexcept {
  return read_wait(begin, end, s.min_interval);
}

bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

// Two lowercase letters, a hyphen, two lowercase letters ("wt-wt" included).
bool is_region_code(const char* text, size_t length) noexcept {
  return length == 5 && is_lower(text[0]) && is_lower(text[1]) && text[2] == '-' && is_lower(text[3]) &&
         is_lower(text[4]);
}

bool is_safesearch_level(const char* text, size_t length) noexcept {
  static const char* const kLevels[] = {"on", "moderate", "off", nullptr};
  return is_one_of(text, length, kLevels);
}

bool is_time_limit(const char* text, size_t length) noexcept {
  static const char* const kLimits[] = {"d", "w", "m", "y", nullptr};
  return is_one_of(text, length, kLimits);
}

// Names of lowercase letters, digits and "_", one comma between two.
bool is_engine_names(const char* text, size_t length) noexcept {
  bool in_name = false;
  for (const char* p = text; p != text + length; ++p) {
    if (is_lower(*p) || (*p >= '0' && *p <= '9') || *p == '_') {
      in_name = true;
    } else if (*p == ',' && in_name) {
      in_name = false;
    } else {
      return false;
    }
  }
  return in_name;
}

bool is_source(const char* text, size_t length) noexcept {
  static const char* const kSources[] = {"web", "news", nullptr};
  return is_one_of(text, length, kSources);
}

bool is_proxy_url(const char* text, size_t) noexcept {
  ProxyUrl url;
  return parse_proxy_url(text, url);
}

// What a value of each kind must be, said in the error, whether the value
// may be shown there at all (a secret, such as a password in a URL, never
// is), and for a text, which texts it takes (given NUL-ended).
struct KindOfValue {
  ValueKind kind;
  const char* expected;
  bool secret;
  bool (*takes)(const char* text, size_t length) noexcept;
};

constexpr KindOfValue kKinds[] = {
    {ValueKind::region_code, "a region code such as us-en, de-de or wt-wt", false, is_region_code},
    {ValueKind::safesearch_level, "one of on, moderate, off", false, is_safesearch_level},
    {ValueKind::time_limit, "one of d, w, m, y", false, is_time_limit},
    {ValueKind::engine_names, "auto or engine names (a-z, 0-9, _), comma-separated", false, is_engine_names},
    {ValueKind::proxy_url,
     "a proxy URL, http://, https://, socks5:// or socks5h:// with an optional user:password@, a host and an "
     "optional port",
     true, is_proxy_url},
    {ValueKind::seconds, "a positive number of seconds", false, nullptr},
    {ValueKind::source, "web or news", false, is_source},
};

constexpr bool kinds_in_order() noexcept {
  for (size_t i = 0; i < std::size(kKinds); ++i)
    if (static_cast<size_t>(kKinds[i].kind) != i) return false;
  return std::size(kKinds) == static_cast<size_t>(ValueKind::source) + 1;
}
static_assert(kinds_in_order(), "one row per ValueKind, in its order");

// A client option's value into its field: seconds as a wait, a text kept
// whole (a longer one than its field holds is refused) if its kind takes it.
Verdict parse_option(const ClientOption& option, const char* begin, const char* end, Settings& s) noexcept {
  if (option.kind == ValueKind::seconds) return read_wait(begin, end, option_seconds(s, option));
  const size_t length = static_cast<size_t>(end - begin);
  if (length >= option.size) return Verdict::unreadable;
  char* text = option_text(s, option);
  std::memcpy(text, begin, length);
  text[length] = '\0';
  return readable_if(kKinds[static_cast<size_t>(option.kind)].takes(text, length));
}

// Option names from those the model may be offered, comma-separated, blanks
// around each ignored; a name given twice counts once.
Verdict parse_model_options(const char* begin, const char* end, Settings& s) noexcept {
  for (const char* name = begin;;) {
    const char* comma = name;
    while (comma != end && *comma != ',') ++comma;
    const char* name_end = comma;
    strip_blanks(name, name_end);
    bool known = false;
    for (size_t place = 0; place < kModelOptionCount && !known; ++place) {
      if (is_word(name, static_cast<size_t>(name_end - name), model_option(place).keyword)) {
        s.model_options |= 1u << place;
        known = true;
      }
    }
    if (!known || name == name_end) return Verdict::unreadable;
    if (comma == end) return Verdict::readable;
    name = comma + 1;
  }
}

// Every setting the reader knows: its name after the prefix, how it is
// read, what it must be (said in the error), and whether its value may be
// shown there at all. Unset or empty leaves the default of Settings.
struct SettingSpec {
  const char* suffix;
  Parser parse;                // or, for a client option:
  const ClientOption* option;  // read as its kind says
  const char* expected;
  bool secret;
};

// The settings that are no client option.
constexpr SettingSpec kSettings[] = {
    {"PACKAGE", parse_package, nullptr, "one of duckduckgo_search, ddgs, auto, instant_answer", false},
    {"DEADLINE", parse_deadline, nullptr, "a positive number of seconds", false},
    {"RETRIES", parse_retries, nullptr, "a whole number, 0 or more", false},
    {"BACKOFF", parse_backoff, nullptr, "a number of seconds, 0 or more", false},
    {"CACHE_TTL", parse_cache_ttl, nullptr, "a number of seconds, 0 or more", false},
    {"MIN_INTERVAL", parse_min_interval, nullptr, "a positive number of seconds", false},
    {"MODEL_OPTIONS", parse_model_options, nullptr, "option names from timelimit, region, source, separated by commas",
     false},
};

constexpr size_t kOptionSettingCount = [] {
  size_t count = 0;
  for (const ClientOption& option : kClientOptions) count += option.setting != nullptr;
  return count;
}();

constexpr size_t kSettingCount = std::size(kSettings) + kOptionSettingCount;

// kSettings, then one row per client option that has a setting.
constexpr std::array<SettingSpec, kSettingCount> kEverySetting = [] {
  std::array<SettingSpec, kSettingCount> every{};
  size_t i = 0;
  for (const SettingSpec& spec : kSettings) every[i++] = spec;
  for (const ClientOption& option : kClientOptions) {
    if (option.setting == nullptr) continue;
    const KindOfValue& kind = kKinds[static_cast<size_t>(option.kind)];
    every[i++] = {option.setting, nullptr, &option, kind.expected, kind.secret};
  }
  return every;
}();

// The setting named by the `length` bytes at `suffix`, or null.
const SettingSpec* find_setting(const char* suffix, size_t length) noexcept {
  for (const SettingSpec& spec : kEverySetting)
    if (is_word(suffix, length, spec.suffix)) return &spec;
  return nullptr;
}

void describe(UnreadableSetting& unreadable, const SettingSpec& spec, Verdict verdict, const char* begin,
              const char* end) noexcept {
  unreadable.suffix = spec.suffix;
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

// The Instant Answer host's value into `settings`, stripped.
void note_api_host(const char* value, Settings& settings) noexcept {
  const char* begin = value;
  const char* end = begin + std::strlen(begin);
  strip_blanks(begin, end);
  const auto length = static_cast<size_t>(end - begin);
  if (length >= sizeof settings.api_host.text) {
    settings.api_host_too_long = true;
    return;
  }
  std::memcpy(settings.api_host.text, begin, length);
  settings.api_host.text[length] = '\0';
}

// One setting's value into `settings`; false with `unreadable` filled.
bool read_value(const SettingSpec& spec, const char* value, Settings& settings,
                UnreadableSetting& unreadable) noexcept {
  const char* begin = value;
  const char* end = begin + std::strlen(begin);
  strip_blanks(begin, end);
  if (begin == end) return true;  // blanks only: as unset
  const Verdict verdict =
      spec.option ? parse_option(*spec.option, begin, end, settings) : spec.parse(begin, end, settings);
  if (verdict == Verdict::readable) return true;
  describe(unreadable, spec, verdict, begin, end);
  return false;
}

}  // namespace

bool read_settings(Settings& settings, UnreadableSetting& unreadable) noexcept {
  settings = Settings{};
  char** entry = environ;
  if (entry == nullptr) return true;
  // Copied once the scan has ended (nothing in it runs host code, so the
  // environment stands as it was).
  const char* api_host = nullptr;
  bool seen[kSettingCount] = {};
  // One pass over the environment: an unset configuration costs a scan and
  // nothing more.
  for (; *entry; ++entry) {
    const char* variable = *entry;
    if (starts_with(variable, kApiHostEntry)) {
      if (api_host == nullptr) api_host = variable + sizeof kApiHostEntry - 1;  // the first, as getenv() finds
      continue;
    }
    if (!starts_with(variable, kPrefix)) continue;
    const char* suffix = variable + kPrefixLength;
    const char* equals = std::strchr(suffix, '=');
    if (equals == nullptr) continue;
    const SettingSpec* spec = find_setting(suffix, static_cast<size_t>(equals - suffix));
    // A parent may hand execve() a name twice: the first entry is the one
    // getenv() and os.environ read, and the one a value set from Python
    // replaces, so it alone decides, even when empty or unreadable.
    if (spec == nullptr) continue;
    const auto index = static_cast<size_t>(spec - kEverySetting.data());
    if (seen[index]) continue;
    seen[index] = true;
    if (equals[1] != '\0' && !read_value(*spec, equals + 1, settings, unreadable)) return false;
  }
  if (api_host != nullptr) note_api_host(api_host, settings);
  return true;
}

bool read_setting(const char* suffix, Settings& settings, UnreadableSetting& unreadable) noexcept {
  const SettingSpec* spec = find_setting(suffix, std::strlen(suffix));
  if (spec == nullptr) return true;
  char name[64];
  std::snprintf(name, sizeof name, "%s%s", kPrefix, suffix);
  const char* value = std::getenv(name);
  return value == nullptr || read_value(*spec, value, settings, unreadable);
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

bool take_option_text(const ClientOption& option, const char* text, size_t length,
                      ClientOptionValues& values) noexcept {
  if (option.kind == ValueKind::seconds || length >= option.size || std::memchr(text, '\0', length)) return false;
  if (!kKinds[static_cast<size_t>(option.kind)].takes(text, length)) return false;
  char* field = option_text(values, option);
  std::memcpy(field, text, length);
  field[length] = '\0';
  return true;
}

}  // namespace orbivane::settings
