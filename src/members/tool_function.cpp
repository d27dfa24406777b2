#include "members/tool_function.h"

#include <structmember.h>

#include <initializer_list>

#include "host/compat.h"
#include "host/names.h"
#include "host/traceback.h"
#include "members/binding.h"

namespace orbivane {
namespace {

// Binding, then the body, counted against the host's recursion limit
// (compat::enter_recursive_call): a member can
// reach itself again through user code (a subclass, a client, a ToolResult
// that calls back), and deep re-entry must be a RecursionError, never a
// blown C stack.
Ref run_body(ToolFunction* function, PyObject* bound[], const CallKeywords* keywords = nullptr) noexcept {
  if (function->constant) return Ref::borrow(function->constant);
  BodyCall call{function, bound, function->member->line, keywords && keywords->names ? keywords : nullptr};
  Ref result = function->body(call);
  if (!result) add_member_traceback_entry(*function, call.line);
  return result;
}

PyObject* bind_and_run(ToolFunction* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  if (!compat::enter_recursive_call()) return nullptr;
  PyObject* bound[kMaxParameters];
  Ref converted[kMaxParameters];
  CallKeywords keywords;
  Ref result;
  if (bind_arguments(*function, args, nargsf, kwnames, bound, converted, keywords))
    result = run_body(function, bound, &keywords);
  compat::leave_recursive_call();
  return result.release();
}

PyObject* member_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  return bind_and_run(reinterpret_cast<ToolFunction*>(callable), args, nargsf, kwnames);
}

// For a getter with a body (`tool.parameters`): the property hands it the
// instance alone, which binds to `self` as it stands. Any other call is
// bound, to refuse what the row refuses.
PyObject* getter_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  auto* function = reinterpret_cast<ToolFunction*>(callable);
  if (kwnames != nullptr || PyVectorcall_NARGS(nargsf) != 1) return bind_and_run(function, args, nargsf, kwnames);
  if (!compat::enter_recursive_call()) return nullptr;
  PyObject* bound[] = {args[0]};
  Ref result = run_body(function, bound);
  compat::leave_recursive_call();
  return result.release();
}

// For getters that always return the same text: `tool.name` has nothing to
// bind and nothing to run. Any other call is bound, to refuse what the row
// refuses.
PyObject* constant_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  auto* function = reinterpret_cast<ToolFunction*>(callable);
  if (kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 1) return Py_NewRef(function->constant);
  return bind_and_run(function, args, nargsf, kwnames);
}

// A member whose one parameter is `self`, with no default and no type rule.
bool takes_only_the_instance(const Member& member) noexcept {
  return member.parameters.count == 1 && member.parameters.required() == 1 &&
         member.parameters[0].rule == TypeRule::any;
}

PyObject* tool_function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

PyObject* tool_function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<ToolFunction*>(self)->qualname, self);
}

// The owned fields, for traverse and clear alike.
template <class Visit>
void for_each_field(ToolFunction* f, Visit visit) {
  for (PyObject** field : {&f->name, &f->qualname, &f->module, &f->doc, &f->defaults, &f->annotations, &f->globals,
                           &f->code, &f->dict, &f->parameter_names, &f->traceback_name, &f->constant})
    visit(field);
}

int tool_function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  // Instances of a heap type hold their type.
  int outcome = visit(reinterpret_cast<PyObject*>(Py_TYPE(self)), arg);
  for_each_field(reinterpret_cast<ToolFunction*>(self), [&](PyObject** field) {
    if (outcome == 0 && *field) outcome = visit(*field, arg);
  });
  return outcome;
}

int tool_function_clear(PyObject* self) noexcept {
  for_each_field(reinterpret_cast<ToolFunction*>(self), [](PyObject** field) { Py_CLEAR(*field); });
  return 0;
}

void tool_function_dealloc(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<ToolFunction*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  tool_function_clear(self);
  PyObject_GC_Del(self);
  Py_DECREF(type);
}

// Getters answer None for an empty field; setters check the type as the
// host's own function attributes do.
PyObject* field_value(PyObject* field) noexcept { return Py_NewRef(field ? field : Py_None); }

int set_field(PyObject** field, PyObject* value, bool (*accepts)(PyObject*), const char* message) noexcept {
  if (value == nullptr) value = Py_None;
  if (!accepts(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_XSETREF(*field, Py_NewRef(value));
  return 0;
}

ToolFunction* as_function(PyObject* self) noexcept { return reinterpret_cast<ToolFunction*>(self); }

PyObject* get_name(PyObject* self, void*) noexcept { return field_value(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(
      &as_function(self)->name, value, [](PyObject* v) { return bool(PyUnicode_Check(v)); },
      "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) noexcept { return field_value(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(
      &as_function(self)->qualname, value, [](PyObject* v) { return bool(PyUnicode_Check(v)); },
      "__qualname__ must be set to a string object");
}
PyObject* get_defaults(PyObject* self, void*) noexcept { return field_value(as_function(self)->defaults); }
// No keyword-only parameters, so nothing for __kwdefaults__ to hold.
PyObject* get_kwdefaults(PyObject*, void*) noexcept { Py_RETURN_NONE; }
PyObject* get_annotations(PyObject* self, void*) noexcept {
  PyObject*& field = as_function(self)->annotations;
  if (field == nullptr || field == Py_None) {
    PyObject* fresh = PyDict_New();  // as the host does after `del f.__annotations__`
    if (fresh == nullptr) return nullptr;
    Py_XSETREF(field, fresh);
  }
  return field_value(field);
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(
      &as_function(self)->annotations, value, [](PyObject* v) { return v == Py_None || PyDict_Check(v); },
      "__annotations__ must be set to a dict object");
}
PyObject* get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyGetSetDef tool_function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    // Read-only: the defaults are fixed values of the member, and what
    // __defaults__ shows is what calls bind.
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef tool_function_members[] = {
    {"__module__", T_OBJECT, offsetof(ToolFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(ToolFunction, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(ToolFunction, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(ToolFunction, code), READONLY, nullptr},
    // How a type made from a spec learns these offsets.
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(ToolFunction, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(ToolFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(ToolFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A heap type, made anew in each runtime: a static type would keep its ready
// state, namespace and MRO into the next runtime of an embedding program,
// pointing at objects the first one freed. Immutable and not instantiable
// from Python, as a static type is. No Py_tp_doc: a type made from a spec
// puts its doc into its namespace as `__doc__`, over the member that gives
// each function its own.
PyType_Slot tool_function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(tool_function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(tool_function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(tool_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(tool_function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(tool_function_dealloc)},
    {Py_tp_getset, tool_function_getset},
    {Py_tp_members, tool_function_members},
    {0, nullptr},
};

PyType_Spec tool_function_spec = {
    "orbivane.tools.search.tool_function",
    static_cast<int>(sizeof(ToolFunction)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    tool_function_slots,
};

Ref interned(const char* name) noexcept { return Ref::steal(PyUnicode_InternFromString(name)); }

// The parameter names, then the catch-all's, as the code object lists them.
Ref variable_names(const Member& member) noexcept {
  const bool catch_all = member.extra_keywords_name != nullptr;
  Ref names = Ref::steal(PyTuple_New(member.parameters.count + (catch_all ? 1 : 0)));
  if (!names) return {};
  for (int i = 0; i < member.parameters.count; ++i) {
    PyObject* name = PyUnicode_InternFromString(member.parameters[i].name);
    if (name == nullptr) return {};
    PyTuple_SET_ITEM(names.get(), i, name);
  }
  if (catch_all) {
    PyObject* name = PyUnicode_InternFromString(member.extra_keywords_name);
    if (name == nullptr) return {};
    PyTuple_SET_ITEM(names.get(), member.parameters.count, name);
  }
  return names;
}

// The defaults of the trailing parameters that have one, or None.
Ref defaults_tuple(const Member& member) noexcept {
  const int first = member.parameters.required();
  if (first == member.parameters.count) return Ref::borrow(Py_None);
  Ref defaults = Ref::steal(PyTuple_New(member.parameters.count - first));
  if (!defaults) return {};
  for (int i = first; i < member.parameters.count; ++i) {
    Ref value = make_default_value(member.parameters[i].default_value);
    if (!value) return {};
    PyTuple_SET_ITEM(defaults.get(), i - first, value.release());
  }
  return defaults;
}

Ref annotations_dict(const Member& member, PyObject* names) noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return {};
  for (int i = 0; i < member.parameters.count; ++i) {
    const char* annotation = member.parameters[i].annotation;
    if (annotation == nullptr) continue;
    Ref text = interned(annotation);
    if (!text || PyDict_SetItem(annotations.get(), PyTuple_GET_ITEM(names, i), text.get()) != 0) return {};
  }
  if (member.return_annotation) {
    Ref text = interned(member.return_annotation);
    if (!text || PyDict_SetItem(annotations.get(), host_names().str_return, text.get()) != 0) return {};
  }
  return annotations;
}

// A code object that describes the parameters, which is what the host's
// signature introspection reads. It is never executed.
Ref make_code(const Member& member, const char* source_file, PyObject* names) noexcept {
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(source_file, member.name, member.line)));
  if (!empty) return {};
  const bool catch_all = member.extra_keywords_name != nullptr;
  const int flags = CO_OPTIMIZED | CO_NEWLOCALS | (catch_all ? CO_VARKEYWORDS : 0);
  Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
  if (!replace) return {};
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref changes =
      Ref::steal(Py_BuildValue("{s:i,s:i,s:O,s:i}", "co_argcount", member.parameters.count, "co_nlocals",
                               static_cast<int>(PyTuple_GET_SIZE(names)), "co_varnames", names, "co_flags", flags));
  if (!no_args || !changes) return {};
  return Ref::steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

}  // namespace

Ref make_default_value(const Default& value) noexcept {
  switch (value.kind) {
    case Default::Kind::text:
      return interned(value.text);
    case Default::Kind::integer:
      return Ref::steal(PyLong_FromLong(value.integer));
    case Default::Kind::none:
      break;
  }
  return Ref::borrow(Py_None);
}

void add_member_traceback_entry(const ToolFunction& function, int line) noexcept {
  add_traceback_entry(function.source_file, PyUnicode_AsUTF8(function.traceback_name), line, function.globals);
}

bool make_tool_function_type() noexcept {
  if (detail::the_function_type) return true;
  detail::the_function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&tool_function_spec));
  return detail::the_function_type != nullptr;
}

Ref make_tool_function(const Member& member, Body body, const FunctionOrigin& origin, PyObject* class_name,
                       PyObject* globals) noexcept {
  Ref name = interned(member.name);
  if (!name) return {};
  Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", class_name, name.get()));
  if (!qualname) return {};
  Ref traceback_name = Ref::steal(PyUnicode_FromFormat("%U.%U", origin.module_name, qualname.get()));
  if (!traceback_name) return {};
  Ref names = variable_names(member);
  if (!names) return {};
  Ref code = make_code(member, origin.source_file, names.get());
  if (!code) return {};
  Ref defaults = defaults_tuple(member);
  if (!defaults) return {};
  Ref annotations = annotations_dict(member, names.get());
  if (!annotations) return {};
  Ref doc = member.doc ? Ref::steal(PyUnicode_FromString(member.doc)) : Ref::borrow(Py_None);
  if (!doc) return {};
  Ref constant = member.constant ? Ref::steal(PyUnicode_FromString(member.constant)) : Ref();
  if (member.constant && !constant) return {};
  // The code object's names tuple holds the parameters' names first.
  Ref parameter_names = Ref::steal(PyTuple_GetSlice(names.get(), 0, member.parameters.count));
  if (!parameter_names) return {};

  auto* function = PyObject_GC_New(ToolFunction, detail::the_function_type);
  if (function == nullptr) return {};
  function->vectorcall = member.constant                   ? constant_vectorcall
                         : takes_only_the_instance(member) ? getter_vectorcall
                                                           : member_vectorcall;
  function->member = &member;
  function->body = body;
  function->source_file = origin.source_file;
  function->name = name.release();
  function->qualname = qualname.release();
  function->module = Py_NewRef(origin.module_name);
  function->doc = doc.release();
  function->defaults = defaults.release();
  function->annotations = annotations.release();
  function->globals = Py_NewRef(globals);
  function->code = code.release();
  function->dict = nullptr;
  function->weakrefs = nullptr;
  function->parameter_names = parameter_names.release();
  function->traceback_name = traceback_name.release();
  function->constant = constant.release();
  function->required = member.parameters.required();
  function->exact_str_parameters = 0;
  function->exact_int_parameters = 0;
  for (int i = 0; i < member.parameters.count; ++i) {
    const unsigned bit = 1u << static_cast<unsigned>(i);
    if (member.parameters[i].rule == TypeRule::exact_str) function->exact_str_parameters |= bit;
    if (member.parameters[i].rule == TypeRule::int_from_number) function->exact_int_parameters |= bit;
  }
  PyObject_GC_Track(function);
  return Ref::steal(reinterpret_cast<PyObject*>(function));
}

}  // namespace orbivane
