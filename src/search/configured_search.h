// execute() once any production setting is set: the package it names, a
// cache in front, retries, and a deadline around the whole search.
#pragma once

#include <Python.h>

#include "../ref.h"
#include "settings.h"

namespace orbivane {

// The `with DDGS() as ddgs:` block of execute(), defined beside it in
// search_execution.cpp: the hit list or the empty result; a failure the
// client's __exit__ swallows as the failure record; else empty with the
// host's error set.
Ref run_library_search(PyObject* ddgs_class, PyObject* query, PyObject* max_results, PyObject* globals);

namespace search {

// ToolResult(content="", success=False, error=text).
Ref failure_with_text(PyObject* globals, const char* text) noexcept;

// The search of one execute() call with `settings`, after its query check.
Ref configured_search(PyObject* self, PyObject* query, PyObject* max_results, PyObject* globals,
                      const Settings& settings) noexcept;

}  // namespace search
}  // namespace orbivane
