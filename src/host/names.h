// The interned names and the few values the host glue needs, made by the
// exec step and kept in the module's process record (module/process_record.h)
// until the runtime finalises.
#pragma once

#include <Python.h>

namespace orbivane {

struct HostNames {
  PyObject* str___name__;
  PyObject* str___init__;
  PyObject* str___enter__;
  PyObject* str___exit__;
  PyObject* str___mro_entries__;
  PyObject* str___prepare__;
  PyObject* str_get;
  PyObject* str_return;  // the return annotation's key
  PyObject* text_empty;  // "", the format specification of format(value)
  PyObject* builtins;    // the builtins module, where global lookups end
  // threading.TIMEOUT_MAX: the longest wait, in seconds, the host's locks take.
  double timeout_max;
};

namespace detail {
extern HostNames& the_host_names;  // bound to its part of the process record
}

// Valid once make_host_names() has succeeded.
inline const HostNames& host_names() noexcept { return detail::the_host_names; }

// Idempotent; false with the host's error set.
bool make_host_names() noexcept;

}  // namespace orbivane
