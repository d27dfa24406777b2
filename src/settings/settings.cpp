#include "settings/settings.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "host/compat.h"
#include "host/names.h"
#include "settings/client_options.h"
#include "settings/proxy_url.h"

extern char** environ;

namespace orbivane::settings {
namespace {

constexpr char kPrefix[] = "ORBIVANE_SEARCH_";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr char kApiHostEntry[] = "ORBIVANE_INSTANT_ANSWER_HOST=";

// A setting the reader knows: its name after the prefix, its kind of value
// and its field in Settings. Unset or empty leaves the field's default.
struct Setting {
  const char* suffix;
  ValueKind kind;
  size_t offset;
  size_t size = 0;  // a text field's room, its NUL included
};

// The settings that are no client option.
constexpr Setting kOwnSettings[] = {
    {"PACKAGE", ValueKind::package, offsetof(Settings, package)},
    {"DEADLINE", ValueKind::seconds, offsetof(Settings, around.deadline)},
    {"RETRIES", ValueKind::count, offsetof(Settings, retries)},
    {"BACKOFF", ValueKind::backoff, offsetof(Settings, backoff)},
    {"CACHE_TTL", ValueKind::lifetime, offsetof(Settings, around.cache_ttl)},
    {"MIN_INTERVAL", ValueKind::seconds, offsetof(Settings, min_interval)},
    {"MODEL_OPTIONS", ValueKind::model_options, offsetof(Settings, model_options)},
};
// Every setting: those above, then one row per client option, taken from
// kClientOptions (source's row has no name: only the model sets it).
constexpr auto kSettings = [] {
  std::array<Setting, std::size(kOwnSettings) + kClientOptionCount> every{};
  size_t i = 0;
  for (const Setting& setting : kOwnSettings) every[i++] = setting;
  for (const ClientOption& option : kClientOptions)
    every[i++] = {option.setting, option.kind, option.offset, option.size};
  return every;
}();

// What a value of `kind` must be, as its refusal says.
const char* must_be(ValueKind kind) noexcept {
  switch (kind) {
    case ValueKind::package:
      return "one of duckduckgo_search, ddgs, auto, instant_answer";
    case ValueKind::count:
      return "a whole number, 0 or more";
    case ValueKind::seconds:
      return "a positive number of seconds";
    case ValueKind::backoff:
    case ValueKind::lifetime:
      return "a number of seconds, 0 or more";
    case ValueKind::model_options:
      return "option names from timelimit, region, source, separated by commas";
    case ValueKind::region_code:
      return "a region code such as us-en, de-de or wt-wt";
    case ValueKind::safesearch_level:
      return "one of on, moderate, off";
    case ValueKind::time_limit:
      return "one of d, w, m, y";
    case ValueKind::engine_names:
      return "auto or engine names (a-z, 0-9, _), comma-separated";
    case ValueKind::proxy_url:
      return "a proxy URL, http://, https://, socks5:// or socks5h:// with an optional user:password@, a host and an "
             "optional port";
    case ValueKind::source:
      return "web or news";
  }
  return "";
}

// What the reader makes of a value.
enum class Verdict {
  readable,
  unreadable,   // not what the setting must be
  above_limit,  // seconds beyond threading.TIMEOUT_MAX, the longest wait the host's locks take
};

Verdict readable_if(bool readable) noexcept { return readable ? Verdict::readable : Verdict::unreadable; }

bool is_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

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

bool is_one_of(const char* text, size_t length, std::initializer_list<const char*> words) noexcept {
  for (const char* word : words)
    if (is_word(text, length, word)) return true;
  return false;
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

// Whether a text kind takes the `length` bytes at `text`, NUL-ended there
// (a proxy URL is read up to its NUL).
bool takes(ValueKind kind, const char* text, size_t length) noexcept {
  switch (kind) {
    case ValueKind::region_code:  // "wt-wt" included
      return length == 5 && is_lower(text[0]) && is_lower(text[1]) && text[2] == '-' && is_lower(text[3]) &&
             is_lower(text[4]);
    case ValueKind::safesearch_level:
      return is_one_of(text, length, {"on", "moderate", "off"});
    case ValueKind::time_limit:
      return is_one_of(text, length, {"d", "w", "m", "y"});
    case ValueKind::engine_names:
      return is_engine_names(text, length);
    case ValueKind::proxy_url: {
      ProxyUrl url;
      return parse_proxy_url(text, url);
    }
    case ValueKind::source:
      return is_one_of(text, length, {"web", "news"});
    default:
      return false;  // no text
  }
}

// Puts a text into a field of `size` bytes, NUL-ended; false, with nothing
// copied, when it does not fit.
bool copy_text(const char* text, size_t length, char* field, size_t size) noexcept {
  if (length >= size) return false;
  std::memcpy(field, text, length);
  field[length] = '\0';
  return true;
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

// Option names from those the model may be offered, comma-separated, blanks
// around each ignored; a name given twice counts once.
Verdict read_model_options(const char* begin, const char* end, unsigned& offered) noexcept {
  for (const char* name = begin;;) {
    const char* comma = name;
    while (comma != end && *comma != ',') ++comma;
    const char* name_end = comma;
    strip_blanks(name, name_end);
    size_t place = 0;
    while (place < kModelOptionCount &&
           !is_word(name, static_cast<size_t>(name_end - name), kClientOptions[model_row(place)].keyword))
      ++place;
    if (place == kModelOptionCount || name == name_end) return Verdict::unreadable;
    offered |= 1u << place;
    if (comma == end) return Verdict::readable;
    name = comma + 1;
  }
}

// A stripped, non-empty value [begin, end) into the field at `field`, as
// `kind` says. *end is a blank or the terminating NUL, so the C readers stop
// there at the latest.
Verdict read_value(ValueKind kind, const char* begin, const char* end, char* field, size_t size) noexcept {
  const auto length = static_cast<size_t>(end - begin);
  switch (kind) {
    case ValueKind::package:
      for (size_t i = 0; i < std::size(kPackageChoices); ++i) {
        if (is_word(begin, length, kPackageChoices[i].name)) {
          *reinterpret_cast<Package*>(field) = static_cast<Package>(i);
          return Verdict::readable;
        }
      }
      return Verdict::unreadable;
    case ValueKind::count: {
      char* stop = nullptr;
      errno = 0;
      long long& count = *reinterpret_cast<long long*>(field);
      count = std::strtoll(begin, &stop, 10);
      return readable_if(stop != begin && errno != ERANGE && stop == end && count >= 0);
    }
    case ValueKind::seconds:
    case ValueKind::backoff:
    case ValueKind::lifetime: {
      double& seconds = *reinterpret_cast<double*>(field);
      if (!read_seconds(begin, end, seconds) || seconds < 0) return Verdict::unreadable;
      if (kind == ValueKind::seconds && seconds == 0) return Verdict::unreadable;
      // A wait goes to the host, whose locks take none beyond TIMEOUT_MAX;
      // a result's lifetime is no wait.
      if (kind != ValueKind::lifetime && seconds > host_names().timeout_max) return Verdict::above_limit;
      return Verdict::readable;
    }
    case ValueKind::model_options:
      return read_model_options(begin, end, *reinterpret_cast<unsigned*>(field));
    default:
      // A text, tested in its field, where it is NUL-ended; kept whole, so
      // one too long for the field is refused.
      return readable_if(copy_text(begin, length, field, size) && takes(kind, field, length));
  }
}

// The setting named by the `length` bytes at `name`, or null.
const Setting* find_setting(const char* name, size_t length) noexcept {
  for (const Setting& setting : kSettings)
    if (setting.suffix != nullptr && is_word(name, length, setting.suffix)) return &setting;
  return nullptr;
}

// One setting's value into `settings`; false with `unreadable` filled.
bool read_setting_value(const Setting& setting, const char* value, Settings& settings,
                        UnreadableSetting& unreadable) noexcept {
  const char* begin = value;
  const char* end = begin + std::strlen(begin);
  strip_blanks(begin, end);
  if (begin == end) return true;  // blanks only: as unset
  char* field = reinterpret_cast<char*>(&settings) + setting.offset;
  const Verdict verdict = read_value(setting.kind, begin, end, field, setting.size);
  if (verdict == Verdict::readable) return true;
  unreadable.suffix = setting.suffix;
  unreadable.expected = must_be(setting.kind);
  unreadable.secret = setting.kind == ValueKind::proxy_url;
  unreadable.above_limit = verdict == Verdict::above_limit;
  // One byte more than is shown tells the message that the value was cut.
  const auto length = static_cast<size_t>(end - begin);
  unreadable.length = length < kShownValueBytes + 1 ? length : kShownValueBytes + 1;
  std::memcpy(unreadable.value, begin, unreadable.length);
  unreadable.value[unreadable.length] = '\0';
  return false;
}

// The Instant Answer host's value into `settings`, stripped.
void note_api_host(const char* value, Settings& settings) noexcept {
  const char* begin = value;
  const char* end = begin + std::strlen(begin);
  strip_blanks(begin, end);
  settings.api_host_too_long =
      !copy_text(begin, static_cast<size_t>(end - begin), settings.api_host.text, sizeof settings.api_host.text);
}

}  // namespace

void strip_blanks(const char*& begin, const char*& end) noexcept {
  while (begin < end && is_blank(*begin)) ++begin;
  while (end > begin && is_blank(end[-1])) --end;
}

bool read_settings(Settings& settings, UnreadableSetting& unreadable) noexcept {
  char** entry = environ;
  if (entry == nullptr) return true;
  // Copied once the scan has ended (nothing in it runs host code, so the
  // environment stands as it was).
  const char* api_host = nullptr;
  bool seen[kSettings.size()] = {};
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
    const Setting* setting = find_setting(suffix, static_cast<size_t>(equals - suffix));
    // A parent may hand execve() a name twice: the first entry is the one
    // getenv() and os.environ read, and the one a value set from Python
    // replaces, so it alone decides, even when empty or unreadable.
    if (setting == nullptr) continue;
    const auto index = static_cast<size_t>(setting - kSettings.data());
    if (seen[index]) continue;
    seen[index] = true;
    if (!read_setting_value(*setting, equals + 1, settings, unreadable)) return false;
  }
  if (api_host != nullptr) note_api_host(api_host, settings);
  return true;
}

bool read_setting(const char* suffix, Settings& settings, UnreadableSetting& unreadable) noexcept {
  const Setting* setting = find_setting(suffix, std::strlen(suffix));
  if (setting == nullptr) return true;
  char name[64];
  std::snprintf(name, sizeof name, "%s%s", kPrefix, suffix);
  const char* value = std::getenv(name);
  return value == nullptr || read_setting_value(*setting, value, settings, unreadable);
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

bool take_option_text(const ClientOption& option, const char* text, size_t length, Settings& settings) noexcept {
  if (option.kind == ValueKind::seconds || std::memchr(text, '\0', length)) return false;
  char* field = reinterpret_cast<char*>(&settings) + option.offset;
  return read_value(option.kind, text, text + length, field, option.size) == Verdict::readable;
}

}  // namespace orbivane::settings
