// _fallback_search(): DuckDuckGo's Instant Answer API, used when the search
// package cannot be imported. In Python terms:
//
//   def _fallback_search(self, query, max_results):
//       import urllib.request, urllib.parse, json
//       try:
//           url = f"https://{host}/?q={urllib.parse.quote(query)}&format=json&no_redirect=1"
//           req = urllib.request.Request(url, headers={"User-Agent": "Orbivane/0.9"})
//           resp = urllib.request.urlopen(req, timeout=10)
//           data = json.loads(resp.read().decode())
//           results = []
//           if data.get("Abstract"):
//               results.append(f"1. {data['Heading']}\n   {data['Abstract']}\n"
//                              f"   URL: {data.get('AbstractURL', '')}")
//           for i, topic in enumerate(data.get("RelatedTopics", [])[:max_results], len(results) + 1):
//               if isinstance(topic, dict) and "Text" in topic:
//                   results.append(f"{i}. {topic['Text']}\n   URL: {topic.get('FirstURL', '')}")
//           if results:
//               return ToolResult(content="\n\n".join(results))
//           return ToolResult(content=f"Search results for: {query} "
//                                     "(install duckduckgo-search for better results)")
//       except Exception as e:
//           return ToolResult(content="", success=False, error=str(e))
//
// `host` is api.duckduckgo.com unless ORBIVANE_INSTANT_ANSWER_HOST names
// another one (a mirror, or a test server); the scheme stays https and the
// certificate is checked as urlopen does by default.
#include <cstdlib>
#include <cstring>

#include "bodies.h"
#include "importer.h"
#include "search/retry.h"
#include "text_builder.h"
#include "tool_results.h"

namespace orbivane {
namespace {

enum Line : int {
  kLineImports = 82,
  kLineRequest = 84,
  kLineFailure = 104,
};

constexpr const char kDefaultHost[] = "api.duckduckgo.com";
constexpr const char kHostSetting[] = "ORBIVANE_INSTANT_ANSWER_HOST";

// A host name or address with an optional port, and nothing that could
// change what the URL means (a path, a query, user information).
bool is_plain_host(const char* host) noexcept {
  const char* p = host;
  if (*p == '[') {  // an IPv6 literal
    for (++p; *p && *p != ']'; ++p)
      if (!(std::strchr("0123456789abcdefABCDEF:.", *p))) return false;
    if (*p++ != ']') return false;
  } else {
    const char* start = p;
    for (; *p && *p != ':'; ++p)
      if (!(std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-", *p))) return false;
    if (p == start) return false;
  }
  if (*p == '\0') return true;
  if (*p++ != ':' || *p == '\0') return false;
  for (; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The Instant Answer host, read at every call so that a changed setting
// takes effect at once.
Ref instant_answer_host() noexcept {
  const char* setting = std::getenv(kHostSetting);
  if (setting == nullptr || *setting == '\0') return Ref::steal(PyUnicode_FromString(kDefaultHost));
  if (!is_plain_host(setting)) {
    PyErr_Format(PyExc_ValueError, "%s must be a host name with an optional port, not '%.200s'", kHostSetting,
                 setting);
    return {};
  }
  return Ref::steal(PyUnicode_DecodeFSDefault(setting));
}

Ref concat(PyObject* left, PyObject* right) noexcept { return Ref::steal(PyUnicode_Concat(left, right)); }

Ref build_url(PyObject* encoded_query) noexcept {
  const Constants& k = constants();
  Ref host = instant_answer_host();
  if (!host) return {};
  Ref url = concat(k.https_scheme, host.get());
  if (url) url = concat(url.get(), k.query_path);
  if (url) url = concat(url.get(), encoded_query);
  if (url) url = concat(url.get(), k.query_tail);
  return url;
}

Ref formatted_item(PyObject* mapping, PyObject* key) noexcept {
  Ref value = Ref::steal(PyObject_GetItem(mapping, key));
  return value ? format_text(value.get()) : Ref();
}

Ref formatted_get(PyObject* mapping, PyObject* key) noexcept {
  Ref value = mapping_get(mapping, key, constants().empty);
  return value ? format_text(value.get()) : Ref();
}

// value[:stop] through the value's own subscript operation.
Ref slice_up_to(PyObject* value, PyObject* stop) noexcept {
  PyMappingMethods* mapping = Py_TYPE(value)->tp_as_mapping;
  if (mapping == nullptr || mapping->mp_subscript == nullptr) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(value)->tp_name);
    return {};
  }
  Ref slice = Ref::steal(PySlice_New(nullptr, stop, nullptr));
  if (!slice) return {};
  return Ref::steal(mapping->mp_subscript(value, slice.get()));
}

// The parsed answer turned into entries, or the notice.
Ref interpret_answer(PyObject* data, PyObject* query, PyObject* max_results, PyObject* globals) {
  const Constants& k = constants();
  NumberedEntries entries;

  Ref abstract = mapping_get(data, k.Abstract, nullptr);
  if (!abstract) return {};
  const int has_abstract = PyObject_IsTrue(abstract.get());
  if (has_abstract < 0) return {};
  abstract.reset();
  if (has_abstract) {
    Ref heading = formatted_item(data, k.Heading);
    if (!heading) return {};
    Ref abstract_text = formatted_item(data, k.Abstract);
    if (!abstract_text) return {};
    Ref url = formatted_get(data, k.AbstractURL);
    if (!url) return {};
    if (!entries.add(1, std::move(heading), std::move(abstract_text), std::move(url))) return {};
  }

  Py_ssize_t number = static_cast<Py_ssize_t>(entries.size()) + 1;
  Ref no_topics = Ref::steal(PyList_New(0));
  if (!no_topics) return {};
  Ref topics = mapping_get(data, k.RelatedTopics, no_topics.get());
  if (!topics) return {};
  Ref considered = slice_up_to(topics.get(), max_results);
  if (!considered) return {};
  Ref iterator = Ref::steal(PyObject_GetIter(considered.get()));
  if (!iterator) return {};
  while (Ref topic = Ref::steal(PyIter_Next(iterator.get()))) {
    const Py_ssize_t i = number++;  // spent whether or not the topic is used
    if (!PyDict_Check(topic.get())) continue;
    const int has_text = PyDict_Contains(topic.get(), k.Text);
    if (has_text < 0) return {};
    if (!has_text) continue;
    Ref text = formatted_item(topic.get(), k.Text);
    if (!text) return {};
    Ref url = formatted_get(topic.get(), k.FirstURL);
    if (!url) return {};
    if (!entries.add(i, std::move(text), Ref(), std::move(url))) return {};
  }
  if (PyErr_Occurred()) return {};

  Ref tool_result = lookup_global(globals, k.ToolResult);
  if (!tool_result) return {};
  Ref content;
  if (!entries.empty()) {
    content = entries.join();
  } else {
    content = concat(k.notice_prefix, query);
    if (content) content = concat(content.get(), k.notice_suffix);
  }
  if (!content) return {};
  PyObject* values[] = {content.get()};
  return make_tool_result(tool_result.get(), values, k.content_keyword);
}

// The guarded part: request, answer, result.
Ref instant_answer(PyObject* urllib, PyObject* json, PyObject* query, PyObject* max_results, PyObject* globals) {
  const Constants& k = constants();
  Ref parse = Ref::steal(PyObject_GetAttr(urllib, k.parse));
  if (!parse) return {};
  Ref quote = Ref::steal(PyObject_GetAttr(parse.get(), k.quote));
  if (!quote) return {};
  Ref encoded = Ref::steal(PyObject_CallOneArg(quote.get(), query));
  if (!encoded) return {};
  Ref url = build_url(encoded.get());
  if (!url) return {};

  Ref request_module = Ref::steal(PyObject_GetAttr(urllib, k.request));
  if (!request_module) return {};
  Ref request_class = Ref::steal(PyObject_GetAttr(request_module.get(), k.Request));
  if (!request_class) return {};
  Ref headers = Ref::steal(PyDict_New());
  if (!headers || PyDict_SetItem(headers.get(), k.user_agent_header, k.user_agent) != 0) return {};
  PyObject* request_args[] = {url.get(), headers.get()};
  Ref request = Ref::steal(PyObject_Vectorcall(request_class.get(), request_args, 1, k.headers_keyword));
  if (!request) return {};

  request_module = Ref::steal(PyObject_GetAttr(urllib, k.request));
  if (!request_module) return {};
  Ref urlopen = Ref::steal(PyObject_GetAttr(request_module.get(), k.urlopen));
  if (!urlopen) return {};
  PyObject* open_args[] = {request.get(), k.ten};
  Ref response = Ref::steal(PyObject_Vectorcall(urlopen.get(), open_args, 1, k.timeout_keyword));
  if (!response) return {};

  Ref body = Ref::steal(PyObject_CallMethodNoArgs(response.get(), k.read));
  if (!body) return {};
  Ref text = Ref::steal(PyObject_CallMethodNoArgs(body.get(), k.decode));
  if (!text) return {};
  body.reset();
  Ref loads = Ref::steal(PyObject_GetAttr(json, k.loads));
  if (!loads) return {};
  Ref data = Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
  if (!data) return {};
  text.reset();
  return interpret_answer(data.get(), query, max_results, globals);
}

}  // namespace

Ref fallback_search_body(BodyCall& call) {
  const Constants& k = constants();
  PyObject* query = call.args[1];
  PyObject* max_results = call.args[2];
  PyObject* globals = call.function->globals;

  call.line = kLineImports;
  Ref urllib = import_module(k.urllib_request, globals);
  if (!urllib) return {};
  urllib = import_module(k.urllib_parse, globals);
  if (!urllib) return {};
  Ref json = import_module(k.json, globals);
  if (!json) return {};

  call.line = kLineRequest;
  // Tried again after a 429, a 5xx or a timeout when execute() was set up
  // for retries (src/search/retry.h); once otherwise.
  Ref result = search::with_retries(search::Source::instant_answer, [&] {
    return instant_answer(urllib.get(), json.get(), query, max_results, globals);
  });
  if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
  call.line = kLineFailure;
  HandledException failure;
  return failure_record(globals, failure.value());
}

}  // namespace orbivane
