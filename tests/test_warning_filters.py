"""What a call does to the process's warning filters: it undoes what the
client's constructor did to them (duckduckgo_search 8.1.1's calls
warnings.simplefilter("always")), and a filters attribute the client broke,
and leaves every other change, by any thread, as it is. Always, not a
setting."""

import sys
import threading
import types
import warnings

import pytest

from conftest import run_python
from orbivane.tools.search import WebSearchTool

from plain_client import PlainClient
from settings_support import configure, install_client, wait_for_abandoned_searches  # noqa: F401

ALWAYS = ("always", None, Warning, None, 0)
DEADLINES = [None, "5"]


class Renamed(PlainClient):
    """Does to the filters what duckduckgo_search 8.1.1's client does."""

    def __init__(self):
        warnings.simplefilter("always")


class Rendezvous(Renamed):
    """Stops in text() until another thread has had its turn."""

    in_search = go = None

    def on_text(self, query, max_results):
        self.in_search.set()
        assert self.go.wait(10)


@pytest.fixture
def rendezvous(monkeypatch):
    Rendezvous.in_search, Rendezvous.go = threading.Event(), threading.Event()
    install_client(monkeypatch, Rendezvous)
    return Rendezvous


@pytest.fixture
def unraisable(monkeypatch):
    """What the guard could not do shows here, not as a failed call."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def assert_unchanged(before_list, before):
    assert warnings.filters is before_list
    assert len(warnings.filters) == len(before) and all(a is b for a, b in zip(warnings.filters, before)), (
        warnings.filters, before)


def no_change(client):
    pass


def always_once(client):
    warnings.simplefilter("always")


def always_twice(client):
    warnings.simplefilter("always")
    warnings.simplefilter("always")


def always_then_fail(client):
    warnings.simplefilter("always")
    raise RuntimeError("search failed")


CALLERS_ALWAYS = {
    "none": lambda: None,
    # An equal entry, which simplefilter takes out: back where it stood.
    "second": lambda: (warnings.filterwarnings("always"), warnings.simplefilter("error", DeprecationWarning)),
    "first": lambda: (warnings.simplefilter("error", DeprecationWarning), warnings.filterwarnings("always")),
}


@pytest.mark.parametrize("change, simplefilters", [(no_change, 0), (always_once, 1), (always_twice, 2),
                                                   (always_then_fail, 1)], ids=lambda v: getattr(v, "__name__", ""))
@pytest.mark.parametrize("callers_always", list(CALLERS_ALWAYS))
@pytest.mark.parametrize("deadline", DEADLINES)
def test_the_constructors_always_filter_is_undone(monkeypatch, configure, unraisable, change, simplefilters,
                                                  callers_always, deadline):
    class Client(PlainClient):
        def __init__(self):
            change(self)

    install_client(monkeypatch, Client)
    if deadline:
        configure(DEADLINE=deadline)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        CALLERS_ALWAYS[callers_always]()
        before_list, before = warnings.filters, list(warnings.filters)
        mutated = []
        # What simplefilter tells of a change: _filters_mutated up to 3.13,
        # _filters_mutated_lock_held from 3.14 on (which the other calls).
        told = "_filters_mutated" if sys.version_info < (3, 14) else "_filters_mutated_lock_held"
        original = getattr(warnings, told)
        monkeypatch.setattr(warnings, told, lambda: (mutated.append(1), original())[1])

        result = WebSearchTool().execute("q")

        assert result.success is (change is not always_then_fail)
        assert_unchanged(before_list, before)
        # Once for each simplefilter, and once after taking it back.
        assert len(mutated) == simplefilters + bool(simplefilters)
        if callers_always != "first":
            with pytest.raises(DeprecationWarning):
                warnings.warn("still an error", DeprecationWarning)
    assert unraisable == []


def test_a_displaced_entry_goes_back_between_its_old_neighbours(monkeypatch):
    class Client(PlainClient):
        def __init__(self):
            # Stands for another thread's change made while the constructor runs.
            warnings.filterwarnings("ignore", message="meanwhile")
            warnings.simplefilter("always")

    install_client(monkeypatch, Client)
    with warnings.catch_warnings():
        CALLERS_ALWAYS["second"]()
        before = list(warnings.filters)
        assert WebSearchTool().execute("q").success
        meanwhile, *rest = warnings.filters
        assert meanwhile[1].pattern == "meanwhile"
        assert [id(f) for f in rest] == [id(f) for f in before]


def filter_in_constructor(client):
    warnings.filterwarnings("error", message="made by the client")


def other_list_in_constructor(client):
    warnings.filters = [ALWAYS]


def always_in_text(client, query, max_results):
    warnings.simplefilter("always")


def always_for_one_category(client):
    warnings.simplefilter("always", UserWarning)


def shown(filters):
    return [(f[0], f[1].pattern) if f[1] is not None else f for f in filters]


@pytest.mark.parametrize("constructor, on_text, expected", [
    (filter_in_constructor, None, lambda before: [("error", "made by the client")] + before),
    (other_list_in_constructor, None, lambda before: [ALWAYS]),
    (always_for_one_category, None, lambda before: [("always", None, UserWarning, None, 0)] + before),
    (None, always_in_text, lambda before: [ALWAYS] + before),
], ids=["filter", "other-list", "always-for-one-category", "always-in-text"])
def test_other_changes_by_the_client_stay(monkeypatch, constructor, on_text, expected):
    # None of these can be told from another thread's change made meanwhile.
    class Client(PlainClient):
        def __init__(self):
            if constructor:
                constructor(self)

    Client.on_text = on_text
    install_client(monkeypatch, Client)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        before = shown(warnings.filters)
        assert WebSearchTool().execute("q").success
        assert shown(warnings.filters) == expected(before)


def as_tuple(client):
    warnings.filters = tuple(warnings.filters)


def as_none(client):
    warnings.filters = None


def deleted(client):
    del warnings.filters


@pytest.mark.parametrize("where", ["constructor", "text"])
@pytest.mark.parametrize("change", [as_tuple, as_none, deleted])
@pytest.mark.parametrize("deadline", DEADLINES)
def test_a_filters_attribute_the_client_broke_is_put_back(monkeypatch, configure, change, where, deadline):
    class Client(PlainClient):
        def __init__(self):
            if where == "constructor":
                change(self)

    if where == "text":
        Client.on_text = lambda client, query, max_results: change(client)
    install_client(monkeypatch, Client)
    if deadline:
        configure(DEADLINE=deadline)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        before_list, before = warnings.filters, list(warnings.filters)

        assert WebSearchTool().execute("q").success

        assert_unchanged(before_list, before)
        with pytest.raises(DeprecationWarning):  # not "warnings.filters must be a list"
            warnings.warn("still an error", DeprecationWarning)


def test_a_warnings_module_put_in_its_place_meanwhile_is_not_touched(monkeypatch):
    stand_in = types.ModuleType("warnings")

    class Client(PlainClient):
        def __init__(self):
            # Stands for another thread's swap while the constructor runs;
            # the client's own `warnings` is still the module the call found.
            sys.modules["warnings"] = stand_in
            warnings.simplefilter("always")

    install_client(monkeypatch, Client)
    monkeypatch.setitem(sys.modules, "warnings", warnings)
    with warnings.catch_warnings():
        before_list, before = warnings.filters, list(warnings.filters)
        stand_in_before = dict(vars(stand_in))

        assert WebSearchTool().execute("q").success

        sys.modules["warnings"] = warnings
        assert_unchanged(before_list, before)
        assert vars(stand_in) == stand_in_before  # not mended with the call's list


def test_a_warnings_module_first_imported_by_the_client_is_mended():
    # Before any `warnings` is imported the call notes the built-in list;
    # the module the constructor imports adopts it, and is the one to mend.
    child = run_python(
        """
        import sys, types, _warnings
        from plain_client import PlainClient

        class Client(PlainClient):
            def __init__(self):
                import warnings
                warnings.filters = tuple(warnings.filters)

        class Failing:
            def __init__(self):
                raise ValueError("no client")

        from orbivane.tools.search import WebSearchTool
        sys.modules["duckduckgo_search"] = types.SimpleNamespace(DDGS=Failing)
        sys.modules.pop("warnings", None)
        print(WebSearchTool().execute("q").error)  # the constructor's error kept while looking
        sys.modules["duckduckgo_search"] = types.SimpleNamespace(DDGS=Client)
        sys.modules.pop("warnings", None)
        assert WebSearchTool().execute("q").success
        import warnings
        assert warnings.filters is _warnings.filters
        warnings.simplefilter("error", DeprecationWarning)
        try:
            warnings.warn("raised as set", DeprecationWarning)
        except DeprecationWarning:
            print("mended")
        """
    )
    assert child.stdout.split() == ["no", "client", "mended"], child.stderr


def test_the_callers_filters_made_after_a_timed_out_call_outlive_the_abandoned_search(monkeypatch, configure):
    class Slow(Renamed):
        delay = 0.5

    install_client(monkeypatch, Slow)
    configure(DEADLINE="0.1")
    with warnings.catch_warnings():
        before = list(warnings.filters)
        assert WebSearchTool().execute("q").success is False
        warnings.filterwarnings("ignore", message="made after the call")
        mine = warnings.filters[0]
        wait_for_abandoned_searches()
        assert warnings.filters == [mine] + before


def test_a_call_inside_catch_warnings_while_an_abandoned_search_runs(monkeypatch, configure):
    class Slow(Renamed):
        delay = 0.5

    install_client(monkeypatch, Slow)
    configure(DEADLINE="0.1")
    tool = WebSearchTool()
    assert tool.execute("q").success is False  # and runs on
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        inner = warnings.filters
        assert tool.execute("q").success is False
        assert warnings.filters is inner and inner[0][0] == "error"
        wait_for_abandoned_searches()
        assert warnings.filters is inner and inner[0][0] == "error"


def test_another_threads_filter_made_during_a_plain_search_stays(rendezvous):
    added = []

    def other_thread():
        assert rendezvous.in_search.wait(10)
        warnings.filterwarnings("ignore", message="the other thread's")
        added.append(warnings.filters[0])
        rendezvous.go.set()

    with warnings.catch_warnings():
        before = list(warnings.filters)
        other = threading.Thread(target=other_thread)
        other.start()
        assert WebSearchTool().execute("q").success
        other.join()
        assert warnings.filters == added + before


def test_another_threads_catch_warnings_block_keeps_its_filters(rendezvous):
    search_returned = threading.Event()
    seen = []

    def other_thread():
        assert rendezvous.in_search.wait(10)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            inner, held = warnings.filters, list(warnings.filters)
            rendezvous.go.set()
            assert search_returned.wait(10)
            seen.append(warnings.filters is inner and inner == held)

    with warnings.catch_warnings():
        other = threading.Thread(target=other_thread)
        other.start()
        assert WebSearchTool().execute("q").success
        search_returned.set()
        other.join()
    assert seen == [True]


def test_after_fork_the_childs_calls_keep_the_childs_filters():
    child = run_python(
        """
        import os, warnings
        from plain_client import PlainClient, install_package

        class Client(PlainClient):
            delay = 2

            def __init__(self):
                warnings.simplefilter("always")

        install_package(Client)
        from orbivane.tools.search import WebSearchTool
        tool = WebSearchTool()
        os.environ["ORBIVANE_SEARCH_DEADLINE"] = "0.1"
        assert tool.execute("q").success is False  # its worker sleeps on
        del os.environ["ORBIVANE_SEARCH_DEADLINE"]
        Client.delay = 0
        pid = os.fork()
        if pid == 0:
            warnings.filterwarnings("ignore", message="the child's own")
            before = list(warnings.filters)
            kept = all(tool.execute("q").success and warnings.filters == before for _ in range(3))
            os._exit(0 if kept else 1)
        print("child", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        """
    )
    assert child.stdout.strip() == "child 0", child.stderr


def test_overlapping_calls_on_threads(monkeypatch):
    class Quick(Renamed):
        delay = 0.01

    install_client(monkeypatch, Quick)
    tool = WebSearchTool()
    with warnings.catch_warnings():
        warnings.filterwarnings("always")
        before = list(warnings.filters)
        threads = [threading.Thread(target=lambda: [tool.execute("q") for _ in range(20)]) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        # Every entry of the caller's stays, in order and as the same object.
        # Two constructors' simplefilter calls interleaved by a thread switch
        # cannot be told apart from each other, so such a rare switch may
        # leave one client entry behind, and nothing else.
        kept = iter(warnings.filters)
        assert all(any(entry is mine for entry in kept) for mine in before)
        left = [entry for entry in warnings.filters if not any(entry is mine for mine in before)]
        assert left in ([], [("always", None, Warning, None, 0)])


@pytest.mark.parametrize("deadline", DEADLINES)
def test_real_legacy_package_under_warnings_as_errors(deadline):
    pytest.importorskip("duckduckgo_search")
    child = run_python(
        """
        import socket, os, warnings
        sock = socket.socket(); sock.bind(("127.0.0.1", 0))
        os.environ["DDGS_PROXY"] = "http://127.0.0.1:%d" % sock.getsockname()[1]
        from orbivane.tools.search import WebSearchTool
        warnings.filterwarnings("always", category=Warning)  # displaced by the client's own
        warnings.filterwarnings("error", category=DeprecationWarning)
        before_list, before = warnings.filters, list(warnings.filters)
        result = WebSearchTool().execute("python asyncio")
        assert result.success is False, result
        assert warnings.filters is before_list
        assert [id(f) for f in warnings.filters] == [id(f) for f in before], (warnings.filters, before)
        try:
            warnings.warn("old API", DeprecationWarning)
        except DeprecationWarning:
            print("still an error")
        """,
        env={"ORBIVANE_SEARCH_DEADLINE": deadline} if deadline else None,
    )
    assert child.stdout.strip() == "still an error", child.stderr
    # The package did warn about its rename: the client ran.
    assert "renamed to `ddgs`" in child.stderr


def test_a_filters_list_longer_than_the_noted_room_is_mended_whole(monkeypatch):
    # Forty entries before the always entry that simplefilter displaces: the
    # call notes them all (past the room it keeps without allocating), and
    # puts the displaced one back where it stood.
    install_client(monkeypatch, Renamed)
    with warnings.catch_warnings():
        warnings.filterwarnings("always")
        for n in range(40):
            warnings.filterwarnings("ignore", message=f"filler {n}")
        before_list, before = warnings.filters, list(warnings.filters)
        assert WebSearchTool().execute("q").success
        assert_unchanged(before_list, before)


@pytest.mark.skipif(sys.version_info < (3, 14), reason="warnings contexts came with 3.14")
@pytest.mark.parametrize("caller", ["in-block", "outside", "after-a-block"])
@pytest.mark.parametrize("other", ["in-block", "outside"])
@pytest.mark.parametrize("deadline", DEADLINES)
@pytest.mark.parametrize("inherit", ["0", "1"], ids=["own-context", "inherited-context"])
def test_with_context_aware_warnings_the_list_in_effect_is_mended(caller, other, deadline, inherit):
    # Each thread's simplefilter changes the list in effect on it: its
    # block's own, or warnings.filters outside every block, as on the
    # deadline's worker, which runs each search in a context of its own. A
    # thread that inherits its starter's context (as free-threaded builds
    # have it) shares the starter's block. The other thread's identical
    # always filter, made while the constructor runs, stays; where it shares
    # the caller's list, it stands in front.
    child = run_python(
        """
        import contextlib, os, sys, threading, warnings
        from plain_client import PlainClient, install_package
        from orbivane.tools.search import WebSearchTool

        caller, other = os.environ["CALLER"], os.environ["OTHER"]
        made, go, checked = threading.Event(), threading.Event(), threading.Event()

        class Client(PlainClient):
            def __init__(self):
                warnings.simplefilter("always")
                made.set()
                assert go.wait(10)

        install_package(Client)

        def block(inside):
            return warnings.catch_warnings() if inside else contextlib.nullcontext()

        seen = []
        def other_thread():
            with block(other == "in-block"):
                assert made.wait(10)
                warnings.simplefilter("always")
                warnings.filterwarnings("ignore", message="the other thread's")
                mine = warnings._get_filters()
                seen.append((mine, list(mine)))
                go.set()
                assert checked.wait(10)
                seen.append(mine is warnings._get_filters() and mine == seen[0][1])

        assert sys.flags.context_aware_warnings
        if caller == "after-a-block":
            with warnings.catch_warnings():
                pass
        with block(caller == "in-block"):
            warnings.simplefilter("error", DeprecationWarning)
            ours = warnings._get_filters()
            assert (ours is warnings.filters) is (caller != "in-block")
            before = list(ours)
            thread = threading.Thread(target=other_thread, daemon=True)  # a failed check ends the child
            thread.start()
            assert WebSearchTool().execute("q").success
            theirs, their_own = seen[0]
            assert warnings._get_filters() is ours
            if ours is theirs:  # one list for both: it holds the other thread's changes
                assert ours == their_own, (ours, their_own)
            else:
                assert len(ours) == len(before) and all(a is b for a, b in zip(ours, before)), (ours, before)
                assert theirs == their_own, (theirs, their_own)
            try:
                warnings.warn("raised as set", DeprecationWarning)
                print(ours is theirs)
            except DeprecationWarning:
                print(ours is not theirs)
            checked.set()
            thread.join()
        print(seen[1])
        """,
        "-X", "context_aware_warnings=1", "-X", f"thread_inherit_context={inherit}",
        env={"CALLER": caller, "OTHER": other, **({"ORBIVANE_SEARCH_DEADLINE": deadline} if deadline else {})},
    )
    assert child.stdout.split() == ["True", "True"], child.stderr
