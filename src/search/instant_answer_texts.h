// The Instant Answer request's interned names and texts: urllib, json and
// base64 as the request uses them, the proxy's opener, the answer's fields
// and the notice when none of them helps. Made by the exec step and kept in
// the module's process record (module/process_record.h). `str_` fields are
// names, `text_` fields values, `kw_` fields keyword-name tuples.
#pragma once

#include <Python.h>

namespace orbivane::search {

struct InstantAnswerTexts {
  PyObject *str_urllib_request, *str_urllib_parse, *str_json, *str_parse, *str_request;
  PyObject *str_quote, *str_Request, *str_urlopen, *str_read, *str_decode, *str_loads;
  PyObject *str_User_Agent, *text_user_agent, *str_headers, *str_timeout;
  PyObject *text_https_scheme, *text_query_path, *text_query_tail;
  PyObject* text_default_host;        // where the request goes unless ORBIVANE_INSTANT_ANSWER_HOST says otherwise
  PyObject *kw_headers, *kw_timeout;  // ("headers",), ("timeout",)
  PyObject* int_timeout;              // 10 (seconds)
  // The request through a proxy.
  PyObject *str_set_proxy, *str_add_unredirected_header, *str_Proxy_authorization, *text_basic, *str_type;
  PyObject *str_build_opener, *str_ProxyHandler, *str_HTTPRedirectHandler, *str_redirect_request, *str_open;
  PyObject *str_unquote, *str_base64, *str_b64encode;

  // The answer's fields, and the notice when none of them helps.
  PyObject *str_Abstract, *str_Heading, *str_AbstractURL, *str_RelatedTopics, *str_Text, *str_FirstURL;
  PyObject *text_notice_prefix, *text_notice_suffix;
};

namespace detail {
extern InstantAnswerTexts& the_instant_answer_texts;  // bound to its part of the process record
}

// Valid once make_instant_answer_texts() has succeeded.
inline const InstantAnswerTexts& instant_answer_texts() noexcept { return detail::the_instant_answer_texts; }

// Idempotent; false with the host's error set.
bool make_instant_answer_texts() noexcept;

}  // namespace orbivane::search
