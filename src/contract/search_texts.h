// The searches' interned names and fixed texts, made by the exec step and
// kept in the module's process record (module/process_record.h). `str_` fields are names (attributes, keywords, modules,
// dictionary keys), `text_` fields values, `kw_` fields keyword-name tuples.
#pragma once

#include <Python.h>

namespace orbivane {

struct SearchTexts {
  // The library search.
  PyObject *str_duckduckgo_search, *str_ddgs, *str_DDGS, *str_text, *str_max_results;
  PyObject *str_title, *str_body, *str_href, *str_results;
  PyObject *text_no_query_provided, *text_no_results_found;
  PyObject* kw_max_results;  // ("max_results",)
  // The client's options, in the order they are passed.
  PyObject *str_proxy, *str_region, *str_safesearch, *str_timelimit, *str_backend;
  PyObject* str__fallback_search;  // where execute hands over without the package

  // The Instant Answer request.
  PyObject *str_urllib_request, *str_urllib_parse, *str_json, *str_parse, *str_request;
  PyObject *str_quote, *str_Request, *str_urlopen, *str_read, *str_decode, *str_loads;
  PyObject *str_User_Agent, *text_user_agent, *str_headers, *str_timeout;
  PyObject *text_https_scheme, *text_query_path, *text_query_tail;
  PyObject* text_default_host;  // where the request goes unless ORBIVANE_INSTANT_ANSWER_HOST says otherwise
  PyObject *kw_headers, *kw_timeout;  // ("headers",), ("timeout",)
  PyObject* int_timeout;              // 10 (seconds)
  // The request through a proxy.
  PyObject *str_set_proxy, *str_add_unredirected_header, *str_Proxy_authorization, *text_basic;
  PyObject *str_build_opener, *str_ProxyHandler, *str_HTTPRedirectHandler, *str_redirect_request, *str_open;
  PyObject *str_unquote, *str_base64, *str_b64encode, *str_ascii;

  // The Instant Answer's fields, and the notice when none of them helps.
  PyObject *str_Abstract, *str_Heading, *str_AbstractURL, *str_RelatedTopics, *str_Text, *str_FirstURL;
  PyObject *text_notice_prefix, *text_notice_suffix;

  // A record's fields, as the result cache reads them back.
  PyObject *str_content, *str_success, *str_error, *str_data;

  // The caller's warning filters, which a client may rewrite.
  PyObject *str_warnings, *str_filters, *str_always, *str__filters_mutated, *str__filters_mutated_lock_held;

  // The keys of the parameter schema.
  PyObject *str_type, *str_properties, *str_required, *str_description, *str_default, *text_object;

  // threading.TIMEOUT_MAX: the longest wait, in seconds, the host's locks take.
  double host_timeout_max;
};

namespace detail {
extern SearchTexts& the_search_texts;  // bound to its part of the process record
}

// Valid once make_search_texts() has succeeded. Inline: it sits on every call.
inline const SearchTexts& search_texts() noexcept { return detail::the_search_texts; }

// Idempotent; false with the host's error set.
bool make_search_texts() noexcept;

}  // namespace orbivane
