// The searches' interned names and fixed texts, made once per process by
// the exec step. `str_` fields are names (attributes, keywords, modules,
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
  PyObject* str__fallback_search;  // where execute hands over without the package

  // The Instant Answer request.
  PyObject *str_urllib_request, *str_urllib_parse, *str_json, *str_parse, *str_request;
  PyObject *str_quote, *str_Request, *str_urlopen, *str_read, *str_decode, *str_loads;
  PyObject *str_User_Agent, *text_user_agent, *str_headers, *str_timeout;
  PyObject *text_https_scheme, *text_query_path, *text_query_tail;
  PyObject* text_default_host;  // where the request goes unless ORBIVANE_INSTANT_ANSWER_HOST says otherwise
  PyObject *kw_headers, *kw_timeout;  // ("headers",), ("timeout",)
  PyObject* int_timeout;              // 10 (seconds)

  // The Instant Answer's fields, and the notice when none of them helps.
  PyObject *str_Abstract, *str_Heading, *str_AbstractURL, *str_RelatedTopics, *str_Text, *str_FirstURL;
  PyObject *text_notice_prefix, *text_notice_suffix;

  // A record's fields, as the result cache reads them back.
  PyObject *str_content, *str_success, *str_error, *str_data;

  // The caller's warning filters, which a client may rewrite.
  PyObject *str_warnings, *str_filters, *str__filters_mutated;

  // The keys of the parameter schema.
  PyObject *str_type, *str_properties, *str_required, *str_description, *str_default, *text_object;
};

namespace detail {
extern SearchTexts the_search_texts;
}

// Valid once make_search_texts() has succeeded. Inline: it sits on every call.
inline const SearchTexts& search_texts() noexcept { return detail::the_search_texts; }

// Idempotent; false with the host's error set.
bool make_search_texts() noexcept;

}  // namespace orbivane
