// The function type of the tool's members.
//
// Each member is described once, as a MemberSpec: its names, parameters,
// defaults, annotations and body. One generic routine binds every call from
// that description (binding.cpp); the type below gives the host what it
// expects of a function: vectorcall, method binding, introspection.
#pragma once

#include <Python.h>

#include "constants.h"
#include "ref.h"

namespace orbivane {

struct ToolFunction;

// What a body receives: the bound arguments, one per parameter, in order,
// and the line its traceback entry reports if it fails. A body sets `line`
// before each statement that may fail.
struct BodyCall {
  ToolFunction* function;
  PyObject* const* args;
  int line;
};

using Body = Ref (*)(BodyCall&);

struct Annotation {
  PyObject* Constants::*parameter;   // null for the return annotation
  PyObject* Constants::*annotation;
};

struct MemberSpec {
  PyObject* Constants::*name;          // "execute"
  const char* message_name;            // the name used in TypeError messages
  const char* traceback_name;          // "orbivane.tools.search.WebSearchTool.execute"
  int line;                            // the line of the member's definition
  int parameter_count;
  PyObject* Constants::*parameters[3];
  int required_count;                  // the first parameters that must be given
  PyObject* Constants::*defaults[3];   // per parameter, null where there is none
  PyObject* Constants::*defaults_tuple;  // what __defaults__ reports, or null
  bool extra_keywords;                 // takes **kwargs and discards them
  bool typed;                          // parameters 1 and 2 are `query: str` and `max_results: int`
  Annotation annotations[3];
  int annotation_count;
  PyObject* Constants::*doc;           // null for no docstring
  Body body;
  // What a call with just `self` returns, for members that always return
  // the same constant (`name`, `description`); null for the others.
  PyObject* Constants::*constant_result;
};

struct ToolFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  const MemberSpec* spec;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;
  PyObject* kwdefaults;
  PyObject* annotations;
  PyObject* globals;
  PyObject* code;
  PyObject* dict;
  PyObject* weakrefs;
};

// Readies the type; idempotent. False with the host's error set.
bool ready_tool_function_type() noexcept;

// A new function for `spec`, qualified as `class_name.member`, with `globals`
// as its namespace and a new annotations dictionary in table order.
Ref make_tool_function(const MemberSpec& spec, PyObject* class_name, PyObject* globals) noexcept;

}  // namespace orbivane
