#include "policy/result_cache.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "contract/results.h"
#include "host/compat.h"
#include "host/text_table.h"
#include "policy/result_copy.h"
#include "search/instant_answer_host.h"
#include "settings/proxy_url.h"
#include "settings/retry.h"

namespace orbivane::search {
namespace {

using F = RecordFields;

const TextRow<F> kFields[] = {
    {&F::str_content, "content", true}, {&F::str_success, "success", true}, {&F::str_error, "error", true},
    {&F::str_data, "data", true},       {&F::str_results, "results", true},
};

constexpr Py_ssize_t kCapacity = 256;
constexpr std::size_t kBudget = std::size_t{64} << 20u;
constexpr std::size_t kLargestKept = kBudget / 4;
// What an entry holds besides its content and items: its key and its slots.
constexpr std::size_t kCostPerEntry = 8 * kCostPerValue;
constexpr std::size_t kSlots = detail::kKeptSlots;
static_assert((kSlots & (kSlots - 1)) == 0 && static_cast<Py_ssize_t>(kSlots) >= 4 * kCapacity);

}  // namespace

// A key, and once keep_result() has filled it, the entry kept under it. Not
// tracked by the collector and never handed to host code, so nothing but
// the cache can reach it: what it holds (scalars, or the private rows of
// result_copy.h) stays as the cache made it.
struct detail::KeptAnswer {
  PyObject_HEAD
  // The key: what shapes the search, and the hash of all of it.
  Py_hash_t hash;
  PyObject* tool_class;   // its methods, _fallback_search among them
  PyObject* host;         // where the Instant Answer request goes
  PyObject* query;        // an exact str
  PyObject* max_results;  // an exact int once bound
  PyObject* options;      // what the client is asked for besides (client_options())
  int package;            // the client the search imports
  // The entry: null content until it is kept.
  PyObject* content;
  PyObject* items;  // keep_copy_of()'s copy, or its rows; None for the fallback's records
  KeptForm form;    // of the items
  double kept_at;   // on steady_seconds()
  std::size_t bytes;
  // The order of use, while the table holds the entry, which holds them both.
  KeptAnswer* older;
  KeptAnswer* newer;
};

namespace {

using detail::KeptAnswer;

void entry_dealloc(PyObject* self) noexcept {
  auto* entry = reinterpret_cast<KeptAnswer*>(self);
  PyTypeObject* type = Py_TYPE(self);
  Py_CLEAR(entry->tool_class);
  Py_CLEAR(entry->host);
  Py_CLEAR(entry->query);
  Py_CLEAR(entry->max_results);
  Py_CLEAR(entry->options);
  Py_CLEAR(entry->content);
  Py_CLEAR(entry->items);
  type->tp_free(self);
  Py_DECREF(type);  // what an instance of a heap type holds
}

// A heap type, made anew in each runtime (as the function type is), and
// not instantiable from Python.
PyType_Slot entry_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(entry_dealloc)},
    {0, nullptr},
};

PyType_Spec entry_spec = {
    "orbivane.tools.search.kept_answer",
    static_cast<int>(sizeof(KeptAnswer)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    entry_slots,
};

KeptAnswer* as_entry(PyObject* object) noexcept { return reinterpret_cast<KeptAnswer*>(object); }
PyObject* as_object(KeptAnswer* entry) noexcept { return reinterpret_cast<PyObject*>(entry); }

// The kept results (result_cache.h), the least recently used first (a hit
// moves its entry to the end, and the first go when the table holds too
// many or too much). The table is the cache's own memory, which no host
// code can reach, so only this file changes it.
//
// Host code may run between two steps (a copy.deepcopy, the finalizers of
// what an eviction drops, a collection started by an allocation), and with
// it another thread or a call back into the cache. So each step reads the
// table afresh, changes the table, the order and the bytes together with
// no host code between them, and holds what it takes out until the books
// are straight. An entry's links are followed only while the table holds
// it: one that has left the table may point at entries long gone.
detail::KeptResults& kept = detail::the_kept_results;

constexpr std::size_t kMask = kSlots - 1;

std::size_t home_of(const KeptAnswer* entry) noexcept { return static_cast<std::size_t>(entry->hash) & kMask; }

// Two keys alike. Their values are exact str, int, None and tuples of
// those, whose == runs no host code and cannot fail.
bool same_key(const KeptAnswer* a, const KeptAnswer* b) noexcept {
  return a->hash == b->hash && a->tool_class == b->tool_class && a->package == b->package &&
         PyObject_RichCompareBool(a->query, b->query, Py_EQ) == 1 &&
         PyObject_RichCompareBool(a->max_results, b->max_results, Py_EQ) == 1 &&
         PyObject_RichCompareBool(a->host, b->host, Py_EQ) == 1 &&
         PyObject_RichCompareBool(a->options, b->options, Py_EQ) == 1;
}

// The slot of the entry under the key of `probe` (the probe itself, or one
// alike), or kSlots when there is none.
std::size_t find(const KeptAnswer* probe) noexcept {
  for (std::size_t i = home_of(probe);; i = (i + 1) & kMask) {
    const KeptAnswer* entry = kept.slots[i];
    if (entry == nullptr) return kSlots;
    if (entry == probe || same_key(entry, probe)) return i;
  }
}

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

// Takes the entry in slot `i` out of the table, the order and the bytes;
// the caller lets go of it once the books are straight.
Ref take_out(std::size_t i) noexcept {
  KeptAnswer* entry = kept.slots[i];
  // Each later entry of the run moves back into the gap when the gap lies
  // between its home slot and where it is, so that a lookup from its home
  // still finds it.
  for (std::size_t j = (i + 1) & kMask; kept.slots[j] != nullptr; j = (j + 1) & kMask) {
    const std::size_t home = home_of(kept.slots[j]);
    if (((j - home) & kMask) >= ((j - i) & kMask)) {
      kept.slots[i] = kept.slots[j];
      i = j;
    }
  }
  kept.slots[i] = nullptr;
  --kept.count;
  unlink(entry);
  kept.bytes -= entry->bytes;
  return Ref::steal(as_object(entry));
}

// Puts `entry` in the table as the most recently used, under a key the
// table does not hold.
void put(KeptAnswer* entry) noexcept {
  std::size_t i = home_of(entry);
  while (kept.slots[i] != nullptr) i = (i + 1) & kMask;
  kept.slots[i] = entry;
  Py_INCREF(as_object(entry));
  ++kept.count;
  link_newest(entry);
  kept.bytes += entry->bytes;
}

// Drops the least recently used entries while the table holds too many or
// too much. What each holds goes once it is out and counted out, and may
// run host code that changes the table: the loop reads it afresh.
void evict() noexcept {
  while (kept.oldest != nullptr && (kept.count > kCapacity || kept.bytes > kBudget)) {
    Ref dropped = take_out(find(kept.oldest));
  }
}

// True when the pending error, if any, is an Exception, which is then
// dropped: a failure of the cache never fails the call. False with an
// interrupt or an exit still pending.
bool clear_cache_failure() noexcept {
  if (!PyErr_Occurred()) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();  // matched: the call goes on as if nothing had been kept
  return true;
}

// Reads back success, error, content (when asked for) and data, in that
// order, stopping at the first read that fails. 1 when success is True,
// error None, content an exact str and data an exact dict, 0 for any other
// record, -1 with the error set when a read failed.
int read_success(PyObject* result, Ref* content, Ref& data) noexcept {
  const RecordFields& s = record_fields();
  Ref success = Ref::steal(PyObject_GetAttr(result, s.str_success));
  Ref error = success ? Ref::steal(PyObject_GetAttr(result, s.str_error)) : Ref();
  if (error && content) *content = Ref::steal(PyObject_GetAttr(result, s.str_content));
  if (error && (!content || *content)) data = Ref::steal(PyObject_GetAttr(result, s.str_data));
  if (!data) return -1;
  const bool success_shape = success.get() == Py_True && error.get() == Py_None && PyDict_CheckExact(data.get());
  return success_shape && (!content || PyUnicode_CheckExact(content->get())) ? 1 : 0;
}

// A success record as this module builds them: content text, no error, and
// data either empty (the fallback's records) or {"results": list}. 1 with
// `content` and `items` (empty for the fallback's) set, 0 for any other
// record, -1 with the error set when reading it back failed.
int rebuildable(PyObject* result, Ref& content, Ref& items) noexcept {
  Ref data;
  const int success = read_success(result, &content, data);
  if (success <= 0) return success;
  if (PyDict_GET_SIZE(data.get()) == 0) return 1;
  if (PyDict_GET_SIZE(data.get()) != 1) return 0;
  items = Ref::borrow(PyDict_GetItemWithError(data.get(), record_fields().str_results));
  if (!items) return PyErr_Occurred() ? -1 : 0;
  return PyList_CheckExact(items.get()) ? 1 : 0;
}

// 1 when the record is a success whose data is still {"results": the list
// the search noted}, 0 when it is not (a record type that makes its data
// anew, by a copy say, and may since have seen the noted list changed: it
// is read back instead; or one that made a failure of it), -1 with the
// error set.
int holds_noted_items(PyObject* result, const BuiltHits& built) noexcept {
  Ref data;
  const int success = read_success(result, nullptr, data);
  if (success <= 0) return success;
  if (PyDict_GET_SIZE(data.get()) != 1) return 0;
  PyObject* items = PyDict_GetItemWithError(data.get(), record_fields().str_results);
  if (items == nullptr) return PyErr_Occurred() ? -1 : 0;
  return items == built.items.get() ? 1 : 0;
}

// The record of a kept entry, which the caller holds, with new copies of
// its items. The first answer from frozen items leaves their rows in the
// entry for the next (result_copy.h); only that changes an entry once kept.
Ref rebuild(KeptAnswer* entry, PyObject* globals) noexcept {
  if (entry->items == Py_None) {
    PendingRecord<1> record(globals, kContentShape);
    if (!record) return {};
    return record.build({entry->content});
  }
  PendingRecord<2> record(globals, kSearchHitsShape);
  if (!record) return {};
  Ref items = Ref::borrow(entry->items);
  KeptForm form = entry->form;
  if (form == KeptForm::frozen) {
    Ref rows = rows_of(items.get());
    if (!rows) return {};
    // Unless another answer has left them meanwhile.
    if (entry->items == items.get()) {
      entry->items = Py_NewRef(rows.get());
      entry->form = KeptForm::rows;
      Py_DECREF(items.get());  // the entry's; `items` still holds it
    }
    items = std::move(rows);
    form = KeptForm::rows;
  }
  Ref copies = copy_of_kept(items.get(), form);
  Ref data = copies ? Ref::steal(PyDict_New()) : Ref();
  if (!data || PyDict_SetItem(data.get(), record_fields().str_results, copies.get()) != 0) return {};
  return record.build({entry->content, data.get()});
}

// A metaclass that keeps object's == and hash: comparing two such classes
// runs no host code.
bool compares_by_identity(PyObject* tool_class) noexcept {
  const PyTypeObject* metaclass = Py_TYPE(tool_class);
  return metaclass->tp_hash == PyBaseObject_Type.tp_hash &&
         metaclass->tp_richcompare == PyBaseObject_Type.tp_richcompare;
}

// A text option of the settings as the key holds it: None when unset.
Ref text_or_none(const char* text) noexcept {
  return *text ? Ref::steal(PyUnicode_FromString(text)) : Ref::borrow(Py_None);
}

// The proxy shapes the answer (where it searches from), its credentials do
// not, and the key keeps no password.
Ref proxy_without_credentials(const Settings& settings) noexcept {
  ProxyUrl url;
  if (!settings.proxy.set() || !parse_proxy_url(settings.proxy.text, url)) return Ref::borrow(Py_None);
  // snprintf, since PyUnicode_FromFormat takes a precision of "*" only from 3.12 on.
  char shown[sizeof settings.proxy.text + 4];
  std::snprintf(shown, sizeof shown, "%.*s://%.*s", static_cast<int>(url.scheme.length), url.scheme.start,
                static_cast<int>(url.host_port.length), url.host_port.start);
  return Ref::steal(PyUnicode_FromString(shown));
}

// The texts of a key's value (the query above all, which may be as long as
// any result, and the client's options): the table holds them as long as
// the entry.
std::size_t key_text_bytes(PyObject* value) noexcept {
  if (PyUnicode_CheckExact(value)) return str_bytes(value);
  std::size_t bytes = 0;
  if (PyTuple_CheckExact(value))
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) bytes += key_text_bytes(PyTuple_GET_ITEM(value, i));
  return bytes;
}

// The options the client is asked for, as the key holds them: None when
// none is set (most calls, whose key is then quicker to hash), else
// (region, safesearch, timelimit, backend, proxy), None where unset, the
// proxy without its credentials.
Ref client_options(const Settings& set) noexcept {
  if (!set.region.set() && !set.safesearch.set() && !set.timelimit.set() && !set.backend.set() && !set.proxy.set())
    return Ref::borrow(Py_None);
  Ref region = text_or_none(set.region.text);
  Ref safesearch = region ? text_or_none(set.safesearch.text) : Ref();
  Ref timelimit = safesearch ? text_or_none(set.timelimit.text) : Ref();
  Ref backend = timelimit ? text_or_none(set.backend.text) : Ref();
  Ref proxy = backend ? proxy_without_credentials(set) : Ref();
  if (!proxy) return {};
  return Ref::steal(PyTuple_Pack(5, region.get(), safesearch.get(), timelimit.get(), backend.get(), proxy.get()));
}

// The query's part of a key's hash, from its code units (a str is always
// stored in its narrowest form, so equal texts hash alike). Not the host's
// hash, which is made for dictionaries anyone may fill: this table holds
// at most kCapacity entries, so texts made to collide cost at most that
// many comparisons, and a query is a new str at almost every call, whose
// host hash would be computed for this alone. -1 with the error set when
// the text cannot be read.
Py_hash_t text_hash(PyObject* text) noexcept {
  if (compat::ready(text) != 0) return -1;
  const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(text));
  const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * PyUnicode_KIND(text);
  std::uint64_t hash = 0x243F6A8885A308D3u ^ length;
  auto mix = [&hash](std::uint64_t word) noexcept {
    hash = (hash ^ word) * 0x9E3779B97F4A7C15u;
    hash ^= hash >> 29u;
  };
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    mix(word);
  }
  if (i < length) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + i, length - i);
    mix(word);
  }
  const auto result = static_cast<Py_hash_t>(hash >> 1u);  // never -1
  return result;
}

}  // namespace

Ref cache_key(const SearchCall& call) noexcept {
  // An answer kept for no time is never served: none is copied or kept.
  if (call.settings.around.cache_ttl <= 0) return {};
  PyObject* tool_class = reinterpret_cast<PyObject*>(Py_TYPE(call.self));
  if (!compares_by_identity(tool_class)) return {};
  Ref host = instant_answer_host_text(call.settings);
  // An exact str, whatever the build lets pass as the query.
  Ref query = host ? Ref::steal(PyUnicode_FromObject(call.query)) : Ref();
  Ref options = query ? client_options(call.settings) : Ref();
  if (!options) return {};
  const Py_hash_t hashes[] = {text_hash(query.get()), PyObject_Hash(host.get()), PyObject_Hash(call.max_results),
                              PyObject_Hash(options.get())};
  // tuple's mix (xxHash's round), over the class's address, the package and those.
  Py_uhash_t mixed = 2870177450012600261u;
  auto mix = [&mixed](Py_uhash_t lane) noexcept {
    mixed += lane * 14029467366897019727u;
    mixed = (mixed << 31u) | (mixed >> 33u);
    mixed *= 11400714785074694791u;
  };
  mix(reinterpret_cast<std::uintptr_t>(tool_class) >> 4u);
  mix(static_cast<Py_uhash_t>(call.settings.around.package));
  for (Py_hash_t hash : hashes) {
    if (hash == -1) return {};  // cannot be for these values, but is an error if it were
    mix(static_cast<Py_uhash_t>(hash));
  }
  KeptAnswer* entry = PyObject_New(KeptAnswer, kept.entry_type);
  if (entry == nullptr) return {};
  entry->hash = static_cast<Py_hash_t>(mixed);
  entry->tool_class = Py_NewRef(tool_class);
  entry->host = host.release();
  entry->query = query.release();
  entry->max_results = Py_NewRef(call.max_results);
  entry->options = options.release();
  entry->package = static_cast<int>(call.settings.around.package);
  entry->content = nullptr;
  entry->items = nullptr;
  entry->form = KeptForm::frozen;
  entry->kept_at = 0;
  entry->bytes = 0;
  entry->older = entry->newer = nullptr;
  return Ref::steal(as_object(entry));
}

Ref cached_result(PyObject* key, double ttl, PyObject* globals) noexcept {
  const std::size_t slot = find(as_entry(key));
  if (slot == kSlots) return {};
  KeptAnswer* entry = kept.slots[slot];
  if (steady_seconds() - entry->kept_at >= ttl) {
    Ref stale = take_out(slot);
    return {};
  }
  unlink(entry);
  link_newest(entry);
  Ref held = Ref::borrow(as_object(entry));
  Ref record = rebuild(entry, globals);
  if (record || !clear_cache_failure()) return record;
  // This answer cannot be handed out again: forget it (unless another
  // thread has dropped or replaced it meanwhile) and let the call search
  // afresh.
  const std::size_t now = find(entry);
  if (now != kSlots && kept.slots[now] == entry) {
    Ref dropped = take_out(now);
  }
  clear_cache_failure();
  return {};
}

bool keep_result(PyObject* key, PyObject* result, const BuiltHits& built) noexcept {
  KeptAnswer* entry = as_entry(key);
  if (entry->content != nullptr) return true;  // used already
  Ref content, items;
  const int as_noted = built.record.get() == result ? holds_noted_items(result, built) : 0;
  if (as_noted < 0) return clear_cache_failure();
  if (as_noted > 0) {
    // Built as ToolResult(content=content, data={"results": items}): what a
    // hit builds again.
    content = Ref::borrow(built.content.get());
    items = Ref::borrow(built.items.get());
  } else if (rebuildable(result, content, items) <= 0) {
    return clear_cache_failure();
  }
  std::size_t bytes = kCostPerEntry + str_bytes(content.get()) + key_text_bytes(entry->query) +
                      key_text_bytes(entry->host) + key_text_bytes(entry->options);
  if (bytes > kLargestKept) return true;
  KeptHits hits;
  if (items) {
    hits = keep_copy_of(items.get(), kLargestKept - bytes);
    if (!hits.kept) return clear_cache_failure();  // too large, or not to be copied: not kept
    bytes += hits.bytes;
  }
  // The table outgrows its capacity only while evictions elsewhere run what
  // they drop (each on its own thread, or nested in the one before); past
  // twice that the answer is not kept, so that a free slot always ends a
  // lookup.
  if (kept.count >= 2 * kCapacity) return true;
  entry->content = content.release();
  entry->items = hits.kept ? hits.kept.release() : Py_NewRef(Py_None);
  entry->form = hits.form;
  entry->kept_at = steady_seconds();
  entry->bytes = bytes;
  // A key kept meanwhile by another call goes to the end with its new
  // entry; the old one is let go after the table is in order again.
  const std::size_t slot = find(entry);
  Ref replaced = slot == kSlots ? Ref() : take_out(slot);
  put(entry);
  evict();
  return true;
}

void forget_results() noexcept {
  if (kept.count == 0) return;
  // Detached first: what the entries' finalizers do starts a new table.
  KeptAnswer* slots[kSlots];
  std::memcpy(static_cast<void*>(slots), static_cast<const void*>(kept.slots), sizeof slots);
  std::memset(static_cast<void*>(kept.slots), 0, sizeof kept.slots);
  kept.count = 0;
  kept.oldest = kept.newest = nullptr;
  kept.bytes = 0;
  for (KeptAnswer* entry : slots) {
    Ref dropped = Ref::steal(as_object(entry));
  }
}

bool make_cache_parts() noexcept {
  if (!make_texts(detail::the_record_fields, kFields)) return false;
  if (kept.entry_type == nullptr) kept.entry_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&entry_spec));
  return kept.entry_type != nullptr;
}

}  // namespace orbivane::search
