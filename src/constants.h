// The module's immutable constants: interned names, fixed texts, numbers and
// the keyword-name tuples of its calls. Made once per process by the exec
// step (the module lives in one interpreter only) and never torn down.
#pragma once

#include <Python.h>

namespace orbivane {

struct Constants {
  // Names looked up or passed as keywords; interned so that the host's
  // keyword matching and our own succeed by identity.
  PyObject *self, *query, *max_results, *kwargs;
  PyObject *content, *success, *error, *data, *results;
  PyObject *get, *text, *title, *body, *href, *dunder_enter, *dunder_exit;
  PyObject *DDGS, *duckduckgo_search, *ToolResult, *Tool, *Dict, *Any;
  PyObject *typing, *framework_module, *registry_key;
  PyObject *property, *enumerate, *mro_entries, *prepare;
  PyObject *dunder_module, *dunder_qualname, *dunder_doc, *orig_bases, *dunder_name;
  PyObject *dunder_test, *WebSearchTool;
  PyObject *name, *description, *parameters, *execute, *fallback_search;
  PyObject *Abstract, *Heading, *AbstractURL, *RelatedTopics, *Text, *FirstURL;
  PyObject *urllib_request, *urllib_parse, *json, *parse, *request;
  PyObject *quote, *Request, *urlopen, *headers, *timeout, *read, *decode, *loads;
  PyObject *user_agent_header;

  // Fixed texts.
  PyObject *empty, *web_search_text, *description_text, *class_doc;
  PyObject *no_query_provided, *no_results_found, *user_agent;
  PyObject *schema_type, *schema_properties, *schema_required, *schema_description, *schema_default;
  PyObject *schema_object, *schema_string, *schema_integer;
  PyObject *query_description, *max_results_description;
  PyObject *subclass_note;
  PyObject *notice_prefix, *notice_suffix;
  PyObject *https_scheme, *query_path, *query_tail;
  PyObject *return_key, *str_annotation, *int_annotation, *dict_annotation, *result_annotation;
  PyObject *fallback_doc;

  // Numbers and tuples.
  PyObject *five, *ten;
  PyObject *execute_defaults;       // ("", 5)
  PyObject *failure_keywords;       // ("content", "success", "error")
  PyObject *hits_keywords;          // ("content", "data")
  PyObject *content_keyword;        // ("content",)
  PyObject *max_results_keyword;    // ("max_results",)
  PyObject *headers_keyword;        // ("headers",)
  PyObject *timeout_keyword;        // ("timeout",)

  // The parameter schema's dictionaries, filled once; the getter hands out
  // copies, never these. The nested values are placeholders it replaces.
  PyObject *schema_template, *properties_template, *query_schema_template, *max_results_schema_template;

  // The host's builtins module, where global lookups fall back to.
  PyObject* builtins;
};

namespace detail {
extern Constants the_constants;
}

// Valid once make_constants() has succeeded. Inline: it sits on every call.
inline const Constants& constants() noexcept { return detail::the_constants; }

// Idempotent; false with the host's error set on failure.
bool make_constants() noexcept;

}  // namespace orbivane
