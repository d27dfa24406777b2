// The parameter schema's dictionaries and list, made once from execute's
// rows at the first read of `parameters`, each with its keys in order; a
// read copies them and puts the copies together:
//   {"type": "object",
//    "properties": {name: {"type": ..., "description": ..., ["default": ...]}, ...},
//    "required": [names...]}
// Kept in the module's process record (module/process_record.h).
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

namespace detail {
extern PreparedSchema& the_prepared_schema;  // bound to its part of the process record
}

// The `parameters` getter's body: a new copy of the schema on every read.
Ref parameters_body(BodyCall& call);

}  // namespace orbivane
