// _fallback_search(): DuckDuckGo's Instant Answer API, used when the search
// package cannot be imported: lines 53 to 72 of the listing
// (contract/listing.h), with one difference on purpose: a topic's "Text" is
// looked for as dict.__contains__(topic, "Text") reads it, so a dict
// subclass's own __contains__ is not asked.
//
// HOST comes from instant_answer_host.h. ORBIVANE_SEARCH_TIMEOUT replaces
// the 10 seconds, and ORBIVANE_SEARCH_PROXY sends the request through that
// proxy (instant_answer_proxy.h).
//
// Where those three come from: execute() reaches the fallback through
// self._fallback_search(query, max_results), which carries nothing else, so
// the call's settings come down in the search context
// (search_context.h), the one that already tells the fallback how often to
// try and when. Whenever that context is open, the fallback runs inside a
// call and takes the call's settings as execute() read them, on a deadline's
// worker too; whoever called it (the hand-over itself, a subclass's
// _fallback_search through super(), or a client calling it during the
// search) changes nothing, since each of them is part of that call and the
// call's retries and pacing apply to it just the same. With no context open
// (called on its own, or from a thread the client started) it reads the
// three from the environment itself, at every call, and opens a context of
// its own for its one request. A call of execute()
// nested in another opens its own context for its search and the outer one
// is back once it returns, so each fallback sees the settings of the
// innermost call around it.
#include "search/fallback.h"

#include "contract/member_table.h"
#include "contract/results.h"
#include "host/lookups.h"
#include "host/names.h"
#include "members/tool_function.h"
#include "search/failure_record.h"
#include "search/instant_answer_host.h"
#include "search/instant_answer_proxy.h"
#include "search/instant_answer_texts.h"
#include "search/numbered_entries.h"
#include "search/password_mask.h"
#include "search/search_context.h"
#include "settings/settings.h"

#include <optional>
#include <utility>

namespace orbivane::search {
namespace {

Ref concat(PyObject* left, PyObject* right) noexcept { return Ref::steal(PyUnicode_Concat(left, right)); }

Ref build_url(PyObject* encoded_query, const settings::Settings* call_settings) noexcept {
  const InstantAnswerTexts& s = instant_answer_texts();
  Ref api_host = search::api_host(call_settings);
  if (!api_host) return {};
  Ref url = concat(s.text_https_scheme, api_host.get());
  if (url) url = concat(url.get(), s.text_query_path);
  if (url) url = concat(url.get(), encoded_query);
  if (url) url = concat(url.get(), s.text_query_tail);
  return url;
}

// format(value, "") of a value just read; null with the error set.
Ref formatted(Ref value) noexcept { return value && make_text(value) ? std::move(value) : Ref(); }

Ref formatted_item(PyObject* mapping, PyObject* key) noexcept {
  return formatted(Ref::steal(PyObject_GetItem(mapping, key)));
}

Ref formatted_get(PyObject* mapping, PyObject* key) noexcept {
  return formatted(mapping_get(mapping, key, host_names().text_empty));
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
Ref interpret_answer(PyObject* data, PyObject* query, PyObject* max_results, PyObject* globals) noexcept {
  const InstantAnswerTexts& s = instant_answer_texts();
  NumberedEntries entries;

  Ref abstract = mapping_get(data, s.str_Abstract, nullptr);
  if (!abstract) return {};
  const int has_abstract = PyObject_IsTrue(abstract.get());
  if (has_abstract < 0) return {};
  abstract.reset();
  if (has_abstract) {
    Ref heading = formatted_item(data, s.str_Heading);
    if (!heading) return {};
    Ref abstract_text = formatted_item(data, s.str_Abstract);
    if (!abstract_text) return {};
    Ref url = formatted_get(data, s.str_AbstractURL);
    if (!url) return {};
    if (!entries.add(1, std::move(heading), std::move(abstract_text), std::move(url))) return {};
  }

  Py_ssize_t number = static_cast<Py_ssize_t>(entries.size()) + 1;
  Ref no_topics = Ref::steal(PyList_New(0));
  if (!no_topics) return {};
  Ref topics = mapping_get(data, s.str_RelatedTopics, no_topics.get());
  if (!topics) return {};
  Ref considered = slice_up_to(topics.get(), max_results);
  if (!considered) return {};
  Ref iterator = Ref::steal(PyObject_GetIter(considered.get()));
  if (!iterator) return {};
  while (Ref topic = Ref::steal(PyIter_Next(iterator.get()))) {
    const Py_ssize_t i = number++;  // spent whether or not the topic is used
    // A dictionary's own keys decide, as dict.__contains__ reads them.
    if (!PyDict_Check(topic.get())) continue;
    const int has_text = PyDict_Contains(topic.get(), s.str_Text);
    if (has_text < 0) return {};
    if (!has_text) continue;
    Ref text = formatted_item(topic.get(), s.str_Text);
    if (!text) return {};
    Ref url = formatted_get(topic.get(), s.str_FirstURL);
    if (!url) return {};
    if (!entries.add(i, std::move(text), Ref(), std::move(url))) return {};
  }
  if (PyErr_Occurred()) return {};

  PendingRecord<1> record(globals, kContentShape);
  if (!record) return {};
  Ref content;
  if (!entries.empty()) {
    content = entries.join();
  } else {
    content = concat(s.text_notice_prefix, query);
    if (content) content = concat(content.get(), s.text_notice_suffix);
  }
  if (!content) return {};
  return record.build({content.get()});
}

// The `try` region: request, answer, result. `call_settings` are the
// call's, or null when the fallback runs on its own and `options` holds
// what it read.
Ref instant_answer(PyObject* urllib, PyObject* json, PyObject* query, PyObject* max_results, PyObject* globals,
                   const settings::Settings& options, const settings::Settings* call_settings) noexcept {
  const InstantAnswerTexts& s = instant_answer_texts();
  Ref parse = Ref::steal(PyObject_GetAttr(urllib, s.str_parse));
  if (!parse) return {};
  Ref quote = Ref::steal(PyObject_GetAttr(parse.get(), s.str_quote));
  if (!quote) return {};
  Ref encoded = Ref::steal(PyObject_CallOneArg(quote.get(), query));
  if (!encoded) return {};
  Ref url = build_url(encoded.get(), call_settings);
  if (!url) return {};

  Ref request_module = Ref::steal(PyObject_GetAttr(urllib, s.str_request));
  if (!request_module) return {};
  Ref request_class = Ref::steal(PyObject_GetAttr(request_module.get(), s.str_Request));
  if (!request_class) return {};
  Ref headers = Ref::steal(PyDict_New());
  if (!headers || PyDict_SetItem(headers.get(), s.str_User_Agent, s.text_user_agent) != 0) return {};
  PyObject* request_args[] = {url.get(), headers.get()};
  Ref request = Ref::steal(PyObject_Vectorcall(request_class.get(), request_args, 1, s.kw_headers));
  if (!request) return {};

  Ref timeout = options.timeout > 0 ? Ref::steal(PyFloat_FromDouble(options.timeout)) : Ref::borrow(s.int_timeout);
  if (!timeout) return {};
  Ref response;
  if (options.proxy.set()) {
    response = open_through_proxy(urllib, request.get(), timeout.get(), options.proxy.text);
  } else {
    request_module = Ref::steal(PyObject_GetAttr(urllib, s.str_request));
    if (!request_module) return {};
    Ref urlopen = Ref::steal(PyObject_GetAttr(request_module.get(), s.str_urlopen));
    if (!urlopen) return {};
    PyObject* open_args[] = {request.get(), timeout.get()};
    response = Ref::steal(PyObject_Vectorcall(urlopen.get(), open_args, 1, s.kw_timeout));
  }
  if (!response) return {};

  Ref body = Ref::steal(PyObject_CallMethodNoArgs(response.get(), s.str_read));
  if (!body) return {};
  Ref text = Ref::steal(PyObject_CallMethodNoArgs(body.get(), s.str_decode));
  if (!text) return {};
  body.reset();
  Ref loads = Ref::steal(PyObject_GetAttr(json, s.str_loads));
  if (!loads) return {};
  Ref data = Ref::steal(PyObject_CallOneArg(loads.get(), text.get()));
  if (!data) return {};
  text.reset();
  return interpret_answer(data.get(), query, max_results, globals);
}

}  // namespace

Ref fallback_search_body(BodyCall& call) {
  const InstantAnswerTexts& s = instant_answer_texts();
  PyObject* query = call.args[1];
  PyObject* max_results = call.args[2];
  PyObject* globals = call.function->globals;

  call.line = kLineFallbackImports;
  Ref urllib = import_module(s.str_urllib_request, globals);
  if (!urllib) return {};
  urllib = import_module(s.str_urllib_parse, globals);
  if (!urllib) return {};
  Ref json = import_module(s.str_json, globals);
  if (!json) return {};

  call.line = kLineInstantAnswer;
  Ref held;
  const SearchContext* in_call = current_context(held);
  const settings::Settings* call_settings = in_call ? in_call->settings : nullptr;
  settings::Settings own;
  if (!call_settings) {
    settings::UnreadableSetting unreadable;
    if (!settings::read_setting("PROXY", own, unreadable) || !settings::read_setting("TIMEOUT", own, unreadable)) {
      Ref text = settings::unreadable_setting_text(unreadable);
      return text ? failure_record(globals, text.get()) : Ref();
    }
  }
  const settings::Settings& options = call_settings ? *call_settings : own;
  char refused[400];
  if (!proxy_can_carry_request(options.proxy.text, refused, sizeof refused))
    return failure_record_with_text(globals, refused);
  // Called on its own, it is a search of its own: a context of its
  // settings, tried once, so that its failure texts are masked with its
  // proxy.
  std::optional<ContextScope> own_scope;
  if (!in_call) {
    own_scope.emplace(SearchContext{&own, 0, nullptr, nullptr, nullptr, nullptr, nullptr});
    if (!*own_scope) return {};
  }
  // Tried again after a 429, a 5xx or a timeout when execute() was set up
  // for retries (policy/tries.h); once otherwise. Each try waits for its turn
  // when execute() paces its searches.
  Ref result = with_retries(Source::instant_answer, [&] {
    return instant_answer(urllib.get(), json.get(), query, max_results, globals, options, call_settings);
  });
  return except_exception_as_failure(std::move(result), globals, call.line, kLineFallbackFailure);
}

}  // namespace orbivane::search
