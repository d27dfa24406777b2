#include "search/library_search.h"

#include <utility>

#include "contract/results.h"
#include "host/handled_exception.h"
#include "host/lookups.h"
#include "host/names.h"
#include "search/client_arguments.h"
#include "search/client_texts.h"
#include "search/failure_record.h"
#include "search/numbered_entries.h"
#include "search/warning_filters.h"

namespace orbivane::search {
namespace {

Ref data_with(PyObject* results) noexcept {
  Ref data = Ref::steal(PyDict_New());
  if (!data || PyDict_SetItem(data.get(), client_texts().str_results, results) != 0) return {};
  return data;
}

// format(value, "") as an exact str, so that nothing converts it again.
bool make_exact_text(Ref& text) noexcept {
  if (!make_text(text)) return false;
  if (!PyUnicode_CheckExact(text.get())) text = Ref::steal(PyUnicode_FromObject(text.get()));
  return static_cast<bool>(text);
}

Ref joined(PyObject* left, PyObject* right) noexcept { return Ref::steal(PyUnicode_Concat(left, right)); }

// A news item as an entry: its five values read with the item's own get()
// in the order title, body, url, date, source, then converted in the order
// title, date, source, body, url; the second line is "date, source: body",
// leaving out an empty date or source, and just the body when both are.
bool add_news_item(NumberedEntries& entries, Py_ssize_t number, PyObject* item) noexcept {
  const ClientTexts& s = client_texts();
  PyObject* const empty = host_names().text_empty;
  PyObject* const keys[] = {s.str_title, s.str_body, s.str_url, s.str_date, s.str_source};
  Ref title, body, url, date, source;
  Ref* const read_into[] = {&title, &body, &url, &date, &source};
  for (size_t i = 0; i < 5; ++i) {
    *read_into[i] = mapping_get(item, keys[i], empty);
    if (!*read_into[i]) return false;
  }
  for (Ref* value : {&title, &date, &source, &body, &url})
    if (!make_exact_text(*value)) return false;
  Ref line = Ref::borrow(empty);
  for (PyObject* part : {date.get(), source.get()}) {
    if (PyUnicode_GET_LENGTH(part) == 0) continue;
    if (PyUnicode_GET_LENGTH(line.get()) > 0 && !(line = joined(line.get(), s.text_comma))) return false;
    if (!(line = joined(line.get(), part))) return false;
  }
  if (PyUnicode_GET_LENGTH(line.get()) > 0 && !(line = joined(line.get(), s.text_colon))) return false;
  if (!(line = joined(line.get(), body.get()))) return false;
  return entries.add(number, std::move(title), std::move(line), std::move(url));
}

// Everything inside the client's context: the search and its result.
Ref search_in_context(PyObject* ddgs, PyObject* query, PyObject* max_results, PyObject* globals,
                      const settings::Settings& settings) noexcept {
  const ClientTexts& s = client_texts();
  const bool news = settings.source.set();
  CallArguments text_call;
  if (!text_arguments(settings, ddgs, query, max_results, text_call)) return {};
  Ref found = Ref::steal(PyObject_VectorcallMethod(news ? s.str_news : s.str_text, text_call.args,
                                                   static_cast<size_t>(text_call.positional), text_call.kwnames()));
  if (!found) return {};
  Ref results = Ref::steal(PySequence_List(found.get()));
  if (!results) return {};
  found.reset();

  if (PyList_GET_SIZE(results.get()) == 0) {
    PendingRecord<2> record(globals, kSearchHitsShape);
    if (!record) return {};
    Ref none_found = Ref::steal(PyList_New(0));
    Ref data = none_found ? data_with(none_found.get()) : Ref();
    if (!data) return {};
    return record.build({s.text_no_results_found, data.get()});
  }

  // One pass: each hit's three values are held from the moment they are
  // read, and all three reads come before any conversion, as in the f-string.
  PyObject* const empty = host_names().text_empty;
  NumberedEntries entries;
  if (!entries.reserve(static_cast<size_t>(PyList_GET_SIZE(results.get())))) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(results.get(), i));
    if (news) {
      if (!add_news_item(entries, i + 1, item.get())) return {};
      continue;
    }
    Ref title = mapping_get(item.get(), s.str_title, empty);
    if (!title) return {};
    Ref body = mapping_get(item.get(), s.str_body, empty);
    if (!body) return {};
    Ref href = mapping_get(item.get(), s.str_href, empty);
    if (!href || !entries.add(i + 1, std::move(title), std::move(body), std::move(href))) return {};
  }
  PendingRecord<2> record(globals, kSearchHitsShape);
  if (!record) return {};
  Ref content = entries.join();
  if (!content) return {};
  Ref data = data_with(results.get());
  if (!data) return {};
  return record.build({content.get(), data.get()});
}

}  // namespace

Ref library_search(PyObject* ddgs_class, PyObject* query, PyObject* max_results, PyObject* globals,
                   const settings::Settings& settings) noexcept {
  CallArguments client_call;
  if (!client_arguments(settings, client_call)) return {};
  // Here, on whichever thread makes the client (the deadline's worker
  // included), so that what the constructor did is taken back at once.
  ClientFilters filters;
  Ref client =
      Ref::steal(client_call.kwnames() ? PyObject_Vectorcall(ddgs_class, client_call.args, 0, client_call.kwnames())
                                       : PyObject_CallNoArgs(ddgs_class));
  filters.constructor_returned();
  if (!client || !client_keeps_proxy(client.get(), settings)) return {};
  SpecialMethod exit;
  if (!exit.find(client.get(), host_names().str___exit__)) return {};
  SpecialMethod enter;
  if (!enter.find(client.get(), host_names().str___enter__)) return {};
  Ref ddgs = enter.call();
  if (!ddgs) return {};

  Ref result = search_in_context(ddgs.get(), query, max_results, globals, settings);
  if (result) {
    PyObject* no_exception[] = {Py_None, Py_None, Py_None};
    Ref exited = exit.call(no_exception);
    if (!exited) return {};
    return result;
  }

  HandledException caught;
  Ref traceback = Ref::steal(PyException_GetTraceback(caught.value()));
  PyObject* exc_info[] = {reinterpret_cast<PyObject*>(Py_TYPE(caught.value())), caught.value(),
                          traceback ? traceback.get() : Py_None};
  Ref exited = exit.call(exc_info);
  if (!exited) return {};
  const int swallowed = PyObject_IsTrue(exited.get());
  if (swallowed < 0) return {};
  if (!swallowed) {
    caught.reraise();
    return {};
  }
  return failure_record(globals, caught.value());
}

}  // namespace orbivane::search
