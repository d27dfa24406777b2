"""Every path through the tool, repeated, must leave no memory behind.

Each case runs its call many times after a warm-up and compares the host's
count of allocated blocks; the objects a call was handed (arguments and the
client's items) must be gone afterwards, which catches a reference kept on
an error path even where the block count would hide it.
"""

import gc
import json
import sys
import types
import urllib.request
import warnings
import weakref

import pytest

from orbivane.tools.search import WebSearchTool

WARM_UP = 2_000
REPEATS = 20_000


class Item(dict):
    """A result item that can be watched with a weak reference."""


class Count:
    """A max_results that must be converted, and can be watched."""

    def __index__(self):
        return 3


class Client:
    """An in-process search client; `behaviour` picks what goes wrong.

    Its own class, not plain_client's: most behaviours are a hostile
    client's (raising in __enter__ or __exit__, swallowing, changing the
    warning filters, answering an iterator or an item without `get`), and
    each failure is a new exception, since one raised again keeps every
    traceback it went through, which this test would count as a leak."""

    behaviour = "hits"
    items = []

    def __init__(self):
        if self.behaviour == "always filter":  # as duckduckgo_search 8.1.1 does
            warnings.simplefilter("always")
        elif self.behaviour == "filters deleted":
            del warnings.filters

    def __enter__(self):
        if self.behaviour == "enter raises":
            raise RuntimeError("enter failed")
        return self

    def __exit__(self, *exc_info):
        if self.behaviour == "exit raises":
            raise RuntimeError("exit failed")
        return self.behaviour == "exit swallows"

    def text(self, query, max_results):
        if self.behaviour in ("text raises", "exit swallows"):
            raise ValueError("rate limited")
        if self.behaviour == "no items":
            return iter(())
        if self.behaviour == "bad item":
            return [1]
        return list(self.items)


class NoContext:
    pass


class Response:
    def __init__(self, body):
        self.body = body

    def read(self):
        return self.body


ANSWERS = {
    "answer": {"Abstract": "A", "Heading": "H", "RelatedTopics": [{"Text": "t", "FirstURL": "u"}, 7]},
    "notice": {"RelatedTopics": []},
    "answer fails": {"Abstract": "A"},
}


@pytest.fixture
def client(monkeypatch):
    package = types.ModuleType("duckduckgo_search")
    package.DDGS = Client
    monkeypatch.setitem(sys.modules, "duckduckgo_search", package)
    monkeypatch.setattr(Client, "items", [])
    return package


@pytest.fixture
def answering(monkeypatch):
    """The fallback, with urlopen answering in-process with the chosen body."""
    monkeypatch.setenv("ORBIVANE_INSTANT_ANSWER_HOST", "127.0.0.1:1")
    chosen = {}

    def urlopen(request, timeout):
        if chosen["body"] is None:
            raise OSError("connection refused")
        return Response(chosen["body"])

    monkeypatch.setattr(urllib.request, "urlopen", urlopen)

    def answer(name):
        monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
        chosen["body"] = None if name is None else json.dumps(ANSWERS[name]).encode()

    return answer


def call_ignoring(exception, function):
    try:
        function()
    except exception:
        pass


def library_case(behaviour, ddgs_class=Client):
    def prepare(client, answering, watched):
        client.DDGS = ddgs_class
        Client.behaviour = behaviour
        Client.items = [Item(title="t", body="b", href="h"), Item(title=None, body=42), {"title": "plain"}]
        watched.extend(Client.items)
        tool = WebSearchTool()
        return lambda: tool.execute("query", 5)

    return prepare


def filters_case(behaviour):
    """A client that changes the warning filters, in a block of their own
    holding an entry the client's simplefilter("always") takes out."""

    def prepare(client, answering, watched):
        call = library_case(behaviour)(client, answering, watched)

        def in_block():
            with warnings.catch_warnings():
                warnings.filterwarnings("always")
                warnings.filterwarnings("error", category=DeprecationWarning)
                call()

        return in_block

    return prepare


def through_execute(client, answering, watched):
    """execute handing over to the fallback when the package is missing."""
    answering("answer")
    return lambda: WebSearchTool().execute("query", 2)


def fallback_case(answer):
    def prepare(client, answering, watched):
        answering(answer)
        tool = WebSearchTool()
        return lambda: tool._fallback_search("query", 5)

    return prepare


def binding_case(call, exception):
    def prepare(client, answering, watched):
        tool = WebSearchTool()
        return lambda: call_ignoring(exception, lambda: call(tool))

    return prepare


def converted_count_case(client, answering, watched):
    Client.behaviour = "hits"
    count = Count()
    watched.append(count)
    tool = WebSearchTool()
    return lambda: tool.execute("query", count)


class NotText(str):
    pass


CASES = {
    "no query": lambda client, answering, watched: WebSearchTool().execute,
    "hits": library_case("hits"),
    "no items": library_case("no items"),
    "text raises": library_case("text raises"),
    "exit swallows": library_case("exit swallows"),
    "exit raises": library_case("exit raises"),
    "enter raises": library_case("enter raises"),
    "item without get": library_case("bad item"),
    "client without context": library_case("hits", NoContext),
    "client's always filter": filters_case("always filter"),
    "client deletes the filters": filters_case("filters deleted"),
    "converted max_results": converted_count_case,
    "fallback entries": fallback_case("answer"),
    "execute hands over to the fallback": through_execute,
    "fallback notice": fallback_case("notice"),
    "fallback answer fails": fallback_case("answer fails"),
    "fallback request fails": fallback_case(None),
    "getters": lambda client, answering, watched: (
        lambda t: lambda: (t.name, t.description, t.parameters)
    )(WebSearchTool()),
    "too many positional": binding_case(lambda t: t.execute("q", 1, 2), TypeError),
    "unexpected keyword": binding_case(lambda t: t._fallback_search("q", 1, extra=1), TypeError),
    "multiple values": binding_case(lambda t: t.execute("q", query="q"), TypeError),
    "keyword not text": binding_case(lambda t: WebSearchTool.name.fget(**{1: t}), TypeError),
    "max_results not a number": binding_case(lambda t: t.execute("q", "5"), TypeError),
    "max_results conversion fails": binding_case(lambda t: t.execute("q", float("nan")), ValueError),
    "query wrong type": binding_case(lambda t: t.execute(NotText("q")), TypeError),
    "required parameter missing": binding_case(lambda t: WebSearchTool._fallback_search(query="q"), TypeError),
}


@pytest.mark.parametrize("case", CASES)
def test_repeated_calls_keep_nothing(case, client, answering):
    watched = []
    call = CASES[case](client, answering, watched)
    # Plain dicts cannot be weakly referenced: their reference counts must
    # come back instead.
    counted = [obj for obj in watched if type(obj) is dict]
    watchers = [weakref.ref(obj) for obj in watched if type(obj) is not dict]
    for _ in range(WARM_UP):
        call()
    gc.collect()
    before = sys.getallocatedblocks()
    counts = [sys.getrefcount(obj) for obj in counted]
    for _ in range(REPEATS):
        call()
    gc.collect()
    grown = sys.getallocatedblocks() - before
    assert grown < REPEATS / 100, f"{grown} blocks kept over {REPEATS} calls"
    assert [sys.getrefcount(obj) for obj in counted] == counts

    del call, watched
    Client.items = []
    gc.collect()
    assert [w for w in watchers if w() is not None] == []
