/*
 * Reads option fields out of Settings by the byte offsets in kClientOptions and turns them into
 * Python values for the client and for the cache's key. client_options() walks the table twice,
 * first to count the key's parts and see whether one is set, then to fill a tuple through
 * key_part(), which picks None, the stripped proxy or option_value(). A null Ref means a Python
 * error is set.
 */
#include "settings/client_options.h"

#include <cstdio>

#include "settings/proxy_url.h"

namespace orbivane::settings {
namespace {

// The field of a text option; option_seconds() for `seconds`.
const char* option_text(const Settings& settings, const ClientOption& option) noexcept {
  return reinterpret_cast<const char*>(&settings) + option.offset;
}

double option_seconds(const Settings& settings, const ClientOption& option) noexcept {
  // Sound only where the row's offset is that of a double, so both callers test for
  // ValueKind::seconds first.
  return *reinterpret_cast<const double*>(option_text(settings, option));
}

// The proxy shapes the answer (where it searches from), its credentials do
// not, and the key keeps no password.
Ref proxy_without_credentials(const char* proxy) noexcept {
  ProxyUrl url;
  if (!parse_proxy_url(proxy, url)) return Ref::borrow(Py_None);
  // snprintf, since PyUnicode_FromFormat takes a precision of "*" only from 3.12 on.
  char shown[sizeof Settings::proxy.text + 4];
  // The views run on into the rest of the text, so the precisions cut them off; a closing slash is
  // dropped too and makes no separate key.
  std::snprintf(shown, sizeof shown, "%.*s://%.*s", static_cast<int>(url.scheme.length), url.scheme.start,
                static_cast<int>(url.host_port.length), url.host_port.start);
  return Ref::steal(PyUnicode_FromString(shown));
}

Ref key_part(const Settings& settings, const ClientOption& option) noexcept {
  if (!option_set(settings, option)) return Ref::borrow(Py_None);
  if (option.key == InKey::proxy_without_credentials) return proxy_without_credentials(option_text(settings, option));
  return option_value(settings, option);
}

}  // namespace

bool option_set(const Settings& settings, const ClientOption& option) noexcept {
  return option.kind == ValueKind::seconds ? option_seconds(settings, option) > 0
                                           : *option_text(settings, option) != '\0';
}

Ref option_value(const Settings& settings, const ClientOption& option) noexcept {
  if (option.kind == ValueKind::seconds) return Ref::steal(PyFloat_FromDouble(option_seconds(settings, option)));
  return Ref::steal(PyUnicode_FromString(option_text(settings, option)));
}

Ref client_options(const Settings& settings) noexcept {
  Py_ssize_t parts = 0;
  bool any_set = false;
  for (const ClientOption& option : kClientOptions) {
    if (option.key == InKey::left_out) continue;
    ++parts;
    any_set = any_set || option_set(settings, option);
  }
  // TIMEOUT set alone also ends here, since its row was skipped above.
  if (!any_set) return Ref::borrow(Py_None);
  Ref key = Ref::steal(PyTuple_New(parts));
  if (!key) return {};
  Py_ssize_t i = 0;
  for (const ClientOption& option : kClientOptions) {
    if (option.key == InKey::left_out) continue;
    Ref part = key_part(settings, option);
    if (!part) return {};
    // The tuple takes over the reference, hence release(); i skips the same rows as the count did,
    // so seven rows fill exactly six slots.
    PyTuple_SET_ITEM(key.get(), i++, part.release());
  }
  return key;
}

}  // namespace orbivane::settings
