#include "search/instant_answer_host.h"

#include <cstdlib>
#include <cstring>

#include "search/instant_answer_texts.h"
#include "settings/settings.h"

namespace orbivane::search {
namespace {

constexpr const char kApiHostSetting[] = "ORBIVANE_INSTANT_ANSWER_HOST";

// A host name or address with an optional port from 1 to 65535, and
// nothing that could change what the URL means (a path, a query, user
// information).
bool is_plain_host(const char* p, const char* end) noexcept {
  if (p < end && *p == '[') {  // an IPv6 literal
    for (++p; p < end && *p != ']'; ++p)
      if (!(std::strchr("0123456789abcdefABCDEF:.", *p))) return false;
    if (p == end || *p != ']') return false;
    ++p;
  } else {
    const char* start = p;
    for (; p < end && *p != ':'; ++p)
      if (!(std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-", *p))) return false;
    if (p == start) return false;
  }
  if (p == end) return true;
  if (*p != ':' || p + 1 == end) return false;  // a port needs a digit
  long port = 0;
  for (++p; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    port = port * 10 + (*p - '0');
    if (port > 65535) return false;  // urllib would send it to the port it wraps to
  }
  return port != 0;
}

// The refused setting [begin, end) as its message shows it: with anything
// before its last "@" (after a scheme's "://") as "***", since that is
// where a user who took the setting for a URL put a user and password.
Ref shown_api_host_setting(const char* begin, const char* end) noexcept {
  const char* at = end;
  while (at > begin && at[-1] != '@') --at;
  if (at == begin) return settings::readable_setting_value(begin, static_cast<size_t>(end - begin));
  --at;  // on the "@"
  const char* user_info = begin;
  for (const char* p = begin; p + 3 <= at; ++p)
    if (std::memcmp(p, "://", 3) == 0) {
      user_info = p + 3;
      break;
    }
  constexpr char kMask[] = "***";
  const size_t kept = static_cast<size_t>(user_info - begin), rest = static_cast<size_t>(end - at);
  const size_t length = kept + (sizeof kMask - 1) + rest;
  char* shown = static_cast<char*>(PyMem_Malloc(length));
  if (shown == nullptr) {
    PyErr_NoMemory();
    return {};
  }
  std::memcpy(shown, begin, kept);
  std::memcpy(shown + kept, kMask, sizeof kMask - 1);
  std::memcpy(shown + kept + sizeof kMask - 1, at, rest);
  Ref value = settings::readable_setting_value(shown, length);
  PyMem_Free(shown);
  return value;
}

// The setting as every setting is read: stripped of blanks; [begin, end)
// is empty when it is unset or blank.
void api_host_setting(const char*& begin, const char*& end) noexcept {
  begin = std::getenv(kApiHostSetting);
  end = begin ? begin + std::strlen(begin) : nullptr;
  if (begin) settings::strip_blanks(begin, end);
}

// The setting as `settings` found it, unless it was too long to keep there.
void api_host_setting(const settings::Settings& settings, const char*& begin, const char*& end) noexcept {
  if (settings.api_host_too_long) return api_host_setting(begin, end);
  begin = settings.api_host.text;
  end = begin + std::strlen(begin);
}

}  // namespace

Ref api_host_text(const settings::Settings& settings) noexcept {
  const char *begin, *end;
  api_host_setting(settings, begin, end);
  if (begin == end) return Ref::borrow(instant_answer_texts().text_default_host);
  return Ref::steal(PyUnicode_DecodeFSDefaultAndSize(begin, end - begin));
}

Ref api_host(const settings::Settings* settings) noexcept {
  const char *begin, *end;
  if (settings)
    api_host_setting(*settings, begin, end);
  else
    api_host_setting(begin, end);
  if (begin == end) return Ref::borrow(instant_answer_texts().text_default_host);
  if (!is_plain_host(begin, end)) {
    Ref value = shown_api_host_setting(begin, end);
    if (value)
      PyErr_Format(PyExc_ValueError, "%s must be a host name with an optional port, not '%U'", kApiHostSetting,
                   value.get());
    return {};
  }
  // Only ASCII passes the check above.
  return Ref::steal(PyUnicode_FromStringAndSize(begin, end - begin));
}

}  // namespace orbivane::search
