#include "search/client_arguments.h"

#include <cstring>
#include <utility>

#include "host/lookups.h"
#include "search/client_texts.h"

namespace orbivane::search {
namespace {

// Appends `name=value` (a new reference, or empty with the error set).
bool add_keyword(CallArguments& call, PyObject* names[], Py_ssize_t& count, PyObject* name, Ref value) noexcept {
  if (!value) return false;
  names[count] = name;
  call.args[call.positional + count] = value.get();
  call.owned[count++] = std::move(value);
  return true;
}

bool add_text(CallArguments& call, PyObject* names[], Py_ssize_t& count, PyObject* name, const char* text) noexcept {
  return add_keyword(call, names, count, name, Ref::steal(PyUnicode_FromString(text)));
}

bool pack_names(CallArguments& call, PyObject* const names[], Py_ssize_t count) noexcept {
  if (count == 0) return true;
  call.names = Ref::steal(PyTuple_New(count));
  if (!call.names) return false;
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(call.names.get(), i, Py_NewRef(names[i]));
  return true;
}

}  // namespace

bool client_arguments(const Settings& settings, CallArguments& call) noexcept {
  const ClientTexts& s = client_texts();
  PyObject* names[2];
  Py_ssize_t count = 0;
  call.positional = 0;
  if (settings.proxy.set() && !add_text(call, names, count, s.str_proxy, settings.proxy.text)) return false;
  if (settings.timeout > 0 &&
      !add_keyword(call, names, count, s.str_timeout, Ref::steal(PyFloat_FromDouble(settings.timeout))))
    return false;
  return pack_names(call, names, count);
}

bool text_arguments(const Settings& settings, PyObject* ddgs, PyObject* query, PyObject* max_results,
                    CallArguments& call) noexcept {
  const ClientTexts& s = client_texts();
  call.args[0] = ddgs;
  call.args[1] = query;
  call.args[2] = max_results;
  call.positional = 2;
  if (!settings.region.set() && !settings.safesearch.set() && !settings.timelimit.set() && !settings.backend.set()) {
    call.names = Ref::borrow(s.kw_max_results);
    return true;
  }
  // max_results is the first keyword; its value already stands in args[2].
  PyObject* names[5] = {s.str_max_results};
  Py_ssize_t count = 1;
  struct {
    PyObject* name;
    const char* text;
  } const options[] = {
      {s.str_region, settings.region.text},
      {s.str_safesearch, settings.safesearch.text},
      {s.str_timelimit, settings.timelimit.text},
      {s.str_backend, settings.backend.text},
  };
  for (const auto& option : options) {
    if (option.text[0] != '\0' && !add_text(call, names, count, option.name, option.text)) return false;
  }
  return pack_names(call, names, count);
}

bool client_keeps_proxy(PyObject* client, const Settings& settings) noexcept {
  if (!settings.proxy.set()) return true;
  Ref reported;
  const int found = optional_attribute(client, client_texts().str_proxy, reported);
  if (found < 0) return false;
  if (found == 0 || !PyUnicode_Check(reported.get())) return true;
  const char* text = PyUnicode_AsUTF8(reported.get());
  if (text == nullptr) return false;
  if (std::strcmp(text, settings.proxy.text) == 0) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "the search client would not use ORBIVANE_SEARCH_PROXY (duckduckgo_search prefers DDGS_PROXY, "
                  "which is set to another proxy); nothing was sent");
  return false;
}

}  // namespace orbivane::search
