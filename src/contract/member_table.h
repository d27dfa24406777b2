// WebSearchTool's five members, one row each: everything the host's
// introspection shows of them and everything their binding reads. The
// function objects, their code objects, __defaults__, __annotations__, the
// names in messages and traceback entries, the binding and the parameter
// schema are all made from these rows.
//
// Each body is defined, and declared, where it lives (execute/execute.h,
// search/fallback.h, contract/parameter_schema.h); the class statement
// (module/class_definition.cpp) pairs rows and bodies.
#pragma once

#include "contract/listing.h"
#include "members/members.h"

namespace orbivane {

namespace member_rows {

inline constexpr Parameter kSelf{.name = "self"};

inline constexpr Parameter kExecuteParameters[] = {
    kSelf,
    {.name = "query",
     .annotation = "str",
     .default_value = Default::of_text(""),
     .rule = TypeRule::exact_str,
     .schema = {.json_type = "string", .description = "The search query", .required = true}},
    {.name = "max_results",
     .annotation = "int",
     .default_value = Default::of_integer(5),
     .rule = TypeRule::int_from_number,
     .schema = {.json_type = "integer", .description = "Maximum number of results (default 5)", .shows_default = true}},
};

inline constexpr Parameter kFallbackSearchParameters[] = {
    kSelf,
    {.name = "query", .annotation = "str", .rule = TypeRule::exact_str},
    {.name = "max_results", .annotation = "int", .rule = TypeRule::int_from_number},
};

inline constexpr Parameter kGetterParameters[] = {kSelf};

}  // namespace member_rows

inline constexpr Member kNameMember{
    .name = "name",
    .kind = MemberKind::property_getter,
    .parameters = member_rows::kGetterParameters,
    .return_annotation = "str",
    .constant = "web_search",
    .line = kLineName,
};

inline constexpr Member kDescriptionMember{
    .name = "description",
    .kind = MemberKind::property_getter,
    .parameters = member_rows::kGetterParameters,
    .return_annotation = "str",
    .constant =
        "Search the internet for current information. Use when the user asks about recent events, "
        "facts you're not sure about, or anything that needs up-to-date information.",
    .line = kLineDescription,
};

inline constexpr Member kParametersMember{
    .name = "parameters",
    .kind = MemberKind::property_getter,
    .parameters = member_rows::kGetterParameters,
    .return_annotation = "Dict[str, Any]",
    .line = kLineParameters,
};

inline constexpr Member kExecuteMember{
    .name = "execute",
    .kind = MemberKind::method,
    .parameters = member_rows::kExecuteParameters,
    .extra_keywords = ExtraKeywords::discarded,
    .extra_keywords_name = "kwargs",
    .return_annotation = "ToolResult",
    .line = kLineExecute,
};

inline constexpr Member kFallbackSearchMember{
    .name = "_fallback_search",
    .kind = MemberKind::method,
    .parameters = member_rows::kFallbackSearchParameters,
    .return_annotation = "ToolResult",
    .doc = "Fallback search without duckduckgo-search library.",
    .line = kLineFallbackSearch,
};

}  // namespace orbivane
