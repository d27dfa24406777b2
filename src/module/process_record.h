// What the module keeps for the process, in one record: the initialised
// module, the interpreter it belongs to, the host version, every table of
// interned names and texts, the record shapes' keyword tuples, the function
// type, the prepared parameter schema, the result cache and the types of its
// keys and entries, the warnings module, the deadline's idle workers and
// counts, and pacing's latest start.
// The lower layers reach their own part through the references their headers
// declare in `detail`, which process_record.cpp binds; nothing else in src/
// keeps host objects or per-runtime state at namespace scope. (What stays
// outside: the module definition and the type specs the host reads, which
// hold no objects, and thread_local values that hold none either: the member
// call depth, set only while a call runs, and the retry jitter's random
// generator.)
//
// While the host's runtime lives the record lives too: nothing in it is torn
// down when a sub-interpreter ends. When the runtime finalises, everything in
// it points at objects the runtime has freed (or leaves behind), so the
// record is forgotten in one step, and a program that initialises the host
// again imports the module as the first import of the process.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "contract/contract.h"
#include "contract/parameter_schema.h"
#include "contract/results.h"
#include "host/names.h"
#include "host/version.h"
#include "policy/deadline.h"
#include "policy/result_cache.h"
#include "search/client_texts.h"
#include "search/instant_answer_texts.h"
#include "search/warning_filters.h"

namespace orbivane {

struct ProcessRecord {
  PyObject* module = nullptr;  // strong; null until an exec step succeeds
  // The main interpreter's ID is 0, so "none yet" needs its own flag.
  bool interpreter_recorded = false;
  int64_t interpreter = 0;
  bool host_version_known = false;
  HostVersion host_version{};
  // Whether this runtime's exit callback is registered: the host's table of
  // them is small and each is run once, at the end of the runtime that
  // registered it.
  bool forget_registered = false;

  HostNames host_names{};
  ContractNames contract_names{};
  ResultKeywords result_keywords{};
  PyTypeObject* function_type = nullptr;  // strong; a heap type, one per runtime
  search::ClientTexts client_texts{};
  search::InstantAnswerTexts instant_answer_texts{};
  search::WarningFilterNames warning_filter_names{};
  SchemaKeys schema_keys{};
  policy::RecordFields record_fields{};
  PreparedSchema schema{};
  policy::detail::KeptResults kept_results;     // the result cache
  PyObject* builtin_warnings = nullptr;         // the built-in `_warnings`
  PyObject* search_context_variable = nullptr;  // search/search_context.h
  policy::detail::DeadlineWorkers deadline_workers{};
  // Pacing's latest start (policy/tries.h), shared by every thread.
  alignas(std::atomic_ref<double>::required_alignment) double latest_start = 0;
};

// The one record; module.cpp is its only writer outside the layers' parts.
ProcessRecord& process_record() noexcept;

// Registers, once per runtime, the exit callback that forgets the record.
// False with the host's error set when the host's table of callbacks is full.
bool forget_record_at_exit() noexcept;

}  // namespace orbivane
