// The library search's interned names and texts: the packages, the client's
// class and methods, its options, the hits' keys. Made by the exec step and
// kept in the module's process record (module/process_record.h). `str_`
// fields are names, `text_` fields values, `kw_` fields keyword-name tuples.
#pragma once

#include <Python.h>

#include <iterator>

#include "settings/client_options.h"
#include "settings/settings.h"

namespace orbivane::search {

struct ClientTexts {
  // The packages execute() imports DDGS from, one per settings::ClientPackage.
  PyObject* str_client_packages[std::size(settings::kClientPackageNames)];
  PyObject* str_DDGS;
  PyObject *str_text, *str_news, *str_max_results;
  PyObject* kw_max_results;  // ("max_results",)
  // The client's options' keywords, one per row of kClientOptions.
  PyObject* str_options[settings::kClientOptionCount];
  PyObject* str_proxy;  // the attribute that says which proxy the client uses
  // A hit's keys, and the record's data key.
  PyObject *str_title, *str_body, *str_href, *str_results;
  // A news item's keys besides title and body; what joins its second line.
  PyObject *str_url, *str_date, *str_source, *text_comma, *text_colon;
  PyObject* text_no_results_found;
  PyObject* str__fallback_search;  // where execute hands over without the package
};

namespace detail {
extern ClientTexts& the_client_texts;  // bound to its part of the process record
}

// Valid once make_client_texts() has succeeded. Inline: it sits on every call.
inline const ClientTexts& client_texts() noexcept { return detail::the_client_texts; }

// Idempotent; false with the host's error set.
bool make_client_texts() noexcept;

}  // namespace orbivane::search
