// The library search: the client's context, its text search, and the
// numbered hits with the items themselves. In Python terms:
//
//   with DDGS() as ddgs:
//       results = list(ddgs.text(query, max_results=max_results))
//       if not results:
//           return ToolResult(content="No results found.", data={"results": []})
//       text_parts = [f"{i}. {r.get('title', '')}\n   {r.get('body', '')}\n"
//                     f"   URL: {r.get('href', '')}" for i, r in enumerate(results, 1)]
//       return ToolResult(content="\n\n".join(text_parts), data={"results": results})
//
// with one mend: a client whose __exit__ swallows a failure would make the
// `with` fall through and return None, which callers cannot read; the
// swallowed failure becomes the failure record instead. What the client's
// constructor does to the warning filters is undone (warning_filters.h).
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane {

// The result, or null with the error set; runs inside the caller's `try`.
// The client's calls take the options `settings` set (client_arguments.h).
Ref library_search(PyObject* ddgs_class, PyObject* query, PyObject* max_results, PyObject* globals,
                   const search::Settings& settings) noexcept;

}  // namespace orbivane
