#include "module/process_record.h"

#include "members/tool_function.h"
#include "policy/deadline.h"
#include "policy/result_cache.h"
#include "policy/tries.h"
#include "search/search_context.h"
#include "search/warning_filters.h"

namespace orbivane {
namespace {

constinit ProcessRecord the_record{};

// Runs after the runtime has finalised, when no host API may be called and
// no reference dropped: what the record pointed at is the old runtime's, and
// whatever of it finalisation did not free is left as it is.
void forget_record() noexcept {
  the_record = ProcessRecord{};
  policy::forget_workers_of_the_runtime();
}

}  // namespace

// The layers' parts of the record, bound once at load time.
HostNames& detail::the_host_names = the_record.host_names;
ContractNames& detail::the_contract_names = the_record.contract_names;
ResultKeywords& detail::the_result_keywords = the_record.result_keywords;
PyTypeObject*& detail::the_function_type = the_record.function_type;
search::ClientTexts& search::detail::the_client_texts = the_record.client_texts;
search::InstantAnswerTexts& search::detail::the_instant_answer_texts = the_record.instant_answer_texts;
SchemaKeys& detail::the_schema_keys = the_record.schema_keys;
policy::RecordFields& policy::detail::the_record_fields = the_record.record_fields;
search::WarningFilterNames& search::detail::the_warning_filter_names = the_record.warning_filter_names;
PreparedSchema& detail::the_prepared_schema = the_record.schema;
policy::detail::KeptResults& policy::detail::the_kept_results = the_record.kept_results;
PyObject*& search::detail::the_builtin_warnings = the_record.builtin_warnings;
PyObject*& search::detail::the_context_variable = the_record.search_context_variable;
policy::detail::DeadlineWorkers& policy::detail::the_deadline_workers = the_record.deadline_workers;
double& policy::detail::the_latest_start = the_record.latest_start;

ProcessRecord& process_record() noexcept { return the_record; }

bool forget_record_at_exit() noexcept {
  if (the_record.forget_registered) return true;
  if (Py_AtExit(forget_record) != 0) {
    PyErr_SetString(PyExc_RuntimeError,
                    "orbivane.tools.search: the host's table of exit functions is full, so the module could not "
                    "arrange to forget its state when the runtime ends");
    return false;
  }
  the_record.forget_registered = true;
  return true;
}

}  // namespace orbivane
