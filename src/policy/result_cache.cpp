#include "policy/result_cache.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "contract/results.h"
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
// What an entry holds besides its content and items: its key, its own
// tuple and the table's slot.
constexpr std::size_t kCostPerEntry = 8 * kCostPerValue;

// An entry, as a tuple: the record's content, its items as keep_copy_of()
// keeps them (None for the fallback's records), and what the cache itself
// needs of it, packed into one bytes object: an entry that is dropped long
// after it was made frees as few objects as it can.
enum EntryField : Py_ssize_t { kContent, kItems, kFacts, kEntryFields };

struct EntryFacts {
  double kept_at;     // on steady_seconds()
  std::size_t bytes;  // the estimate
  bool frozen;        // the items are keep_copy_of()'s flat tuple
};

EntryFacts facts_of(PyObject* entry) noexcept {
  EntryFacts facts;
  std::memcpy(&facts, PyBytes_AS_STRING(PyTuple_GET_ITEM(entry, kFacts)), sizeof facts);
  return facts;
}

// The kept results: an ordered dictionary from key to entry, oldest use
// first (a hit moves its entry to the end, and the first go when the table
// holds too many or too much), and the bytes its entries are estimated to
// hold. Made at the first use. Ordered, because finding the first entry of
// a plain dictionary that has dropped many from its front means stepping
// over every slot they left; only the PyODict calls change it, so that its
// order stays whole.
//
// Host code may run between two steps (a copy.deepcopy, the finalizers of
// what an eviction drops, a collection started by an allocation), and with
// it another thread or a call back into the cache. So each step reads the
// table afresh, changes the table and the bytes together with no host code
// between them, and holds what it takes out until the books are straight.
detail::KeptResults& kept = detail::the_kept_results;

std::size_t bytes_of(PyObject* entry) noexcept { return facts_of(entry).bytes; }

// True when the pending error, if any, is an Exception, which is then
// dropped: a failure of the cache never fails the call. False with an
// interrupt or an exit still pending.
bool clear_cache_failure() noexcept {
  if (!PyErr_Occurred()) return true;
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyErr_Clear();  // matched: the call goes on as if nothing had been kept
  return true;
}

// The entry of `key`, taken out of the table; empty without an error when
// there is none.
Ref take(PyObject* key) noexcept {
  if (kept.entries == nullptr) return {};
  Ref entry = Ref::borrow(PyDict_GetItemWithError(kept.entries, key));
  if (!entry) return {};
  // Counted out first: letting go of the table's key may end the last
  // reference to a class, whose weak references' callbacks are host code.
  kept.bytes -= bytes_of(entry.get());
  if (PyODict_DelItem(kept.entries, key) != 0) {
    kept.bytes += bytes_of(entry.get());
    return {};
  }
  return entry;
}

// Puts `entry` at the end, under a key the table does not hold.
bool put(PyObject* key, PyObject* entry) noexcept {
  if (kept.entries == nullptr) {
    kept.entries = PyODict_New();
    if (kept.entries == nullptr) return false;
  }
  if (PyODict_SetItem(kept.entries, key, entry) != 0) return false;
  kept.bytes += bytes_of(entry);
  return true;
}

// Drops the least recently used entries while the table holds too many or
// too much. What they hold goes only once they are out and counted out.
bool evict() noexcept {
  while (kept.entries != nullptr && (PyDict_GET_SIZE(kept.entries) > kCapacity || kept.bytes > kBudget)) {
    Ref keys = Ref::steal(PyObject_GetIter(kept.entries));
    Ref oldest = keys ? Ref::steal(PyIter_Next(keys.get())) : Ref();
    if (!oldest) return !PyErr_Occurred();
    Ref entry = take(oldest.get());
    if (!entry) return !PyErr_Occurred();
  }
  return true;
}

// A success record as this module builds them: content text, no error, and
// data either empty (the fallback's records) or {"results": list}. 1 with
// `content` and `items` (empty for the fallback's) set, 0 for any other
// record, -1 with the error set when reading it back failed.
int rebuildable(PyObject* result, Ref& content, Ref& items) noexcept {
  const RecordFields& s = record_fields();
  Ref success = Ref::steal(PyObject_GetAttr(result, s.str_success));
  Ref error = success ? Ref::steal(PyObject_GetAttr(result, s.str_error)) : Ref();
  content = error ? Ref::steal(PyObject_GetAttr(result, s.str_content)) : Ref();
  Ref data = content ? Ref::steal(PyObject_GetAttr(result, s.str_data)) : Ref();
  if (!data) return -1;
  if (success.get() != Py_True || error.get() != Py_None || !PyUnicode_CheckExact(content.get()) ||
      !PyDict_CheckExact(data.get()))
    return 0;
  if (PyDict_GET_SIZE(data.get()) == 0) return 1;
  if (PyDict_GET_SIZE(data.get()) != 1) return 0;
  items = Ref::borrow(PyDict_GetItemWithError(data.get(), s.str_results));
  if (!items) return PyErr_Occurred() ? -1 : 0;
  return PyList_CheckExact(items.get()) ? 1 : 0;
}

// The record of a kept entry, with new copies of its items.
Ref rebuild(PyObject* entry, PyObject* globals) noexcept {
  PyObject* content = PyTuple_GET_ITEM(entry, kContent);
  PyObject* items = PyTuple_GET_ITEM(entry, kItems);
  if (items == Py_None) {
    PendingRecord<1> record(globals, kContentShape);
    if (!record) return {};
    return record.build({content});
  }
  PendingRecord<2> record(globals, kSearchHitsShape);
  if (!record) return {};
  Ref copies = copy_of_kept(items, facts_of(entry).frozen);
  Ref data = copies ? Ref::steal(PyDict_New()) : Ref();
  if (!data || PyDict_SetItem(data.get(), record_fields().str_results, copies.get()) != 0) return {};
  return record.build({content, data.get()});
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

// The texts of a key (the query above all, which may be as long as any
// result, and the client's options): the table holds them as long as the
// entry.
std::size_t key_text_bytes(PyObject* key) noexcept {
  std::size_t bytes = 0;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
    PyObject* field = PyTuple_GET_ITEM(key, i);
    if (PyUnicode_CheckExact(field)) bytes += text_bytes(field);
    if (PyTuple_CheckExact(field)) bytes += key_text_bytes(field);
  }
  return bytes;
}

// The options the client is asked for, as the key holds them: None when
// none is set (most calls, whose key is then shorter to hash at each of
// its lookups), else (region, safesearch, timelimit, backend, proxy), None
// where unset, the proxy without its credentials.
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

}  // namespace

Ref cache_key(const SearchCall& call) noexcept {
  PyObject* tool_class = reinterpret_cast<PyObject*>(Py_TYPE(call.self));
  if (!compares_by_identity(tool_class)) return {};
  Ref package = Ref::steal(PyLong_FromLong(static_cast<long>(call.settings.around.package)));
  Ref host = package ? instant_answer_host_text() : Ref();
  // An exact str, whatever the build lets pass as the query.
  Ref query = host ? Ref::steal(PyUnicode_FromObject(call.query)) : Ref();
  Ref options = query ? client_options(call.settings) : Ref();
  if (!options) return {};
  // One line for each thing that shapes the search.
  PyObject* const fields[] = {
      tool_class,     // held by the key: its methods, _fallback_search among them
      package.get(),  // the client the search imports
      host.get(),     // where the Instant Answer request goes
      query.get(),
      call.max_results,  // an exact int once bound
      options.get(),     // what the client is asked for besides
  };
  constexpr Py_ssize_t count = sizeof fields / sizeof fields[0];
  Ref key = Ref::steal(PyTuple_New(count));
  if (!key) return {};
  for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(key.get(), i, Py_NewRef(fields[i]));
  return key;
}

Ref cached_result(PyObject* key, double ttl, PyObject* globals) noexcept {
  // Taken out either way: a stale entry is dropped, a fresh one goes back
  // at the end as the most recently used.
  Ref entry = take(key);
  if (!entry) {
    clear_cache_failure();
    return {};
  }
  if (steady_seconds() - facts_of(entry.get()).kept_at >= ttl) return {};
  if (!put(key, entry.get()) && !clear_cache_failure()) return {};
  Ref record = rebuild(entry.get(), globals);
  if (record || !clear_cache_failure()) return record;
  // This answer cannot be handed out again: forget it (unless another
  // thread has replaced it meanwhile) and let the call search afresh.
  if (kept.entries != nullptr && PyDict_GetItemWithError(kept.entries, key) == entry.get()) {
    Ref dropped = take(key);
  }
  clear_cache_failure();
  return {};
}

bool keep_result(PyObject* key, PyObject* result) noexcept {
  Ref content, items;
  if (rebuildable(result, content, items) <= 0) return clear_cache_failure();
  std::size_t bytes = kCostPerEntry + text_bytes(content.get()) + key_text_bytes(key);
  if (bytes > kLargestKept) return true;
  KeptHits hits;
  if (items) {
    hits = keep_copy_of(items.get(), kLargestKept - bytes);
    if (!hits.kept) return clear_cache_failure();  // too large, or not to be copied: not kept
    bytes += hits.bytes;
  }
  EntryFacts facts{};  // padding included: the bytes object holds all of it
  facts.kept_at = steady_seconds();
  facts.bytes = bytes;
  facts.frozen = hits.frozen;
  Ref packed = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(&facts), sizeof facts));
  Ref entry =
      packed
          ? Ref::steal(PyTuple_Pack(kEntryFields, content.get(), hits.kept ? hits.kept.get() : Py_None, packed.get()))
          : Ref();
  if (!entry) return clear_cache_failure();
  // A key kept meanwhile by another call goes to the end with its new
  // entry; the old one is let go after the table is in order again.
  Ref replaced = take(key);
  if ((!replaced && PyErr_Occurred()) || !put(key, entry.get()) || !evict()) return clear_cache_failure();
  return true;
}

void forget_results() noexcept {
  if (kept.entries == nullptr) return;
  // Detached first: what the entries' finalizers do starts a new table.
  Ref entries = Ref::steal(kept.entries);
  kept.entries = nullptr;
  kept.bytes = 0;
}

bool make_record_fields() noexcept { return make_texts(detail::the_record_fields, kFields); }

}  // namespace orbivane::search
