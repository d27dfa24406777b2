#include "search/search_context.h"

#include <new>

#include "host/compat.h"

namespace orbivane::search {
namespace {

constexpr char kRecordName[] = "orbivane.tools.search context";

// What the variable holds for one scope: its copies, and whether the scope
// has ended.
struct Record {
  SearchContext context;
  settings::Settings settings;
  Ref owner;
  bool ended;
};

void free_record(PyObject* capsule) noexcept {
  auto* record = static_cast<Record*>(PyCapsule_GetPointer(capsule, kRecordName));
  record->~Record();
  PyMem_Free(record);
}

// A new record holding copies of `context` and its settings, or null with
// the error set.
Ref new_record(const SearchContext& context) noexcept {
  void* memory = PyMem_Malloc(sizeof(Record));
  if (memory == nullptr) {
    PyErr_NoMemory();
    return {};
  }
  auto* record = new (memory) Record{context, *context.settings, Ref::borrow(context.owner), false};
  record->context.settings = &record->settings;
  Ref capsule = Ref::steal(PyCapsule_New(record, kRecordName, free_record));
  if (!capsule) {
    record->~Record();
    PyMem_Free(record);
  }
  return capsule;
}

}  // namespace

bool make_context_variable() noexcept {
  PyObject*& variable = detail::the_context_variable;
  if (variable == nullptr) variable = PyContextVar_New(kRecordName, nullptr);
  return variable != nullptr;
}

const SearchContext* current_context(Ref& held) noexcept {
  PyObject* value = nullptr;
  if (PyContextVar_Get(detail::the_context_variable, nullptr, &value) < 0) {
    PyErr_Clear();  // cannot fail for a variable without a default; as without a context
    return nullptr;
  }
  held = Ref::steal(value);
  // Anything else there was set by a client that found the variable
  // through copy_context(): it is no context of ours.
  if (!held || !PyCapsule_IsValid(held.get(), kRecordName)) return nullptr;
  const auto* record = static_cast<const Record*>(PyCapsule_GetPointer(held.get(), kRecordName));
  return record->ended ? nullptr : &record->context;
}

ContextScope::ContextScope(const SearchContext& context) noexcept : record_(new_record(context)) {
  if (record_) token_ = Ref::steal(PyContextVar_Set(detail::the_context_variable, record_.get()));
}

ContextScope::~ContextScope() {
  if (!record_) return;
  static_cast<Record*>(PyCapsule_GetPointer(record_.get(), kRecordName))->ended = true;
  if (!token_) return;
  // Put back whatever came before, keeping the exception the scope's code
  // ended with. A client that left another contextvars context entered
  // makes this fail; the record has ended all the same.
  PyObject* pending = compat::fetch_exception();
  if (PyContextVar_Reset(detail::the_context_variable, token_.get()) < 0)
    PyErr_WriteUnraisable(detail::the_context_variable);
  token_.reset();
  if (pending != nullptr) compat::restore_exception(pending);
}

}  // namespace orbivane::search
