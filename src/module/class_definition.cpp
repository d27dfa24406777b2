// The class statement for WebSearchTool, its namespace filled from the
// member rows, each with the body its own layer defines, in this order:
//
//   class WebSearchTool(Tool):
//       """Search the internet using DuckDuckGo."""
//       name = property(<name getter>)
//       description = property(<description getter>)
//       parameters = property(<parameters getter>)
//       execute = <execute>
//       _fallback_search = <_fallback_search>
#include "module/class_definition.h"

#include "contract/contract.h"
#include "contract/member_table.h"
#include "contract/parameter_schema.h"
#include "execute/execute.h"
#include "host/class_statement.h"
#include "host/lookups.h"
#include "members/tool_function.h"
#include "search/fallback.h"

namespace orbivane {
namespace {

// A member of the class: its row, and its body unless it is a constant
// getter. Made by the two factories below, so that which kind a member is
// can be checked when compiling: a function's address compared with null is
// no constant expression under the sanitizers' builds.
struct ClassMember {
  const Member& row;
  Body body;
  bool has_body;

  static constexpr ClassMember constant_getter(const Member& row) { return {row, nullptr, false}; }
  static constexpr ClassMember with_body(const Member& row, Body body) { return {row, body, true}; }
};

// In the order of the class namespace.
constexpr ClassMember kClassMembers[] = {
    ClassMember::constant_getter(kNameMember),
    ClassMember::constant_getter(kDescriptionMember),
    ClassMember::with_body(kParametersMember, parameters_body),
    ClassMember::with_body(kExecuteMember, execute_body),
    ClassMember::with_body(kFallbackSearchMember, search::fallback_search_body),
};

constexpr bool each_has_body_or_constant() {
  for (const ClassMember& member : kClassMembers)
    if (member.has_body == (member.row.constant != nullptr)) return false;
  return true;
}
static_assert(each_has_body_or_constant(), "a member is a constant getter or has a body, never both or neither");

// The binder and the schema hold one slot per parameter in fixed arrays.
constexpr bool each_fits_the_bound_arrays() {
  for (const ClassMember& member : kClassMembers)
    if (member.row.parameters.count > kMaxParameters) return false;
  return true;
}
static_assert(each_fits_the_bound_arrays(), "a member has more parameters than kMaxParameters (members/members.h)");

struct ClassContext {
  PyObject* globals;
  PyObject* property;
};

bool set_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
  return PyObject_SetItem(mapping, key, value) == 0;
}

bool fill_namespace(PyObject* ns, PyObject* declared, bool bases_replaced, void* context) noexcept {
  const ContractNames& c = contract_names();
  const auto& [globals, property] = *static_cast<ClassContext*>(context);
  if (!set_item(ns, c.str___module__, c.str_orbivane_tools_search) ||
      !set_item(ns, c.str___qualname__, c.str_WebSearchTool) || !set_item(ns, c.str___doc__, c.text_class_doc))
    return false;
  if (bases_replaced && !set_item(ns, c.str___orig_bases__, declared)) return false;
  const FunctionOrigin origin{kSourceFile, c.str_orbivane_tools_search};
  for (const ClassMember& member : kClassMembers) {
    Ref function = make_tool_function(member.row, member.body, origin, c.str_WebSearchTool, globals);
    if (!function) return false;
    Ref name = Ref::borrow(reinterpret_cast<ToolFunction*>(function.get())->name);
    if (member.row.kind == MemberKind::property_getter) {
      function = Ref::steal(PyObject_CallOneArg(property, function.get()));
      if (!function) return false;
    }
    if (!set_item(ns, name.get(), function.get())) return false;
  }
  return true;
}

}  // namespace

Ref define_web_search_tool(PyObject* globals, PyObject* property) noexcept {
  if (!make_tool_function_type()) return {};
  Ref tool = lookup_global(globals, contract_names().str_Tool);
  if (!tool) return {};
  Ref declared = Ref::steal(PyTuple_Pack(1, tool.get()));
  if (!declared) return {};
  ClassContext context{globals, property};
  return run_class_statement(contract_names().str_WebSearchTool, declared.get(), fill_namespace, &context);
}

}  // namespace orbivane
