// contract/: the tool's contract as data.
//
//   member_table.h  the five members, one row each
//   listing.h       the module's Python equivalent, and the lines that
//                   traceback entries carry
//   results.h       ToolResult records, one shape per kind
//   contract.h      the names and texts the contract fixes beyond the rows:
//                   what the module and its class are called, the framework
//                   names it binds, the refusal of an empty query
//   parameter_schema.h  the `parameters` getter's body and its prepared parts
//
// May use settings/, members/ and host/. Made by the exec step and kept in the module's
// process record (module/process_record.h) until the runtime finalises.
#pragma once

#include <Python.h>

namespace orbivane {

// The file traceback entries and the members' code objects name.
inline constexpr char kSourceFile[] = "orbivane/tools/search";
// The function a failed initialisation's traceback entry names.
inline constexpr char kInitFunction[] = "init orbivane.tools.search";

struct ContractNames {
  // The module's fixed name: every member's and the class's __module__,
  // and its key in the host's module registry.
  PyObject* str_orbivane_tools_search;
  PyObject* str_WebSearchTool;
  PyObject* text_class_doc;
  PyObject* text_no_query_provided;  // execute()'s refusal of an empty query

  // Names the exec step imports and binds.
  PyObject* str_typing;
  PyObject* str_Dict;
  PyObject* str_Any;
  PyObject* str_orbivane_tools_base;
  PyObject* str_Tool;
  PyObject* str_ToolResult;
  PyObject* str_property;
  PyObject* str_enumerate;
  PyObject* str___builtins__;
  PyObject* str___test__;

  // Keys of the class namespace and of the members' annotations.
  PyObject* str___module__;
  PyObject* str___qualname__;
  PyObject* str___doc__;
  PyObject* str___orig_bases__;
};

namespace detail {
extern ContractNames& the_contract_names;  // bound to its part of the process record
}

// Valid once make_contract_names() has succeeded.
inline const ContractNames& contract_names() noexcept { return detail::the_contract_names; }

// Idempotent; false with the host's error set.
bool make_contract_names() noexcept;

}  // namespace orbivane
