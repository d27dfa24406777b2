// The `parameters` getter: the JSON-Schema object of execute's arguments,
// made from execute's parameter rows (their `schema` entries and defaults),
// so the schema and the signature cannot drift apart. `name` and
// `description` are constant getters and need no body.
#include <utility>

#include "host/ref.h"
#include "members/member_table.h"
#include "members/tool_function.h"
#include "search/search_texts.h"

namespace orbivane {
namespace {

// The schema, made once, with every key in its order:
//   {"type": "object",
//    "properties": {name: {"type": ..., "description": ..., ["default": ...]}, ...},
//    "required": [names...]}
PyObject* prepared_schema = nullptr;

Ref schema_text(const char* value) noexcept { return Ref::steal(PyUnicode_InternFromString(value)); }

bool set(PyObject* dict, PyObject* key, Ref value) noexcept {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// The schema entry of one parameter.
Ref property_schema(const Parameter& parameter) noexcept {
  const SearchTexts& s = search_texts();
  Ref entry = Ref::steal(PyDict_New());
  if (!entry || !set(entry.get(), s.str_type, schema_text(parameter.schema.json_type)) ||
      !set(entry.get(), s.str_description, Ref::steal(PyUnicode_FromString(parameter.schema.description))))
    return {};
  if (parameter.schema.shows_default && !set(entry.get(), s.str_default, make_default_value(parameter.default_value)))
    return {};
  return entry;
}

Ref make_schema() noexcept {
  const SearchTexts& s = search_texts();
  const ParameterList& parameters = kExecuteMember.parameters;
  Ref schema = Ref::steal(PyDict_New());
  Ref properties = Ref::steal(PyDict_New());
  Ref required = Ref::steal(PyList_New(0));
  if (!schema || !properties || !required || !set(schema.get(), s.str_type, Ref::borrow(s.text_object))) return {};
  for (int i = 0; i < parameters.count; ++i) {
    const Parameter& parameter = parameters[i];
    if (parameter.schema.json_type == nullptr) continue;
    Ref name = schema_text(parameter.name);
    if (!name || !set(properties.get(), name.get(), property_schema(parameter))) return {};
    if (parameter.schema.required && PyList_Append(required.get(), name.get()) != 0) return {};
  }
  if (!set(schema.get(), s.str_properties, std::move(properties)) ||
      !set(schema.get(), s.str_required, std::move(required)))
    return {};
  return schema;
}

// A copy of `node` at every depth, dictionaries and lists new, in their
// order; texts and numbers are shared, being immutable.
Ref fresh_copy(PyObject* node) noexcept {
  if (PyList_CheckExact(node)) {
    Ref copy = Ref::steal(PyList_GetSlice(node, 0, PyList_GET_SIZE(node)));
    if (!copy) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node); ++i) {
      PyObject* item = PyList_GET_ITEM(node, i);
      if (!PyDict_CheckExact(item) && !PyList_CheckExact(item)) continue;
      Ref item_copy = fresh_copy(item);
      if (!item_copy) return {};
      PyList_SetItem(copy.get(), i, item_copy.release());
    }
    return copy;
  }
  if (!PyDict_CheckExact(node)) return Ref::borrow(node);
  // Copying the dictionary keeps the key order and spares hashing each
  // key; the nested containers are then replaced by copies, in place.
  Ref copy = Ref::steal(PyDict_Copy(node));
  if (!copy) return {};
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (PyDict_Next(node, &position, &key, &value)) {
    if (!PyDict_CheckExact(value) && !PyList_CheckExact(value)) continue;
    if (!set(copy.get(), key, fresh_copy(value))) return {};
  }
  return copy;
}

}  // namespace

// The module lives in one interpreter and is never torn down, so the
// schema, made at the first read, is kept for the process.
//
// Built anew on every read, so a caller may change what it gets at any depth.
Ref parameters_body(BodyCall&) {
  if (prepared_schema == nullptr && (prepared_schema = make_schema().release()) == nullptr) return {};
  return fresh_copy(prepared_schema);
}

}  // namespace orbivane
