// members/: machinery that reads member rows, knowing no web search.
//
//   members.h        the row types: Parameter, Member, what a body receives
//   tool_function.h  the function type made from a row and a body
//   binding.h        binding a call's arguments by its member's row
//
// May use host/ only; the rows themselves are the contract's (contract/).
#pragma once

#include <Python.h>

#include <cstddef>

#include "host/ref.h"

namespace orbivane {

struct ToolFunction;

// The most parameters a member has; the binder's arrays are this long. The
// class statement checks every member against it when compiling
// (module/class_definition.cpp).
inline constexpr int kMaxParameters = 3;

// The call's keywords as the binder met them, all borrowed from the call:
// a body whose row discards extra keywords may look at those that named no
// parameter, once it knows it wants any. The binder compares them with
// nothing but the parameters' names.
struct CallKeywords {
  PyObject* names = nullptr;          // the call's keyword names, or null for none
  PyObject* const* values = nullptr;  // their values, in the same order
  // The keyword that filled each parameter, by its index in `names`; -1: none did.
  Py_ssize_t filled[kMaxParameters] = {-1, -1, -1};
  static_assert(kMaxParameters == 3, "one -1 per parameter above");

  Py_ssize_t count() const noexcept { return names ? PyTuple_GET_SIZE(names) : 0; }
  // Whether keyword `j` named no parameter.
  bool extra(Py_ssize_t j) const noexcept {
    for (Py_ssize_t taken : filled)
      if (taken == j) return false;
    return true;
  }
};

// What a body receives: the bound arguments, one per parameter in order,
// the call's keywords, and the line its traceback entry reports if it
// fails. A body sets `line` before each statement that may fail.
struct BodyCall {
  ToolFunction* function;
  PyObject* const* args;
  int line;
  const CallKeywords* keywords = nullptr;  // null: the call had none
};

using Body = Ref (*)(BodyCall&);

// How a parameter's argument is checked before the body runs.
enum class TypeRule {
  any,              // taken as it is (`self`)
  exact_str,        // exactly a str, else refused (no traceback entry)
  int_from_number,  // exactly an int, else int(x) for any number, else refused
};

// A parameter's default, as __defaults__ reports it.
struct Default {
  enum class Kind { none, text, integer };
  Kind kind = Kind::none;
  const char* text = nullptr;
  long integer = 0;

  static constexpr Default of_text(const char* value) { return {Kind::text, value, 0}; }
  static constexpr Default of_integer(long value) { return {Kind::integer, nullptr, value}; }
  constexpr bool present() const { return kind != Kind::none; }
};

// How a parameter shows in the tool's JSON-Schema `parameters`: only those
// with a `json_type` are in it.
struct SchemaEntry {
  const char* json_type = nullptr;
  const char* description = nullptr;
  bool shows_default = false;  // "default": the parameter's default
  bool required = false;       // listed under "required"
};

struct Parameter {
  const char* name;
  const char* annotation = nullptr;  // null: not annotated
  Default default_value = {};
  TypeRule rule = TypeRule::any;
  SchemaEntry schema = {};
};

// A member's parameters: a view of a constant array, its length included.
struct ParameterList {
  const Parameter* items;
  int count;

  template <std::size_t N>
  constexpr ParameterList(const Parameter (&array)[N]) : items(array), count(static_cast<int>(N)) {}
  constexpr const Parameter* begin() const { return items; }
  constexpr const Parameter* end() const { return items + count; }
  constexpr const Parameter& operator[](int i) const { return items[i]; }

  // The leading parameters without a default: a call must fill them.
  constexpr int required() const {
    int n = 0;
    while (n < count && !items[n].default_value.present()) ++n;
    return n;
  }
};

enum class MemberKind { property_getter, method };

// What becomes of a keyword that names no parameter.
enum class ExtraKeywords {
  rejected,   // TypeError "...() got an unexpected keyword argument '...'"
  discarded,  // the signature's **kwargs takes it; the body never sees it
};

struct Member {
  const char* name;
  MemberKind kind;
  ParameterList parameters;
  ExtraKeywords extra_keywords = ExtraKeywords::rejected;
  const char* extra_keywords_name = nullptr;  // the catch-all's name in the signature
  const char* return_annotation = nullptr;
  const char* doc = nullptr;
  // A getter that always returns `constant` (the same string object on
  // every call) needs no body; every other member gets its body from the
  // layer that defines it (module/class_definition.cpp binds them).
  const char* constant = nullptr;
  int line = 0;  // its `def` in the listing
};

}  // namespace orbivane
