#include "result_cache.h"

#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "../constants.h"
#include "../importer.h"
#include "../tool_results.h"
#include "retry.h"

namespace orbivane::search {
namespace {

constexpr size_t kCapacity = 256;

struct Entry {
  std::string key;
  double kept_at;
  PyObject* content;  // owned; the record's text
  PyObject* items;    // owned; the kept copies, or null for a record without data
};

// The list holds the entries, most recently used first; the map finds them.
// The mutex guards both. No host code runs while it is held, only reference
// increments: releasing a reference (which may run a finaliser) waits until
// it is let go.
struct Cache {
  std::mutex mutex;
  std::list<Entry> entries;
  std::unordered_map<std::string, std::list<Entry>::iterator> index;
};

// Made on first use and never destroyed: its references must not be
// released after the host has finished.
Cache& cache() noexcept {
  static Cache* the_cache = new Cache();
  return *the_cache;
}

void release(Entry& entry) noexcept {
  Py_XDECREF(entry.content);
  Py_XDECREF(entry.items);
  entry.content = entry.items = nullptr;
}

// package NUL query (UTF-8) NUL max_results; false for a query that has no
// UTF-8 form (it is then never cached).
bool make_key(Package package, PyObject* query, PyObject* max_results, std::string& key) noexcept {
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(query, &length);
  Ref count = text ? Ref::steal(PyObject_Str(max_results)) : Ref();
  const char* count_text = count ? PyUnicode_AsUTF8(count.get()) : nullptr;
  if (!count_text) {
    PyErr_Clear();
    return false;
  }
  key.assign(package_name(package));
  key.push_back('\0');
  key.append(text, static_cast<size_t>(length));
  key.push_back('\0');
  key.append(count_text);
  return true;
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
  const Constants& k = constants();
  Ref success = Ref::steal(PyObject_GetAttr(result, k.success));
  Ref error = success ? Ref::steal(PyObject_GetAttr(result, k.error)) : Ref();
  content = error ? Ref::steal(PyObject_GetAttr(result, k.content)) : Ref();
  Ref data = content ? Ref::steal(PyObject_GetAttr(result, k.data)) : Ref();
  if (!data) {
    PyErr_Clear();
    return false;
  }
  if (success.get() != Py_True || error.get() != Py_None || !PyUnicode_CheckExact(content.get()) ||
      !PyDict_CheckExact(data.get()))
    return false;
  if (PyDict_GET_SIZE(data.get()) == 0) return true;
  PyObject* results = PyDict_GET_SIZE(data.get()) == 1 ? PyDict_GetItemWithError(data.get(), k.results) : nullptr;
  if (!results || !PyList_CheckExact(results)) {
    PyErr_Clear();
    return false;
  }
  items = Ref::borrow(results);
  return true;
}

}  // namespace

Ref cached_result(Package package, PyObject* query, PyObject* max_results, double ttl, PyObject* globals) noexcept {
  std::string key;
  if (!make_key(package, query, max_results, key)) return {};
  Ref content, items;
  Entry stale{};
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.mutex);
    auto found = c.index.find(key);
    if (found == c.index.end()) return {};
    Entry& entry = *found->second;
    if (steady_seconds() - entry.kept_at >= ttl) {
      stale = std::move(entry);
      c.entries.erase(found->second);
      c.index.erase(found);
    } else {
      c.entries.splice(c.entries.begin(), c.entries, found->second);
      content = Ref::borrow(entry.content);
      items = Ref::borrow(entry.items);
    }
  }
  if (!content) {
    release(stale);
    return {};
  }
  const Constants& k = constants();
  Ref tool_result = lookup_global(globals, k.ToolResult);
  if (!tool_result) return {};
  if (!items) {
    PyObject* values[] = {content.get()};
    return make_tool_result(tool_result.get(), values, k.content_keyword);
  }
  Ref copies = deep_copy(items.get());
  Ref data = copies ? Ref::steal(PyDict_New()) : Ref();
  if (!data || PyDict_SetItem(data.get(), k.results, copies.get()) != 0) return {};
  PyObject* values[] = {content.get(), data.get()};
  return make_tool_result(tool_result.get(), values, k.hits_keywords);
}

bool keep_result(Package package, PyObject* query, PyObject* max_results, PyObject* result) noexcept {
  std::string key;
  Ref content, items;
  if (!rebuildable(result, content, items) || !make_key(package, query, max_results, key)) return true;
  Ref copies;
  if (items && !(copies = deep_copy(items.get()))) return false;
  Entry fresh{std::move(key), steady_seconds(), content.release(), copies.release()};
  Entry dropped[2] = {};
  {
    Cache& c = cache();
    std::lock_guard<std::mutex> hold(c.mutex);
    auto found = c.index.find(fresh.key);
    if (found != c.index.end()) {
      dropped[0] = std::move(*found->second);
      c.entries.erase(found->second);
      c.index.erase(found);
    }
    c.entries.push_front(std::move(fresh));
    c.index.emplace(c.entries.front().key, c.entries.begin());
    if (c.entries.size() > kCapacity) {
      dropped[1] = std::move(c.entries.back());
      c.index.erase(dropped[1].key);
      c.entries.pop_back();
    }
  }
  release(dropped[0]);
  release(dropped[1]);
  return true;
}

}  // namespace orbivane::search
