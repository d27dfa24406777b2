/*
 * Builds each result shape's tuple of interned keyword names once, so that ToolResult calls can
 * pass values by keyword without making names again.
 */
#include "members/results.h"

#include "host/lookups.h"
#include "members/contract.h"

namespace orbivane {
namespace {

template <std::size_t N>
bool prepare(ResultShape<N>& shape) noexcept {
  if (shape.keyword_names) return true;
  Ref names = Ref::steal(PyTuple_New(N));
  if (!names) return false;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* name = PyUnicode_InternFromString(shape.keywords[i]);
    if (name == nullptr) return false;
    PyTuple_SET_ITEM(names.get(), i, name);
  }
  // Stored only when full: a failure above frees the partial tuple and leaves the shape unprepared
  // for a retry.
  shape.keyword_names = names.release();
  return true;
}

}  // namespace

bool prepare_result_shapes() noexcept {
  return prepare(kFailureShape) && prepare(kSearchHitsShape) && prepare(kContentShape);
}

Ref lookup_tool_result(PyObject* globals) noexcept { return lookup_global(globals, contract_names().str_ToolResult); }

Ref call_tool_result(PyObject* tool_result, PyObject* const* values, PyObject* keyword_names) noexcept {
  // Zero positional arguments: `values[i]` goes with `keyword_names[i]`, so both must keep the
  // same order.
  return Ref::steal(PyObject_Vectorcall(tool_result, values, 0, keyword_names));
}

}  // namespace orbivane
