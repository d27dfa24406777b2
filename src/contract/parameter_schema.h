// The parameter schema's dictionaries and list, made once from execute's
// rows at the first read of `parameters`, each with its keys in order; a
// read copies them and puts the copies together:
//   {"type": "object",
//    "properties": {name: {"type": ..., "description": ..., ["default": ...]}, ...},
//    "required": [names...]}
// Kept in the module's process record (module/process_record.h). After
// max_results come the options ORBIVANE_SEARCH_MODEL_OPTIONS offers the
// model, made anew at every read, as the setting says at that read.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "members/members.h"

namespace orbivane {

struct PreparedSchema {
  PyObject* outer;       // "type", then "properties" and "required" as None
  PyObject* properties;  // each parameter's name, as None
  PyObject* names[kMaxParameters];
  PyObject* entries[kMaxParameters];
  int count;
  PyObject* required;
};

// The schema's keys, made by the exec step and kept in the process record.
struct SchemaKeys {
  PyObject *str_type, *str_properties, *str_required, *str_description, *str_default, *text_object;
  PyObject *str_enum, *str_pattern;
};

namespace detail {
extern PreparedSchema& the_prepared_schema;  // bound to its part of the process record
extern SchemaKeys& the_schema_keys;          // likewise
}  // namespace detail

// Valid once make_schema_keys() has succeeded.
inline const SchemaKeys& schema_keys() noexcept { return detail::the_schema_keys; }

// Idempotent; false with the host's error set.
bool make_schema_keys() noexcept;

// The `parameters` getter's body: a new copy of the schema on every read.
Ref parameters_body(BodyCall& call);

}  // namespace orbivane
