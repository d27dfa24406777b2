/*
 * Builds the Python strings, the timeout and the keyword-name tuples that the Instant Answer
 * request uses, once for later calls to share. A table pairs each string field with its text;
 * make_instant_answer_texts fills those fields first, then makes the number and the tuples.
 */
#include "search/instant_answer_texts.h"

#include "host/text_table.h"

namespace orbivane::search {
namespace {

using T = InstantAnswerTexts;

// One row per string field: the member, its text and a flag, true for the `str_` names and false
// for the `text_` values. A new string field needs a row here, since nothing else in this code
// fills it; the integer and the tuples are made separately below.
const TextRow<T> kTexts[] = {
    {&T::str_urllib_request, "urllib.request", true},
    {&T::str_urllib_parse, "urllib.parse", true},
    {&T::str_json, "json", true},
    {&T::str_parse, "parse", true},
    {&T::str_request, "request", true},
    {&T::str_quote, "quote", true},
    {&T::str_Request, "Request", true},
    {&T::str_urlopen, "urlopen", true},
    {&T::str_read, "read", true},
    {&T::str_decode, "decode", true},
    {&T::str_loads, "loads", true},
    {&T::str_User_Agent, "User-Agent", true},
    {&T::text_user_agent, "Orbivane/0.9", false},
    {&T::str_headers, "headers", true},
    {&T::str_timeout, "timeout", true},
    {&T::str_set_proxy, "set_proxy", true},
    {&T::str_add_unredirected_header, "add_unredirected_header", true},
    {&T::str_Proxy_authorization, "Proxy-authorization", true},
    {&T::text_basic, "Basic ", false},
    {&T::str_type, "type", true},
    {&T::str_build_opener, "build_opener", true},
    {&T::str_ProxyHandler, "ProxyHandler", true},
    {&T::str_HTTPRedirectHandler, "HTTPRedirectHandler", true},
    {&T::str_redirect_request, "redirect_request", true},
    {&T::str_open, "open", true},
    {&T::str_unquote, "unquote", true},
    {&T::str_base64, "base64", true},
    {&T::str_b64encode, "b64encode", true},
    {&T::text_https_scheme, "https://", false},
    {&T::text_query_path, "/?q=", false},
    {&T::text_query_tail, "&format=json&no_redirect=1", false},
    {&T::text_default_host, "api.duckduckgo.com", false},

    {&T::str_Abstract, "Abstract", true},
    {&T::str_Heading, "Heading", true},
    {&T::str_AbstractURL, "AbstractURL", true},
    {&T::str_RelatedTopics, "RelatedTopics", true},
    {&T::str_Text, "Text", true},
    {&T::str_FirstURL, "FirstURL", true},
    {&T::text_notice_prefix, "Search results for: ", false},
    {&T::text_notice_suffix, " (install duckduckgo-search for better results)", false},
};

// A tuple that already exists is kept, so a repeated call neither leaks it nor replaces one in
// use. PyTuple_Pack takes its own reference to the name.
bool make_keyword_tuple(PyObject*& tuple, PyObject* name) noexcept {
  if (tuple == nullptr) tuple = PyTuple_Pack(1, name);
  return tuple != nullptr;
}

}  // namespace

// A failure part way leaves what was already made in place, and a later call makes only the
// timeout and tuples still null.
bool make_instant_answer_texts() noexcept {
  InstantAnswerTexts& t = detail::the_instant_answer_texts;
  if (!make_texts(t, kTexts)) return false;
  if (t.int_timeout == nullptr) t.int_timeout = PyLong_FromLong(10);
  if (t.int_timeout == nullptr) return false;
  // The tuples come last because they hold names that make_texts must have created.
  return make_keyword_tuple(t.kw_headers, t.str_headers) && make_keyword_tuple(t.kw_timeout, t.str_timeout);
}

}  // namespace orbivane::search
