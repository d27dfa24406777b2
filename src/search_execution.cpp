// execute(): the tool call. In Python terms:
//
//   def execute(self, query="", max_results=5, **kwargs):
//       if not query:
//           return ToolResult(content="", success=False, error="No query provided")
//       try:
//           from duckduckgo_search import DDGS
//       except ImportError:
//           return self._fallback_search(query, max_results)
//       try:
//           with DDGS() as ddgs:
//               results = list(ddgs.text(query, max_results=max_results))
//               if not results:
//                   return ToolResult(content="No results found.", data={"results": []})
//               text_parts = [f"{i}. {r.get('title', '')}\n   {r.get('body', '')}\n"
//                             f"   URL: {r.get('href', '')}" for i, r in enumerate(results, 1)]
//               return ToolResult(content="\n\n".join(text_parts), data={"results": results})
//       except Exception as e:
//           return ToolResult(content="", success=False, error=str(e))
//
// with one mend: a client whose __exit__ swallows a failure would make the
// `with` fall through and return None, which callers cannot read; the
// swallowed failure becomes the failure record instead.
#include "bodies.h"
#include "compat.h"
#include "importer.h"
#include "search/configured_search.h"
#include "search/warning_filters.h"
#include "text_builder.h"
#include "tool_results.h"

namespace orbivane {
namespace {

// The lines of the statements a traceback entry points at.
enum Line : int {
  kLineQueryCheck = 61,
  kLineImport = 63,
  kLineFallback = 65,
  kLineSearch = 67,
  kLineFailure = 76,
};

// `type(client).__exit__` bound to the client, as the `with` statement
// finds it: on the type's MRO, skipping the instance's own attributes.
Ref bound_special_method(PyObject* client, PyObject* name) noexcept {
  // Held for the walk: a key's __eq__ may change the class's bases, and
  // with them its MRO, while a dictionary is searched.
  Ref mro = Ref::borrow(Py_TYPE(client)->tp_mro);
  PyObject* found = nullptr;
  for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()) && !found; ++i) {
    PyObject* dict = compat::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i)));
    if (dict && !(found = PyDict_GetItemWithError(dict, name)) && PyErr_Occurred()) return {};
  }
  if (!found) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return {};
  }
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  if (!get) return Ref::borrow(found);
  Ref hold = Ref::borrow(found);  // the descriptor may drop the type's reference
  return Ref::steal(get(found, client, reinterpret_cast<PyObject*>(Py_TYPE(client))));
}

Ref data_with(PyObject* results) noexcept {
  Ref data = Ref::steal(PyDict_New());
  if (!data || PyDict_SetItem(data.get(), constants().results, results) != 0) return {};
  return data;
}

// Everything inside the client's context: the search and its result.
Ref search_in_context(PyObject* ddgs, PyObject* query, PyObject* max_results, PyObject* globals) {
  const Constants& k = constants();
  PyObject* text_args[] = {ddgs, query, max_results};
  Ref found = Ref::steal(PyObject_VectorcallMethod(k.text, text_args, 2, k.max_results_keyword));
  if (!found) return {};
  Ref results = Ref::steal(PySequence_List(found.get()));
  if (!results) return {};
  found.reset();

  if (PyList_GET_SIZE(results.get()) == 0) {
    Ref tool_result = lookup_global(globals, k.ToolResult);
    if (!tool_result) return {};
    Ref none_found = Ref::steal(PyList_New(0));
    Ref data = none_found ? data_with(none_found.get()) : Ref();
    if (!data) return {};
    PyObject* values[] = {k.no_results_found, data.get()};
    return make_tool_result(tool_result.get(), values, k.hits_keywords);
  }

  NumberedEntries entries;
  if (!entries.reserve(static_cast<size_t>(PyList_GET_SIZE(results.get())))) return {};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(results.get()); ++i) {
    Ref item = Ref::borrow(PyList_GET_ITEM(results.get(), i));
    // All three lookups come before any conversion, as in the f-string.
    Ref title = mapping_get(item.get(), k.title, k.empty);
    if (!title) return {};
    Ref body = mapping_get(item.get(), k.body, k.empty);
    if (!body) return {};
    Ref href = mapping_get(item.get(), k.href, k.empty);
    if (!href) return {};
    Ref title_text = format_text(title.get());
    if (!title_text) return {};
    Ref body_text = format_text(body.get());
    if (!body_text) return {};
    Ref href_text = format_text(href.get());
    if (!href_text) return {};
    if (!entries.add(i + 1, std::move(title_text), std::move(body_text), std::move(href_text))) return {};
  }
  Ref tool_result = lookup_global(globals, k.ToolResult);
  if (!tool_result) return {};
  Ref content = entries.join();
  if (!content) return {};
  Ref data = data_with(results.get());
  if (!data) return {};
  PyObject* values[] = {content.get(), data.get()};
  return make_tool_result(tool_result.get(), values, k.hits_keywords);
}

// The `with DDGS() as ddgs:` block. Null with the error set on failure; a
// failure the client's __exit__ swallows comes back as the failure record.
Ref library_search(PyObject* ddgs_class, PyObject* query, PyObject* max_results, PyObject* globals) {
  const Constants& k = constants();
  Ref client = Ref::steal(PyObject_CallNoArgs(ddgs_class));
  if (!client) return {};
  Ref exit = bound_special_method(client.get(), k.dunder_exit);
  if (!exit) return {};
  Ref enter = bound_special_method(client.get(), k.dunder_enter);
  if (!enter) return {};
  Ref ddgs = Ref::steal(PyObject_CallNoArgs(enter.get()));
  if (!ddgs) return {};

  Ref result = search_in_context(ddgs.get(), query, max_results, globals);
  if (result) {
    PyObject* no_exception[] = {Py_None, Py_None, Py_None};
    Ref exited = Ref::steal(PyObject_Vectorcall(exit.get(), no_exception, 3, nullptr));
    if (!exited) return {};
    return result;
  }

  HandledException caught;
  Ref traceback = Ref::steal(PyException_GetTraceback(caught.value()));
  PyObject* exc_info[] = {reinterpret_cast<PyObject*>(Py_TYPE(caught.value())), caught.value(),
                          traceback ? traceback.get() : Py_None};
  Ref exited = Ref::steal(PyObject_Vectorcall(exit.get(), exc_info, 3, nullptr));
  if (!exited) return {};
  const int swallowed = PyObject_IsTrue(exited.get());
  if (swallowed < 0) return {};
  if (!swallowed) {
    caught.reraise();
    return {};
  }
  return failure_record(globals, caught.value());
}

}  // namespace

Ref execute_body(BodyCall& call) {
  const Constants& k = constants();
  PyObject* self = call.args[0];
  PyObject* query = call.args[1];
  PyObject* max_results = call.args[2];
  PyObject* globals = call.function->globals;

  call.line = kLineQueryCheck;
  if (compat::ready(query) < 0) return {};
  if (PyUnicode_GET_LENGTH(query) == 0) {
    Ref tool_result = lookup_global(globals, k.ToolResult);
    if (!tool_result) return {};
    PyObject* values[] = {k.empty, Py_False, k.no_query_provided};
    return make_tool_result(tool_result.get(), values, k.failure_keywords);
  }

  // Production settings (src/search/): read before anything is imported;
  // with none set the plain search below runs as it always has.
  search::Settings settings;
  char unreadable[320];
  if (!search::read_settings(settings, unreadable, sizeof unreadable))
    return search::failure_with_text(globals, unreadable);
  search::WarningFiltersGuard warning_filters;
  if (!settings.plain()) {
    call.line = kLineSearch;
    return search::configured_search(self, query, max_results, globals, settings);
  }

  call.line = kLineImport;
  Ref ddgs_class;
  if (Ref package = import_module_for(k.duckduckgo_search, &k.DDGS, 1, globals)) {
    ddgs_class = import_name_from(package.get(), k.DDGS);
  }
  if (!ddgs_class) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return {};
    call.line = kLineFallback;
    HandledException import_error;
    PyObject* args[] = {self, query, max_results};
    return Ref::steal(PyObject_VectorcallMethod(k.fallback_search, args, 3, nullptr));
  }

  call.line = kLineSearch;
  Ref result = library_search(ddgs_class.get(), query, max_results, globals);
  if (result || !PyErr_ExceptionMatches(PyExc_Exception)) return result;
  call.line = kLineFailure;
  HandledException failure;
  return failure_record(globals, failure.value());
}

// For the configured searches of src/search/.
Ref run_library_search(PyObject* ddgs_class, PyObject* query, PyObject* max_results, PyObject* globals) {
  return library_search(ddgs_class, query, max_results, globals);
}

}  // namespace orbivane
