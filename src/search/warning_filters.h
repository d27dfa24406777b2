// What a search client does to the process's warning filters, undone, and
// nothing else. The filters belong to every thread, so a call takes back
// only the change it can tell the client made, and leaves every other
// change, by any thread, as it stands; nothing is kept between calls.
//
// duckduckgo_search 8.1.1's constructor calls warnings.simplefilter("always"),
// which takes the first entry equal to ("always", None, Warning, None, 0)
// out of the list and puts a new such tuple in front. Right after the
// constructor returns (or raises), on whichever thread made the client:
//
//   if warnings.filters is found and found[0] is such a tuple not in it before:
//       del found[0]
//       if the equal entry that stood first before is gone from found:
//           put it back before the entry that followed it
//       warnings._filters_mutated()
//
// After the constructor, and again once the client's context has ended, a
// `warnings.filters` the client removed or set to something that is not a
// list (after which every warning anywhere raises) is set back to `found`.
// Another thread's identical simplefilter("always") made while the
// constructor runs cannot be told from the client's.
//
// `warnings` is the module found when the call began, held until it ends:
// the one whose list was noted, which the client's own `warnings` names. A
// module that another thread puts in its place in sys.modules meanwhile is
// that thread's, and is neither read nor mended. When the call began before
// any `warnings` was imported, the one imported meanwhile is read and mended:
// it adopted the list the call noted.
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "host/small_array.h"

namespace orbivane::search {

// The names the undoing reads, made by the exec step and kept in the
// module's process record (module/process_record.h).
struct WarningFilterNames {
  PyObject *str_warnings, *str_filters, *str_always;
  // How the warning machinery is told its filters changed (warning_filters.cpp).
  PyObject *str__filters_mutated, *str__filters_mutated_lock_held;
};

namespace detail {
// The built-in `_warnings`, in the module's process record
// (module/process_record.h); imported at the first use.
extern PyObject*& the_builtin_warnings;
extern WarningFilterNames& the_warning_filter_names;  // bound to its part of the process record
}  // namespace detail

// Valid once make_warning_filter_names() has succeeded.
inline const WarningFilterNames& warning_filter_names() noexcept { return detail::the_warning_filter_names; }

// Idempotent; false with the host's error set.
bool make_warning_filter_names() noexcept;

class ClientFilters {
 public:
  // Notes the filters list as the call finds it, and its entries.
  ClientFilters() noexcept;
  // Mends a removed or non-list filters attribute.
  ~ClientFilters();
  ClientFilters(const ClientFilters&) = delete;
  ClientFilters& operator=(const ClientFilters&) = delete;

  // Takes back the constructor's simplefilter("always"); any pending
  // exception (the constructor's own) stays pending.
  void constructor_returned() noexcept;

 private:
  Py_ssize_t noted() const noexcept { return static_cast<Py_ssize_t>(entries_.size()); }

  Ref module_;  // where `found_` was read: `warnings`, or the built-in `_warnings`
  Ref found_;   // the list, or null when there was none to keep
  // Its entries then, each held, so that no address is reused. A list of up
  // to 16 (the host's defaults are five) is noted with nothing allocated.
  SmallArray<Ref, 16> entries_;
};

}  // namespace orbivane::search
