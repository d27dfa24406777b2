// The options the settings add to the client's two calls, as keywords, only
// those set and in this order:
//
//   DDGS(proxy=PROXY, timeout=TIMEOUT)
//   ddgs.text(query, max_results=N, region=R, safesearch=S, timelimit=T, backend=B)
//
// With none set the calls are DDGS() and text(query, max_results=N).
#pragma once

#include <Python.h>

#include "host/ref.h"
#include "settings/settings.h"

namespace orbivane::search {

// A vectorcall's arguments: `positional` first, then one value per name.
struct CallArguments {
  PyObject* args[8] = {};
  Py_ssize_t positional = 0;
  Ref names;     // the keyword names, or empty for none
  Ref owned[6];  // values made for this call

  PyObject* kwnames() const noexcept { return names.get(); }
};

// For DDGS(...); false with the error set.
bool client_arguments(const Settings& settings, CallArguments& call) noexcept;

// For ddgs.text(query, max_results=N, ...), the searcher first; false with
// the error set.
bool text_arguments(const Settings& settings, PyObject* ddgs, PyObject* query, PyObject* max_results,
                    CallArguments& call) noexcept;

// duckduckgo_search 8.1.1 takes DDGS_PROXY over the proxy it is given and
// says so in its `proxy` attribute. A client made with a proxy that reports
// another one would send its requests past the proxy set: false with
// RuntimeError set, before it sends anything.
bool client_keeps_proxy(PyObject* client, const Settings& settings) noexcept;

}  // namespace orbivane::search
