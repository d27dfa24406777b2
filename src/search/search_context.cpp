#include "search/search_context.h"

namespace orbivane::search {
namespace {

thread_local const SearchContext* this_threads_context = nullptr;

}  // namespace

const SearchContext* current_context() noexcept { return this_threads_context; }

ContextScope::ContextScope(const SearchContext* context) noexcept : previous_(this_threads_context) {
  this_threads_context = context;
}

ContextScope::~ContextScope() { this_threads_context = previous_; }

}  // namespace orbivane::search
