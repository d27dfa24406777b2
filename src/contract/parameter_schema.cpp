// The `parameters` getter: the JSON-Schema object of execute's arguments,
// made from execute's parameter rows (their `schema` entries and defaults),
// so the schema and the signature cannot drift apart. `name` and
// `description` are constant getters and need no body.
#include <utility>

#include "contract/member_table.h"
#include "contract/parameter_schema.h"
#include "host/ref.h"
#include "host/text_table.h"
#include "members/tool_function.h"
#include "settings/client_options.h"
#include "settings/settings.h"

namespace orbivane {
namespace {

using K = SchemaKeys;

const TextRow<K> kKeys[] = {
    {&K::str_type, "type", true},         {&K::str_properties, "properties", true},
    {&K::str_required, "required", true}, {&K::str_description, "description", true},
    {&K::str_default, "default", true},   {&K::text_object, "object", true},
    {&K::str_enum, "enum", true},         {&K::str_pattern, "pattern", true},
};

// The schema of each option the model may be offered, by model place
// (settings/client_options.h). The region's pattern is what
// ORBIVANE_SEARCH_REGION takes.
struct OptionSchema {
  const char* values[5];  // "enum", null-ended; none: no "enum"
  const char* pattern;
  const char* default_value;
  const char* description;
};

constexpr OptionSchema kOptionSchemas[settings::kModelOptionCount] = {
    {{"d", "w", "m", "y", nullptr},
     nullptr,
     nullptr,
     "Only results from the past day (d), week (w), month (m) or year (y); leave out for any time"},
    {{nullptr},
     "^[a-z]{2}-[a-z]{2}$",
     nullptr,
     "Region of the results, a code such as us-en, uk-en, de-de or fr-fr; wt-wt for no region"},
    {{"web", "news", nullptr}, nullptr, "web", "web for web pages, news for news articles with their date and source"},
};

Ref schema_text(const char* value) noexcept { return Ref::steal(PyUnicode_InternFromString(value)); }

bool set(PyObject* dict, PyObject* key, Ref value) noexcept {
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

// The schema entry of one parameter.
Ref property_schema(const Parameter& parameter) noexcept {
  const SchemaKeys& s = schema_keys();
  Ref entry = Ref::steal(PyDict_New());
  if (!entry || !set(entry.get(), s.str_type, schema_text(parameter.schema.json_type)) ||
      !set(entry.get(), s.str_description, Ref::steal(PyUnicode_FromString(parameter.schema.description))))
    return {};
  if (parameter.schema.shows_default && !set(entry.get(), s.str_default, make_default_value(parameter.default_value)))
    return {};
  return entry;
}

bool prepare_schema() noexcept {
  const SchemaKeys& s = schema_keys();
  Ref outer = Ref::steal(PyDict_New());
  Ref properties = Ref::steal(PyDict_New());
  Ref required = Ref::steal(PyList_New(0));
  if (!outer || !properties || !required || !set(outer.get(), s.str_type, Ref::borrow(s.text_object)) ||
      !set(outer.get(), s.str_properties, Ref::borrow(Py_None)) ||
      !set(outer.get(), s.str_required, Ref::borrow(Py_None)))
    return false;
  // Held until every part is made, so that a failure part way (for lack of
  // memory) leaves nothing behind and the next read starts afresh.
  Ref names[kMaxParameters];
  Ref entries[kMaxParameters];
  int count = 0;
  for (const Parameter& parameter : kExecuteMember.parameters) {
    if (parameter.schema.json_type == nullptr) continue;
    Ref name = schema_text(parameter.name);
    Ref entry = name ? property_schema(parameter) : Ref();
    if (!entry || !set(properties.get(), name.get(), Ref::borrow(Py_None))) return false;
    if (parameter.schema.required && PyList_Append(required.get(), name.get()) != 0) return false;
    names[count] = std::move(name);
    entries[count++] = std::move(entry);
  }
  PreparedSchema& prepared = detail::the_prepared_schema;
  for (int i = 0; i < count; ++i) {
    prepared.names[i] = names[i].release();
    prepared.entries[i] = entries[i].release();
  }
  prepared.count = count;
  prepared.outer = outer.release();
  prepared.properties = properties.release();
  prepared.required = required.release();
  return true;
}

// A new dictionary with the prepared one's keys, in its order.
Ref copy_of(PyObject* dict) noexcept { return Ref::steal(PyDict_Copy(dict)); }

Ref text(const char* value) noexcept { return Ref::steal(PyUnicode_FromString(value)); }

// {"type": "string", ["enum": [...]], ["pattern": ...], ["default": ...], "description": ...}
Ref option_schema(const OptionSchema& option) noexcept {
  const SchemaKeys& s = schema_keys();
  Ref entry = Ref::steal(PyDict_New());
  if (!entry || !set(entry.get(), s.str_type, schema_text("string"))) return {};
  if (option.values[0] != nullptr) {
    Ref values = Ref::steal(PyList_New(0));
    if (!values) return {};
    for (const char* const* value = option.values; *value; ++value) {
      Ref item = text(*value);
      if (!item || PyList_Append(values.get(), item.get()) != 0) return {};
    }
    if (!set(entry.get(), s.str_enum, std::move(values))) return {};
  }
  if (option.pattern && !set(entry.get(), s.str_pattern, text(option.pattern))) return {};
  if (option.default_value && !set(entry.get(), s.str_default, text(option.default_value))) return {};
  if (!set(entry.get(), s.str_description, text(option.description))) return {};
  return entry;
}

// The options offered to the model, after the parameters; none when the
// setting is unset or unreadable (the call reports it then).
bool add_model_options(PyObject* properties) noexcept {
  settings::Settings settings;
  settings::UnreadableSetting unreadable;
  if (!settings::read_setting("MODEL_OPTIONS", settings, unreadable)) return true;
  for (size_t place = 0; place < settings::kModelOptionCount; ++place) {
    if (!settings.offers(place)) continue;
    Ref name = schema_text(settings::kClientOptions[settings::model_row(place)].keyword);
    if (!name || !set(properties, name.get(), option_schema(kOptionSchemas[place]))) return false;
  }
  return true;
}

}  // namespace

bool make_schema_keys() noexcept { return make_texts(detail::the_schema_keys, kKeys); }

// Built anew on every read, so a caller may change what it gets at any depth.
Ref parameters_body(BodyCall&) {
  const SchemaKeys& s = schema_keys();
  const PreparedSchema& prepared = detail::the_prepared_schema;
  if (prepared.outer == nullptr && !prepare_schema()) return {};
  Ref schema = copy_of(prepared.outer);
  Ref properties = schema ? copy_of(prepared.properties) : Ref();
  if (!properties) return {};
  for (int i = 0; i < prepared.count; ++i)
    if (!set(properties.get(), prepared.names[i], copy_of(prepared.entries[i]))) return {};
  if (!add_model_options(properties.get())) return {};
  if (!set(schema.get(), s.str_properties, std::move(properties)) ||
      !set(schema.get(), s.str_required,
           Ref::steal(PyList_GetSlice(prepared.required, 0, PyList_GET_SIZE(prepared.required)))))
    return {};
  return schema;
}

}  // namespace orbivane
