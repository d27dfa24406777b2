#include "search/password_mask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "search/search_context.h"
#include "settings/proxy_url.h"

namespace orbivane::search {
namespace {

using settings::ProxyUrl;

// An ASCII hex digit's value, in either case.
int hex_value(char c) noexcept { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// One character of a password, as the bytes an HTTP client sends for it.
// A byte that starts no UTF-8 character stands alone, without a code: a
// text can hold it only as its escape.
struct SecretCharacter {
  Py_UCS4 code;
  bool has_code;
  unsigned char count;  // 1-4
  unsigned char bytes[4];
};

// How many bytes the UTF-8 character led by `lead` has; 0 for a byte that
// leads none.
int utf8_length(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The character that starts at `bytes[0]` of `available` bytes, as strict
// UTF-8 reads it (no overlong form, no surrogate).
SecretCharacter character_at(const unsigned char* bytes, size_t available) noexcept {
  SecretCharacter c = {bytes[0], false, 1, {bytes[0]}};
  const int length = utf8_length(bytes[0]);
  if (length == 0 || static_cast<size_t>(length) > available) return c;
  if (length == 1) {
    c.has_code = true;
    return c;
  }
  static constexpr Py_UCS4 kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  static constexpr Py_UCS4 kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  Py_UCS4 code = bytes[0] & kLeadMask[length];
  for (int i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return c;
    code = code << 6 | (bytes[i] & 0x3F);
  }
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return c;
  c = {code, true, static_cast<unsigned char>(length), {}};
  std::memcpy(c.bytes, bytes, static_cast<size_t>(length));
  return c;
}

// A password to find in a text in any of its spellings: each character as
// itself or as the percent escapes of its UTF-8 bytes, every hex digit in
// either case. Clients rebuild a proxy URL as they see fit (one upper-cases
// the escapes, another escapes ";" and "="), and a message may quote any of
// those forms, or the password decoded.
class SpelledSecret {
 public:
  // False with the error set when memory runs out.
  static bool make(const ProxyUrl::View& password, SpelledSecret& secret) noexcept {
    // Decoded in place of the escapes: never longer than as written.
    unsigned char* decoded = static_cast<unsigned char*>(PyMem_Malloc(password.length));
    if (decoded == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    size_t length = 0;
    for (const char* p = password.start; p < password.start + password.length; ++p) {
      if (*p == '%') {  // the parser let only whole escapes through
        decoded[length++] = static_cast<unsigned char>(hex_value(p[1]) * 16 + hex_value(p[2]));
        p += 2;
      } else {
        decoded[length++] = static_cast<unsigned char>(*p);
      }
    }
    secret.characters_ = static_cast<SecretCharacter*>(PyMem_Malloc(length * sizeof(SecretCharacter)));
    if (secret.characters_ != nullptr) {
      for (size_t at = 0; at < length;) {
        const SecretCharacter c = character_at(decoded + at, length - at);
        secret.characters_[secret.count_++] = c;
        at += c.count;
        if (c.has_code && c.code == '%') ++secret.percent_signs_;
      }
      // Where a spelling may have got to after each character. A "%" read
      // as itself or as "%25" is the one choice a text can leave open, so
      // there are at most 2^percent_signs_ such places, and never more
      // than the 11 * count_ + 1 that one to twelve text characters for
      // each character can reach.
      const size_t widest = 11 * secret.count_ + 1;
      secret.row_ = secret.percent_signs_ < 20 ? std::min(size_t{1} << secret.percent_signs_, widest) : widest;
      secret.ends_ = static_cast<Py_ssize_t*>(PyMem_Malloc(2 * secret.row_ * sizeof(Py_ssize_t)));
    }
    PyMem_Free(decoded);
    if (secret.characters_ == nullptr || secret.ends_ == nullptr) {
      PyErr_NoMemory();
      return false;
    }
    return true;
  }

  SpelledSecret() noexcept = default;
  ~SpelledSecret() {
    PyMem_Free(characters_);
    PyMem_Free(ends_);
  }
  SpelledSecret(const SpelledSecret&) = delete;
  SpelledSecret& operator=(const SpelledSecret&) = delete;

  // `text` with every spelling of the secret replaced by "***", the
  // longest one where spellings of different lengths start at one place;
  // `text` itself where none is found. Null with the error set on failure.
  Ref mask(Ref text) noexcept {
    if (!text || count_ == 0 || !PyUnicode_Check(text.get())) return text;
    const int kind = PyUnicode_KIND(text.get());
    const void* data = PyUnicode_DATA(text.get());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.get());
    Ref pieces;
    Py_ssize_t kept = 0;  // where the text not yet copied starts
    for (Py_ssize_t at = 0; at < length;) {
      const Py_ssize_t end = spelling_end(kind, data, length, at);
      if (end < 0) {
        ++at;
        continue;
      }
      if (!pieces) pieces = Ref::steal(PyList_New(0));
      if (!pieces || !append(pieces, Ref::steal(PyUnicode_Substring(text.get(), kept, at))) ||
          !append(pieces, Ref::steal(PyUnicode_FromString("***"))))
        return {};
      at = kept = end;
    }
    if (!pieces) return text;
    if (!append(pieces, Ref::steal(PyUnicode_Substring(text.get(), kept, length)))) return {};
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    return empty ? Ref::steal(PyUnicode_Join(empty.get(), pieces.get())) : Ref();
  }

 private:
  static bool append(const Ref& list, Ref item) noexcept { return item && PyList_Append(list.get(), item.get()) == 0; }

  // Whether hex digit `c` of the text stands for `value`, in either case.
  static bool is_digit_of(Py_UCS4 c, unsigned value) noexcept {
    const char upper = "0123456789ABCDEF"[value], lower = "0123456789abcdef"[value];
    return c == static_cast<Py_UCS4>(upper) || c == static_cast<Py_UCS4>(lower);
  }

  // Where the escapes of `c` end if the text holds them at `at`; -1 if not.
  static Py_ssize_t escapes_end(int kind, const void* data, Py_ssize_t length, Py_ssize_t at,
                                const SecretCharacter& c) noexcept {
    for (int i = 0; i < c.count; ++i, at += 3) {
      if (at + 3 > length || PyUnicode_READ(kind, data, at) != '%' ||
          !is_digit_of(PyUnicode_READ(kind, data, at + 1), c.bytes[i] >> 4) ||
          !is_digit_of(PyUnicode_READ(kind, data, at + 2), c.bytes[i] & 0xF))
        return -1;
    }
    return at;
  }

  // Where the longest spelling that starts at `start` ends; -1 if none does.
  Py_ssize_t spelling_end(int kind, const void* data, Py_ssize_t length, Py_ssize_t start) noexcept {
    Py_ssize_t* ends = ends_;
    Py_ssize_t* next = ends_ + row_;
    size_t count = 1;
    ends[0] = start;
    for (size_t i = 0; i < count_; ++i) {
      const SecretCharacter& c = characters_[i];
      size_t reached = 0;
      auto note = [&](Py_ssize_t end) {
        for (size_t k = 0; k < reached; ++k)
          if (next[k] == end) return;
        next[reached++] = end;
      };
      for (size_t k = 0; k < count; ++k) {
        const Py_ssize_t at = ends[k];
        if (c.has_code && at < length && PyUnicode_READ(kind, data, at) == c.code) note(at + 1);
        const Py_ssize_t escaped = escapes_end(kind, data, length, at, c);
        if (escaped >= 0) note(escaped);
      }
      if (reached == 0) return -1;
      std::swap(ends, next);
      count = reached;
    }
    Py_ssize_t longest = ends[0];
    for (size_t k = 1; k < count; ++k)
      if (ends[k] > longest) longest = ends[k];
    return longest;
  }

  SecretCharacter* characters_ = nullptr;
  size_t count_ = 0;
  size_t percent_signs_ = 0;
  size_t row_ = 0;
  Py_ssize_t* ends_ = nullptr;  // two rows of row_ places
};

// `text` with every spelling of the password of `proxy` masked.
Ref mask_password_of(Ref text, const char* proxy) noexcept {
  ProxyUrl url;
  if (!text || proxy == nullptr || !settings::parse_proxy_url(proxy, url) || url.password.length == 0) return text;
  SpelledSecret secret;
  if (!SpelledSecret::make(url.password, secret)) return {};
  return secret.mask(std::move(text));
}

}  // namespace

Ref mask_proxy_password(Ref text) noexcept {
  // The proxy the call read may no longer be the setting's value: another
  // thread can change the environment while the search runs.
  Ref held;
  const SearchContext* in_call = current_context(held);
  const char* proxy_in_use = in_call ? in_call->settings->proxy.text : nullptr;
  text = mask_password_of(std::move(text), proxy_in_use);
  const char* setting = std::getenv(settings::kProxySetting);
  if (setting == nullptr || (proxy_in_use != nullptr && std::strcmp(setting, proxy_in_use) == 0)) return text;
  return mask_password_of(std::move(text), setting);
}

}  // namespace orbivane::search
