/*
 * Checks a proxy URL from left to right and records its parts as views, copying nothing, so the
 * text must outlive the ProxyUrl. parse_proxy_url() takes the scheme, then the user information if
 * there is an '@', and hands the rest to read_host_port(), whose end pointer shows whether
 * anything but one closing slash is left. A false may leave some views already filled.
 */
#include "settings/proxy_url.h"

#include <cstring>
#include <string_view>

namespace orbivane::settings {
namespace {

// strchr() also finds the set's own terminator, so without the NUL test the scanning loops would
// run past the end of the text.
bool is_in(char c, const char* set) noexcept { return c != '\0' && std::strchr(set, c) != nullptr; }

constexpr char kHostName[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
// What user information may hold besides percent escapes: RFC 3986's
// unreserved characters and sub-delimiters ("@", "/", ":" in a password,
// and blanks, must be percent-encoded).
constexpr char kUserInfo[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=";

bool is_hex(char c) noexcept { return is_in(c, "0123456789abcdefABCDEF"); }

// One component of user information up to `stop`; false on a character it
// may not hold or a broken escape.
const char* read_user_info_part(const char* p, char stop) noexcept {
  for (; *p && *p != stop && *p != '@'; ++p) {
    if (*p == '%') {
      if (!is_hex(p[1]) || !is_hex(p[2])) return nullptr;
      // Lands on the second hex digit; the loop's own step then leaves the escape.
      p += 2;
    } else if (!is_in(*p, kUserInfo)) {
      return nullptr;
    }
  }
  return p;
}

bool read_host_port(const char* p, const char*& end) noexcept {
  if (*p == '[') {
    for (++p; *p && *p != ']'; ++p)
      if (!is_in(*p, "0123456789abcdefABCDEF:.")) return false;
    if (*p++ != ']') return false;
  } else {
    const char* start = p;
    while (is_in(*p, kHostName)) ++p;
    if (p == start) return false;
  }
  if (*p == ':') {
    const char* digits = ++p;
    long port = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      port = port * 10 + (*p - '0');
      // Tested at each digit, so port never grows beyond 655359 and cannot overflow however many
      // digits follow.
      if (port > 65535) return false;
    }
    if (p == digits || port == 0) return false;
  }
  end = p;
  return true;
}

}  // namespace

bool parse_proxy_url(const char* text, ProxyUrl& url) noexcept {
  url = ProxyUrl();
  const char* separator = std::strstr(text, "://");
  if (separator == nullptr) return false;
  const std::string_view scheme(text, static_cast<size_t>(separator - text));
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") return false;
  url.scheme = {text, scheme.size()};

  const char* p = separator + 3;
  if (const char* at = std::strchr(p, '@')) {
    const char* user_end = read_user_info_part(p, ':');
    // An empty user is refused, while an empty password, as in u:@h, passes.
    if (user_end == nullptr || *user_end != ':' || user_end == p) return false;
    const char* password_end = read_user_info_part(user_end + 1, '\0');
    // A null from a bad character or broken escape differs from `at` as well, so this one test
    // covers it.
    if (password_end != at) return false;
    url.user = {p, static_cast<size_t>(user_end - p)};
    url.password = {user_end + 1, static_cast<size_t>(at - user_end - 1)};
    url.has_credentials = true;
    p = at + 1;
  }
  const char* end = nullptr;
  if (!read_host_port(p, end)) return false;
  url.host_port = {p, static_cast<size_t>(end - p)};
  return *end == '\0' || (end[0] == '/' && end[1] == '\0');
}

}  // namespace orbivane::settings
