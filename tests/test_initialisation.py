"""Loading `orbivane.tools.search`: module object, namespace, the class it
defines, and the process-wide import rules.

Anything that depends on import history (re-imports, failed imports, other
names, fake framework modules, sub-interpreters) runs in a fresh interpreter.
"""

import builtins
import ctypes
import json
import os
import sys
import textwrap
import typing

import pytest

from conftest import run_python
from models import GETTERS, MEMBERS

MODULE = "orbivane.tools.search"
FILE = "orbivane/tools/search"
INIT_ENTRY = "init orbivane.tools.search"

DOC = (
    "\nInternet Search Tool \u2014 DuckDuckGo-based web search.\n"
    "\nNo API key needed. Rate-limited to be respectful.\n"
)
OWN_NAMES = ["__builtins__", "Dict", "Any", "Tool", "ToolResult", "WebSearchTool", "__test__"]
HOST_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__"}

# A build expects the host version it was built for, except test builds
# configured with -DORBIVANE_EXPECTED_PY_VERSION=X.Y, which claim X.Y; export
# the same value when testing such a build.
HOST_VERSION = "%d.%d" % sys.version_info[:2]
EXPECTED_VERSION = os.environ.get("ORBIVANE_EXPECTED_PY_VERSION", HOST_VERSION)

# Child prelude: a stand-in framework module, registered before the import.
FAKE_BASE = """
import sys, types, json, traceback, builtins
base = types.ModuleType("orbivane.tools.base")
sys.modules["orbivane.tools.base"] = base
class ToolResult:
    def __init__(self, **kw): self.__dict__.update(kw)
"""


def with_fake_base(code):
    return FAKE_BASE + textwrap.dedent(code)


def observe(code, *flags):
    """Run `code` in a child that prints one JSON document; return it."""
    proc = run_python(code, *flags)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- the module as imported normally -------------------------------------


def test_module_object(search_module):
    mod = search_module
    assert mod.__name__ == MODULE
    assert mod.__doc__ == DOC
    assert mod.__doc__.encode("utf-8").count(b"\xe2\x80\x94") == 1
    assert mod.__file__ == mod.__spec__.origin
    assert mod.__loader__ is mod.__spec__.loader
    assert mod.__package__ == "orbivane.tools"
    assert not hasattr(mod, "__path__")
    assert sys.modules[MODULE] is mod
    # The host resolves the entry by its plain, unmangled name.
    assert hasattr(ctypes.CDLL(mod.__file__), "PyInit_search")


def test_module_namespace_order_and_values(search_module):
    from orbivane.tools import base

    # Read in a fresh interpreter: tests that take ToolResult away and put it
    # back reorder this process's namespace.
    proc = run_python("import orbivane.tools.search as m; print(list(vars(m)))")
    names = eval(proc.stdout)
    assert names[-len(OWN_NAMES):] == OWN_NAMES
    assert set(names[: -len(OWN_NAMES)]) <= HOST_NAMES
    ns = vars(search_module)
    assert ns["__builtins__"] is builtins
    assert ns["Dict"] is typing.Dict
    assert ns["Any"] is typing.Any
    assert ns["Tool"] is base.Tool
    assert ns["ToolResult"] is base.ToolResult
    assert type(ns["__test__"]) is dict and ns["__test__"] == {}


def test_class_shape(search_module):
    from orbivane.tools import base

    cls = search_module.WebSearchTool
    assert cls.__bases__ == (base.Tool,)
    assert type(cls) is type(base.Tool)
    own = vars(cls)
    assert "__orig_bases__" not in own
    # No constructor, no slots, no class data: besides the host's and abc's
    # bookkeeping, only the five members.
    assert [k for k in own if not k.startswith("__") and k != "_abc_impl"] == list(MEMBERS)
    assert {k for k in own if k.startswith("__")} <= {"__module__", "__doc__", "__abstractmethods__"}
    assert cls.__doc__ == "Search the internet using DuckDuckGo."
    # Every abstract member of Tool is supplied: the inherited constructor works.
    assert isinstance(cls(), base.Tool)


# --- version check --------------------------------------------------------


@pytest.mark.skipif(HOST_VERSION != EXPECTED_VERSION, reason="build targets another host version")
def test_matching_host_imports_without_warning():
    proc = run_python("import orbivane.tools.search", "-W", "error")
    assert (proc.returncode, proc.stderr) == (0, "")


@pytest.mark.skipif(HOST_VERSION == EXPECTED_VERSION, reason="needs a build that targets another host version")
def test_version_mismatch_warns_once_per_initialisation():
    out = observe(
        """
        import sys, json, traceback, warnings
        out = {}
        warnings.simplefilter("error")
        try:
            import orbivane.tools.search
        except Warning as e:
            out["error"] = [type(e).__name__, str(e),
                            [f.filename for f in traceback.extract_tb(e.__traceback__)]]
        warnings.resetwarnings()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import orbivane.tools.search as first
            del sys.modules["orbivane.tools.search"]
            import orbivane.tools.search as again
        out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
        out["same"] = first is again
        print(json.dumps(out))
        """
    )
    text = (
        "compile time Python version %s of module 'orbivane.tools.search' "
        "does not match runtime version %s" % (EXPECTED_VERSION, HOST_VERSION)
    )
    kind, message, files = out.get("error") or (None, "no warning raised", [])
    assert (kind, message) == ("RuntimeWarning", text)
    assert FILE not in files
    assert out["warnings"] == [["RuntimeWarning", text]]
    assert out["same"]


# --- process-wide state ---------------------------------------------------


@pytest.mark.parametrize("how", ["reimport", "reload"])
def test_second_initialisation_is_a_no_op(how):
    out = observe(
        """
        import sys, json, importlib
        import orbivane.tools.search as m
        names = list(vars(m))
        values = {k: v for k, v in vars(m).items() if not k.startswith("__") or k in ("__builtins__", "__test__")}
        cls = m.WebSearchTool
        members = dict(vars(cls))
        # A second run of the import steps would now fail.
        sys.modules["orbivane.tools.base"] = None
        sys.modules["typing"] = None
        if %r == "reimport":
            del sys.modules["orbivane.tools.search"]
            m2 = importlib.import_module("orbivane.tools.search")
        else:
            m2 = importlib.reload(m)
        print(json.dumps({
            "same_module": m2 is m,
            "same_names": list(vars(m2)) == names,
            "same_values": all(vars(m2)[k] is v for k, v in values.items()),
            "same_members": all(vars(m2.WebSearchTool)[k] is v for k, v in members.items()),
            "same_class": m2.WebSearchTool is cls,
        }))
        """ % how
    )
    assert out == {
        "same_module": True,
        "same_names": True,
        "same_values": True,
        "same_members": True,
        "same_class": True,
    }


def test_exec_on_another_module_object_is_refused():
    out = observe(
        """
        import sys, json, importlib.util
        spec = importlib.util.find_spec("orbivane.tools.search")
        early = importlib.util.module_from_spec(spec)   # made before anything is initialised
        import orbivane.tools.search as live
        cls = live.WebSearchTool
        out = {}
        try:
            spec.loader.exec_module(early)
        except BaseException as e:
            out["error"] = [type(e).__name__, str(e)]
        del sys.modules["orbivane.tools.search"]
        import orbivane.tools.search as again
        out["early_filled"] = "WebSearchTool" in vars(early)
        out["live_untouched"] = again is live and again.WebSearchTool is cls
        print(json.dumps(out))
        """
    )
    assert out == {
        "error": [
            "RuntimeError",
            "Module 'search' has already been imported. Re-initialisation is not supported.",
        ],
        "early_filled": False,
        "live_untouched": True,
    }


@pytest.mark.parametrize("registered", [False, True], ids=["registry-empty", "registry-taken"])
def test_import_under_another_name(registered):
    out = observe(
        """
        import sys, json, importlib.util
        origin = importlib.util.find_spec("orbivane.tools.search").origin
        placeholder = object()
        if %r:
            sys.modules["orbivane.tools.search"] = placeholder
        spec = importlib.util.spec_from_file_location("search", origin)
        m = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(m)
        cls = m.WebSearchTool
        entry = sys.modules.get("orbivane.tools.search")
        print(json.dumps({
            "name": m.__name__,
            "file": m.__file__ == origin,
            "loader": m.__loader__ is spec.loader,
            "registry": "module" if entry is m else "placeholder" if entry is placeholder else repr(entry),
            "short_name_registered": "search" in sys.modules,
            "class_module": cls.__module__,
            "member_modules": sorted({cls.execute.__module__, cls._fallback_search.__module__,
                                      cls.__dict__["name"].fget.__module__}),
        }))
        """ % registered
    )
    assert out == {
        "name": "search",
        "file": True,
        "loader": True,
        "registry": "placeholder" if registered else "module",
        "short_name_registered": False,
        "class_module": MODULE,
        "member_modules": [MODULE],
    }


@pytest.mark.parametrize("registered", [False, True], ids=["registry-empty", "registry-taken"])
def test_failed_import_under_another_name_leaves_no_registry_entry(registered):
    out = observe(
        with_fake_base(
            """
        import importlib.util
        class Tool: pass
        base.Tool = Tool
        origin = importlib.util.find_spec("orbivane.tools.search").origin
        placeholder = object()
        if %r:
            sys.modules["orbivane.tools.search"] = placeholder
        spec = importlib.util.spec_from_file_location("search", origin)
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as e:
            failure = str(e)
        entry = sys.modules.get("orbivane.tools.search")
        out = {"failure": failure, "entry": "placeholder" if entry is placeholder else repr(entry)}
        if entry is placeholder:
            del sys.modules["orbivane.tools.search"]
        base.ToolResult = ToolResult
        import orbivane.tools.search as m
        out["fixed"] = hasattr(m, "WebSearchTool")
        print(json.dumps(out))
        """
            % registered
        )
    )
    # The entry the failed step added is taken back; one it found stays.
    assert out == {
        "failure": "cannot import name ToolResult",
        "entry": "placeholder" if registered else "None",
        "fixed": True,
    }


def test_failed_import_leaves_process_uninitialised():
    out = observe(
        with_fake_base(
            """
        import importlib.util
        class Tool: pass
        base.Tool = Tool
        out = {}
        try:
            import orbivane.tools.search
        except ImportError as e:
            out["first"] = [type(e).__name__, str(e)]
        # Run the steps by hand to keep hold of the module object they fill.
        spec = importlib.util.find_spec("orbivane.tools.search")
        held = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(held)
        except ImportError as e:
            out["second"] = [type(e).__name__, str(e)]
        out["held"] = [k for k in ("Tool", "ToolResult", "WebSearchTool") if k in vars(held)]
        out["held_tool"] = vars(held).get("Tool") is Tool
        sys.modules.pop("orbivane.tools.search", None)
        base.ToolResult = ToolResult
        import orbivane.tools.search as m
        out["fixed"] = [m is not held, m.Tool is Tool, m.ToolResult is ToolResult,
                        m.WebSearchTool.__bases__ == (Tool,)]
        print(json.dumps(out))
        """
        )
    )
    assert out == {
        "first": ["ImportError", "cannot import name ToolResult"],
        "second": ["ImportError", "cannot import name ToolResult"],
        "held": ["Tool"],
        "held_tool": True,
        "fixed": [True, True, True, True],
    }


# Each case prepares the stand-in framework (or the builtins) so that the
# exec step fails; the import must fail with exactly the expected exception
# and carry one traceback entry for the initialisation.
INIT_FAILURES = [
    pytest.param(
        "base.ToolResult = ToolResult",
        "ImportError", "cannot import name Tool",
        id="no-Tool",
    ),
    pytest.param(
        "class Tool: pass\nbase.Tool = Tool",
        "ImportError", "cannot import name ToolResult",
        id="no-ToolResult",
    ),
    pytest.param(
        'sys.modules["orbivane.tools.base"] = None',
        "ModuleNotFoundError", "import of orbivane.tools.base halted; None in sys.modules",
        id="no-framework",
    ),
    pytest.param(
        "base.ToolResult = ToolResult\n"
        "class Alias:\n"
        "    def __mro_entries__(self, bases): return [object]\n"
        "base.Tool = Alias()",
        "TypeError", "__mro_entries__ must return a tuple",
        id="mro-entries-list",
    ),
    pytest.param(
        "base.ToolResult = ToolResult\n"
        "class Alias:\n"
        "    def __mro_entries__(self, bases): raise ValueError('no entries')\n"
        "base.Tool = Alias()",
        "ValueError", "no entries",
        id="mro-entries-raises",
    ),
    pytest.param(
        "base.ToolResult = ToolResult\n"
        "class M1(type): pass\n"
        "class M2(type): pass\n"
        "A = M1('A', (), {}); B = M2('B', (), {})\n"
        "class Alias:\n"
        "    def __mro_entries__(self, bases): return (A, B)\n"
        "base.Tool = Alias()",
        "TypeError",
        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
        "subclass of the metaclasses of all its bases",
        id="metaclass-conflict",
    ),
    pytest.param(
        "base.ToolResult = ToolResult\n"
        "class Meta(type):\n"
        "    @classmethod\n"
        "    def __prepare__(mcs, *a, **k): raise LookupError('prepare refused')\n"
        "base.Tool = type.__new__(Meta, 'Tool', (), {})",
        "LookupError", "prepare refused",
        id="prepare-raises",
    ),
    pytest.param(
        "base.ToolResult = ToolResult\n"
        "class Tool:\n"
        "    def __init_subclass__(cls, **kw): raise RuntimeError('subclass refused')\n"
        "base.Tool = Tool",
        "RuntimeError", "subclass refused",
        id="init-subclass-raises",
    ),
    pytest.param(
        "class Tool: pass\nbase.Tool = Tool; base.ToolResult = ToolResult\ndel builtins.property",
        "NameError", "name 'property' is not defined",
        id="no-property",
    ),
    pytest.param(
        "class Tool: pass\nbase.Tool = Tool; base.ToolResult = ToolResult\ndel builtins.enumerate",
        "NameError", "name 'enumerate' is not defined",
        id="no-enumerate",
    ),
]


@pytest.mark.parametrize("setup, kind, message", INIT_FAILURES)
def test_init_failure(setup, kind, message):
    code = FAKE_BASE + "saved = dict(vars(builtins))\n" + setup + """
try:
    import orbivane.tools.search
    out = {"imported": True}
except BaseException as e:
    vars(builtins).update(saved)
    out = {"error": [type(e).__name__, str(e)],
           "entries": [f.name for f in traceback.extract_tb(e.__traceback__) if f.filename == %r]}
print(json.dumps(out))
""" % FILE
    out = observe(code)
    assert out == {"error": [kind, message], "entries": [INIT_ENTRY]}


@pytest.mark.parametrize("resolved", [False, True], ids=["class-base", "mro-entries"])
def test_class_namespace_handed_to_metaclass(resolved):
    out = observe(
        with_fake_base(
            """
            base.ToolResult = ToolResult
            order, calls, seen = [], [], {}
            def names(bases):
                return [b.__name__ if isinstance(b, type) else "alias" for b in bases]
            class Recording(dict):
                def __setitem__(self, key, value):
                    order.append(key)
                    super().__setitem__(key, value)
            class Meta(type):
                @classmethod
                def __prepare__(mcs, *args, **kwargs):
                    calls.append(["prepare", args[0], names(args[1]), len(args), kwargs])
                    return Recording()
                def __new__(mcs, *args, **kwargs):
                    name, bases, ns = args
                    if name != "WebSearchTool":
                        return super().__new__(mcs, *args)
                    calls.append(["new", name, names(bases), type(ns).__name__, kwargs])
                    seen.update(module=ns["__module__"], qualname=ns["__qualname__"], doc=ns["__doc__"],
                                orig=names(ns["__orig_bases__"]) if "__orig_bases__" in ns else None,
                                orig_is_tool="__orig_bases__" in ns and ns["__orig_bases__"][0] is base.Tool,
                                members=[type(ns[k]).__name__ for k in %r])
                    return super().__new__(mcs, *args)
            Real = Meta("Real", (), {})
            if %r:
                class Alias:
                    def __mro_entries__(self, bases):
                        calls.append(["entries", len(bases), bases[0] is base.Tool])
                        return (Real,)
                base.Tool = Alias()
            else:
                base.Tool = Real
            del order[:], calls[:]
            import orbivane.tools.search as m
            cls = m.WebSearchTool
            print(json.dumps({
                "order": order,
                "calls": calls,
                "seen": seen,
                "class": [type(cls).__name__, names(cls.__bases__), m.Tool is base.Tool],
            }))
            """ % (GETTERS, resolved)
        )
    )
    expected_order = ["__module__", "__qualname__", "__doc__"]
    expected_order += ["__orig_bases__"] if resolved else []
    assert out["order"] == expected_order + list(MEMBERS)
    # Only the declared tuple goes to __mro_entries__; the metaclass gets the
    # resolved bases, positionally, with no class keywords.
    assert out["calls"] == ([["entries", 1, True]] if resolved else []) + [
        ["prepare", "WebSearchTool", ["Real"], 2, {}],
        ["new", "WebSearchTool", ["Real"], "Recording", {}],
    ]
    assert out["seen"] == {
        "module": MODULE,
        "qualname": "WebSearchTool",
        "doc": "Search the internet using DuckDuckGo.",
        "orig": ["alias"] if resolved else None,
        "orig_is_tool": resolved,
        "members": ["property"] * 3,
    }
    assert out["class"] == ["Meta", ["Real"], True]


@pytest.mark.parametrize("registered_submodule", [False, True], ids=["names-present", "name-as-submodule"])
def test_registered_framework_module_is_used_directly(registered_submodule):
    # The fake framework module looks like a package, so going through the
    # host's import machinery would show up as a call of its from-list hook.
    out = observe(
        with_fake_base(
            """
        import _frozen_importlib as bootstrap
        base.__path__ = []
        class Tool: pass
        base.Tool = Tool
        if %r:
            sub = types.ModuleType("orbivane.tools.base.ToolResult")
            sys.modules["orbivane.tools.base.ToolResult"] = sub
        else:
            base.ToolResult = sub = ToolResult
        hooked = []
        original = bootstrap._handle_fromlist
        def recording(module, fromlist, *rest, **kw):
            hooked.append([getattr(module, "__name__", None), list(fromlist)])
            return original(module, fromlist, *rest, **kw)
        bootstrap._handle_fromlist = recording
        import orbivane.tools.search as m
        bootstrap._handle_fromlist = original
        print(json.dumps({"hooked": [h for h in hooked if h[0] == "orbivane.tools.base"],
                          "bound": [m.Tool is Tool, m.ToolResult is sub]}))
        """ % registered_submodule
        )
    )
    hooked = [["orbivane.tools.base", ["Tool", "ToolResult"]]] if registered_submodule else []
    assert out == {"hooked": hooked, "bound": [True, True]}


SUBINTERPRETER_SCRIPT = """
import json
try:
    import orbivane.tools.search
    print(json.dumps({"sub": "imported"}), flush=True)
except BaseException as e:
    print(json.dumps({"sub": [type(e).__name__, str(e)]}), flush=True)
"""

REFUSAL = [
    "ImportError",
    "Interpreter change detected - this module can only be loaded into one interpreter per process.",
]


# From 3.12 on the host itself turns away modules without per-interpreter
# slots from isolated sub-interpreters, before the module's own check runs.
@pytest.mark.skipif(sys.version_info >= (3, 12), reason="host refuses the module in sub-interpreters itself")
@pytest.mark.parametrize("first", ["main-imported", "main-failed", "sub-first"])
def test_second_interpreter_is_refused(first):
    pytest.importorskip("_xxsubinterpreters")
    proc = run_python(
        """
        import sys, json
        import _xxsubinterpreters as interpreters
        first = %r
        script = %r
        def main_import():
            try:
                import orbivane.tools.search
                return "imported"
            except BaseException as e:
                return [type(e).__name__, str(e)]
        if first == "main-failed":
            sys.modules["orbivane.tools.base"] = None
        interp = interpreters.create()
        if first == "sub-first":
            interpreters.run_string(interp, script)
            main = main_import()
        else:
            main = main_import()
            interpreters.run_string(interp, script)
        interpreters.destroy(interp)
        print(json.dumps({"main": main}), flush=True)
        """ % (first, SUBINTERPRETER_SCRIPT)
    )
    assert proc.returncode == 0, proc.stderr
    out = {}
    for line in proc.stdout.splitlines():
        out.update(json.loads(line))
    if first == "sub-first":
        assert out == {"sub": "imported", "main": REFUSAL}
    elif first == "main-failed":
        assert out["main"][0] == "ModuleNotFoundError"
        assert out["sub"] == REFUSAL
    else:
        assert out == {"main": "imported", "sub": REFUSAL}
