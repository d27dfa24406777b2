/*
 * Fills the SearchTexts part of the process record in one pass: the strings from a table, then the
 * timeout number, the host's longest lock wait, and last the keyword tuples, which are packed from
 * strings the table made. The number, the limit and the tuples are each made only while their
 * field is still empty, so a run that failed halfway can be repeated and goes on with what is
 * missing.
 */
#include "contract/search_texts.h"

#include "host/ref.h"
#include "host/text_table.h"
#include "contract/member_table.h"

namespace orbivane {

namespace {

using S = SearchTexts;

// Each row ties a field, through a pointer to member, to the text it is filled from, so a new
// string needs both a field in SearchTexts and a row here. The fallback's name comes from the
// member table, which keeps the name looked up and the member's own name the same.
const TextRow<S> kTexts[] = {
    {&S::str_duckduckgo_search, "duckduckgo_search", true},
    {&S::str_ddgs, "ddgs", true},
    {&S::str_DDGS, "DDGS", true},
    {&S::str_text, "text", true},
    {&S::str_max_results, "max_results", true},
    {&S::str_title, "title", true},
    {&S::str_body, "body", true},
    {&S::str_href, "href", true},
    {&S::str_results, "results", true},
    {&S::str_proxy, "proxy", true},
    {&S::str_region, "region", true},
    {&S::str_safesearch, "safesearch", true},
    {&S::str_timelimit, "timelimit", true},
    {&S::str_backend, "backend", true},
    {&S::text_no_query_provided, "No query provided", false},
    {&S::text_no_results_found, "No results found.", false},
    {&S::str__fallback_search, kFallbackSearchMember.name, true},

    {&S::str_urllib_request, "urllib.request", true},
    {&S::str_urllib_parse, "urllib.parse", true},
    {&S::str_json, "json", true},
    {&S::str_parse, "parse", true},
    {&S::str_request, "request", true},
    {&S::str_quote, "quote", true},
    {&S::str_Request, "Request", true},
    {&S::str_urlopen, "urlopen", true},
    {&S::str_read, "read", true},
    {&S::str_decode, "decode", true},
    {&S::str_loads, "loads", true},
    {&S::str_User_Agent, "User-Agent", true},
    {&S::text_user_agent, "Orbivane/0.9", false},
    {&S::str_headers, "headers", true},
    {&S::str_timeout, "timeout", true},
    {&S::str_set_proxy, "set_proxy", true},
    {&S::str_add_unredirected_header, "add_unredirected_header", true},
    {&S::str_Proxy_authorization, "Proxy-authorization", true},
    {&S::text_basic, "Basic ", false},
    {&S::str_build_opener, "build_opener", true},
    {&S::str_ProxyHandler, "ProxyHandler", true},
    {&S::str_HTTPRedirectHandler, "HTTPRedirectHandler", true},
    {&S::str_redirect_request, "redirect_request", true},
    {&S::str_open, "open", true},
    {&S::str_unquote, "unquote", true},
    {&S::str_base64, "base64", true},
    {&S::str_b64encode, "b64encode", true},
    {&S::str_ascii, "ascii", true},
    {&S::text_https_scheme, "https://", false},
    {&S::text_query_path, "/?q=", false},
    {&S::text_query_tail, "&format=json&no_redirect=1", false},
    {&S::text_default_host, "api.duckduckgo.com", false},

    {&S::str_Abstract, "Abstract", true},
    {&S::str_Heading, "Heading", true},
    {&S::str_AbstractURL, "AbstractURL", true},
    {&S::str_RelatedTopics, "RelatedTopics", true},
    {&S::str_Text, "Text", true},
    {&S::str_FirstURL, "FirstURL", true},
    {&S::text_notice_prefix, "Search results for: ", false},
    {&S::text_notice_suffix, " (install duckduckgo-search for better results)", false},

    {&S::str_content, "content", true},
    {&S::str_success, "success", true},
    {&S::str_error, "error", true},
    {&S::str_data, "data", true},

    {&S::str_warnings, "warnings", true},
    {&S::str_filters, "filters", true},
    {&S::str_always, "always", true},
    {&S::str__filters_mutated, "_filters_mutated", true},
    {&S::str__filters_mutated_lock_held, "_filters_mutated_lock_held", true},

    {&S::str_type, "type", true},
    {&S::str_properties, "properties", true},
    {&S::str_required, "required", true},
    {&S::str_description, "description", true},
    {&S::str_default, "default", true},
    {&S::text_object, "object", true},
};

// A value above 0 marks the limit as already read. `seconds` is written only after the conversion
// has succeeded, so a failure leaves it as it was and the next call reads again.
bool read_host_timeout_max(double& seconds) noexcept {
  if (seconds > 0) return true;
  Ref thread_module = Ref::steal(PyImport_ImportModule("_thread"));
  // A failed import gives an empty Ref here, so the one check below covers both steps, with the
  // error of whichever failed still set.
  Ref limit = thread_module ? Ref::steal(PyObject_GetAttrString(thread_module.get(), "TIMEOUT_MAX")) : Ref();
  if (!limit) return false;
  const double value = PyFloat_AsDouble(limit.get());
  // -1.0 is also a legitimate float, so only a pending error tells a failed conversion from a real
  // value.
  if (value == -1.0 && PyErr_Occurred()) return false;
  seconds = value;
  return true;
}

// The tuple takes its own reference to `name`, which must already exist. In a vectorcall such a
// tuple names the last values: with ("timeout",) and the values {request, 10}, 10 is passed as
// timeout=10.
bool make_keyword_tuple(PyObject*& tuple, PyObject* name) noexcept {
  if (tuple == nullptr) tuple = PyTuple_Pack(1, name);
  return tuple != nullptr;
}

}  // namespace

bool make_search_texts() noexcept {
  SearchTexts& s = detail::the_search_texts;
  if (!make_texts(s, kTexts)) return false;
  // A failed allocation stores null again, so the field still counts as not made.
  if (s.int_timeout == nullptr && (s.int_timeout = PyLong_FromLong(10)) == nullptr) return false;
  if (!read_host_timeout_max(s.host_timeout_max)) return false;
  // Stops at the first tuple that cannot be made; those before it stay in the record.
  return make_keyword_tuple(s.kw_max_results, s.str_max_results) && make_keyword_tuple(s.kw_headers, s.str_headers) &&
         make_keyword_tuple(s.kw_timeout, s.str_timeout);
}

}  // namespace orbivane
