// The class statement, done by hand as the host's __build_class__ does it:
//
//   class WebSearchTool(Tool):
//       """Search the internet using DuckDuckGo."""
//       @property
//       def name(self) -> str: ...
//       @property
//       def description(self) -> str: ...
//       @property
//       def parameters(self) -> "Dict[str, Any]": ...
//       def execute(self, query: str = "", max_results: int = 5, **kwargs) -> "ToolResult": ...
//       def _fallback_search(self, query: str, max_results: int) -> "ToolResult":
//           """Fallback search without duckduckgo-search library."""
#include "class_definition.h"

#include "bodies.h"
#include "constants.h"
#include "importer.h"
#include "tool_function.h"

namespace orbivane {
namespace {

using C = Constants;

// A read-only property takes `self` and nothing else: one parameter, one required, no defaults, no
// extra keywords and no typed check. With `typed` false, `bind_arguments` never reads slots 1 and
// 2, which a one-parameter member does not fill.
const MemberSpec kName = {
    &C::name, "name", "orbivane.tools.search.WebSearchTool.name", 20,
    1, {&C::self}, 1, {}, nullptr, false, false,
    {{nullptr, &C::str_annotation}}, 1, nullptr, name_body, &C::web_search_text,
};

const MemberSpec kDescription = {
    &C::description, "description", "orbivane.tools.search.WebSearchTool.description", 24,
    1, {&C::self}, 1, {}, nullptr, false, false,
    {{nullptr, &C::str_annotation}}, 1, nullptr, description_body, &C::description_text,
};

const MemberSpec kParameters = {
    &C::parameters, "parameters", "orbivane.tools.search.WebSearchTool.parameters", 28,
    1, {&C::self}, 1, {}, nullptr, false, false,
    {{nullptr, &C::dict_annotation}}, 1, nullptr, parameters_body, nullptr,
};

// Only `self` is required, so `execute(self, "x")` binds `query` to "x" and takes `max_results`
// from `five`. The defaults are listed per parameter, with null for `self`, and once more as the
// tuple `execute_defaults`; the two must agree. Because the member is typed, `query` and
// `max_results` must stay at positions 1 and 2, where `bind_arguments` converts and checks them.
const MemberSpec kExecute = {
    &C::execute, "execute", "orbivane.tools.search.WebSearchTool.execute", 59,
    3, {&C::self, &C::query, &C::max_results}, 1, {nullptr, &C::empty, &C::five}, &C::execute_defaults,
    true, true,
    {{&C::query, &C::str_annotation}, {&C::max_results, &C::int_annotation}, {nullptr, &C::result_annotation}}, 3,
    nullptr, execute_body, nullptr,
};

// All three parameters are required, which also selects the wording of count errors: called with
// two values it reports "takes exactly 3 positional arguments (2 given)".
const MemberSpec kFallbackSearch = {
    &C::fallback_search, "_fallback_search", "orbivane.tools.search.WebSearchTool._fallback_search", 80,
    3, {&C::self, &C::query, &C::max_results}, 3, {}, nullptr, false, true,
    {{&C::query, &C::str_annotation}, {&C::max_results, &C::int_annotation}, {nullptr, &C::result_annotation}}, 3,
    &C::fallback_doc, fallback_search_body, nullptr,
};

const MemberSpec* const kProperties[] = {&kName, &kDescription, &kParameters};
const MemberSpec* const kMethods[] = {&kExecute, &kFallbackSearch};

// getattr(obj, name) where AttributeError means "absent": the value, or an
// empty Ref with no error set.
Ref optional_attribute(PyObject* object, PyObject* name, bool& failed) noexcept {
  Ref value = Ref::steal(PyObject_GetAttr(object, name));
  failed = false;
  if (!value) {
    // Any other exception stays pending and is reported through `failed`, so a caller has to test
    // `failed` before it reads an empty result as "absent".
    if (PyErr_ExceptionMatches(PyExc_AttributeError))
      PyErr_Clear();
    else
      failed = true;
  }
  return value;
}

// PEP 560: a base that is not a class may stand for others.
Ref resolve_bases(PyObject* declared, bool& replaced) noexcept {
  const Constants& k = constants();
  replaced = false;
  Ref resolved = Ref::steal(PyList_New(0));
  if (!resolved) return {};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared); ++i) {
    PyObject* base = PyTuple_GET_ITEM(declared, i);
    Ref entries;
    // Real classes go through unchanged; `__mro_entries__` is looked up only on objects that are
    // not types.
    if (!PyType_Check(base)) {
      bool failed;
      Ref method = optional_attribute(base, k.mro_entries, failed);
      if (failed) return {};
      if (method) {
        // The hook receives the whole tuple of declared bases, not just the one it stands in for.
        entries = Ref::steal(PyObject_CallOneArg(method.get(), declared));
        if (!entries) return {};
        if (!PyTuple_Check(entries.get())) {
          PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
          return {};
        }
        // Set even if the hook returns an equivalent base, since the caller uses it to decide
        // whether `__orig_bases__` is recorded.
        replaced = true;
      }
    }
    // This asks whether a hook answered, not whether it gave anything: an empty tuple removes the
    // base altogether.
    if (entries) {
      for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); ++j)
        if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(entries.get(), j)) != 0) return {};
    } else if (PyList_Append(resolved.get(), base) != 0) {
      return {};
    }
  }
  // With nothing replaced, the declared tuple itself serves as the bases and the list is dropped.
  if (!replaced) return Ref::borrow(declared);
  return Ref::steal(PyList_AsTuple(resolved.get()));
}

// The most derived metaclass of the bases.
Ref choose_metaclass(PyObject* bases) noexcept {
  PyTypeObject* winner = nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); ++i) {
    PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
    // With metaclasses `type` then `ABCMeta`, the second derives from the first and wins. In the
    // opposite order this test fails, but the winner already derives from the candidate and is
    // kept. Two unrelated metaclasses fail both tests and raise the conflict.
    if (winner == nullptr || PyType_IsSubtype(candidate, winner)) {
      winner = candidate;
    } else if (!PyType_IsSubtype(winner, candidate)) {
      PyErr_SetString(PyExc_TypeError,
                      "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                      "metaclasses of all its bases");
      return {};
    }
  }
  // The bases can be empty if `__mro_entries__` returned an empty tuple; `type` is then the
  // metaclass.
  return Ref::borrow(reinterpret_cast<PyObject*>(winner ? winner : &PyType_Type));
}

// Goes through the general item protocol because a metaclass's `__prepare__` may return a mapping
// that is not a dict.
bool set_item(PyObject* mapping, PyObject* key, PyObject* value) noexcept {
  return PyObject_SetItem(mapping, key, value) == 0;
}

bool fill_namespace(PyObject* ns, PyObject* declared, bool replaced, PyObject* globals, PyObject* property) noexcept {
  const Constants& k = constants();
  if (!set_item(ns, k.dunder_module, k.registry_key) || !set_item(ns, k.dunder_qualname, k.WebSearchTool) ||
      !set_item(ns, k.dunder_doc, k.class_doc))
    return false;
  // `__orig_bases__` keeps the bases as they were written, and is added only when they differ from
  // those the class is made with.
  if (replaced && !set_item(ns, k.orig_bases, declared)) return false;
  for (const MemberSpec* spec : kProperties) {
    Ref getter = make_tool_function(*spec, k.WebSearchTool, globals);
    if (!getter) return false;
    // `property` gets a getter alone, so the attribute has no setter or deleter.
    Ref made = Ref::steal(PyObject_CallOneArg(property, getter.get()));
    if (!made || !set_item(ns, k.*spec->name, made.get())) return false;
  }
  for (const MemberSpec* spec : kMethods) {
    Ref method = make_tool_function(*spec, k.WebSearchTool, globals);
    if (!method || !set_item(ns, k.*spec->name, method.get())) return false;
  }
  return true;
}

}  // namespace

// Steps follow the order of a class statement: bases, metaclass, namespace, then the class. The
// function type is readied first because `fill_namespace` creates instances of it. A failure at
// any step returns an empty Ref with the error left pending.
Ref define_web_search_tool(PyObject* globals, PyObject* property) noexcept {
  const Constants& k = constants();
  if (!ready_tool_function_type()) return {};
  Ref tool = lookup_global(globals, k.Tool);
  if (!tool) return {};
  Ref declared = Ref::steal(PyTuple_Pack(1, tool.get()));
  if (!declared) return {};
  bool replaced;
  Ref bases = resolve_bases(declared.get(), replaced);
  if (!bases) return {};
  // Chosen from the resolved bases, since an entry that stood for others would bring the type of a
  // non-class object into the choice.
  Ref metaclass = choose_metaclass(bases.get());
  if (!metaclass) return {};

  bool failed;
  Ref prepare = optional_attribute(metaclass.get(), k.prepare, failed);
  if (failed) return {};
  Ref ns;
  if (prepare) {
    PyObject* args[] = {k.WebSearchTool, bases.get()};
    ns = Ref::steal(PyObject_Vectorcall(prepare.get(), args, 2, nullptr));
  } else {
    // Used only if the metaclass has no `__prepare__`; an error while looking it up has already
    // returned above.
    ns = Ref::steal(PyDict_New());
  }
  if (!ns || !fill_namespace(ns.get(), declared.get(), replaced, globals, property)) return {};

  // The metaclass is called with the resolved bases and the filled namespace, so its own `__new__`
  // and `__init__` run and decide what object comes back.
  PyObject* args[] = {k.WebSearchTool, bases.get(), ns.get()};
  return Ref::steal(PyObject_Vectorcall(metaclass.get(), args, 3, nullptr));
}

}  // namespace orbivane
