// The function type of the tool's members, shaped after the host's own
// function type: a vectorcall slot chosen once per member, binding as a
// method like PyMethod_New, and the attributes inspect, typing and pydoc
// read from a function. Everything about a member comes from its row but
// its body, which the caller hands over with it. A heap type, made in each
// runtime's exec step and kept in the process record, so that a runtime
// initialised again gets a type of its own.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "members/members.h"

namespace orbivane {

struct ToolFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const Member* member;
  Body body;                // null for a constant getter
  const char* source_file;  // what its code object and traceback entries name
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  // What calls bind where a parameter is not given, and what __defaults__
  // reports: one tuple, which cannot be reassigned, so the two never differ.
  PyObject* defaults;
  PyObject* annotations;
  PyObject* globals;
  PyObject* code;
  PyObject* dict;
  PyObject* weakrefs;
  PyObject* parameter_names;  // interned, in order: what keywords are matched against
  PyObject* traceback_name;   // "orbivane.tools.search.WebSearchTool.execute"
  PyObject* constant;         // what a constant getter returns; null for the others
  // Read off the row once, for the binder's common case.
  int required;  // the leading parameters without a default
  // Bit i set: parameter i passes unchanged only as an exact str (its rule
  // is exact_str), or only as an exact int (int_from_number).
  unsigned exact_str_parameters;
  unsigned exact_int_parameters;
};
static_assert(kMaxParameters <= 32, "the binder keeps one bit per parameter");

// Adds the member's entry, at `line` of the listing, to the pending
// exception's traceback.
void add_member_traceback_entry(const ToolFunction& function, int line) noexcept;

// A parameter's default as a host object: the value __defaults__ holds.
Ref make_default_value(const Default& value) noexcept;

namespace detail {
// The type, strong, in the module's process record (module/process_record.h).
extern PyTypeObject*& the_function_type;
}  // namespace detail

// Makes this runtime's type, once; false with the host's error set.
bool make_tool_function_type() noexcept;

// Where a function says it comes from: the file its code object and
// traceback entries name, and its __module__ (strong in the caller's keep).
struct FunctionOrigin {
  const char* source_file;
  PyObject* module_name;
};

// A new function for `member`, running `body` (null for a constant getter),
// qualified as `class_name.member`, with `globals` as its namespace and a
// new annotations dictionary in row order.
Ref make_tool_function(const Member& member, Body body, const FunctionOrigin& origin, PyObject* class_name,
                       PyObject* globals) noexcept;

}  // namespace orbivane
