"""WebSearchTool.execute with the search package: what it asks of the client,
how it writes the hits, and what every failure turns into.

The client is the recording fake of fake_ddgs; the fallback is replaced by a
recording override, so nothing here touches the network.
"""

import builtins
import enum
import gc
import importlib.abc
import importlib.machinery
import sys
import types

import pytest

import orbivane.tools.search as search
from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from fake_ddgs import fake_ddgs  # noqa: F401

ALPHA = {"title": "Alpha", "body": "First hit", "href": "link-1"}
BETA = {"title": "Beta", "body": "Second hit", "href": "link-2"}
TWO_HITS = (
    "1. Alpha\n   First hit\n   URL: link-1"
    "\n\n"
    "2. Beta\n   Second hit\n   URL: link-2"
)
NO_QUERY_KEYWORDS = [("content", ""), ("success", False), ("error", "No query provided")]


def failure_keywords(text):
    return [("content", ""), ("success", False), ("error", text)]


class RecordingTool(WebSearchTool):
    """The tool with its fallback replaced by a recorder."""

    def __init__(self):
        super().__init__()
        self.fallback_calls = []
        self.fallback_result = ToolResult(content="from the fallback")
        self.fallback_error = None

    def _fallback_search(self, *args, **kwargs):
        self.fallback_calls.append((args, kwargs, sys.exc_info()[1]))
        if self.fallback_error is not None:
            raise self.fallback_error
        return self.fallback_result


@pytest.fixture
def tool():
    return RecordingTool()


class Recorder:
    """Stands in for ToolResult in the module namespace.

    Keeps (args, keyword items in order) of every call, also appends them to
    the fake client's log so their place among the client calls shows, and
    can be told to refuse some calls.
    """

    def __init__(self, log):
        self.calls = []
        self.log = log
        self.refuse = None  # keyword name -> exception raised when it is passed

    def __call__(self, *args, **kwargs):
        entry = (args, list(kwargs.items()))
        self.calls.append(entry)
        self.log.append(("ToolResult",) + entry)
        if self.refuse:
            for name, error in self.refuse.items():
                if name in kwargs:
                    raise error
        return ToolResult(*args, **kwargs)


@pytest.fixture
def built(monkeypatch, fake_ddgs):
    recorder = Recorder(fake_ddgs.log)
    monkeypatch.setitem(vars(search), "ToolResult", recorder)
    return recorder


def innermost_function(tb):
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_name


def assert_exit_got(fake, error_type, raised=None):
    """One exit call, with (type, value, traceback) of the failure."""
    [args] = fake.exit_calls()
    exc_type, value, tb = args
    assert type(value) is error_type
    assert exc_type is error_type
    if raised is not None:
        assert value is raised
        # Raised in Python code, so its traceback reaches the raising frame.
        assert isinstance(tb, types.TracebackType)
    else:
        assert tb is None or isinstance(tb, types.TracebackType)


# --------------------------------------------------------------------------
# The outcome table


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.execute(),
        lambda t: t.execute(""),
        lambda t: t.execute(query=""),
        lambda t: t.execute("", 3, region="de-de"),
    ],
    ids=["no arguments", "empty positional", "empty keyword", "with extras"],
)
def test_empty_query_is_refused_without_searching(tool, fake_ddgs, built, call):
    result = call(tool)

    assert result == ToolResult(content="", success=False, error="No query provided")
    assert built.calls == [((), NO_QUERY_KEYWORDS)]
    assert fake_ddgs.log == [("ToolResult", (), NO_QUERY_KEYWORDS)]


def test_empty_query_imports_nothing(tool, monkeypatch):
    # An unimportable package would send any import to the fallback.
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)

    result = tool.execute("")

    assert result == ToolResult(content="", success=False, error="No query provided")
    assert tool.fallback_calls == []


def test_hit_list_calls_the_client_in_order(tool, fake_ddgs, built):
    items = [ALPHA, BETA]
    fake_ddgs.text_result = items
    query = "python asyncio"

    result = tool.execute(query, 5)

    client = fake_ddgs.client
    data = {"results": [ALPHA, BETA]}
    assert fake_ddgs.log == [
        ("DDGS", (), {}),
        ("bind", "__exit__", client),
        ("bind", "__enter__", client),
        ("__enter__", client),
        ("text", client, (query,), {"max_results": 5}),
        ("ToolResult", (), [("content", TWO_HITS), ("data", data)]),
        ("__exit__", client, (None, None, None), {}),
    ]
    assert fake_ddgs.entries("text")[0][2][0] is query
    assert result == ToolResult(content=TWO_HITS, data=data)
    assert result.success is True and result.error is None
    # A new list, holding the very item objects.
    results = result.data["results"]
    assert type(results) is list and results is not items
    assert all(got is given for got, given in zip(results, items))


@pytest.mark.parametrize(
    "make_empty",
    [list, tuple, lambda: iter([]), lambda: (item for item in ())],
    ids=["list", "tuple", "iterator", "generator"],
)
def test_empty_result(tool, fake_ddgs, built, make_empty):
    results = []
    for _ in range(2):
        fake_ddgs.text_result = make_empty()
        results.append(tool.execute("nothing matches"))

    keywords = [("content", "No results found."), ("data", {"results": []})]
    assert built.calls == [((), keywords)] * 2
    assert fake_ddgs.exit_calls() == [(None, None, None)] * 2
    first, second = results
    assert first == ToolResult(content="No results found.", data={"results": []})
    assert first.success is True
    # Every result gets its own dictionary and list, not the client's value.
    assert first.data is not second.data
    assert first.data["results"] is not second.data["results"]
    assert first.data["results"] is not fake_ddgs.text_result


@pytest.mark.parametrize(
    "args, kwargs, text_args, text_kwargs",
    [
        (("q",), {}, ("q",), {"max_results": 5}),
        (("q", 0), {}, ("q",), {"max_results": 0}),
        (("q", -1), {}, ("q",), {"max_results": -1}),
        ((), {"query": "q", "max_results": 7}, ("q",), {"max_results": 7}),
        (("   ",), {}, ("   ",), {"max_results": 5}),
        (("q", 3), {"region": "de-de", "timelimit": "d"}, ("q",), {"max_results": 3}),
    ],
    ids=["default count", "zero", "negative", "keywords", "blank query", "extra keywords"],
)
def test_query_and_count_handed_on_unchanged(tool, fake_ddgs, args, kwargs, text_args, text_kwargs):
    fake_ddgs.text_result = [ALPHA]

    result = tool.execute(*args, **kwargs)

    assert fake_ddgs.entries("text") == [("text", fake_ddgs.client, text_args, text_kwargs)]
    assert result == ToolResult(content="1. Alpha\n   First hit\n   URL: link-1", data={"results": [ALPHA]})


def test_extra_keywords_change_nothing(tool, fake_ddgs, built):
    fake_ddgs.text_result = [ALPHA, BETA]
    def run(**extras):
        fake_ddgs.log.clear()
        result = tool.execute("q", 2, **extras)
        # Each call has its own client: compare the calls, not the clients.
        clients = fake_ddgs.clients[-1:]
        return result, [tuple("client" if part in clients else part for part in entry) for entry in fake_ddgs.log]

    with_extras, log_with = run(region="de-de", safesearch="off")
    without, log_without = run()

    assert with_extras == without
    assert log_with == log_without


def test_ddgs_is_imported_at_every_call(tool, monkeypatch, fake_ddgs):
    from fake_ddgs import FakeDDGS

    fake_ddgs.text_result = [ALPHA]
    assert tool.execute("q").content.startswith("1. Alpha")
    other = FakeDDGS()
    other.text_result = [BETA]
    monkeypatch.setitem(sys.modules, "duckduckgo_search", other.module)

    assert tool.execute("q").content.startswith("1. Beta")
    assert len(fake_ddgs.clients) == 1 and len(other.clients) == 1


# --------------------------------------------------------------------------
# Item formatting


class OwnFormat:
    def __format__(self, format_spec):
        return f"<formatted {format_spec!r}>"

    def __str__(self):
        return "str() is not used"


class FormattedStr(str):
    def __format__(self, format_spec):
        return "subclass format"


class Colour(enum.IntEnum):
    RED = 1


@pytest.mark.parametrize(
    "item, entry",
    [
        (ALPHA, "1. Alpha\n   First hit\n   URL: link-1"),
        ({}, "1. \n   \n   URL: "),
        ({"title": None}, "1. None\n   \n   URL: "),
        ({"body": 42}, "1. \n   42\n   URL: "),
        ({"title": 1.5, "body": True, "href": 10**30}, "1. 1.5\n   True\n   URL: 1" + "0" * 30),
        ({"title": 1e16, "body": False, "href": -0.0}, "1. 1e+16\n   False\n   URL: -0.0"),
        ({"title": OwnFormat()}, "1. <formatted ''>\n   \n   URL: "),
        # format(), not str(): an IntEnum formats as its number.
        ({"title": Colour.RED}, "1. 1\n   \n   URL: "),
        # Only an exact str is taken as it is.
        ({"title": FormattedStr("raw")}, "1. subclass format\n   \n   URL: "),
        ({"title": "two\nlines", "body": "  padded \r\n", "href": "a\tb"}, "1. two\nlines\n     padded \r\n\n   URL: a\tb"),
        ({"title": "日本 🚀", "body": "café", "href": "é"}, "1. 日本 🚀\n   café\n   URL: é"),
        ({"title": "\ud800", "body": "a\x00b", "href": "\U0010ffff"}, "1. \ud800\n   a\x00b\n   URL: \U0010ffff"),
        ({"href": "h", "title": "T", "extra": "ignored", "body": "B"}, "1. T\n   B\n   URL: h"),
    ],
    ids=[
        "plain", "empty dict", "None", "int", "numbers and bool", "float forms",
        "own __format__", "IntEnum", "str subclass", "line feeds and blanks kept",
        "non-ASCII", "surrogate, NUL, astral", "other keys ignored",
    ],
)
def test_item_formatting(tool, fake_ddgs, item, entry):
    fake_ddgs.text_result = [item]

    result = tool.execute("q")

    assert result.content == entry
    assert result.success is True
    assert result.data["results"][0] is item


def test_entries_mixing_text_widths(tool, fake_ddgs):
    # Entries of different character widths in one content.
    fake_ddgs.text_result = [{"title": "a"}, {"title": "é"}, {"title": "🚀"}, {"title": "b"}]

    content = tool.execute("q").content

    assert content == "\n\n".join(
        f"{i}. {t}\n   \n   URL: " for i, t in enumerate(["a", "é", "🚀", "b"], 1)
    )


@pytest.mark.parametrize("count", [12, 40])
def test_every_item_is_written_past_max_results(tool, fake_ddgs, count):
    fake_ddgs.text_result = [{"title": f"t{i}", "body": f"b{i}", "href": f"h{i}"} for i in range(1, count + 1)]

    result = tool.execute("q", 5)

    assert result.content == "\n\n".join(f"{i}. t{i}\n   b{i}\n   URL: h{i}" for i in range(1, count + 1))
    assert result.data["results"] == fake_ddgs.text_result


def test_items_are_read_through_get_in_order(tool, fake_ddgs):
    events = []

    class Value:
        def __init__(self, name):
            self.name = name

        def __format__(self, format_spec):
            events.append(("format", self.name, format_spec))
            return self.name

    class Item:
        def __init__(self, n):
            self.n = n

        def get(self, *args, **kwargs):
            events.append(("get", self.n, args, kwargs))
            return Value(f"{args[0]}{self.n}")

    fake_ddgs.text_result = [Item(1), Item(2)]

    result = tool.execute("q")

    per_item = lambda n: [  # noqa: E731
        ("get", n, ("title", ""), {}),
        ("get", n, ("body", ""), {}),
        ("get", n, ("href", ""), {}),
        ("format", f"title{n}", ""),
        ("format", f"body{n}", ""),
        ("format", f"href{n}", ""),
    ]
    assert events == per_item(1) + per_item(2)
    assert result.content == "1. title1\n   body1\n   URL: href1\n\n2. title2\n   body2\n   URL: href2"


class OnlyIter:
    def __init__(self, items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


@pytest.mark.parametrize(
    "make",
    [tuple, iter, OnlyIter, lambda items: (item for item in items)],
    ids=["tuple", "iterator", "iterable object", "generator"],
)
def test_any_iterable_of_items(tool, fake_ddgs, make):
    fake_ddgs.text_result = make([ALPHA, BETA])

    result = tool.execute("q")

    assert result == ToolResult(content=TWO_HITS, data={"results": [ALPHA, BETA]})
    assert type(result.data["results"]) is list


def test_generator_is_consumed_before_the_result_is_built(tool, fake_ddgs, built):
    def pages():
        yield ALPHA
        yield BETA
        fake_ddgs.log.append(("exhausted",))

    fake_ddgs.text_result = pages()

    tool.execute("q")

    kinds = [entry[0] for entry in fake_ddgs.log]
    assert kinds[-3:] == ["exhausted", "ToolResult", "__exit__"]


def test_enter_may_return_another_object(tool, fake_ddgs):
    searcher = fake_ddgs.searcher()
    fake_ddgs.enter_result = searcher
    fake_ddgs.text_result = [ALPHA]

    result = tool.execute("q", 2)

    client = fake_ddgs.client
    assert fake_ddgs.entries("text") == [("text", searcher, ("q",), {"max_results": 2})]
    assert fake_ddgs.entries("__exit__") == [("__exit__", client, (None, None, None), {})]
    assert result.content == "1. Alpha\n   First hit\n   URL: link-1"


def test_calls_keep_no_references(tool, fake_ddgs):
    # Reference counting mistakes in the native code show as counts that
    # drift over repeated calls.
    title = "".join(["Al", "pha"])
    body = OwnFormat()
    item = {"title": title, "body": body, "href": 10**20}
    error = Exception("search failed")
    watched = (title, body, item, error)

    def run():
        fake_ddgs.text_result, fake_ddgs.text_error = [item], None
        assert tool.execute("q").data["results"][0] is item
        fake_ddgs.text_error = error
        assert tool.execute("q").error == "search failed"
        error.__traceback__ = None
        fake_ddgs.log.clear()
        fake_ddgs.clients.clear()
        gc.collect()

    run()
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(50):
        run()
    assert [sys.getrefcount(obj) for obj in watched] == before


# --------------------------------------------------------------------------
# Failures inside the search: each ends in the failure record


class NoGet:
    pass


class FailingGet:
    def get(self, key, default):
        raise LookupError(f"no {key}")


class NotAStr:
    def __format__(self, format_spec):
        return 1


def host_message(action):
    """The text of the host's own error, which differs between versions."""
    try:
        action()
    except Exception as error:
        return str(error)
    raise AssertionError("no error")


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


def failing_pages():
    yield ALPHA
    raise RuntimeError("page 2 failed")


def _no_exit(fake, recorder):
    fake.remove("__exit__")


def _no_enter(fake, recorder):
    fake.remove("__enter__")


def _neither(fake, recorder):
    fake.remove("__enter__")
    fake.remove("__exit__")


def _enter_on_instance_only(fake, recorder):
    # The context methods are looked up on the type, never on the instance.
    fake.remove("__enter__")
    fake.instance_attributes = {"__enter__": lambda: None}


def _exit_on_metaclass_only(fake, recorder):
    fake.remove("__exit__")
    meta = type("ExitingMeta", (type(fake.client_type),), {"__exit__": lambda cls, *args: None})
    fake.module.DDGS = meta("DDGS", (fake.client_type,), {})


def _set(**settings):
    def setup(fake, recorder):
        for name, value in settings.items():
            setattr(fake, name, value)

    return setup


def _refuse_data(fake, recorder, items):
    fake.text_result = items
    recorder.refuse = {"data": TypeError("refused data")}


FAILURES = [
    # id, setup, error text, what the exit call gets: None for no call,
    # "clean" for (None, None, None), else the type of the failure it sees
    ("client creation", _set(init_error=RuntimeError("client init failed")), "client init failed", None),
    ("no __exit__", _no_exit, "__exit__", None),
    ("no __enter__", _no_enter, "__enter__", None),
    ("neither", _neither, "__exit__", None),
    ("__enter__ on the instance only", _enter_on_instance_only, "__enter__", None),
    ("__exit__ on the metaclass only", _exit_on_metaclass_only, "__exit__", None),
    ("__enter__ raises", _set(enter_error=ValueError("enter failed")), "enter failed", None),
    ("text raises", _set(text_error=Exception("202 Ratelimit")), "202 Ratelimit", Exception),
    ("text raises ImportError", _set(text_error=ImportError("no backend")), "no backend", ImportError),
    ("not iterable", _set(text_result=None), "'NoneType' object is not iterable", TypeError),
    ("generator raises", lambda fake, rec: setattr(fake, "text_result", failing_pages()), "page 2 failed", RuntimeError),
    ("item without get", _set(text_result=[ALPHA, 7]), "'int' object has no attribute 'get'", AttributeError),
    ("object without get", _set(text_result=[NoGet()]), "'NoGet' object has no attribute 'get'", AttributeError),
    ("get raises", _set(text_result=[FailingGet()]), "no title", LookupError),
    ("__format__ returns no str", _set(text_result=[{"body": NotAStr()}]), host_message(lambda: format(NotAStr(), "")), TypeError),
    ("hit list refused", lambda f, r: _refuse_data(f, r, [ALPHA]), "refused data", TypeError),
    ("empty result refused", lambda f, r: _refuse_data(f, r, []), "refused data", TypeError),
    ("exit raises after success", _set(text_result=[ALPHA], exit_error=OSError("close failed")), "close failed", "clean"),
    ("exit raises after empty result", _set(exit_error=OSError("close failed")), "close failed", "clean"),
    (
        "exit raises after failure",
        _set(text_error=Exception("search failed"), exit_error=RuntimeError("close failed")),
        "close failed",
        Exception,
    ),
    ("exit returns false", _set(text_error=Exception("search failed"), exit_result=False), "search failed", Exception),
    ("exit has no truth value", _set(text_error=Exception("search failed"), exit_result=NoTruth()), "no truth value", Exception),
]


@pytest.mark.parametrize(
    "setup, error, exit_type",
    [row[1:] for row in FAILURES],
    ids=[row[0] for row in FAILURES],
)
def test_failure_record(tool, fake_ddgs, built, setup, error, exit_type):
    setup(fake_ddgs, built)

    result = tool.execute("q")

    assert result == ToolResult(content="", success=False, error=error)
    assert built.calls[-1] == ((), failure_keywords(error))
    assert tool.fallback_calls == []
    if exit_type is None:
        assert fake_ddgs.entries("__enter__") == [] or fake_ddgs.enter_error is not None
        assert fake_ddgs.exit_calls() == []
    elif exit_type == "clean":
        assert fake_ddgs.exit_calls() == [(None, None, None)]
    else:
        assert_exit_got(fake_ddgs, exit_type, fake_ddgs.text_error)
        if fake_ddgs.text_error is not None:
            [(_, value, tb)] = fake_ddgs.exit_calls()
            assert innermost_function(tb) == "_text"


def test_exit_swallowing_a_failure_gives_the_failure_record(tool, fake_ddgs, built):
    # The client's context may swallow the failure; the caller still gets a
    # record, never None.
    fake_ddgs.text_error = Exception("search failed")
    fake_ddgs.exit_result = True

    result = tool.execute("q")

    assert result == ToolResult(content="", success=False, error="search failed")
    assert built.calls == [((), failure_keywords("search failed"))]
    assert_exit_got(fake_ddgs, Exception, fake_ddgs.text_error)


@pytest.mark.parametrize("exit_result", [True, False, None, NoTruth()], ids=["True", "False", "None", "no truth value"])
def test_exit_value_is_ignored_after_success(tool, fake_ddgs, exit_result):
    fake_ddgs.text_result = [ALPHA, BETA]
    fake_ddgs.exit_result = exit_result

    result = tool.execute("q")

    assert result == ToolResult(content=TWO_HITS, data={"results": [ALPHA, BETA]})
    assert fake_ddgs.exit_calls() == [(None, None, None)]


class Truthy:
    def __bool__(self):
        return True


class Falsy:
    def __len__(self):
        return 0


@pytest.mark.parametrize(
    "exit_result, swallows",
    [
        (True, True), (1, True), ("yes", True), ([0], True), (Truthy(), True),
        (False, False), (None, False), (0, False), ("", False), (Falsy(), False),
    ],
    ids=["True", "1", "text", "list", "__bool__", "False", "None", "0", "empty text", "__len__ 0"],
)
def test_exit_value_decides_by_its_truth(tool, fake_ddgs, exit_result, swallows):
    # An interrupt is used because, unlike an Exception, it only becomes a
    # record when the exit call swallows it.
    stop = KeyboardInterrupt("stop")
    fake_ddgs.text_error = stop
    fake_ddgs.exit_result = exit_result

    if swallows:
        try:
            result = tool.execute("q")
        except KeyboardInterrupt:
            # Let it not end the test session.
            pytest.fail("the swallowed interrupt escaped from execute")
        assert result == ToolResult(content="", success=False, error="stop")
    else:
        with pytest.raises(KeyboardInterrupt) as info:
            tool.execute("q")
        assert info.value is stop
    assert_exit_got(fake_ddgs, KeyboardInterrupt, stop)


# --------------------------------------------------------------------------
# Interrupt and exit signals propagate, after the exit call when inside


def _signal_in_generator(fake, signal):
    def pages():
        yield ALPHA
        raise signal

    fake.text_result = pages()


@pytest.mark.parametrize(
    "where, signal, exit_sees_it",
    [
        ("text", KeyboardInterrupt(), True),
        ("text", SystemExit(3), True),
        ("generator", KeyboardInterrupt(), True),
        ("enter", KeyboardInterrupt(), False),
        ("init", KeyboardInterrupt(), False),
    ],
)
def test_signals_propagate(tool, fake_ddgs, built, where, signal, exit_sees_it):
    if where == "generator":
        _signal_in_generator(fake_ddgs, signal)
    else:
        setattr(fake_ddgs, f"{where}_error", signal)

    with pytest.raises(type(signal)) as info:
        tool.execute("q")

    assert info.value is signal
    assert built.calls == []
    if exit_sees_it:
        assert_exit_got(fake_ddgs, type(signal), signal)
    else:
        assert fake_ddgs.exit_calls() == []


def test_signal_from_exit_after_success_propagates(tool, fake_ddgs, built):
    stop = KeyboardInterrupt()
    fake_ddgs.text_result = [ALPHA]
    fake_ddgs.exit_error = stop

    with pytest.raises(KeyboardInterrupt) as info:
        tool.execute("q")

    assert info.value is stop
    assert fake_ddgs.exit_calls() == [(None, None, None)]
    assert [kw for _, kw in built.calls] == [
        [("content", "1. Alpha\n   First hit\n   URL: link-1"), ("data", {"results": [ALPHA]})]
    ]


# --------------------------------------------------------------------------
# The import of the package and the hand-over to the fallback


class FailingImport(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds duckduckgo_search and fails while running its code."""

    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name == "duckduckgo_search":
            return importlib.machinery.ModuleSpec(name, self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        raise self.error


@pytest.fixture
def failing_import(monkeypatch):
    def install(error):
        monkeypatch.delitem(sys.modules, "duckduckgo_search", raising=False)
        monkeypatch.setattr(sys, "meta_path", [FailingImport(error), *sys.meta_path])

    return install


class BrokenBackend(ImportError):
    pass


def test_fallback_when_the_package_cannot_be_imported(tool, monkeypatch):
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)

    result = tool.execute("abc", 3)

    assert result is tool.fallback_result
    [(args, kwargs, in_hand)] = tool.fallback_calls
    assert args == ("abc", 3) and kwargs == {}
    assert isinstance(in_hand, ModuleNotFoundError)


def test_fallback_when_the_package_lacks_ddgs(tool, monkeypatch):
    monkeypatch.setitem(sys.modules, "duckduckgo_search", types.ModuleType("duckduckgo_search"))

    result = tool.execute("abc", 3, region="de-de")

    assert result is tool.fallback_result
    [(args, kwargs, in_hand)] = tool.fallback_calls
    assert args == ("abc", 3) and kwargs == {}
    assert type(in_hand) is ImportError


def test_fallback_on_an_import_error_subclass(tool, failing_import):
    error = BrokenBackend("optional backend missing")
    failing_import(error)

    result = tool.execute("abc")

    assert result is tool.fallback_result
    [(args, kwargs, in_hand)] = tool.fallback_calls
    assert args == ("abc", 5) and kwargs == {}
    assert in_hand is error


def test_other_errors_while_importing_propagate(tool, failing_import):
    error = RuntimeError("package broken")
    failing_import(error)

    with pytest.raises(RuntimeError) as info:
        tool.execute("abc")

    assert info.value is error
    assert tool.fallback_calls == []


def test_fallback_errors_carry_the_import_error(tool, monkeypatch):
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    tool.fallback_error = ValueError("fallback broke")

    with pytest.raises(ValueError) as info:
        tool.execute("abc")

    assert info.value is tool.fallback_error
    assert isinstance(info.value.__context__, ModuleNotFoundError)


def test_ddgs_from_a_loaded_submodule_entry(tool, monkeypatch, fake_ddgs):
    # `from package import name` also takes an entry "package.name" from the
    # module registry when the package has no such attribute.
    package = types.ModuleType("duckduckgo_search")
    monkeypatch.setitem(sys.modules, "duckduckgo_search", package)
    monkeypatch.setitem(sys.modules, "duckduckgo_search.DDGS", fake_ddgs.client_type)
    fake_ddgs.text_result = [ALPHA]

    result = tool.execute("abc")

    assert result.content == "1. Alpha\n   First hit\n   URL: link-1"
    assert tool.fallback_calls == []


# --------------------------------------------------------------------------
# ToolResult is looked up by name at every use


NAME_ERROR = "name 'ToolResult' is not defined"


@pytest.mark.parametrize(
    "query, settings, exit_type",
    [
        ("", {}, None),
        ("q", {"text_error": Exception("search failed")}, Exception),
        ("q", {"text_result": [ALPHA]}, NameError),
        ("q", {"text_result": []}, NameError),
    ],
    ids=["no query", "failure handler", "hit list", "empty result"],
)
def test_tool_result_missing_from_the_namespace(tool, monkeypatch, fake_ddgs, query, settings, exit_type):
    monkeypatch.delitem(vars(search), "ToolResult")
    for name, value in settings.items():
        setattr(fake_ddgs, name, value)

    with pytest.raises(NameError) as info:
        tool.execute(query)

    assert str(info.value) == NAME_ERROR
    if exit_type is None:
        assert fake_ddgs.log == []
    else:
        assert_exit_got(fake_ddgs, exit_type, fake_ddgs.text_error)


def test_tool_result_found_among_the_builtins(tool, monkeypatch, fake_ddgs):
    recorder = Recorder(fake_ddgs.log)
    monkeypatch.delitem(vars(search), "ToolResult")
    monkeypatch.setattr(builtins, "ToolResult", recorder, raising=False)
    fake_ddgs.text_result = [ALPHA]

    assert tool.execute("") == ToolResult(content="", success=False, error="No query provided")
    assert tool.execute("q").data == {"results": [ALPHA]}
    assert [kw[0][0] for _, kw in recorder.calls] == ["content", "content"]
    assert len(recorder.calls) == 2


class UnprintableError(Exception):
    def __str__(self):
        raise ValueError("cannot render")


@pytest.mark.parametrize(
    "remove_tool_result, refuse_error, raised, text",
    [
        # The name is looked up before the exception is turned into text.
        (True, False, NameError, NAME_ERROR),
        (False, False, ValueError, "cannot render"),
        (False, True, RuntimeError, "record refused"),
    ],
    ids=["lookup first", "text conversion", "record refused"],
)
def test_failure_handler_errors_propagate(
    tool, monkeypatch, fake_ddgs, built, remove_tool_result, refuse_error, raised, text
):
    fake_ddgs.text_error = UnprintableError() if not refuse_error else Exception("search failed")
    if refuse_error:
        built.refuse = {"error": RuntimeError("record refused")}
    if remove_tool_result:
        monkeypatch.delitem(vars(search), "ToolResult")

    with pytest.raises(raised) as info:
        tool.execute("q")

    assert str(info.value) == text
    assert len(fake_ddgs.exit_calls()) == 1
