#include "policy/result_cache.h"

#include <cstddef>

#include "contract/results.h"
#include "host/text_table.h"
#include "policy/result_copy.h"
#include "policy/tries.h"
#include "search/instant_answer_host.h"
#include "settings/client_options.h"

namespace orbivane::policy {
namespace {

using F = RecordFields;

const TextRow<F> kFields[] = {
    {&F::str_content, "content", true}, {&F::str_success, "success", true}, {&F::str_error, "error", true},
    {&F::str_data, "data", true},       {&F::str_results, "results", true},
};
const RecordFields& fields = detail::the_record_fields;

constexpr Py_ssize_t kCapacity = 256;
constexpr std::size_t kBudget = std::size_t{64} << 20u;
constexpr std::size_t kLargestKept = kBudget / 4;
// What an entry holds besides its content and items: its key and its place
// in the dict.
constexpr std::size_t kCostPerEntry = 8 * kCostPerValue;

// A key: the values that shape a search. Its hash is the query's, which
// the host keeps in the str: the rest is mostly the same for every call of
// a process, and the dict tells apart by == the keys of one query that
// differ there. The values are exact str, int, None and tuples of those,
// and a class compared by identity, so comparing them runs no host code and
// cannot fail.
struct CacheKey {
  PyObject_HEAD
  Py_hash_t hash;
  PyObject* tool_class;   // its methods, _fallback_search among them
  PyObject* api_host;     // where the Instant Answer request goes
  PyObject* query;        // an exact str
  PyObject* max_results;  // an exact int once bound
  PyObject* options;      // what the client is asked for besides (client_options.h)
  int package;            // the client the search imports
};

}  // namespace

// An entry: the answer kept under its key. Like the key, not tracked by the
// collector and never handed to host code, so nothing but the cache can
// reach it, nor the dict that holds them (a dict holding no tracked object
// is never tracked itself): what they hold stays as the cache made it.
struct detail::KeptAnswer {
  PyObject_HEAD
  PyObject* key;      // what the dict holds it under
  PyObject* content;  // an exact str
  PyObject* items;    // keep_copy_of()'s copy; None for the fallback's records
  bool frozen;        // the items' form (result_copy.h)
  double kept_at;     // on steady_seconds()
  std::size_t bytes;
  // The order of use, while the dict holds the entry, which holds them both.
  KeptAnswer* older;
  KeptAnswer* newer;
};

namespace {

using detail::KeptAnswer;

CacheKey* as_key(PyObject* object) noexcept { return reinterpret_cast<CacheKey*>(object); }
KeptAnswer* as_entry(PyObject* object) noexcept { return reinterpret_cast<KeptAnswer*>(object); }

// The end of an instance of either type, once it has let go of its values.
void free_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // what an instance of a heap type holds
}

void key_dealloc(PyObject* self) noexcept {
  CacheKey* key = as_key(self);
  Py_CLEAR(key->tool_class);
  Py_CLEAR(key->api_host);
  Py_CLEAR(key->query);
  Py_CLEAR(key->max_results);
  Py_CLEAR(key->options);
  free_instance(self);
}

Py_hash_t key_hash(PyObject* self) noexcept { return as_key(self)->hash; }

PyObject* key_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  if (Py_TYPE(other) != Py_TYPE(self) || (op != Py_EQ && op != Py_NE)) Py_RETURN_NOTIMPLEMENTED;
  const CacheKey *a = as_key(self), *b = as_key(other);
  int equal = a->tool_class == b->tool_class && a->package == b->package;
  PyObject* const pairs[][2] = {
      {a->query, b->query}, {a->max_results, b->max_results}, {a->api_host, b->api_host}, {a->options, b->options}};
  for (const auto& pair : pairs)
    if (equal == 1) equal = PyObject_RichCompareBool(pair[0], pair[1], Py_EQ);
  if (equal < 0) return nullptr;  // which these values never give
  return PyBool_FromLong((equal != 0) == (op == Py_EQ));
}

void entry_dealloc(PyObject* self) noexcept {
  auto* entry = as_entry(self);
  Py_CLEAR(entry->key);
  Py_CLEAR(entry->content);
  Py_CLEAR(entry->items);
  free_instance(self);
}

// Heap types, made anew in each runtime (as the function type is), and not
// instantiable from Python.
PyType_Slot key_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(key_dealloc)},
    {Py_tp_hash, reinterpret_cast<void*>(key_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(key_richcompare)},
    {0, nullptr},
};

PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {0, nullptr},
};

constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

PyType_Spec key_spec = {"orbivane.tools.search.cache_key", static_cast<int>(sizeof(CacheKey)), 0, kTypeFlags,
                        key_slots};

PyType_Spec entry_spec = {"orbivane.tools.search.kept_answer", static_cast<int>(sizeof(KeptAnswer)), 0, kTypeFlags,
                          entry_slots};

// The kept results (result_cache.h), the least recently used first (a hit
// moves its entry to the end, and the first go when the cache holds too
// many or too much).
//
// Host code may run between two steps (a copy.deepcopy, the finalizers of
// what an eviction drops, a collection started by an allocation), and with
// it another thread or a call back into the cache. So each step looks the
// key up afresh, changes the dict, the order and the tally together with no
// host code between them, and an entry leaves the order and the tally
// before the dict lets go of it: whatever its items' finalizers do finds
// the cache whole. An entry's links are followed only while it is listed:
// one that has left may point at entries long gone.
detail::KeptResults& kept = detail::the_kept_results;

void unlink(KeptAnswer* entry) noexcept {
  (entry->older ? entry->older->newer : kept.oldest) = entry->newer;
  (entry->newer ? entry->newer->older : kept.newest) = entry->older;
  entry->older = entry->newer = nullptr;
}

void link_newest(KeptAnswer* entry) noexcept {
  entry->older = kept.newest;
  entry->newer = nullptr;
  (kept.newest ? kept.newest->newer : kept.oldest) = entry;
  kept.newest = entry;
}

// Takes a listed entry out of the order and the tally.
void unlist(KeptAnswer* entry) noexcept {
  unlink(entry);
  --kept.count;
  kept.bytes -= entry->bytes;
}

// Forgets a listed entry: out of the order and the tally, then out of the
// dict, which may free it. The dict holds the key, whose hash and == cannot
// fail, so neither can the deletion; were it to, it is reported, not raised.
void drop(KeptAnswer* entry) noexcept {
  unlist(entry);
  if (PyDict_DelItem(kept.entries, entry->key) != 0) PyErr_WriteUnraisable(kept.entries);
}

// True when the pending error, if any, is an Exception, which is then
// dropped: a failure of the cache never fails the call. False with an
// interrupt or an exit still pending.
bool clear_cache_failure() noexcept {
  if (!PyErr_Occurred()) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();
  return true;
}

// A success record as this module builds them: content text, no error, and
// data either empty (the fallback's records) or {"results": list}, read
// back in the order success, error, content, data, up to the first read
// that fails. 1 with `content` and `items` (empty for the fallback's) set,
// 0 for any other record, -1 with the error set when a read failed.
int rebuildable(PyObject* result, Ref& content, Ref& items) noexcept {
  Ref success = Ref::steal(PyObject_GetAttr(result, fields.str_success));
  Ref error = success ? Ref::steal(PyObject_GetAttr(result, fields.str_error)) : Ref();
  content = error ? Ref::steal(PyObject_GetAttr(result, fields.str_content)) : Ref();
  Ref data = content ? Ref::steal(PyObject_GetAttr(result, fields.str_data)) : Ref();
  if (!data) return -1;
  if (success.get() != Py_True || error.get() != Py_None || !PyUnicode_CheckExact(content.get()) ||
      !PyDict_CheckExact(data.get()))
    return 0;
  if (PyDict_GET_SIZE(data.get()) == 0) return 1;
  if (PyDict_GET_SIZE(data.get()) != 1) return 0;
  items = Ref::borrow(PyDict_GetItemWithError(data.get(), fields.str_results));
  if (!items) return PyErr_Occurred() ? -1 : 0;
  return PyList_CheckExact(items.get()) ? 1 : 0;
}

// The record of a kept entry, which the caller holds, with new copies of
// its items.
Ref rebuild(const KeptAnswer* entry, PyObject* globals) noexcept {
  if (entry->items == Py_None) {
    PendingRecord<1> record(globals, kContentShape);
    if (!record) return {};
    return record.build({entry->content});
  }
  PendingRecord<2> record(globals, kSearchHitsShape);
  if (!record) return {};
  Ref copies = copy_of_kept(entry->items, entry->frozen);
  Ref data = copies ? Ref::steal(PyDict_New()) : Ref();
  if (!data || PyDict_SetItem(data.get(), fields.str_results, copies.get()) != 0) return {};
  return record.build({entry->content, data.get()});
}

// The texts of a key's values (the query above all, which may be as long
// as any result, and the client's options, client_options.h): the cache
// holds them as long as the entry.
std::size_t key_text_bytes(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return str_bytes(value);
  std::size_t bytes = 0;
  if (PyTuple_CheckExact(value))
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) bytes += key_text_bytes(PyTuple_GET_ITEM(value, i));
  return bytes;
}

}  // namespace

Ref cache_key(const search::SearchCall& call) noexcept {
  // An answer kept for no time is never served: none is copied or kept.
  if (call.settings.around.cache_ttl <= 0) return {};
  // A class whose metaclass keeps object's == and hash: comparing two keys
  // runs no host code.
  PyObject* tool_class = reinterpret_cast<PyObject*>(Py_TYPE(call.self));
  const PyTypeObject* metaclass = Py_TYPE(tool_class);
  if (metaclass->tp_hash != PyBaseObject_Type.tp_hash || metaclass->tp_richcompare != PyBaseObject_Type.tp_richcompare)
    return {};
  Ref api_host = search::api_host_text(call.settings);
  // An exact str, whatever the build lets pass as the query.
  Ref query = api_host ? Ref::steal(PyUnicode_FromObject(call.query)) : Ref();
  const Py_hash_t hash = query ? PyObject_Hash(query.get()) : -1;
  Ref options = hash != -1 ? settings::client_options(call.settings) : Ref();
  if (!options) return {};
  // Out of the collector's reach, as the key is.
  if (PyTuple_CheckExact(options.get())) PyObject_GC_UnTrack(options.get());
  CacheKey* key = PyObject_New(CacheKey, kept.key_type);
  if (key == nullptr) return {};
  key->hash = hash;
  key->tool_class = Py_NewRef(tool_class);
  key->api_host = api_host.release();
  key->query = query.release();
  key->max_results = Py_NewRef(call.max_results);
  key->options = options.release();
  key->package = static_cast<int>(call.settings.package);
  return Ref::steal(reinterpret_cast<PyObject*>(key));
}

Ref cached_result(PyObject* key, double ttl, PyObject* globals) noexcept {
  if (kept.entries == nullptr) return {};
  PyObject* found = PyDict_GetItemWithError(kept.entries, key);
  if (found == nullptr) {
    clear_cache_failure();
    return {};
  }
  KeptAnswer* entry = as_entry(found);
  Ref held = Ref::borrow(found);
  if (steady_seconds() - entry->kept_at >= ttl) {
    drop(entry);
    return {};
  }
  unlink(entry);
  link_newest(entry);
  Ref record = rebuild(entry, globals);
  if (record || !clear_cache_failure()) return record;
  // This answer cannot be handed out again: forget it (unless another
  // thread has dropped or replaced it meanwhile) and let the call search
  // afresh.
  if (kept.entries != nullptr && PyDict_GetItemWithError(kept.entries, key) == found) drop(entry);
  clear_cache_failure();
  return {};
}

bool keep_result(PyObject* key, PyObject* result) noexcept {
  Ref content, items;
  if (rebuildable(result, content, items) <= 0) return clear_cache_failure();
  const CacheKey* values = as_key(key);
  std::size_t bytes = kCostPerEntry + str_bytes(content.get()) + key_text_bytes(values->query) +
                      key_text_bytes(values->api_host) + key_text_bytes(values->options);
  if (bytes > kLargestKept) return true;
  KeptHits hits;
  if (items) {
    hits = keep_copy_of(items.get(), kLargestKept - bytes);
    if (!hits.kept) return clear_cache_failure();  // too large, or not to be copied: not kept
    bytes += hits.bytes;
  }
  // The cache outgrows its capacity only while evictions elsewhere run what
  // they drop (each on its own thread, or nested in the one before); past
  // twice that the answer is not kept, so that the count stays bounded
  // however deep the nesting goes.
  if (kept.count >= 2 * kCapacity) return true;
  if (kept.entries == nullptr) {
    Ref entries = Ref::steal(PyDict_New());
    if (!entries) return clear_cache_failure();
    // Unless a collection the allocation started has kept an answer meanwhile.
    if (kept.entries == nullptr) kept.entries = entries.release();
  }
  KeptAnswer* made = PyObject_New(KeptAnswer, kept.entry_type);
  if (made == nullptr) return clear_cache_failure();
  Ref entry = Ref::steal(reinterpret_cast<PyObject*>(made));
  made->key = Py_NewRef(key);
  made->content = content.release();
  made->items = hits.kept ? hits.kept.release() : Py_NewRef(Py_None);
  made->frozen = hits.frozen;
  made->kept_at = steady_seconds();
  made->bytes = bytes;
  made->older = made->newer = nullptr;
  // A key kept meanwhile by another call: its old entry is held here until
  // the books are straight, so that the dict's letting go of it frees
  // nothing until it has left the order and the tally.
  Ref replaced = Ref::borrow(PyDict_GetItemWithError(kept.entries, key));
  if (!replaced && PyErr_Occurred()) return clear_cache_failure();
  if (PyDict_SetItem(kept.entries, key, entry.get()) != 0) return clear_cache_failure();
  if (replaced) unlist(as_entry(replaced.get()));
  link_newest(made);
  ++kept.count;
  kept.bytes += bytes;
  // What each evicted entry holds goes once it is out and counted out, and
  // may run host code that changes the cache: the loop reads it afresh.
  while (kept.oldest != nullptr && (kept.count > kCapacity || kept.bytes > kBudget)) drop(kept.oldest);
  return true;
}

void forget_results() noexcept {
  if (kept.count == 0) return;
  // Detached first: what the entries' finalizers do starts a new cache.
  Ref entries = Ref::steal(kept.entries);
  kept.entries = nullptr;
  kept.oldest = kept.newest = nullptr;
  kept.count = 0;
  kept.bytes = 0;
}

bool make_cache_parts() noexcept {
  if (!make_texts(detail::the_record_fields, kFields)) return false;
  if (kept.key_type == nullptr) kept.key_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&key_spec));
  if (kept.entry_type == nullptr) kept.entry_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&entry_spec));
  return kept.key_type != nullptr && kept.entry_type != nullptr;
}

}  // namespace orbivane::policy
