// The tool's self-description: its name, what it is for, and the JSON-Schema
// object of its arguments. The getters never look at `self`.
#include "bodies.h"

namespace orbivane {
namespace {

// A new dictionary with the template's keys, in its order, and its values.
Ref copy_of(PyObject* template_dict) noexcept { return Ref::steal(PyDict_Copy(template_dict)); }

}  // namespace

Ref name_body(BodyCall&) { return Ref::borrow(constants().web_search_text); }

Ref description_body(BodyCall&) { return Ref::borrow(constants().description_text); }

// Built anew on every read, so a caller may change what it gets at any depth.
// Copying prepared dictionaries spares hashing and inserting each key.
Ref parameters_body(BodyCall&) {
  const Constants& k = constants();
  Ref schema = copy_of(k.schema_template);
  if (!schema) return {};
  Ref query = copy_of(k.query_schema_template);
  if (!query) return {};
  Ref max_results = copy_of(k.max_results_schema_template);
  if (!max_results) return {};
  Ref properties = copy_of(k.properties_template);
  if (!properties || PyDict_SetItem(properties.get(), k.query, query.get()) != 0 ||
      PyDict_SetItem(properties.get(), k.max_results, max_results.get()) != 0 ||
      PyDict_SetItem(schema.get(), k.schema_properties, properties.get()) != 0)
    return {};
  Ref required = Ref::steal(PyList_New(1));
  if (!required) return {};
  Py_INCREF(k.query);
  PyList_SET_ITEM(required.get(), 0, k.query);
  if (PyDict_SetItem(schema.get(), k.schema_required, required.get()) != 0) return {};
  return schema;
}

}  // namespace orbivane
