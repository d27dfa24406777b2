// The tool's self-description: its name, what it is for, and the JSON-Schema
// object of its arguments. The getters never look at `self`.
#include <initializer_list>
#include <utility>

#include "bodies.h"

namespace orbivane {
namespace {

// A new dictionary from key/value pairs, in order.
Ref dict_of(std::initializer_list<std::pair<PyObject*, PyObject*>> items) noexcept {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [key, value] : items)
    if (PyDict_SetItem(dict.get(), key, value) != 0) return {};
  return dict;
}

}  // namespace

Ref name_body(BodyCall&) { return Ref::borrow(constants().web_search_text); }

Ref description_body(BodyCall&) { return Ref::borrow(constants().description_text); }

// Built anew on every read, so a caller may change what it gets at any depth.
Ref parameters_body(BodyCall&) {
  const Constants& k = constants();
  Ref schema = dict_of({{k.schema_type, k.schema_object}});
  if (!schema) return {};
  Ref query = dict_of({{k.schema_type, k.schema_string}, {k.schema_description, k.query_description}});
  if (!query) return {};
  Ref max_results = dict_of({{k.schema_type, k.schema_integer},
                             {k.schema_description, k.max_results_description},
                             {k.schema_default, k.five}});
  if (!max_results) return {};
  Ref properties = dict_of({{k.query, query.get()}, {k.max_results, max_results.get()}});
  if (!properties || PyDict_SetItem(schema.get(), k.schema_properties, properties.get()) != 0) return {};
  Ref required = Ref::steal(PyList_New(1));
  if (!required) return {};
  Py_INCREF(k.query);
  PyList_SET_ITEM(required.get(), 0, k.query);
  if (PyDict_SetItem(schema.get(), k.schema_required, required.get()) != 0) return {};
  return schema;
}

}  // namespace orbivane
