#include "settings/proxy_url.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace orbivane::search {
namespace {

bool is_in(char c, const char* set) noexcept { return c != '\0' && std::strchr(set, c) != nullptr; }

constexpr char kHostName[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-";
// What user information may hold besides percent escapes: RFC 3986's
// unreserved characters and sub-delimiters ("@", "/", ":" in a password,
// and blanks, must be percent-encoded).
constexpr char kUserInfo[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~!$&'()*+,;=";

// An ASCII letter and its lower case differ in one bit. Taken on the
// unsigned code, so that a byte above 0x7F never folds into a letter.
unsigned lower_case(char c) noexcept { return static_cast<unsigned char>(c) | 0x20u; }

bool is_hex(char c) noexcept { return (c >= '0' && c <= '9') || (lower_case(c) >= 'a' && lower_case(c) <= 'f'); }

// One component of user information up to `stop`; false on a character it
// may not hold or a broken escape.
const char* read_user_info_part(const char* p, char stop) noexcept {
  for (; *p && *p != stop && *p != '@'; ++p) {
    if (*p == '%') {
      if (!is_hex(p[1]) || !is_hex(p[2])) return nullptr;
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
      if (port > 65535) return false;
    }
    if (p == digits || port == 0) return false;
  }
  end = p;
  return true;
}

int hex_value(char c) noexcept { return c <= '9' ? c - '0' : static_cast<int>(lower_case(c)) - 'a' + 10; }

Ref replace_all(Ref text, const char* secret, size_t length) noexcept {
  if (!text || length == 0) return text;
  Ref needle = Ref::steal(PyUnicode_DecodeUTF8(secret, static_cast<Py_ssize_t>(length), nullptr));
  if (!needle) {
    // A password whose decoded bytes are no UTF-8 cannot appear in a text.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return {};
    PyErr_Clear();
    return text;
  }
  Ref mask = Ref::steal(PyUnicode_FromString("***"));
  if (!mask) return {};
  return Ref::steal(PyUnicode_Replace(text.get(), needle.get(), mask.get(), -1));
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
    if (user_end == nullptr || *user_end != ':' || user_end == p) return false;
    const char* password_end = read_user_info_part(user_end + 1, '\0');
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

namespace {

thread_local const char* proxy_in_use = nullptr;

// `text` with the password of `proxy` masked, as written and as sent.
Ref mask_password_of(Ref text, const char* proxy) noexcept {
  ProxyUrl url;
  if (!text || proxy == nullptr || !parse_proxy_url(proxy, url) || url.password.length == 0) return text;
  text = replace_all(std::move(text), url.password.start, url.password.length);
  // The same password as an HTTP client sends it, percent escapes decoded.
  char decoded[1024];
  size_t length = 0;
  const char* p = url.password.start;
  const char* end = p + url.password.length;
  if (url.password.length >= sizeof decoded) return text;
  for (; p < end; ++p) {
    if (*p == '%') {
      decoded[length++] = static_cast<char>(hex_value(p[1]) * 16 + hex_value(p[2]));
      p += 2;
    } else {
      decoded[length++] = *p;
    }
  }
  if (length == url.password.length) return text;  // nothing was escaped
  return replace_all(std::move(text), decoded, length);
}

}  // namespace

ProxyInUse::ProxyInUse(const char* proxy) noexcept : previous_(proxy_in_use) { proxy_in_use = proxy; }

ProxyInUse::~ProxyInUse() { proxy_in_use = previous_; }

Ref mask_proxy_password(Ref text) noexcept {
  // The proxy the call read may no longer be the setting's value: another
  // thread can change the environment while the search runs.
  text = mask_password_of(std::move(text), proxy_in_use);
  const char* setting = std::getenv(kProxySetting);
  if (setting == nullptr || (proxy_in_use != nullptr && std::strcmp(setting, proxy_in_use) == 0)) return text;
  return mask_password_of(std::move(text), setting);
}

}  // namespace orbivane::search
