/*
 * Turns option values into Python objects, driven by the rows of kClientOptions. client_options()
 * walks the table and has key_part() fill each slot, which falls back on option_value() for all
 * but unset options and the proxy. A null return means the host's error is set.
 */
#include "settings/client_options.h"

#include <cstdio>

#include "settings/proxy_url.h"

namespace orbivane::settings {
namespace {

// The proxy shapes the answer (where it searches from), its credentials do
// not, and the key keeps no password.
Ref proxy_without_credentials(const char* proxy) noexcept {
  ProxyUrl url;
  if (!parse_proxy_url(proxy, url)) return Ref::borrow(Py_None);
  // snprintf, since PyUnicode_FromFormat takes a precision of "*" only from 3.12 on.
  char shown[sizeof ClientOptionValues::proxy.text + 4];
  std::snprintf(shown, sizeof shown, "%.*s://%.*s", static_cast<int>(url.scheme.length), url.scheme.start,
                static_cast<int>(url.host_port.length), url.host_port.start);
  return Ref::steal(PyUnicode_FromString(shown));
}

Ref key_part(const ClientOptionValues& values, const ClientOption& option) noexcept {
  if (!option_set(values, option)) return Ref::borrow(Py_None);
  if (option.key == InKey::proxy_without_credentials) return proxy_without_credentials(option_text(values, option));
  return option_value(values, option);
}

// Must count by the same test as the loop in client_options(), or slots stay null or overflow:
// seven rows less TIMEOUT give 6.
constexpr size_t kKeyParts = [] {
  size_t count = 0;
  for (const ClientOption& option : kClientOptions) count += option.key != InKey::left_out;
  return count;
}();

}  // namespace

Ref option_value(const ClientOptionValues& values, const ClientOption& option) noexcept {
  if (option.kind == ValueKind::seconds) return Ref::steal(PyFloat_FromDouble(option_seconds(values, option)));
  return Ref::steal(PyUnicode_FromString(option_text(values, option)));
}

Ref client_options(const ClientOptionValues& values) noexcept {
  // A timeout alone still yields None here.
  if (!sets_any(values, [](const ClientOption& option) { return option.key != InKey::left_out; }))
    return Ref::borrow(Py_None);
  Ref key = Ref::steal(PyTuple_New(kKeyParts));
  if (!key) return {};
  Py_ssize_t i = 0;
  for (const ClientOption& option : kClientOptions) {
    if (option.key == InKey::left_out) continue;
    Ref part = key_part(values, option);
    if (!part) return {};
    // The tuple takes over the reference, so the part must be released; `i` counts kept rows only.
    PyTuple_SET_ITEM(key.get(), i++, part.release());
  }
  return key;
}

}  // namespace orbivane::settings
