// The options the settings add to the client's two calls, as keywords, only
// those set and in the order of the table of client options
// (settings/client_options.h):
//
//   DDGS(proxy=PROXY, timeout=TIMEOUT)
//   ddgs.text(query, max_results=N, region=R, safesearch=S, timelimit=T, backend=B)
//   ddgs.news(query, max_results=N, region=R, safesearch=S, timelimit=T)
//
// With none set the calls are DDGS() and text(query, max_results=N).
#pragma once

#include <Python.h>

#include <algorithm>

#include "host/ref.h"
#include "settings/client_options.h"
#include "settings/settings.h"

namespace orbivane::search {

// A vectorcall's arguments: `positional` first, then one value per name.
struct CallArguments {
  // Room for either call: DDGS(...)'s options, or text's searcher and
  // query, then its keywords, max_results first.
  static constexpr size_t kMostKeywords = std::max(settings::options_on(settings::ClientCall::constructor),
                                                   1 + settings::options_on(settings::ClientCall::text));
  static constexpr size_t kMostArguments =
      std::max(settings::options_on(settings::ClientCall::constructor), 2 + kMostKeywords);

  PyObject* args[kMostArguments] = {};
  Py_ssize_t positional = 0;
  Ref names;                 // the keyword names, or empty for none
  Ref owned[kMostKeywords];  // values made for this call

  PyObject* kwnames() const noexcept { return names.get(); }
};

// For DDGS(...); false with the error set.
bool client_arguments(const settings::Settings& settings, CallArguments& call) noexcept;

// For ddgs.text(query, max_results=N, ...), or ddgs.news(...) when the
// settings ask for news, the searcher first; false with the error set.
bool text_arguments(const settings::Settings& settings, PyObject* ddgs, PyObject* query, PyObject* max_results,
                    CallArguments& call) noexcept;

// duckduckgo_search 8.1.1 takes DDGS_PROXY over the proxy it is given and
// says so in its `proxy` attribute. A client made with a proxy that reports
// another one would send its requests past the proxy set: false with
// RuntimeError set, before it sends anything.
bool client_keeps_proxy(PyObject* client, const settings::Settings& settings) noexcept;

}  // namespace orbivane::search
