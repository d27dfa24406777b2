#include "search/instant_answer_host.h"

#include <cstdlib>
#include <cstring>

namespace orbivane {
namespace {

constexpr const char kDefaultHost[] = "api.duckduckgo.com";
constexpr const char kHostSetting[] = "ORBIVANE_INSTANT_ANSWER_HOST";

// A host name or address with an optional port, and nothing that could
// change what the URL means (a path, a query, user information).
bool is_plain_host(const char* host) noexcept {
  const char* p = host;
  if (*p == '[') {  // an IPv6 literal
    for (++p; *p && *p != ']'; ++p)
      if (!(std::strchr("0123456789abcdefABCDEF:.", *p))) return false;
    if (*p++ != ']') return false;
  } else {
    const char* start = p;
    for (; *p && *p != ':'; ++p)
      if (!(std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-", *p))) return false;
    if (p == start) return false;
  }
  if (*p == '\0') return true;
  if (*p != ':') return false;
  ++p;
  if (*p == '\0') return false;
  for (; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

}  // namespace

Ref instant_answer_host() noexcept {
  const char* setting = std::getenv(kHostSetting);
  if (setting == nullptr || *setting == '\0') return Ref::steal(PyUnicode_FromString(kDefaultHost));
  if (!is_plain_host(setting)) {
    PyErr_Format(PyExc_ValueError, "%s must be a host name with an optional port, not '%.200s'", kHostSetting,
                 setting);
    return {};
  }
  return Ref::steal(PyUnicode_DecodeFSDefault(setting));
}

}  // namespace orbivane
