"""Packages and clients that fight back: code the tool runs in the middle of
its own work (a module __getattr__, a key's __eq__, exhausted memory) must
not crash it or make it skip its guard."""

import os
import sys
import types

import pytest

from conftest import run_python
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
