/*
 * Lays out the vectorcall arguments for creating the search client and for its search method, and
 * checks that the created client kept the configured proxy. Both builders have add_options walk
 * the option table, storing values in the CallArguments and their names in a local array, which
 * then becomes the keyword tuple. The CallArguments must outlive the call, since its args are bare
 * pointers.
 */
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
  // Value and name share the index `count`, as vectorcall pairs them by position. With 2
  // positionals and max_results counted, the first option lands in args[3].
  call.args[call.positional + count] = value.get();
  call.owned[count++] = std::move(value);
  return true;
}

// Whether an option goes on `on`; on the search, whether on news too.
bool goes_on(const settings::ClientOption& option, settings::ClientCall on, bool news) noexcept {
  // News has no table call of its own: it uses the text rows, less those not marked for news.
  return option.call == on && (!news || option.news == settings::OnNews::yes);
}

// Appends, in the table's order, the options on `on` that `settings` sets.
bool add_options(const settings::Settings& settings, settings::ClientCall on, bool news, CallArguments& call,
                 PyObject* names[], Py_ssize_t& count) noexcept {
  for (size_t i = 0; i < settings::kClientOptionCount; ++i) {
    const settings::ClientOption& option = settings::kClientOptions[i];
    if (!goes_on(option, on, news) || !settings::option_set(settings, option)) continue;
    if (!add_keyword(call, names, count, client_texts().str_options[i], settings::option_value(settings, option)))
      return false;
  }
  return true;
}

bool pack_names(CallArguments& call, PyObject* const names[], Py_ssize_t count) noexcept {
  // Leaves call.names empty, so kwnames() gives null, which vectorcall reads as no keywords.
  if (count == 0) return true;
  call.names = Ref::steal(PyTuple_New(count));
  if (!call.names) return false;
  // PyTuple_SET_ITEM steals a reference, and names[] only borrows, hence the new one.
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(call.names.get(), i, Py_NewRef(names[i]));
  return true;
}

}  // namespace

bool client_arguments(const settings::Settings& settings, CallArguments& call) noexcept {
  PyObject* names[CallArguments::kMostKeywords];
  Py_ssize_t count = 0;
  call.positional = 0;
  return add_options(settings, settings::ClientCall::constructor, false, call, names, count) &&
         pack_names(call, names, count);
}

bool text_arguments(const settings::Settings& settings, PyObject* ddgs, PyObject* query, PyObject* max_results,
                    CallArguments& call) noexcept {
  const ClientTexts& s = client_texts();
  call.args[0] = ddgs;
  call.args[1] = query;
  call.args[2] = max_results;
  call.positional = 2;
  // max_results is the first keyword; its value already stands in args[2].
  PyObject* names[CallArguments::kMostKeywords] = {s.str_max_results};
  // Starting at 1 keeps add_options from overwriting max_results; owned[0] stays empty because the
  // caller owns that value.
  Py_ssize_t count = 1;
  if (!add_options(settings, settings::ClientCall::text, settings.source.set(), call, names, count)) return false;
  if (count == 1) {
    call.names = Ref::borrow(s.kw_max_results);  // most calls: no option set
    return true;
  }
  return pack_names(call, names, count);
}

bool client_keeps_proxy(PyObject* client, const settings::Settings& settings) noexcept {
  if (!settings.proxy.set()) return true;
  Ref reported;
  const int found = optional_attribute(client, client_texts().str_proxy, reported);
  if (found < 0) return false;
  // A client with no such attribute, or a non-string one, gives nothing to compare and is
  // accepted.
  if (found == 0 || !PyUnicode_Check(reported.get())) return true;
  const char* text = PyUnicode_AsUTF8(reported.get());
  if (text == nullptr) return false;
  // The comparison is byte for byte, so another spelling of the same proxy is refused too.
  if (std::strcmp(text, settings.proxy.text) == 0) return true;
  PyErr_SetString(PyExc_RuntimeError,
                  "the search client would not use ORBIVANE_SEARCH_PROXY (duckduckgo_search prefers DDGS_PROXY, "
                  "which is set to another proxy); nothing was sent");
  return false;
}

}  // namespace orbivane::search
