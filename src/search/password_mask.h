// The password of ORBIVANE_SEARCH_PROXY kept out of every text the tool
// hands back: a failure's message may quote the proxy URL as the client
// rebuilt it.
#pragma once

#include <Python.h>

#include "host/ref.h"

namespace orbivane::search {

// `text` with every spelling of the password of the proxy the search in
// progress read with its settings (search_context.h), and of the one set
// now, replaced by "***": each character of it
// as itself or as the percent escapes of its UTF-8 bytes, in either case,
// so the password as written, decoded, or as a client rebuilt the URL.
// `text` itself when neither has a password. Null with the error set on
// failure.
Ref mask_proxy_password(Ref text) noexcept;

}  // namespace orbivane::search
