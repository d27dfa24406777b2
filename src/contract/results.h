// ToolResult records. Each kind of record has one shape, its keywords in
// order; a record is started by looking ToolResult up by name (module
// namespace, then builtins), which comes before any of its values is
// computed, and built once the values are there:
//
//   PendingRecord<2> record(globals, kSearchHitsShape);
//   if (!record) return {};
//   ... compute content and data ...
//   return record.build({content.get(), data.get()});
//
// The number of values is checked against the shape when compiling.
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane {

inline constexpr std::size_t kMaxRecordKeywords = 3;

// The keyword-name tuple of each shape, made by prepare_result_shapes()
// and kept in the module's process record (module/process_record.h).
struct ResultKeywords {
  PyObject* failure;
  PyObject* search_hits;
  PyObject* content;
};

namespace detail {
extern ResultKeywords& the_result_keywords;  // bound to its part of the process record
}

template <std::size_t N>
struct ResultShape {
  static_assert(N >= 1 && N <= kMaxRecordKeywords);
  const char* keywords[N];
  PyObject* ResultKeywords::*keyword_names;  // where the tuple of them is kept
  PyObject* names() const noexcept { return detail::the_result_keywords.*keyword_names; }
};

// content, success, error: the refusal of an empty query and the failure record.
inline constexpr ResultShape<3> kFailureShape{{"content", "success", "error"}, &ResultKeywords::failure};
// content, data: the library search's results.
inline constexpr ResultShape<2> kSearchHitsShape{{"content", "data"}, &ResultKeywords::search_hits};
// content alone: the Instant Answer's results and its notice.
inline constexpr ResultShape<1> kContentShape{{"content"}, &ResultKeywords::content};

// Makes every shape's keyword tuple; idempotent. False with the error set.
bool prepare_result_shapes() noexcept;

// ToolResult(**dict(zip(keyword_names, values))).
Ref call_tool_result(PyObject* tool_result, PyObject* const* values, PyObject* keyword_names) noexcept;

// ToolResult, as module code finds it: the namespace, then the builtins.
Ref lookup_tool_result(PyObject* globals) noexcept;

template <std::size_t N>
class PendingRecord {
 public:
  PendingRecord(PyObject* globals, const ResultShape<N>& shape) noexcept
      : tool_result_(lookup_tool_result(globals)), shape_(shape) {}
  explicit operator bool() const noexcept { return bool(tool_result_); }

  Ref build(PyObject* const (&values)[N]) const noexcept {
    return call_tool_result(tool_result_.get(), values, shape_.names());
  }

 private:
  Ref tool_result_;
  const ResultShape<N>& shape_;
};

}  // namespace orbivane
