// The module `orbivane.tools.search`: its definition, and the create and
// exec steps of multi-phase initialisation.
//
// The module lives in one interpreter per process and is not torn down while
// the host's runtime lives; everything it keeps is in the process record
// (module/process_record.h), which is forgotten when the runtime finalises,
// so that a runtime initialised again imports the module afresh.
#include <Python.h>

#include "contract/contract.h"
#include "contract/listing.h"
#include "contract/parameter_schema.h"
#include "contract/results.h"
#include "host/compat.h"
#include "host/lookups.h"
#include "host/names.h"
#include "host/ref.h"
#include "host/traceback.h"
#include "host/version.h"
#include "module/class_definition.h"
#include "module/process_record.h"
#include "policy/result_cache.h"
#include "search/client_texts.h"
#include "search/instant_answer_texts.h"
#include "search/search_context.h"
#include "search/warning_filters.h"

#ifndef ORBIVANE_EXPECTED_MAJOR
#define ORBIVANE_EXPECTED_MAJOR PY_MAJOR_VERSION
#define ORBIVANE_EXPECTED_MINOR PY_MINOR_VERSION
#endif

namespace orbivane {
namespace {

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
  ProcessRecord& record = process_record();
  const int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return nullptr;
  if (!record.interpreter_recorded) {
    record.interpreter = interpreter;
    record.interpreter_recorded = true;
  } else if (record.interpreter != interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    return nullptr;
  }
  if (record.module) return Ref::borrow(record.module).release();

  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) return nullptr;
  PyObject* globals = PyModule_GetDict(module.get());  // borrowed

  // The import spec's attributes, copied as the host's loaders would. A
  // spec without one of them is fine; any other error fails the step.
  struct Copy {
    const char* from;
    const char* to;
    bool skip_none;
  };
  static const Copy copies[] = {
      {"loader", "__loader__", false},
      {"origin", "__file__", false},
      {"parent", "__package__", false},
      {"submodule_search_locations", "__path__", true},
  };
  for (const Copy& copy : copies) {
    Ref attribute = Ref::steal(PyUnicode_InternFromString(copy.from));
    if (!attribute) return nullptr;
    Ref value;
    const int found = optional_attribute(spec, attribute.get(), value);
    if (found < 0) return nullptr;
    if (found == 0 || (copy.skip_none && value.get() == Py_None)) continue;
    if (PyDict_SetItemString(globals, copy.to, value.get()) != 0) return nullptr;
  }
  return module.release();
}

// Warns once per import when the host is not the version this build is for.
bool check_host_version() noexcept {
  ProcessRecord& record = process_record();
  if (!record.host_version_known) {
    record.host_version = parse_host_version(Py_GetVersion());
    record.host_version_known = true;
  }
  const HostVersion& host_version = record.host_version;
  if (host_version.major == ORBIVANE_EXPECTED_MAJOR && host_version.minor == ORBIVANE_EXPECTED_MINOR) return true;
  char message[200];
  PyOS_snprintf(message, sizeof message,
                "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                ORBIVANE_EXPECTED_MAJOR, ORBIVANE_EXPECTED_MINOR, "orbivane.tools.search", "does not match",
                host_version.major, host_version.minor);
  return PyErr_WarnEx(nullptr, message, 1) == 0;
}

// `from module import first, second`, binding each name in turn.
bool import_names(PyObject* globals, PyObject* module_name, PyObject* first, PyObject* second) noexcept {
  PyObject* names[] = {first, second};
  Ref module = import_module_for(module_name, names, 2, globals);
  if (!module) return false;
  for (PyObject* name : names) {
    Ref value = import_name_from(module.get(), name, ReadFailure::means_missing);
    if (!value || PyDict_SetItem(globals, name, value.get()) != 0) return false;
  }
  return true;
}

// Exec step 5: the module's names, texts and record shapes, made once.
bool make_constants() noexcept {
  return make_host_names() && make_contract_names() && prepare_result_shapes() && search::make_client_texts() &&
         search::make_instant_answer_texts() && search::make_warning_filter_names() &&
         search::make_context_variable() && make_schema_keys() && policy::make_cache_parts();
}

// Exec steps from the registry entry on; failures here get the module's
// "init" traceback entry. `registered` tells whether this step added the
// registry entry, which a failure must take back.
bool define_module_contents(PyObject* module, PyObject* globals, bool& registered) noexcept {
  const ContractNames& c = contract_names();
  PyObject* registry = PyImport_GetModuleDict();
  const int present = PyDict_Contains(registry, c.str_orbivane_tools_search);
  if (present < 0) return false;
  if (!present) {
    if (PyDict_SetItem(registry, c.str_orbivane_tools_search, module) != 0) return false;
    registered = true;
  }

  Ref property = lookup_builtin(c.str_property);
  if (!property) return false;
  Ref enumerate = lookup_builtin(c.str_enumerate);
  if (!enumerate) return false;

  if (!import_names(globals, c.str_typing, c.str_Dict, c.str_Any)) return false;
  if (!import_names(globals, c.str_orbivane_tools_base, c.str_Tool, c.str_ToolResult)) return false;

  Ref tool_class = define_web_search_tool(globals, property.get());
  if (!tool_class || PyDict_SetItem(globals, c.str_WebSearchTool, tool_class.get()) != 0) return false;

  Ref test_table = Ref::steal(PyDict_New());
  return test_table && PyDict_SetItem(globals, c.str___test__, test_table.get()) == 0;
}

// Undoes the registry entry of a failed exec step, so that the next import
// starts afresh instead of finding the discarded module. An entry that user
// code has replaced meanwhile is theirs and stays.
void forget_registry_entry(PyObject* module) noexcept {
  PyObject* pending = compat::fetch_exception();
  PyObject* registry = PyImport_GetModuleDict();
  PyObject* entry = PyDict_GetItemWithError(registry, contract_names().str_orbivane_tools_search);
  if (entry == module) PyDict_DelItem(registry, contract_names().str_orbivane_tools_search);
  // The failure being reported matters more than one while tidying up.
  PyErr_Clear();
  compat::restore_exception(pending);
}

int module_exec(PyObject* module) noexcept {
  ProcessRecord& record = process_record();
  if (record.module) {
    if (record.module == module) return 0;
    PyErr_SetString(PyExc_RuntimeError,
                    "Module 'search' has already been imported. Re-initialisation is not supported.");
    return -1;
  }
  // Registered before anything is kept: the record this runtime fills must be
  // forgotten when it ends.
  if (!forget_record_at_exit()) return -1;
  Py_INCREF(module);
  record.module = module;

  PyObject* globals = PyModule_GetDict(module);
  PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
  bool ok = builtins && PyObject_SetAttrString(module, "__builtins__", builtins) == 0 && check_host_version() &&
            make_constants();
  bool registered = false;
  if (ok && !define_module_contents(module, globals, registered)) {
    add_traceback_entry(kSourceFile, kInitFunction, kLineInit, globals);
    ok = false;
  }
  if (!ok) {
    if (registered) forget_registry_entry(module);
    Py_CLEAR(record.module);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "search",
    "\nInternet Search Tool \xe2\x80\x94 DuckDuckGo-based web search.\n\n"
    "No API key needed. Rate-limited to be respectful.\n",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace orbivane

PyMODINIT_FUNC PyInit_search(void) { return PyModuleDef_Init(&orbivane::module_definition); }
