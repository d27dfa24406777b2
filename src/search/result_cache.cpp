#include "search/result_cache.h"

#include <cstdio>

#include "members/results.h"
#include "search/proxy_url.h"
#include "search/retry.h"
#include "search/search_texts.h"

namespace orbivane::search {
namespace {

constexpr Py_ssize_t kCapacity = 256;

// The kept results: a dictionary from (package, query, max_results) to
// (kept_at, content, items or None), oldest use first: a hit moves its
// entry to the end, and a new entry beyond the capacity drops the first.
// Every step runs with the host's lock held and calls no host code that
// could let another thread in (the keys are exact str and int), so threads
// sharing the tool see it whole. Made at the first use and kept in the
// process record until the runtime finalises.
PyObject* kept() noexcept {
  PyObject*& kept_results = detail::the_kept_results;
  if (kept_results == nullptr) kept_results = PyDict_New();
  return kept_results;
}

// The proxy shapes the answer (where it searches from), its credentials do
// not, and the key keeps no password.
Ref proxy_without_credentials(const Settings& settings) noexcept {
  ProxyUrl url;
  if (!settings.proxy.set() || !parse_proxy_url(settings.proxy.text, url)) return Ref::borrow(Py_None);
  char shown[sizeof settings.proxy.text + 4];
  std::snprintf(shown, sizeof shown, "%.*s://%.*s", static_cast<int>(url.scheme.length), url.scheme.start,
                static_cast<int>(url.host_port.length), url.host_port.start);
  return Ref::steal(PyUnicode_FromString(shown));
}

Ref make_key(const Settings& settings, PyObject* query, PyObject* max_results) noexcept {
  Ref name = Ref::steal(PyUnicode_FromString(package_name(settings.package)));
  if (!name) return {};
  if (!settings.region.set() && !settings.safesearch.set() && !settings.timelimit.set() && !settings.backend.set() &&
      !settings.proxy.set())
    return Ref::steal(PyTuple_Pack(3, name.get(), query, max_results));
  Ref proxy = proxy_without_credentials(settings);
  if (!proxy) return {};
  return Ref::steal(Py_BuildValue("(OOOssssO)", name.get(), query, max_results, settings.region.text,
                                  settings.safesearch.text, settings.timelimit.text, settings.backend.text,
                                  proxy.get()));
}

Ref deep_copy(PyObject* value) noexcept;

// JSON-shaped values (what the clients return) are copied here; anything
// else goes to copy.deepcopy.
bool is_immutable_scalar(PyObject* value) noexcept {
  return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
         PyFloat_CheckExact(value) || PyBool_Check(value);
}

Ref copy_module_deep_copy(PyObject* value) noexcept {
  Ref copy_module = Ref::steal(PyImport_ImportModule("copy"));
  if (!copy_module) return {};
  Ref deepcopy = Ref::steal(PyObject_GetAttrString(copy_module.get(), "deepcopy"));
  return deepcopy ? Ref::steal(PyObject_CallOneArg(deepcopy.get(), value)) : Ref();
}

Ref deep_copy(PyObject* value) noexcept {
  if (is_immutable_scalar(value)) return Ref::borrow(value);
  Ref held = Ref::borrow(value);  // host code run by a copy may drop the parent's reference
  if (PyList_CheckExact(value)) {
    const Py_ssize_t n = PyList_GET_SIZE(value);
    Ref copy = Ref::steal(PyList_New(n));
    for (Py_ssize_t i = 0; copy && i < n; ++i) {
      Ref item = deep_copy(PyList_GET_ITEM(value, i));
      if (!item || i >= PyList_GET_SIZE(value)) return {};
      PyList_SET_ITEM(copy.get(), i, item.release());
    }
    return copy;
  }
  if (PyDict_CheckExact(value)) {
    Ref copy = Ref::steal(PyDict_New());
    PyObject *key, *item;
    Py_ssize_t position = 0;
    while (copy && PyDict_Next(value, &position, &key, &item)) {
      if (!is_immutable_scalar(key)) return copy_module_deep_copy(value);
      Ref key_held = Ref::borrow(key);
      Ref item_copy = deep_copy(item);
      if (!item_copy || PyDict_SetItem(copy.get(), key_held.get(), item_copy.get()) != 0) return {};
    }
    return copy;
  }
  return copy_module_deep_copy(value);
}

// A success record as this module builds them: content text, no error, and
// data either empty (the fallback's records) or {"results": list}.
bool rebuildable(PyObject* result, Ref& content, Ref& items) noexcept {
  const SearchTexts& s = search_texts();
  Ref success = Ref::steal(PyObject_GetAttr(result, s.str_success));
  Ref error = success ? Ref::steal(PyObject_GetAttr(result, s.str_error)) : Ref();
  content = error ? Ref::steal(PyObject_GetAttr(result, s.str_content)) : Ref();
  Ref data = content ? Ref::steal(PyObject_GetAttr(result, s.str_data)) : Ref();
  if (!data) {
    PyErr_Clear();  // a record that cannot be read back is simply not kept
    return false;
  }
  if (success.get() != Py_True || error.get() != Py_None || !PyUnicode_CheckExact(content.get()) ||
      !PyDict_CheckExact(data.get()))
    return false;
  if (PyDict_GET_SIZE(data.get()) == 0) return true;
  PyObject* results = PyDict_GET_SIZE(data.get()) == 1 ? PyDict_GetItemWithError(data.get(), s.str_results) : nullptr;
  if (!results || !PyList_CheckExact(results)) {
    PyErr_Clear();  // the lookup of an exact str in an exact dict fails only for memory; nothing is kept
    return false;
  }
  items = Ref::borrow(results);
  return true;
}

}  // namespace

Ref cached_result(const Settings& settings, PyObject* query, PyObject* max_results, double ttl,
                  PyObject* globals) noexcept {
  PyObject* results = kept();
  Ref key = results ? make_key(settings, query, max_results) : Ref();
  if (!key) return {};
  Ref entry = Ref::borrow(PyDict_GetItemWithError(results, key.get()));
  if (!entry) return {};
  // Taken out either way: a stale entry is dropped, a fresh one goes back
  // at the end as the most recently used.
  if (PyDict_DelItem(results, key.get()) != 0) return {};
  if (steady_seconds() - PyFloat_AS_DOUBLE(PyTuple_GET_ITEM(entry.get(), 0)) >= ttl) return {};
  if (PyDict_SetItem(results, key.get(), entry.get()) != 0) return {};
  PyObject* content = PyTuple_GET_ITEM(entry.get(), 1);
  PyObject* items = PyTuple_GET_ITEM(entry.get(), 2);
  if (items == Py_None) {
    PendingRecord<1> record(globals, kContentShape);
    if (!record) return {};
    return record.build({content});
  }
  PendingRecord<2> record(globals, kSearchHitsShape);
  if (!record) return {};
  Ref copies = deep_copy(items);
  Ref data = copies ? Ref::steal(PyDict_New()) : Ref();
  if (!data || PyDict_SetItem(data.get(), search_texts().str_results, copies.get()) != 0) return {};
  return record.build({content, data.get()});
}

bool keep_result(const Settings& settings, PyObject* query, PyObject* max_results, PyObject* result) noexcept {
  Ref content, items;
  if (!rebuildable(result, content, items)) return true;
  Ref copies = items ? deep_copy(items.get()) : Ref::borrow(Py_None);
  Ref kept_at = copies ? Ref::steal(PyFloat_FromDouble(steady_seconds())) : Ref();
  Ref entry = kept_at ? Ref::steal(PyTuple_Pack(3, kept_at.get(), content.get(), copies.get())) : Ref();
  PyObject* results = entry ? kept() : nullptr;
  Ref key = results ? make_key(settings, query, max_results) : Ref();
  if (!key) return false;
  // A key kept before goes to the end with its new entry.
  const int present = PyDict_Contains(results, key.get());
  if (present < 0 || (present && PyDict_DelItem(results, key.get()) != 0)) return false;
  if (PyDict_SetItem(results, key.get(), entry.get()) != 0) return false;
  if (PyDict_GET_SIZE(results) > kCapacity) {
    Py_ssize_t position = 0;
    PyObject *oldest, *unused;
    PyDict_Next(results, &position, &oldest, &unused);
    Ref held = Ref::borrow(oldest);
    if (PyDict_DelItem(results, held.get()) != 0) return false;
  }
  return true;
}

}  // namespace orbivane::search
