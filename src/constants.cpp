/*
 * Creates, once per process, the Python strings, integers, tuples and template dictionaries that
 * other sources read through `constants()`, and keeps them in a single static `Constants`.
 * `make_constants` first fills the text fields from a table, then builds the objects composed of
 * them, so the order of its steps matters. A field is filled only while it is null, which lets a
 * call after a failure carry on where the last one stopped. Once everything exists, a flag turns
 * further calls into an immediate success.
 */
#include "constants.h"

#include <initializer_list>
#include <utility>

namespace orbivane {

// Static storage starts out zeroed, and the null tests below depend on that: a null field means
// "not made yet".
Constants detail::the_constants;

namespace {

using detail::the_constants;
// Becomes true only after the last step has succeeded, so a partly filled `the_constants` is never
// taken for a complete one.
bool made = false;

// Pairs a text with the field that receives it. The pointer to member lets one loop fill any field
// of `Constants`.
struct TextSpec {
  PyObject* Constants::*field;
  const char* utf8;
  // Interned texts can be matched by identity, which `find_parameter` tries first on keyword
  // names. Longer prose, such as descriptions and messages, is left out of the intern table.
  bool intern;
};

// One row per text: adding a constant is adding a row.
const TextSpec kTexts[] = {
    {&Constants::self, "self", true},
    {&Constants::query, "query", true},
    {&Constants::max_results, "max_results", true},
    {&Constants::kwargs, "kwargs", true},
    {&Constants::content, "content", true},
    {&Constants::success, "success", true},
    {&Constants::error, "error", true},
    {&Constants::data, "data", true},
    {&Constants::results, "results", true},
    {&Constants::get, "get", true},
    {&Constants::text, "text", true},
    {&Constants::title, "title", true},
    {&Constants::body, "body", true},
    {&Constants::href, "href", true},
    {&Constants::dunder_enter, "__enter__", true},
    {&Constants::dunder_exit, "__exit__", true},
    {&Constants::DDGS, "DDGS", true},
    {&Constants::duckduckgo_search, "duckduckgo_search", true},
    {&Constants::ToolResult, "ToolResult", true},
    {&Constants::Tool, "Tool", true},
    {&Constants::Dict, "Dict", true},
    {&Constants::Any, "Any", true},
    {&Constants::typing, "typing", true},
    {&Constants::framework_module, "orbivane.tools.base", true},
    {&Constants::registry_key, "orbivane.tools.search", true},
    {&Constants::property, "property", true},
    {&Constants::enumerate, "enumerate", true},
    {&Constants::mro_entries, "__mro_entries__", true},
    {&Constants::prepare, "__prepare__", true},
    {&Constants::dunder_module, "__module__", true},
    {&Constants::dunder_qualname, "__qualname__", true},
    {&Constants::dunder_doc, "__doc__", true},
    {&Constants::orig_bases, "__orig_bases__", true},
    {&Constants::dunder_name, "__name__", true},
    {&Constants::dunder_test, "__test__", true},
    {&Constants::WebSearchTool, "WebSearchTool", true},
    {&Constants::name, "name", true},
    {&Constants::description, "description", true},
    {&Constants::parameters, "parameters", true},
    {&Constants::execute, "execute", true},
    {&Constants::fallback_search, "_fallback_search", true},
    {&Constants::Abstract, "Abstract", true},
    {&Constants::Heading, "Heading", true},
    {&Constants::AbstractURL, "AbstractURL", true},
    {&Constants::RelatedTopics, "RelatedTopics", true},
    {&Constants::Text, "Text", true},
    {&Constants::FirstURL, "FirstURL", true},
    {&Constants::urllib_request, "urllib.request", true},
    {&Constants::urllib_parse, "urllib.parse", true},
    {&Constants::json, "json", true},
    {&Constants::parse, "parse", true},
    {&Constants::request, "request", true},
    {&Constants::quote, "quote", true},
    {&Constants::Request, "Request", true},
    {&Constants::urlopen, "urlopen", true},
    {&Constants::headers, "headers", true},
    {&Constants::timeout, "timeout", true},
    {&Constants::read, "read", true},
    {&Constants::decode, "decode", true},
    {&Constants::loads, "loads", true},
    {&Constants::user_agent_header, "User-Agent", true},

    {&Constants::empty, "", true},
    {&Constants::web_search_text, "web_search", true},
    {&Constants::description_text,
     "Search the internet for current information. Use when the user asks about recent events, "
     "facts you're not sure about, or anything that needs up-to-date information.",
     false},
    {&Constants::class_doc, "Search the internet using DuckDuckGo.", false},
    {&Constants::no_query_provided, "No query provided", false},
    {&Constants::no_results_found, "No results found.", false},
    {&Constants::user_agent, "Orbivane/0.9", false},
    {&Constants::schema_type, "type", true},
    {&Constants::schema_properties, "properties", true},
    {&Constants::schema_required, "required", true},
    {&Constants::schema_description, "description", true},
    {&Constants::schema_default, "default", true},
    {&Constants::schema_object, "object", true},
    {&Constants::schema_string, "string", true},
    {&Constants::schema_integer, "integer", true},
    {&Constants::query_description, "The search query", false},
    {&Constants::max_results_description, "Maximum number of results (default 5)", false},
    {&Constants::subclass_note,
     "This tool checks argument types more strictly than the type-hint rules of PEP 484 and "
     "rejects subclasses of built-in types. To let subclasses pass, build the module with "
     "ORBIVANE_STRICT_ARGUMENT_TYPES=OFF, which switches off typing by annotations.",
     false},
    {&Constants::notice_prefix, "Search results for: ", false},
    {&Constants::notice_suffix, " (install duckduckgo-search for better results)", false},
    {&Constants::https_scheme, "https://", false},
    {&Constants::query_path, "/?q=", false},
    {&Constants::query_tail, "&format=json&no_redirect=1", false},
    {&Constants::return_key, "return", true},
    {&Constants::str_annotation, "str", true},
    {&Constants::int_annotation, "int", true},
    {&Constants::dict_annotation, "Dict[str, Any]", false},
    {&Constants::result_annotation, "ToolResult", true},
    {&Constants::fallback_doc, "Fallback search without duckduckgo-search library.", false},
};

// Returns a new tuple of one to three items, or null with the error set. Items are given from the
// left: `c` requires `b`, because the size is taken from the last one present and each item up to
// it is dereferenced.
PyObject* tuple_of(PyObject* a, PyObject* b = nullptr, PyObject* c = nullptr) {
  PyObject* items[] = {a, b, c};
  // For `tuple_of(k.content, k.data)`, `c` is null and `b` is not, so the size is 2.
  Py_ssize_t size = c ? 3 : b ? 2 : 1;
  PyObject* tuple = PyTuple_New(size);
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < size; ++i) {
    // `PyTuple_SET_ITEM` steals a reference; taking one first leaves the field in `Constants` with
    // its own.
    Py_INCREF(items[i]);
    PyTuple_SET_ITEM(tuple, i, items[i]);
  }
  return tuple;
}

// Builds a dict whose key order is the order of the pairs. `PyDict_SetItem` takes its own
// references, so the arguments stay owned by the caller.
PyObject* dict_of(std::initializer_list<std::pair<PyObject*, PyObject*>> items) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  for (const auto& [key, value] : items) {
    if (PyDict_SetItem(dict, key, value) != 0) {
      // A half-filled dict is released rather than returned, so the field stays null and a later
      // attempt builds it anew.
      Py_DECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// Needs the texts and `five` to exist already. None holds the place of a nested value: setting a
// key that a dict already has keeps its position, so a copy with its None values replaced still
// lists type, properties, required in that order.
bool make_schema_templates(Constants& k) {
  if (!k.schema_template &&
      !(k.schema_template = dict_of({{k.schema_type, k.schema_object},
                                     {k.schema_properties, Py_None},
                                     {k.schema_required, Py_None}})))
    return false;
  if (!k.properties_template && !(k.properties_template = dict_of({{k.query, Py_None}, {k.max_results, Py_None}})))
    return false;
  if (!k.query_schema_template &&
      !(k.query_schema_template =
            dict_of({{k.schema_type, k.schema_string}, {k.schema_description, k.query_description}})))
    return false;
  // The default shown in the schema is the same `five` that `execute` falls back to, so these two
  // cannot drift apart. The description text spells out "default 5" separately and has to be
  // changed along with it.
  if (!k.max_results_schema_template &&
      !(k.max_results_schema_template = dict_of({{k.schema_type, k.schema_integer},
                                                 {k.schema_description, k.max_results_description},
                                                 {k.schema_default, k.five}})))
    return false;
  return true;
}

}  // namespace

// Returns false with the Python error set if an object cannot be made; what was made before that
// stays in place for the next call.
bool make_constants() noexcept {
  if (made) return true;
  Constants& k = the_constants;
  for (const TextSpec& spec : kTexts) {
    if (k.*spec.field != nullptr) continue;  // kept from an earlier, failed attempt
    // Equal interned texts are one object: `description` and `schema_description` both come from
    // "description" and point to the same string, each holding its own reference.
    PyObject* text = spec.intern ? PyUnicode_InternFromString(spec.utf8) : PyUnicode_FromString(spec.utf8);
    if (text == nullptr) return false;
    k.*spec.field = text;
  }
  if (!k.builtins) {
    PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
    if (builtins == nullptr) return false;
    // The module reference is borrowed from the interpreter, so one is taken for the field to own.
    Py_INCREF(builtins);
    k.builtins = builtins;
  }
  // Made before `execute_defaults` and the schema templates, which both contain it.
  if (!k.five && !(k.five = PyLong_FromLong(5))) return false;
  if (!k.ten && !(k.ten = PyLong_FromLong(10))) return false;
  // The values line up with the last parameters of `execute`, `query` and then `max_results`, and
  // are the same objects that its member description names one by one.
  if (!k.execute_defaults && !(k.execute_defaults = tuple_of(k.empty, k.five))) return false;
  // In a vectorcall, the order of a keyword tuple fixes the order of the values passed with it, so
  // reordering the names here means reordering the values wherever the tuple is used.
  if (!k.failure_keywords && !(k.failure_keywords = tuple_of(k.content, k.success, k.error))) return false;
  if (!k.hits_keywords && !(k.hits_keywords = tuple_of(k.content, k.data))) return false;
  if (!k.content_keyword && !(k.content_keyword = tuple_of(k.content))) return false;
  if (!k.max_results_keyword && !(k.max_results_keyword = tuple_of(k.max_results))) return false;
  if (!k.headers_keyword && !(k.headers_keyword = tuple_of(k.headers))) return false;
  if (!k.timeout_keyword && !(k.timeout_keyword = tuple_of(k.timeout))) return false;
  if (!make_schema_templates(k)) return false;
  made = true;
  return true;
}

}  // namespace orbivane
