// The interned names and the few values the host glue needs, made once per
// process (the module lives in one interpreter) and never torn down.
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
  PyObject* text_empty;  // "", the format specification of format(value)
  PyObject* builtins;    // the builtins module, where global lookups end
};

namespace detail {
extern HostNames the_host_names;
}

// Valid once make_host_names() has succeeded.
inline const HostNames& host_names() noexcept { return detail::the_host_names; }

// Idempotent; false with the host's error set.
bool make_host_names() noexcept;

}  // namespace orbivane
