"""ORBIVANE_SEARCH_CACHE_TTL: successful results answered again without a
search, as new records of copies. The cache lives as long as the process,
so every test searches for queries of its own."""

import array
import dataclasses
import decimal
import sys
import threading
import time
import types

import pytest

import orbivane.tools.search as search
from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from conftest import run_python
from fake_ddgs import fake_ddgs  # noqa: F401
from plain_client import fake_client
from settings_support import FallbackRecorder, configure, install_client, unique  # noqa: F401

CAPACITY = 256


def nested_item(n):
    return {"title": f"T{n}", "body": "b", "href": "h", "extra": {"tags": ["x"], "rank": (n, [n])}}


@pytest.fixture
def cached(configure, fake_ddgs):
    configure(CACHE_TTL="60")
    fake_ddgs.text_result = [nested_item(1), nested_item(2)]
    return fake_ddgs


def searches(fake):
    return [entry[2][0] for entry in fake.entries("text")]


def test_a_repeat_is_answered_from_the_cache_as_new_copies(cached, unique, monkeypatch):
    built = []
    monkeypatch.setitem(vars(search), "ToolResult", lambda **kw: built.append(list(kw)) or ToolResult(**kw))
    tool = WebSearchTool()

    first = tool.execute(unique, 2)
    first.data["results"][0]["extra"]["tags"].append("changed by the caller")
    first.data["results"][1]["extra"]["rank"][1].append("deep")
    second = tool.execute(unique, 2)
    second.data["results"].append("more")
    third = tool.execute(unique, 2)

    assert searches(cached) == [unique]
    assert built == [["content", "data"]] * 3
    for later in (second, third):
        assert later.content == first.content and later.success is True and later.error is None
    assert third.data == {"results": [nested_item(1), nested_item(2)]}
    assert third.data["results"] is not second.data["results"]
    assert third.data["results"][0] is not cached.text_result[0]


def test_the_key_is_package_query_and_count(cached, unique, configure, monkeypatch):
    monkeypatch.setitem(sys.modules, "ddgs", cached.module)  # what auto imports first
    tool = WebSearchTool()
    tool.execute(unique, 2)
    tool.execute(unique, 3)
    tool.execute(unique + " ", 2)
    configure(PACKAGE="auto")  # the same client, but another setting
    tool.execute(unique, 2)
    tool.execute(unique, 2)
    assert searches(cached) == [unique, unique, unique + " ", unique]


def test_entries_expire(cached, unique, configure):
    configure(CACHE_TTL="0.2")
    tool = WebSearchTool()
    tool.execute(unique)
    tool.execute(unique)
    time.sleep(0.3)
    tool.execute(unique)
    assert searches(cached) == [unique, unique]


@pytest.mark.parametrize("ttl, searched, copied", [("0", 2, False), ("60", 1, True)])
def test_a_zero_ttl_keeps_nothing(configure, monkeypatch, unique, ttl, searched, copied):
    # Never served, so never copied: the hits' own copy hook shows any copy.
    copies = []

    class Item(dict):
        def __deepcopy__(self, memo):
            copies.append(self)
            return Item(self)

    client = install_client(monkeypatch, fake_client(items=[Item(title="t", body="b", href="h")], received=[]))
    configure(CACHE_TTL=ttl)
    tool = WebSearchTool()
    assert tool.execute(unique).data == tool.execute(unique).data == {"results": [{"title": "t", "body": "b", "href": "h"}]}
    assert len(client.received) == searched
    assert bool(copies) is copied


@pytest.mark.parametrize("failure", ["raises", "swallowed", "made by the record"])
def test_failures_are_not_kept(cached, unique, failure, monkeypatch):
    refused = [failure == "made by the record"]
    monkeypatch.setitem(vars(search), "ToolResult", lambda **kw: ToolResult(**dict(kw, success=False) if refused[0] else kw))
    if not refused[0]:
        cached.text_error = RuntimeError("limited")
        cached.exit_result = failure == "swallowed"
    tool = WebSearchTool()
    assert tool.execute(unique).success is False
    refused[0] = False
    cached.text_error = None
    cached.exit_result = None
    assert tool.execute(unique).success is True
    assert tool.execute(unique).success is True
    assert searches(cached) == [unique, unique]


def test_fallback_records_keep_their_keywords(configure, monkeypatch, unique):
    configure(CACHE_TTL="60", PACKAGE="instant_answer")
    built = []
    monkeypatch.setitem(vars(search), "ToolResult", lambda **kw: built.append(list(kw)) or ToolResult(**kw))
    tool = FallbackRecorder()
    first, second = tool.execute(unique), tool.execute(unique)
    assert len(tool.fallback_calls) == 1
    assert first == second == ToolResult(content=f"fallback for {unique}")
    assert built == [["content"]]  # the recorder's own record is not built by the module


def test_least_recently_used_entry_goes_first(cached, unique):
    tool = WebSearchTool()
    queries = [f"{unique}-{n}" for n in range(CAPACITY)]
    for query in queries:
        tool.execute(query)
    tool.execute(queries[0])             # now the most recent
    tool.execute(f"{unique}-overflow")   # drops queries[1]
    del cached.log[:]
    tool.execute(queries[0])
    tool.execute(queries[2])
    tool.execute(queries[1])
    assert searches(cached) == [queries[1]]


def test_the_order_of_use_holds_through_many_comings_and_goings(cached, unique, configure, monkeypatch):
    # Against a model of the rule: whatever the table moved to close the
    # gaps that dropped entries left, each answer it should hold is found
    # and each other one searched afresh.
    import random
    from collections import OrderedDict

    tool = WebSearchTool()
    monkeypatch.delenv("ORBIVANE_SEARCH_CACHE_TTL")
    tool.execute(unique)  # empties the cache
    configure(CACHE_TTL="60")
    del cached.log[:]
    model, expected = OrderedDict(), []
    draw = random.Random(7).randrange
    for _ in range(3000):
        query = f"{unique}-{draw(400)}"
        if query in model:
            model.move_to_end(query)
        else:
            expected.append(query)
            model[query] = None
            if len(model) > CAPACITY:
                model.popitem(last=False)
        tool.execute(query)
    assert searches(cached) == expected


@pytest.mark.parametrize("text", ["plain", "café crème", "数据 検索", "🎉 𝄞"])
def test_a_query_made_anew_finds_its_answer(cached, unique, text):
    # Each call passes a new str, in each width the host stores text in.
    tool = WebSearchTool()
    for _ in range(2):
        tool.execute(" ".join([unique, text]))
    tool.execute(" ".join([unique, text]) + "!")
    assert searches(cached) == [f"{unique} {text}", f"{unique} {text}!"]


def scribble(value):
    """Changes a JSON-shaped value at every depth."""
    if isinstance(value, dict):
        for child in value.values():
            scribble(child)
        value["scribbled"] = True
    elif isinstance(value, list):
        for child in value:
            scribble(child)
        value.append("scribbled")


FLAT_HITS = [
    {"title": "flat", "body": "b", "href": "h", "rank": 1, "score": 0.5, "ok": True, "none": None},
    {},
    {"title": "flat", "body": "again", "href": "h2"},
    {1: "an int key", None: 2.5, "é": "ünïcode", "🎉": "𝄞"},
]


@pytest.mark.parametrize("items", [
    FLAT_HITS,
    FLAT_HITS[:1] + [{"title": "nested", "body": "b", "href": "h", "extra": {"tags": ["x"], "rank": [1, {"deep": []}]}}]
    + FLAT_HITS[1:],
    [],
], ids=["flat", "nested among flat", "none"])
def test_every_answer_is_a_copy_of_its_own_whatever_the_hits(cached, unique, items):
    # The first answer from an entry leaves rows that the later ones copy
    # from, one kind for each kind of hit; each answer is changed at every
    # depth before the next is asked for.
    import copy

    cached.text_result = copy.deepcopy(items)
    tool = WebSearchTool()
    first = tool.execute(unique, len(items))
    scribble(first.data["results"])
    for _ in range(3):
        answer = tool.execute(unique, len(items))
        assert answer.data["results"] == items
        scribble(answer.data["results"])
    assert searches(cached) == [unique]


def test_threads_sharing_the_tool(configure, monkeypatch, unique):
    def echo(client, query, max_results):
        return [{"title": query, "body": str(max_results), "href": "h", "tags": [query]}]

    install_client(monkeypatch, fake_client(on_text=echo))
    configure(CACHE_TTL="60")
    tool = WebSearchTool()
    wrong = []

    def worker(n):
        for call in range(300):
            query = f"{unique}-{call % 40}"
            result = tool.execute(query, call % 3)
            item = result.data["results"][0]
            if (item["title"], item["body"], item["tags"]) != (query, str(call % 3), [query]):
                wrong.append((n, call, result))
            item["tags"].append(n)  # a caller changing its copy

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


# ---------------------------------------------------------------- hostile items --

def self_containing():
    item = {"title": "loop", "body": "b", "href": "h"}
    item["self"] = item
    return [item]


def deeply_nested(depth=100_000):
    inner = []
    outer = inner
    for _ in range(depth - 1):
        inner = [inner]
    return [{"title": "deep", "body": "b", "href": "h", "tree": inner}], outer


def test_a_result_holding_itself_is_kept_with_its_cycle(cached, unique):
    cached.text_result = self_containing()
    tool = WebSearchTool()
    first = tool.execute(unique)
    assert first.success is True and first.data["results"][0] is cached.text_result[0]
    second = tool.execute(unique)
    assert searches(cached) == [unique]
    copy = second.data["results"][0]
    assert copy is not cached.text_result[0] and copy["self"] is copy
    assert second.content == first.content


def test_a_result_too_deep_to_copy_is_returned_and_not_kept(cached, unique):
    cached.text_result, _ = deeply_nested()
    tool = WebSearchTool()
    first = tool.execute(unique)
    assert first.success is True and first.data["results"][0] is cached.text_result[0]
    second = tool.execute(unique)
    assert second.data["results"][0] is cached.text_result[0]
    assert searches(cached) == [unique, unique]


def test_a_nesting_within_the_host_s_limits_is_kept(cached, unique):
    # Deeper than a JSON answer needs, shallower than the recursion limit:
    # copied by copy.deepcopy and kept.
    cached.text_result, innermost = deeply_nested(150)
    tool = WebSearchTool()
    tool.execute(unique)
    innermost.append("the caller's change")
    second = tool.execute(unique)
    assert searches(cached) == [unique]
    tree = second.data["results"][0]["tree"]
    for _ in range(149):
        (tree,) = tree
    assert tree == []


class ShortensTheList:
    """An item whose copy takes every later item out of the list it is copied from."""

    def get(self, key, default=""):
        return key

    def __deepcopy__(self, memo):
        import gc

        for holder in gc.get_referrers(self):
            if type(holder) is list and len(holder) > 1:
                del holder[1:]
        return "copied"


def test_an_item_that_shortens_the_list_while_it_is_copied(cached, unique):
    # Reading past the list's end once it shrank was a use after free.
    cached.text_result = [ShortensTheList()] + [nested_item(n) for n in range(50)]
    tool = WebSearchTool()
    first = tool.execute(unique)
    assert first.success is True and first.content.count("URL:") == 51
    second = tool.execute(unique)
    assert searches(cached) == [unique]
    assert second.content == first.content and second.data == {"results": ["copied"]}


def test_a_collection_that_changes_the_items_during_the_copy(cached, unique, monkeypatch):
    # Finalizers and gc callbacks are host code that the allocations of a
    # copy may run (before 3.12 a collection starts inside an allocation).
    import gc

    def json_item(n):
        return {"title": f"T{n}", "body": "b", "href": "h", "tags": [n]}

    cached.text_result = [json_item(n) for n in range(200)]
    being_copied = []
    collections_in_the_module = []
    this_test = sys._getframe().f_code

    def shrink(phase, info):
        # With a collection every other allocation, the 30th that starts in
        # the module's own code after the record is made falls amid the
        # copy, a few items in.
        if phase != "start" or not being_copied or sys._getframe(1).f_code is not this_test:
            return
        collections_in_the_module.append(info)
        if len(collections_in_the_module) == 30:
            del being_copied.pop()[100:]
            cached.text_result.clear()   # the last other holder of the dropped items

    def record_then_arm(**kw):
        being_copied.append(kw["data"]["results"])
        gc.set_threshold(1)
        return ToolResult(**kw)

    threshold = gc.get_threshold()
    monkeypatch.setitem(vars(search), "ToolResult", record_then_arm)
    gc.callbacks.append(shrink)
    try:
        first = WebSearchTool().execute(unique)
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(shrink)
        del being_copied[:]
    monkeypatch.setitem(vars(search), "ToolResult", ToolResult)
    assert first.success is True and first.content.count("URL:") == 200
    second = WebSearchTool().execute(unique)
    if searches(cached) == [unique]:    # kept: a copy of the items as they were, or as they became
        assert second.data["results"] in ([json_item(n) for n in range(200)], [json_item(n) for n in range(100)])
    else:
        assert searches(cached) == [unique, unique]


@pytest.mark.parametrize("change", [
    "a key added to a hit", "the list cut short", "a hit made a list",
    # The same count of pairs in all, as a copy sized ahead would expect.
    "one hit grown and another shrunk by as much",
    # Nothing but the module's own hold left on the old hits.
    "every hit replaced",
])
def test_a_collection_that_changes_flat_hits_while_their_copy_is_made(cached, unique, monkeypatch, change):
    # Making the copy of flat hits may start a collection (before 3.12, in
    # an allocation). Each round sets the threshold so that one starts a few
    # allocations earlier or later once the record is made, and changes the
    # hits: the copy must hold them as they were or as they became.
    import copy
    import gc

    being_copied, states = [], []

    def meddle(phase, info):
        if phase != "start" or not being_copied:
            return
        items = being_copied.pop()
        if change == "a key added to a hit":
            items[0]["added"] = "x"
        elif change == "the list cut short":
            del items[10:]
        elif change == "one hit grown and another shrunk by as much":
            items[0]["added"] = "x"
            del items[1]["body"]
        elif change == "every hit replaced":
            items[:] = [{"title": f"new {n}", "rank": n, "seen": None} for n in range(50)]
        else:
            items[3] = ["not", "a", "dict"]
        states.append(copy.deepcopy(items))

    def record_then_arm(**kw):
        record = ToolResult(**kw)
        states.append(copy.deepcopy(kw["data"]["results"]))
        being_copied.append(kw["data"]["results"])
        gc.set_threshold(max(1, gc.get_count()[0] + allocations))
        return record

    threshold = gc.get_threshold()
    gc.callbacks.append(meddle)
    try:
        for allocations in range(-6, 3):
            query = f"{unique} {allocations}"
            cached.text_result = [{"title": f"T{n}", "body": "b", "href": "h"} for n in range(50)]
            del being_copied[:], states[:]
            monkeypatch.setitem(vars(search), "ToolResult", record_then_arm)
            try:
                first = WebSearchTool().execute(query)
            finally:
                gc.set_threshold(*threshold)
                del being_copied[:]
            monkeypatch.setitem(vars(search), "ToolResult", ToolResult)
            assert first.success is True and first.content.count("URL:") == 50
            kept = states[:]
            again = WebSearchTool().execute(query)
            if searches(cached).count(query) == 1:
                assert again.data["results"] in kept
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(meddle)


HALF_MADE_LISTS_CHILD = """
    import gc, os
    from orbivane.tools.search import WebSearchTool
    from plain_client import PlainClient, install_package

    class Client(PlainClient):
        items = [{"title": "T", "body": "b", "href": "h", "rows": [[n, {"k": [n]}] for n in range(20)]}
                 for _ in range(5)]
        received = []

    install_package(Client)
    os.environ["ORBIVANE_SEARCH_CACHE_TTL"] = "60"
    tool = WebSearchTool()
    tool.execute("q")
    walked = []

    def walk_every_list(phase, info):
        if phase == "start":
            walked.append(sum(1 for found in gc.get_objects() if type(found) is list for _ in found))

    gc.callbacks.append(walk_every_list)
    gc.set_threshold(1)
    again = tool.execute("q")
    gc.callbacks.remove(walk_every_list)
    print(Client.received, again.data["results"] == Client.items, bool(walked))
"""


def test_a_collection_during_a_hit_sees_no_list_half_made():
    # A gc callback that walks every list while an answer is handed out
    # (before 3.12 a collection starts inside an allocation): a list whose
    # items were still being copied would show empty slots, and crash it.
    # In a child, since a crash would end this run.
    child = run_python(HALF_MADE_LISTS_CHILD)
    assert (child.returncode, child.stdout) == (0, "['q'] True True\n"), child.stderr


REENTERING_FINALIZER_CHILD = """
    import os
    from orbivane.tools.search import WebSearchTool
    from plain_client import PlainClient, install_package

    class Watched:
        # Not JSON-shaped, so kept as copy.deepcopy makes it: the original,
        # the kept copy, then the copy each answer hands out.
        def __init__(self, generation=0):
            self.generation = generation

        def get(self, key, default=""):
            return key

        def __deepcopy__(self, memo):
            return Watched(self.generation + 1)

        def __del__(self):
            # The kept copy, let go of by the cache: a search of its own,
            # kept, then answered from the cache.
            if self.generation == 1:
                os.environ["ORBIVANE_SEARCH_CACHE_TTL"] = "60"
                query = "inner %d" % len(inner)
                inner.append((tool.execute(query).content, tool.execute(query).content))

    class Client(PlainClient):
        received = []

        def on_text(self, query, max_results):
            return [Watched()] if query == "watched" else None

    inner = []
    install_package(Client)
    os.environ["ORBIVANE_SEARCH_CACHE_TTL"] = "60"
    tool = WebSearchTool()
    tool.execute("watched")
    how = os.environ["HOW"]
    if how == "expired":
        os.environ["ORBIVANE_SEARCH_CACHE_TTL"] = "1e-9"
        tool.execute("watched")
    elif how == "evicted":
        for n in range(256):
            tool.execute("other %d" % n)
    else:
        del os.environ["ORBIVANE_SEARCH_CACHE_TTL"]
        tool.execute("other")
    os.environ["ORBIVANE_SEARCH_CACHE_TTL"] = "60"
    del Client.received[:]
    again = tool.execute("inner 0").content
    (first, second), = inner
    print(first == second == again, Client.received)
"""


@pytest.mark.parametrize("how", ["expired", "evicted", "forgotten"])
def test_a_finalizer_of_what_the_cache_lets_go_finds_it_whole(how):
    # The kept copy's finalizer searches, keeps and is answered from the
    # cache while the cache lets go of it; afterwards its answer is still
    # kept. In a child, since a cache left broken would crash it.
    child = run_python(REENTERING_FINALIZER_CHILD, env={"HOW": how})
    assert (child.returncode, child.stdout) == (0, "True []\n"), child.stderr


class CopiedOnce:
    """Copies fine once; its copy refuses to be copied again."""

    def __init__(self, is_copy=False):
        self.is_copy = is_copy

    def get(self, key, default=""):
        return key

    def __eq__(self, other):
        return isinstance(other, CopiedOnce)

    def __deepcopy__(self, memo):
        if self.is_copy:
            raise RuntimeError("not again")
        return CopiedOnce(is_copy=True)


def test_a_hit_that_cannot_be_copied_is_dropped_and_searched_afresh(cached, unique):
    cached.text_result = [CopiedOnce()]
    tool = WebSearchTool()
    first = tool.execute(unique)
    second = tool.execute(unique)   # the kept copy refuses: a new search, kept again
    assert searches(cached) == [unique, unique]
    assert second.success is True and second.data["results"][0] is cached.text_result[0]
    assert second.content == first.content


def test_a_hit_whose_record_cannot_be_rebuilt_is_searched_afresh(cached, unique, monkeypatch):
    tool = WebSearchTool()
    tool.execute(unique)

    def refuses_hits(**kw):
        if "data" in kw:
            raise ValueError("no records today")
        return ToolResult(**kw)

    monkeypatch.setitem(vars(search), "ToolResult", refuses_hits)
    # What the search itself returns when its record cannot be built.
    assert tool.execute(unique) == ToolResult(content="", success=False, error="no records today")
    monkeypatch.setitem(vars(search), "ToolResult", ToolResult)
    assert tool.execute(unique).success is True
    assert tool.execute(unique).success is True
    assert searches(cached) == [unique, unique, unique]


def test_a_record_that_takes_its_hits_over_is_answered_as_it_holds_them(cached, unique, monkeypatch):
    @dataclasses.dataclass
    class TakesOver(ToolResult):
        def __post_init__(self):
            given = self.data.get("results")
            if given is not None:
                self.data = {"results": list(given)}
                given.clear()  # what the record was built from is left empty

    monkeypatch.setitem(vars(search), "ToolResult", TakesOver)
    tool = WebSearchTool()
    first = tool.execute(unique, 2)
    second = tool.execute(unique, 2)
    assert searches(cached) == [unique]
    assert first.data == {"results": [nested_item(1), nested_item(2)]}
    assert second == first


def test_an_interrupt_while_copying_still_reaches_the_caller(cached, unique):
    class Interrupts(CopiedOnce):
        def __deepcopy__(self, memo):
            raise KeyboardInterrupt

    cached.text_result = [Interrupts()]
    with pytest.raises(KeyboardInterrupt):
        WebSearchTool().execute(unique)


# ----------------------------------------------------------------------- keys --

def test_the_key_holds_the_tool_s_class(configure, unique):
    configure(CACHE_TTL="60", PACKAGE="instant_answer")

    class Other(FallbackRecorder):
        def _fallback_search(self, query, max_results):
            self.fallback_calls.append(query)
            return ToolResult(content=f"other fallback for {query}")

    first, other = FallbackRecorder(), Other()
    assert first.execute(unique).content == f"fallback for {unique}"
    assert other.execute(unique).content == f"other fallback for {unique}"
    assert FallbackRecorder().execute(unique).content == f"fallback for {unique}"
    assert len(first.fallback_calls) == len(other.fallback_calls) == 1


def test_a_class_whose_metaclass_compares_its_own_way_is_not_cached(configure, unique):
    # Comparing such classes as keys would run their code amid a change of
    # the cache; their calls search every time instead.
    import abc

    class Meta(abc.ABCMeta):
        def __eq__(cls, other):
            return cls is other

        __hash__ = abc.ABCMeta.__hash__

    class Odd(FallbackRecorder, metaclass=Meta):
        pass

    configure(CACHE_TTL="60", PACKAGE="instant_answer")
    tool = Odd()
    assert tool.execute(unique) == tool.execute(unique) == ToolResult(content=f"fallback for {unique}")
    assert len(tool.fallback_calls) == 2


def test_a_class_stays_alive_while_its_answers_are_kept(configure, unique):
    import gc
    import weakref

    configure(CACHE_TTL="60", PACKAGE="instant_answer")

    class Passing(FallbackRecorder):
        pass

    Passing().execute(unique)
    ref = weakref.ref(Passing)
    del Passing
    gc.collect()
    assert ref() is not None   # a new class can never take its place (and its answers)
    configure(CACHE_TTL="")    # unset: the next call empties the cache
    FallbackRecorder().execute(unique)
    gc.collect()
    assert ref() is None


LONG_HOST = "mirror." * 50   # 350 bytes


@pytest.mark.parametrize("hosts, searched", [
    ((None, "", "api.duckduckgo.com"), 1),   # all three read as the default host
    (("127.0.0.1:8443", "127.0.0.1:8444"), 2),
    ((None, "mirror.example"), 2),
    # Too long for the settings' field, so read from the environment again:
    # hosts that differ only past byte 255 are two keys, and a repeat a hit.
    ((LONG_HOST + "a", LONG_HOST + "b", LONG_HOST + "a"), 2),
    ((LONG_HOST[:255], LONG_HOST[:255] + "b", LONG_HOST[:255]), 2),   # the last that fits, the first that does not
])
def test_the_key_holds_the_instant_answer_host(configure, unique, monkeypatch, hosts, searched):
    configure(CACHE_TTL="60", PACKAGE="instant_answer")
    tool = FallbackRecorder()
    for host in hosts:
        if host is None:
            monkeypatch.delenv("ORBIVANE_INSTANT_ANSWER_HOST", raising=False)
        else:
            monkeypatch.setenv("ORBIVANE_INSTANT_ANSWER_HOST", host)
        assert tool.execute(unique).success is True
    assert len(tool.fallback_calls) == searched


# -------------------------------------------------------------------- memory --

MiB = 1 << 20


def test_a_result_larger_than_a_quarter_of_the_budget_is_not_kept(cached, unique):
    # About 2 x 9 MiB with the content that repeats the title.
    cached.text_result = [{"title": "x" * (9 * MiB), "body": "b", "href": "h"}]
    tool = WebSearchTool()
    tool.execute(unique)
    tool.execute(unique)
    assert searches(cached) == [unique, unique]


class Text(str):
    """A str of a class of its own: not frozen, copied by copy.deepcopy."""


@pytest.mark.parametrize(
    "title, query_padding, extra",
    [
        # Each result about 10 MiB (title and content): six fit in 64 MiB.
        pytest.param("x" * (5 * MiB), "", None, id="results"),
        # Small answers to queries of 10 MiB each: the cache holds the
        # queries, and six of them fit as six results of that size would.
        pytest.param("T", "x" * (10 * MiB), None, id="queries"),
        # Small content and a value of about 10 MiB in each hit, whatever
        # its type: the cache keeps it (or its copy), so it counts.
        pytest.param("T", "", lambda: b"x" * (10 * MiB), id="bytes"),
        pytest.param("T", "", lambda: bytearray(10 * MiB), id="bytearray"),
        # 30 bits in each 4-byte digit: about 10 MiB of digits.
        pytest.param("T", "", lambda: 1 << (10 * MiB * 8 * 30 // 32), id="big int"),
        pytest.param("T", "", lambda: Text("x" * (10 * MiB)), id="str subclass"),
        pytest.param("T", "", lambda: ("t", [b"x" * (10 * MiB)]), id="bytes in a tuple"),
        pytest.param("T", "", lambda: types.SimpleNamespace(blob=b"x" * (10 * MiB)), id="bytes in an attribute"),
    ],
)
def test_the_budget_drops_the_least_recently_used(cached, unique, title, query_padding, extra):
    cached.text_result = [{"title": title, "body": "b", "href": "h"}]
    if extra is not None:
        cached.text_result[0]["extra"] = extra()
    tool = WebSearchTool()
    queries = [f"{unique}-{n}-{query_padding}" for n in range(8)]
    for query in queries:
        tool.execute(query)
    del cached.log[:]
    for query in reversed(queries):
        tool.execute(query)
    assert searches(cached) == [queries[1], queries[0]]


class Sized:
    """An object whose own __sizeof__ says what it holds."""

    def __sizeof__(self):
        return 10 * MiB


# Types that keep their data outside the object, which only their own
# __sizeof__ tells and the cache does not call: an answer holding one cannot
# be measured, so it is answered but not kept.
@pytest.mark.parametrize("extra", [
    pytest.param(lambda: array.array("b", bytes(10 * MiB)), id="array"),
    pytest.param(lambda: decimal.Decimal("7" * (24 * MiB)), id="Decimal"),
    pytest.param(Sized, id="a class with __sizeof__"),
])
def test_a_value_that_only_its_own_sizeof_measures_is_not_kept(cached, unique, extra):
    cached.text_result = [{"title": "T", "body": "b", "href": "h", "extra": extra()}]
    tool = WebSearchTool()
    assert tool.execute(unique).success and tool.execute(unique).success
    assert searches(cached) == [unique, unique]


MEDDLING_CLASS_KEY_CHILD = """
    import os
    from orbivane.tools.search import WebSearchTool
    from plain_client import PlainClient, install_package

    hits = []

    class LooksLikeSizeof:
        # A key of a class's own namespace that a lookup of "__sizeof__"
        # compares with: its == empties the hits being measured.
        def __hash__(self):
            return hash("__sizeof__")

        def __eq__(self, other):
            for hit in hits:
                hit["extra"].clear()
            return False

    Odd = type("Odd", (), {LooksLikeSizeof(): 1, "get": lambda self, key, default="": key})

    class Client(PlainClient):
        received = []

        def text(self, query, max_results):
            super().text(query, max_results)
            hits[:] = [{"title": "T", "body": "b", "href": "h", "extra": [[n] * 50 for n in range(200)] + [Odd()]}]
            return hits

    install_package(Client)
    os.environ["ORBIVANE_SEARCH_CACHE_TTL"] = "60"
    tool = WebSearchTool()
    first, second = tool.execute("q"), tool.execute("q")
    print(first.success, second.data["results"][0]["extra"][0] == [0] * 50, Client.received)
"""


def test_measuring_a_class_runs_none_of_its_namespace_s_code():
    # Whether a class defines __sizeof__ is read from its namespace without
    # a lookup, which would run the == of a key there; one that changed the
    # hits amid their measuring crashed. In a child, since a crash would end
    # this run.
    child = run_python(MEDDLING_CLASS_KEY_CHILD)
    assert (child.returncode, child.stdout) == (0, "True True ['q']\n"), child.stderr


def test_a_call_without_the_setting_empties_the_cache(cached, unique, configure, monkeypatch):
    tool = WebSearchTool()
    tool.execute(unique)
    monkeypatch.delenv("ORBIVANE_SEARCH_CACHE_TTL")
    tool.execute(unique)            # searches, keeps nothing, forgets what was kept
    configure(CACHE_TTL="60")
    tool.execute(unique)
    tool.execute(unique)
    assert searches(cached) == [unique, unique, unique]


class WatchedItem(dict):
    """An item the frozen copy does not take: kept and handed out by deepcopy."""


@pytest.mark.parametrize("item_type", [dict, WatchedItem])
def test_cached_calls_keep_nothing_but_the_cache(configure, monkeypatch, unique, item_type):
    import gc

    Client = install_client(monkeypatch, fake_client(
        items=[item_type(title=f"t{n}", body="b", href="h", tags=["x", n]) for n in range(3)]))
    configure(CACHE_TTL="60")
    tool = WebSearchTool()
    misses = [f"{unique}-{n}" for n in range(300)]   # more than the cache holds: each one evicts

    def calls(count):
        for n in range(count):
            tool.execute(misses[n % len(misses)])
            tool.execute(unique)                   # answered from the cache

    def live_items():
        return sum(type(o) is WatchedItem for o in gc.get_objects())

    calls(2_000)
    gc.collect()
    before = sys.getallocatedblocks()
    shared = Client.items[1]["title"]                # in every copy, never copied itself
    references = sys.getrefcount(shared)
    calls(10_000)
    gc.collect()
    assert sys.getallocatedblocks() - before < 200
    assert sys.getrefcount(shared) == references
    configure(CACHE_TTL="")
    tool.execute(unique)                           # empties the cache
    gc.collect()
    assert live_items() == (3 if item_type is WatchedItem else 0)
