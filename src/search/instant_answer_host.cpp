#include "search/instant_answer_host.h"

#include <cstdlib>
#include <cstring>

#include "search/search_texts.h"

namespace orbivane {
namespace {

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
  if (*p++ != ':' || *p == '\0') return false;
  for (; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The setting, null when it is unset or empty.
const char* host_setting() noexcept {
  const char* setting = std::getenv(kHostSetting);
  return setting == nullptr || *setting == '\0' ? nullptr : setting;
}

// The text of the setting last read, so that calls under an unchanged
// setting (the cache makes its key of it at every call) decode it once.
struct DecodedSetting {
  char setting[256] = "";
  PyObject* text = nullptr;
} last_setting;

}  // namespace

Ref instant_answer_host_text() noexcept {
  const char* setting = host_setting();
  if (setting == nullptr) return Ref::borrow(search_texts().text_default_host);
  if (last_setting.text != nullptr && std::strcmp(setting, last_setting.setting) == 0)
    return Ref::borrow(last_setting.text);
  Ref text = Ref::steal(PyUnicode_DecodeFSDefault(setting));
  if (text && std::strlen(setting) < sizeof last_setting.setting) {
    std::strcpy(last_setting.setting, setting);
    Py_XSETREF(last_setting.text, Py_NewRef(text.get()));
  }
  return text;
}

Ref instant_answer_host() noexcept {
  const char* setting = host_setting();
  if (setting == nullptr) return Ref::borrow(search_texts().text_default_host);
  if (!is_plain_host(setting)) {
    PyErr_Format(PyExc_ValueError, "%s must be a host name with an optional port, not '%.200s'", kHostSetting,
                 setting);
    return {};
  }
  return Ref::steal(PyUnicode_DecodeFSDefault(setting));
}

}  // namespace orbivane
