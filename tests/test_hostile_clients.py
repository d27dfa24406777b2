"""Packages and clients that fight back: code the tool runs in the middle of
its own work (a module __getattr__, a key's __eq__, exhausted memory) must
not crash it or make it skip its guard."""

import os
import sys
import types

import pytest

from conftest import run_python
from plain_client import fake_client
from settings_support import install_client
from orbivane.tools.search import WebSearchTool


def test_package_that_leaves_the_registry_while_asked_for_ddgs(monkeypatch):
    class Vanishing(types.ModuleType):
        def __getattr__(self, name):
            # Drops the registry's reference, the last one but the tool's.
            sys.modules["duckduckgo_search"] = None
            raise AttributeError(name)

    monkeypatch.setitem(sys.modules, "duckduckgo_search", Vanishing("duckduckgo_search"))
    calls = []

    class Tool(WebSearchTool):
        def _fallback_search(self, query, max_results):
            calls.append((query, max_results))
            return "fallback"

    # The package is gone, so the import fails: the fallback.
    assert Tool().execute("q") == "fallback"
    assert calls == [("q", 5)]


def test_failing_attribute_read_on_a_loaded_package_is_not_reported_twice():
    proc = run_python(
        """
        import sys, types
        class Broken(types.ModuleType):
            def __getattr__(self, name):
                raise ValueError("broken package")
        sys.modules["duckduckgo_search"] = Broken("duckduckgo_search")
        import orbivane.tools.search as m
        try:
            m.WebSearchTool().execute("q")
        except ValueError as e:
            print("raised", e)
        """
    )
    # The tool's own look at the loaded package counts the failure as "no
    # DDGS" without a word; the import system then meets it again and, as
    # `from duckduckgo_search import DDGS` would, lets it propagate.
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "raised broken package\n", "")


def test_client_class_whose_bases_change_during_the_context_lookup(monkeypatch):
    armed = [False]

    class Key(str):
        def __hash__(self):
            return hash("__exit__")

        def __eq__(self, other):
            if armed[0]:
                armed[0] = False
                Client.__bases__ = (Plain,)
            return False

    class Plain:
        def __enter__(self):
            return self

        def __exit__(self, *exc_info):
            return None

        def text(self, query, max_results):
            return [{"title": "t"}]

    Lookalike = type("Lookalike", (), {Key("zz"): 1})
    # A long MRO, so that its old tuple is really freed when it is replaced.
    fillers = [type(f"Filler{i}", (), {}) for i in range(25)]
    Client = type("Client", (Lookalike, *fillers, Plain), {})
    package = types.ModuleType("duckduckgo_search")
    package.DDGS = Client
    monkeypatch.setitem(sys.modules, "duckduckgo_search", package)
    armed[0] = True
    result = WebSearchTool().execute("q")
    assert (result.content, result.success) == ("1. t\n   \n   URL: ", True)


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit defeats the sanitizer")
@pytest.mark.skipif(sys.platform != "linux", reason="needs RLIMIT_AS")
def test_memory_running_out_while_formatting_stays_inside_the_guard():
    proc = run_python(
        """
        import itertools, resource, sys, types
        calls = []
        class Client:
            def __enter__(self):
                return self
            def __exit__(self, *exc_info):
                calls.append(exc_info[0].__name__ if exc_info[0] else None)
            def text(self, query, max_results):
                return itertools.repeat({"title": "t"}, 20_000_000)
        package = types.ModuleType("duckduckgo_search")
        package.DDGS = Client
        sys.modules["duckduckgo_search"] = package
        from orbivane.tools.search import WebSearchTool
        tool = WebSearchTool()
        # Room for the item list, not for the entries made from it.
        used = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        limit = 600 * 2**20 + used
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        result = tool.execute("q")
        print(result.success, result.error, calls)
        """
    )
    assert proc.stdout == "False  ['MemoryError']\n", proc.stderr


def test_exit_descriptor_that_deletes_itself_while_bound():
    # pow(descriptor, client, owner) calls the descriptor's __pow__, which
    # deletes the descriptor from the class; pow then still reads it to
    # report that nothing took the operands. The debug allocator scribbles
    # over freed memory, so a descriptor that the lookup did not keep alive
    # for its __get__ would crash the child.
    proc = run_python(
        """
        import sys, types
        class Exit:
            __get__ = pow
            def __pow__(self, other, modulo):
                del Client.__exit__  # the class held the only other reference
                return NotImplemented
        class Client:
            def __enter__(self): return self
        Client.__exit__ = Exit()
        package = types.ModuleType("duckduckgo_search")
        package.DDGS = Client
        sys.modules["duckduckgo_search"] = package
        from orbivane.tools.search import WebSearchTool
        print(WebSearchTool().execute("q").error)
        """,
        env={"PYTHONMALLOC": "debug"},
    )
    assert (proc.returncode, proc.stdout) == (
        0,
        "unsupported operand type(s) for ** or pow(): 'Exit', 'Client', 'type'\n",
    ), proc.stderr


# --- callers that re-enter the tool ----------------------------------------

# Each child wires the tool back into itself; run apart, since the fault this
# guards against is a blown C stack, which would take pytest down with it.
RE_ENTRY = """
import functools, sys, types
import orbivane.tools.search as search
from orbivane.tools.search import WebSearchTool
tool = WebSearchTool()
package = types.ModuleType("duckduckgo_search")
sys.modules["duckduckgo_search"] = package
class Client:
    def __enter__(self): return self
    def __exit__(self, *exc_info): return False
    text = WebSearchTool.execute
class Deep(WebSearchTool):
    _fallback_search = WebSearchTool.execute
"""


@pytest.mark.parametrize(
    "wiring, outcome",
    [
        # Outside the guards: the RecursionError reaches the caller.
        ('sys.modules["duckduckgo_search"] = None; tool = Deep()', "raised RecursionError"),
        ('search.ToolResult = functools.partial(tool.execute, "")', "raised RecursionError"),
        # Inside the search guard: each level below hands the one above a
        # failure record as its client, which is no context manager.
        ('package.DDGS = functools.partial(tool.execute, "q")', "record __exit__"),
        ("package.DDGS = Client", "record 'ToolResult' object is not iterable"),
    ],
    ids=["fallback-is-execute", "record-is-execute", "client-is-execute", "text-is-execute"],
)
def test_deep_re_entry_is_a_recursion_error(wiring, outcome):
    proc = run_python(
        RE_ENTRY
        + wiring
        + """
try:
    result = tool.execute("q")
    print("record", result.error if result.success is False else result)
except RecursionError:
    print("raised RecursionError")
"""
    )
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, outcome + "\n", "")


@pytest.mark.parametrize("limit", [100, 1000])
def test_member_calls_count_against_the_recursion_limit(limit):
    # A chain of member calls with no Python frame between them: each call
    # counts as the frame it stands for, so the chain ends at the recursion
    # limit on every host version, not at whatever the host's C guard allows
    # (from 3.12 on, a much larger budget of its own). Each level leaves one
    # traceback entry.
    proc = run_python(
        RE_ENTRY
        + f"""
import traceback
sys.modules["duckduckgo_search"] = None
sys.setrecursionlimit({limit})
try:
    Deep().execute("q")
except RecursionError as e:
    names = [frame.f_code.co_name for frame, _ in traceback.walk_tb(e.__traceback__)]
    print(names.count("orbivane.tools.search.WebSearchTool.execute"))
"""
    )
    assert proc.returncode == 0, proc.stderr[-2000:]
    # Up to a few frames of this script and the import machinery count too
    # where the host counts Python frames and C calls together (3.10, 3.11).
    assert limit - 10 <= int(proc.stdout) <= limit


# --- a package whose DDGS cannot be read ----------------------------------

@pytest.mark.parametrize("error", [RuntimeError("broken"), KeyboardInterrupt()], ids=["RuntimeError", "KeyboardInterrupt"])
def test_failing_read_of_ddgs_propagates_unchanged(monkeypatch, error):
    class Flaky(types.ModuleType):
        reads = 0

        def __getattr__(self, name):
            # The tool's look at the loaded package finds DDGS; the read that
            # takes it then fails.
            Flaky.reads += 1
            if Flaky.reads > 1:
                raise error
            return object

    monkeypatch.setitem(sys.modules, "duckduckgo_search", Flaky("duckduckgo_search"))

    class Tool(WebSearchTool):
        def _fallback_search(self, query, max_results):
            raise AssertionError("only an ImportError means there is no package")

    with pytest.raises(type(error)) as raised:
        Tool().execute("q")
    assert raised.value is error


# --- the caller's exception state -------------------------------------------

class RaisingClient:
    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return self.swallow

    swallow = False

    def text(self, query, max_results):
        raise ValueError("rate limited")


class SwallowingClient(RaisingClient):
    swallow = True


@pytest.mark.parametrize(
    "client",
    [RaisingClient, SwallowingClient, None, "fallback fails"],
    ids=["failure-record", "exit-swallows", "fallback", "fallback-failure-record"],
)
def test_calls_leave_the_handled_exception_as_they_found_it(monkeypatch, client):
    if client == "fallback fails":
        monkeypatch.setenv("ORBIVANE_INSTANT_ANSWER_HOST", "127.0.0.1:9")  # a closed port
        client = None
    if client is None:
        monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    else:
        package = types.ModuleType("duckduckgo_search")
        package.DDGS = client
        monkeypatch.setitem(sys.modules, "duckduckgo_search", package)

    class Tool(WebSearchTool):
        def _fallback_search(self, query, max_results):
            if os.environ.get("ORBIVANE_INSTANT_ANSWER_HOST"):
                return super()._fallback_search(query, max_results)
            return "fallback"

    tool = Tool()

    def worker():
        tool.execute("q")
        yield sys.exc_info()[1]
        try:
            raise KeyError("new")
        except KeyError as e:
            yield e.__context__

    try:
        raise RuntimeError("outer")
    except RuntimeError as outer:
        generator = worker()
        # Resumed inside the caller's handler, the generator sees the
        # caller's exception, as any generator would...
        assert next(generator) is outer
        tool.execute("q")
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)
    # ...but it must not keep it: its own slot was empty before the call.
    assert next(generator) is None


def _fresh(text):
    # A string no one else holds, so that dropping the item's reference
    # frees it; built at run time, never a shared constant.
    return "".join([text, "!" * 40])


def _drop_from_item(item, key):
    del item[key]
    # Same-sized strings made at once take the freed memory, so that a
    # value read through a stale pointer shows as their text.
    return [_fresh("Z" * len(key)) for _ in range(64)]


class LookalikeKey(str):
    """A key sharing another key's hash, whose __eq__ runs during that lookup."""

    def __new__(cls, text, of, action):
        key = super().__new__(cls, text)
        key.of, key.action = of, action
        return key

    def __hash__(self):
        return hash(self.of)

    def __eq__(self, other):
        self.action()
        return False


class DroppingFormat:
    def __init__(self, action):
        self.action = action

    def __format__(self, spec):
        self.action()
        return "formatted"


def _lookup_drops_title(item, values, drop):
    # Looking up "body" meets the lookalike first (it was there before
    # "body"), whose __eq__ drops "title", read just before, from the item.
    item[LookalikeKey("lookalike", "body", lambda: drop("title"))] = 0
    item.update(values)
    return "1. {title}\n   {body}\n   URL: {href}"


def _format_drops_body(item, values, drop):
    # Formatting the title runs code that drops "body", already read.
    item.update(values, title=DroppingFormat(lambda: drop("body")))
    return "1. formatted\n   {body}\n   URL: {href}"


def test_a_registry_lookup_that_fails_once_fails_the_import(monkeypatch):
    # As `from duckduckgo_search import DDGS` would: the error the lookup
    # raised propagates, and the lookup is not made again to find it gone.
    raised = []

    def fail_once():
        if armed and not raised:
            raised.append(True)
            raise RuntimeError("registry lookup failed")

    armed = False
    # The lookalike goes in first, so that the package's lookup meets it.
    monkeypatch.delitem(sys.modules, "duckduckgo_search", raising=False)
    monkeypatch.setitem(sys.modules, LookalikeKey("lookalike", "duckduckgo_search", fail_once), 0)
    package = types.ModuleType("duckduckgo_search")
    package.DDGS = object
    monkeypatch.setitem(sys.modules, "duckduckgo_search", package)
    armed = True
    with pytest.raises(RuntimeError, match="registry lookup failed"):
        WebSearchTool().execute("q")
    armed = False


@pytest.mark.parametrize("hostile", [_lookup_drops_title, _format_drops_body],
                         ids=["key __eq__ drops a value read before", "__format__ drops a value read before"])
def test_values_read_stay_alive_while_the_item_changes(monkeypatch, hostile):
    values = {"title": _fresh("Title"), "body": _fresh("Body"), "href": _fresh("https://example.org/")}
    item = {}
    junk = []

    def drop(key):
        if armed and not junk:
            junk.append(_drop_from_item(item, key))

    armed = False
    expected = hostile(item, values, drop).format(**values)

    install_client(monkeypatch, fake_client(items=[item]))
    del values  # the item holds the only references now
    armed = True
    result = WebSearchTool().execute("q")
    assert junk, "the hostile code never ran"
    assert (result.success, result.content) == (True, expected)
    assert result.data["results"][0] is item
