/*
 * Fills the contract's names and texts from one table that pairs each field with its spelling, so
 * that later code such as lookup_tool_result() can use ready string objects.
 */
#include "contract/contract.h"

#include "host/text_table.h"

namespace orbivane {

namespace {

using C = ContractNames;

// Rows reach their fields through member pointers, so their order need not follow the struct's; a
// field added to ContractNames needs a row here or this table leaves it unset.
const TextRow<C> kNames[] = {
    {&C::str_orbivane_tools_search, "orbivane.tools.search", true},
    {&C::str_WebSearchTool, "WebSearchTool", true},
    {&C::text_class_doc, "Search the internet using DuckDuckGo.", false},
    {&C::text_no_query_provided, "No query provided", false},
    {&C::str_typing, "typing", true},
    {&C::str_Dict, "Dict", true},
    {&C::str_Any, "Any", true},
    {&C::str_orbivane_tools_base, "orbivane.tools.base", true},
    {&C::str_Tool, "Tool", true},
    {&C::str_ToolResult, "ToolResult", true},
    {&C::str_property, "property", true},
    {&C::str_enumerate, "enumerate", true},
    {&C::str___builtins__, "__builtins__", true},
    {&C::str___test__, "__test__", true},
    {&C::str___module__, "__module__", true},
    {&C::str___qualname__, "__qualname__", true},
    {&C::str___doc__, "__doc__", true},
    {&C::str___orig_bases__, "__orig_bases__", true},
};

}  // namespace

// Must succeed before anything reads contract_names(), whose reference leads to the same record.
bool make_contract_names() noexcept { return make_texts(detail::the_contract_names, kNames); }

}  // namespace orbivane
