// The password of ORBIVANE_SEARCH_PROXY kept out of every text the tool
// hands back: a failure's message may quote the proxy URL as the client
// rebuilt it.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane::search {

// The proxy a call on this thread read with its settings, for as long as
// the scope lasts (the text must outlive it): its password is masked even
// once the environment holds another value.
class ProxyInUse {
 public:
  explicit ProxyInUse(const char* proxy) noexcept;
  ~ProxyInUse();
  ProxyInUse(const ProxyInUse&) = delete;
  ProxyInUse& operator=(const ProxyInUse&) = delete;

 private:
  const char* previous_;
};

// `text` with every spelling of the password of the proxy in use on this
// thread, and of the one set now, replaced by "***": each character of it
// as itself or as the percent escapes of its UTF-8 bytes, in either case,
// so the password as written, decoded, or as a client rebuilt the URL.
// `text` itself when neither has a password. Null with the error set on
// failure.
Ref mask_proxy_password(Ref text) noexcept;

}  // namespace orbivane::search
