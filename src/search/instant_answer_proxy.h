// The Instant Answer request through ORBIVANE_SEARCH_PROXY. In Python terms:
//
//   request.set_proxy(HOST_PORT, "https")          # CONNECT HOST_PORT, then TLS to the API
//   if credentials:
//       request.add_unredirected_header("Proxy-authorization", "Basic " + b64(user:password))
//   opener = build_opener(ProxyHandler({}), <redirects re-proxied the same way>)
//   response = opener.open(request, timeout=TIMEOUT)
//
// The proxy is set on the request itself, and the opener has no proxy
// handler of the environment's: urllib's own handler would let no_proxy
// (or NO_PROXY) send the request direct, and an https_proxy replace the
// proxy set. A redirect is followed through the same proxy, and the
// credentials, kept out of the redirect's copied headers, go to the proxy
// only (for HTTPS, on the CONNECT alone).
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane::search {

// urllib reaches a proxy over plain TCP only: it can speak neither TLS to
// an https:// proxy nor SOCKS. True for no proxy or an http:// one; false
// with `message` saying why, so that nothing is sent in clear to a proxy
// meant to be reached over TLS, and nothing goes direct.
bool proxy_can_carry_request(const char* proxy, char* message, size_t size) noexcept;

// The response, or null with the error set.
Ref open_through_proxy(PyObject* urllib, PyObject* request, PyObject* timeout, const char* proxy) noexcept;

}  // namespace orbivane::search
