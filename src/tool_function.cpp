// The members' function type, shaped after the host's own function type:
// a vectorcall slot, binding as a method like PyMethod_New (which lets the
// host call `tool.execute(...)` without making a bound method), and the
// attributes that inspect, typing and pydoc read from a function.
#include "tool_function.h"

#include <structmember.h>

#include <new>

#include "binding.h"
#include "compat.h"
#include "traceback.h"

namespace orbivane {
namespace {

PyObject* bind_and_run(ToolFunction* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

// Every call enters here. A call with just `self` on a constant member returns at once, and
// anything else goes on to bind_and_run under the recursion guard.
PyObject* tool_function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
  auto* function = reinterpret_cast<ToolFunction*>(callable);
  const MemberSpec& spec = *function->spec;
  // PyVectorcall_NARGS strips the flag bit a caller may set in `nargsf`, so comparing `nargsf`
  // itself with 1 would miss such calls. The count includes `self`: `tool.name()` arrives as 1.
  // Calls with more, fewer or keyword arguments take the full path, where binding reports the
  // mistakes.
  if (spec.constant_result && kwnames == nullptr && PyVectorcall_NARGS(nargsf) == 1) {
    // `tool.name`: nothing to bind, nothing to run.
    PyObject* result = constants().*spec.constant_result;
    // The constants table keeps its own reference, and the caller gets a new one.
    Py_INCREF(result);
    return result;
  }
  // A member can reach itself again through user code (a subclass, a
  // client, a ToolResult that calls back), so each call counts against the
  // host's recursion limit as its own C functions do: deep re-entry is a
  // RecursionError, never a blown C stack.
  if (!compat::enter_recursive_call()) return nullptr;
  // bind_and_run reports failure by returning null and lets no C++ exception out, so the leave
  // below is reached on success and failure alike and the recursion count stays balanced.
  PyObject* result = bind_and_run(function, args, nargsf, kwnames);
  compat::leave_recursive_call();
  return result;
}

PyObject* bind_and_run(ToolFunction* function, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
  const MemberSpec& spec = *function->spec;
  // Not initialised, and read only after Binding::bound. Its size matches MemberSpec::parameters,
  // so a member with a fourth parameter needs both enlarged.
  PyObject* bound[3];
  // Declared at function scope so that what bind_arguments leaves in it lives until the body has
  // returned.
  Ref converted;
  switch (bind_arguments(spec, args, nargsf, kwnames, bound, converted)) {
    case Binding::bound:
      break;
    // The body has not started, so the entry points at the member's definition line.
    case Binding::failed:
      add_traceback_entry(spec.traceback_name, spec.line, function->globals);
      return nullptr;
    case Binding::failed_without_entry:
      return nullptr;
  }
  // `line` starts at the definition and is moved on by the body, which gets `call` by reference.
  // The failure entry below reads whatever line the body set last.
  BodyCall call{function, bound, spec.line};
  Ref result;
  // The host's C frames cannot carry a C++ exception, and one leaving this noexcept function would
  // end the process. Each is turned into a host error here.
  try {
    result = spec.body(call);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in orbivane.tools.search");
  }
  // `result` is still empty after a caught exception, so this one test covers those as well as a
  // body that returned null.
  if (!result) add_traceback_entry(spec.traceback_name, call.line, function->globals);
  return result.release();
}

// Access through the class arrives with a null instance and yields the function itself, while
// access through an instance yields a bound method holding references to both.
PyObject* tool_function_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept {
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

// `%U` needs a str, which is why set_qualname refuses anything else, deletion included.
PyObject* tool_function_repr(PyObject* self) noexcept {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<ToolFunction*>(self)->qualname, self);
}

// Reports every reference the function owns, so that the collector can find cycles, such as one
// through `globals`. A new owned field must be added here and in tool_function_clear. `spec` is no
// host object and `weakrefs` is not owned, so neither is visited.
int tool_function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
  auto* f = reinterpret_cast<ToolFunction*>(self);
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->dict);
  return 0;
}

// Runs from the collector to break a cycle and again from dealloc. Py_CLEAR sets a field to null
// before dropping its reference, so code run by that drop never meets a dangling pointer, and a
// second pass does nothing.
int tool_function_clear(PyObject* self) noexcept {
  auto* f = reinterpret_cast<ToolFunction*>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->dict);
  return 0;
}

// The order matters: untracking first keeps the collector from traversing a half-cleared object,
// weak references go while the fields are still whole, and the memory is released last, by the
// counterpart of PyObject_GC_New.
void tool_function_dealloc(PyObject* self) noexcept {
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<ToolFunction*>(self)->weakrefs) PyObject_ClearWeakRefs(self);
  tool_function_clear(self);
  PyObject_GC_Del(self);
}

// Setters validate like the host's function attributes do.
PyObject* get_field(PyObject* field) noexcept {
  PyObject* value = field ? field : Py_None;
  Py_INCREF(value);
  return value;
}

// The host passes null for a deletion, which is treated as assigning None. So `del f.__defaults__`
// stores None, while `del f.__name__` fails the str test and raises TypeError with the field
// unchanged.
int set_field(PyObject** field, PyObject* value, bool (*accepts)(PyObject*), const char* message) noexcept {
  if (value == nullptr) value = Py_None;
  if (!accepts(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_INCREF(value);
  // Stores the new value before dropping the old one, because that drop can run code that reads
  // the field again.
  Py_XSETREF(*field, value);
  return 0;
}

// Expands to use a variable called `self`, so the accessors below must name their first parameter
// that way.
#define TOOL_FUNCTION_FIELD(field) (&reinterpret_cast<ToolFunction*>(self)->field)

PyObject* get_name(PyObject* self, void*) noexcept { return get_field(*TOOL_FUNCTION_FIELD(name)); }
int set_name(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(TOOL_FUNCTION_FIELD(name), value, [](PyObject* v) { return bool(PyUnicode_Check(v)); },
                   "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) noexcept { return get_field(*TOOL_FUNCTION_FIELD(qualname)); }
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(TOOL_FUNCTION_FIELD(qualname), value, [](PyObject* v) { return bool(PyUnicode_Check(v)); },
                   "__qualname__ must be set to a string object");
}
PyObject* get_defaults(PyObject* self, void*) noexcept { return get_field(*TOOL_FUNCTION_FIELD(defaults)); }
// Changes what introspection reports. Calls take their defaults from the spec, since
// bind_arguments is handed that and not the function.
int set_defaults(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(TOOL_FUNCTION_FIELD(defaults), value,
                   [](PyObject* v) { return v == Py_None || PyTuple_Check(v); },
                   "__defaults__ must be set to a tuple object");
}
PyObject* get_kwdefaults(PyObject* self, void*) noexcept { return get_field(*TOOL_FUNCTION_FIELD(kwdefaults)); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(TOOL_FUNCTION_FIELD(kwdefaults), value,
                   [](PyObject* v) { return v == Py_None || PyDict_Check(v); },
                   "__kwdefaults__ must be set to a dict object");
}
PyObject* get_annotations(PyObject* self, void*) noexcept {
  PyObject** field = TOOL_FUNCTION_FIELD(annotations);
  if (*field == nullptr || *field == Py_None) {
    PyObject* fresh = PyDict_New();  // as the host does after `del f.__annotations__`
    if (fresh == nullptr) return nullptr;
    // The new dictionary is stored, not just returned, so that `f.__annotations__["x"] = int` is
    // still there at the next read. The field takes over the first reference, and get_field adds
    // the caller's.
    Py_XSETREF(*field, fresh);
  }
  return get_field(*field);
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
  return set_field(TOOL_FUNCTION_FIELD(annotations), value,
                   [](PyObject* v) { return v == Py_None || PyDict_Check(v); },
                   "__annotations__ must be set to a dict object");
}
PyObject* get_closure(PyObject*, void*) noexcept { Py_RETURN_NONE; }

#undef TOOL_FUNCTION_FIELD

// `__closure__` has no setter and is therefore read-only. The generic `__dict__` accessors find
// their field through tp_dictoffset and create the dictionary on first use.
PyGetSetDef tool_function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None. The two writable rows accept any object without a check,
// unlike the setters above.
PyMemberDef tool_function_members[] = {
    {"__module__", T_OBJECT, offsetof(ToolFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(ToolFunction, doc), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(ToolFunction, globals), READONLY, nullptr},
    {"__code__", T_OBJECT, offsetof(ToolFunction, code), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject tool_function_type = [] {
  PyTypeObject type{};
  // Value initialisation leaves the count at zero, so the reference a static type starts with is
  // set by hand.
  Py_SET_REFCNT(&type, 1);
  type.tp_name = "orbivane.tools.search.tool_function";
  type.tp_doc = "A member of WebSearchTool: a function that binds its own arguments.";
  type.tp_basicsize = sizeof(ToolFunction);
  // The method descriptor flag promises that calling the function with the instance put first
  // equals calling the bound method, which tool_function_descr_get keeps true.
  type.tp_flags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  type.tp_vectorcall_offset = offsetof(ToolFunction, vectorcall);
  // Goes through the same vectorcall slot, so tuple-and-dict calls behave like vectorcalls.
  type.tp_call = PyVectorcall_Call;
  type.tp_descr_get = tool_function_descr_get;
  type.tp_repr = tool_function_repr;
  type.tp_traverse = tool_function_traverse;
  type.tp_clear = tool_function_clear;
  type.tp_dealloc = tool_function_dealloc;
  type.tp_getset = tool_function_getset;
  type.tp_members = tool_function_members;
  type.tp_dictoffset = offsetof(ToolFunction, dict);
  type.tp_weaklistoffset = offsetof(ToolFunction, weakrefs);
  return type;
}();

// A code object that describes the parameters, which is what the host's
// signature introspection reads. It is never executed.
Ref make_code(const MemberSpec& spec, PyObject* name) noexcept {
  const Constants& k = constants();
  Ref empty = Ref::steal(reinterpret_cast<PyObject*>(
      PyCode_NewEmpty(kSourceFile, PyUnicode_AsUTF8(name), spec.line)));
  if (!empty) return {};
  // With three parameters and extra keywords this is 4: co_argcount stays 3, and `kwargs` takes
  // index 3, where CO_VARKEYWORDS tells introspection to look for it.
  const Py_ssize_t locals = spec.parameter_count + (spec.extra_keywords ? 1 : 0);
  Ref varnames = Ref::steal(PyTuple_New(locals));
  if (!varnames) return {};
  for (int i = 0; i < spec.parameter_count; ++i) {
    // PyTuple_SET_ITEM takes over a reference, so the table's own must be matched by a new one.
    Py_INCREF(k.*spec.parameters[i]);
    PyTuple_SET_ITEM(varnames.get(), i, k.*spec.parameters[i]);
  }
  if (spec.extra_keywords) {
    Py_INCREF(k.kwargs);
    PyTuple_SET_ITEM(varnames.get(), spec.parameter_count, k.kwargs);
  }
  const int flags = CO_OPTIMIZED | CO_NEWLOCALS | (spec.extra_keywords ? CO_VARKEYWORDS : 0);
  Ref replace = Ref::steal(PyObject_GetAttrString(empty.get(), "replace"));
  if (!replace) return {};
  Ref no_args = Ref::steal(PyTuple_New(0));
  // The `i` format reads an int from the variable arguments, hence the cast of `locals`. The count
  // must agree with the length of co_varnames.
  Ref changes = Ref::steal(Py_BuildValue("{s:i,s:i,s:O,s:i}", "co_argcount", spec.parameter_count, "co_nlocals",
                                         static_cast<int>(locals), "co_varnames", varnames.get(), "co_flags", flags));
  if (!no_args || !changes) return {};
  return Ref::steal(PyObject_Call(replace.get(), no_args.get(), changes.get()));
}

}  // namespace

bool ready_tool_function_type() noexcept { return PyType_Ready(&tool_function_type) == 0; }

// Everything that can fail with an error to unwind is built before the allocation, so a
// half-filled function never has to be torn down. The spec is kept by address and must outlive the
// function.
Ref make_tool_function(const MemberSpec& spec, PyObject* class_name, PyObject* globals) noexcept {
  const Constants& k = constants();
  PyObject* name = k.*spec.name;
  Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", class_name, name));
  if (!qualname) return {};
  Ref code = make_code(spec, name);
  if (!code) return {};
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return {};
  for (int i = 0; i < spec.annotation_count; ++i) {
    const Annotation& a = spec.annotations[i];
    PyObject* key = a.parameter ? k.*a.parameter : k.return_key;
    if (PyDict_SetItem(annotations.get(), key, k.*a.annotation) != 0) return {};
  }

  // The memory past the object header is not initialised, so each field, a newly added one
  // included, must be set before tracking.
  auto* function = PyObject_GC_New(ToolFunction, &tool_function_type);
  if (function == nullptr) return {};
  function->vectorcall = tool_function_vectorcall;
  function->spec = &spec;
  Py_INCREF(name);
  function->name = name;
  function->qualname = qualname.release();
  Py_INCREF(k.registry_key);
  function->module = k.registry_key;
  function->doc = Ref::borrow(spec.doc ? k.*spec.doc : Py_None).release();
  function->defaults = Ref::borrow(spec.defaults_tuple ? k.*spec.defaults_tuple : Py_None).release();
  function->kwdefaults = Ref::borrow(Py_None).release();
  function->annotations = annotations.release();
  Py_INCREF(globals);
  function->globals = globals;
  function->code = code.release();
  function->dict = nullptr;
  function->weakrefs = nullptr;
  // Comes last because the collector may traverse the function from here on.
  PyObject_GC_Track(function);
  return Ref::steal(reinterpret_cast<PyObject*>(function));
}

}  // namespace orbivane
