// ORBIVANE_SEARCH_PROXY as the module reads it: a proxy URL
//
//   scheme://[user:password@]host[:port][/]
//
// with scheme http, https, socks5 or socks5h, and a host that is a name, an
// IPv4 address or a bracketed IPv6 literal. The password never leaves this
// process in the clear: texts that may quote it (an exception's message)
// are masked (search/password_mask.h), and the cache keys on the URL
// without its user information.
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane::settings {

constexpr char kProxySetting[] = "ORBIVANE_SEARCH_PROXY";

// Views into the setting's text; empty views have length 0.
struct ProxyUrl {
  struct View {
    const char* start = nullptr;
    size_t length = 0;
  };
  View scheme;     // "http", "https", "socks5", "socks5h"
  View user;       // as written, percent-encoded
  View password;   // as written, percent-encoded
  View host_port;  // "host", "host:port" or "[v6]:port"
  bool has_credentials = false;
};

// False when `text` is not such a URL.
bool parse_proxy_url(const char* text, ProxyUrl& url) noexcept;

}  // namespace orbivane::settings
