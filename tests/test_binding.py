"""How the members of `WebSearchTool` bind call arguments: defaults, extra
keywords, the conversion of `max_results`, the exact TypeError messages and
the traceback entries of failed calls."""

import ctypes
import math
import sys
import traceback
from decimal import Decimal
from fractions import Fraction

import pytest

from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from models import GETTERS, METHODS

FILE = "orbivane/tools/search"

SUBCLASS_NOTE = (
    ". This tool checks argument types more strictly than the type-hint rules of "
    "PEP 484 and rejects subclasses of built-in types. To let subclasses pass, "
    "build the module with ORBIVANE_STRICT_ARGUMENT_TYPES=OFF, which switches "
    "off typing by annotations."
)


class Text(str):
    pass


class Alias(str):
    """A keyword name that claims to equal the parameter `max_results`."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return other == "max_results"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class FloatOnly:
    """Counts as a number but has no integer conversion."""

    def __float__(self):
        return 1.5


class MyInt(int):
    pass


class Probe(WebSearchTool):
    """Records what `execute` hands to the fallback."""

    def __init__(self):
        self.calls = []

    def _fallback_search(self, query, max_results):
        self.calls.append((query, max_results))
        return ("fallback", query, max_results)


@pytest.fixture
def probe(monkeypatch):
    # Without the search package, execute hands its bound arguments to
    # self._fallback_search unchanged.
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    return Probe()


@pytest.fixture
def tool():
    return WebSearchTool()


@pytest.fixture
def offline(monkeypatch):
    # A closed local port: the real fallback fails fast inside its guard.
    monkeypatch.setenv("ORBIVANE_INSTANT_ANSWER_HOST", "127.0.0.1:9")


def function(name):
    value = vars(WebSearchTool)[name]
    return value.fget if isinstance(value, property) else value


def assert_member_entry(tb, name):
    """The failure carries exactly one entry of the module, the member's own,
    at the line of its definition, and it is the innermost one."""
    entries = traceback.extract_tb(tb)
    ours = [(e.name, e.lineno) for e in entries if e.filename == FILE]
    expected = ("orbivane.tools.search.WebSearchTool." + name, function(name).__code__.co_firstlineno)
    assert ours == [expected]
    assert entries[-1].filename == FILE


def assert_no_member_entry(tb):
    assert [e for e in traceback.extract_tb(tb) if e.filename == FILE] == []


# --- execute: successful binding --------------------------------------------

EXECUTE_BINDS = [
    pytest.param(lambda t: t.execute("abc"), ("abc", 5), id="default-count"),
    pytest.param(lambda t: t.execute("abc", 3), ("abc", 3), id="positional"),
    pytest.param(lambda t: t.execute(max_results=3, query="abc"), ("abc", 3), id="keywords-any-order"),
    pytest.param(lambda t: t.execute(**{"max_results": 3, "query": "abc"}), ("abc", 3), id="mapping"),
    pytest.param(lambda t: t.execute("abc", extra=1, limit=9), ("abc", 5), id="extra-keywords-dropped"),
    pytest.param(lambda t: t.execute("abc", max_result=3), ("abc", 5), id="misspelt-count-dropped"),
    pytest.param(lambda t: t.execute("abc", **{Text("x"): 1}), ("abc", 5), id="str-subclass-extra-dropped"),
    pytest.param(lambda t: t.execute(**{Text("query"): "abc"}), ("abc", 5), id="str-subclass-keyword"),
    pytest.param(lambda t: t.execute("abc", **{Alias("n"): 3}), ("abc", 3), id="keyword-compared-by-equality"),
    pytest.param(lambda t: WebSearchTool.execute(t, "abc", 3), ("abc", 3), id="class-positional-self"),
    pytest.param(lambda t: WebSearchTool.execute(self=t, query="abc"), ("abc", 5), id="class-keyword-self"),
]


@pytest.mark.parametrize("call, received", EXECUTE_BINDS)
def test_execute_binding(probe, call, received):
    assert call(probe) == ("fallback",) + received
    (query, count), = probe.calls
    assert type(query) is str and type(count) is int


def test_execute_without_arguments_uses_empty_query(probe):
    result = probe.execute()
    assert isinstance(result, ToolResult)
    assert (result.content, result.success, result.error) == ("", False, "No query provided")
    assert probe.calls == []


def test_self_is_never_checked():
    result = WebSearchTool.execute(42)
    assert (result.success, result.error) == (False, "No query provided")


def test_exact_arguments_pass_unchanged(probe):
    query = "".join(["ab", "c"])
    count = 10 ** 40
    probe.execute(query, count)
    (got_query, got_count), = probe.calls
    assert got_query is query and got_count is count


@pytest.mark.parametrize(
    "value",
    [2.9, -2.9, 2.0, 1e20, True, False, Fraction(7, 2), Decimal("-4.7"), MyInt(7), Index(4)],
    ids=["2.9", "-2.9", "2.0", "1e20", "True", "False", "fraction", "decimal", "int-subclass", "index"],
)
def test_max_results_numbers_are_converted(probe, value):
    assert probe.execute("abc", value) == ("fallback", "abc", int(value))
    assert type(probe.calls[0][1]) is int


@pytest.mark.parametrize("member", METHODS)
@pytest.mark.parametrize(
    "value", [math.nan, math.inf, -math.inf, 1j, FloatOnly()], ids=["nan", "inf", "-inf", "complex", "float-only"]
)
def test_max_results_conversion_errors_propagate(probe, offline, member, value):
    with pytest.raises(Exception) as expected:
        int(value)
    with pytest.raises(Exception) as actual:
        function(member)(probe, "abc", value)
    assert actual.type is expected.type
    assert str(actual.value) == str(expected.value)
    assert_member_entry(actual.tb, member)
    assert probe.calls == []


# --- TypeError messages -----------------------------------------------------

LONG_STR_SUBCLASS = type("S" * 250, (str,), {})
LONG_NON_NUMBER = type("N" * 250, (), {})


def query_message(type_name, note=""):
    return "Argument 'query' has incorrect type (expected str, got %s)%s" % (type_name, note)


def count_message(type_name):
    return "Argument 'max_results' has incorrect type (expected int, got %s)" % type_name


@pytest.mark.parametrize("member", METHODS)
@pytest.mark.parametrize(
    "query, message",
    [
        (None, query_message("NoneType")),
        (5, query_message("int")),
        (b"abc", query_message("bytes")),
        (Text("abc"), query_message("Text", SUBCLASS_NOTE)),
        (LONG_STR_SUBCLASS("abc"), query_message("S" * 200, SUBCLASS_NOTE)),
    ],
    ids=["None", "int", "bytes", "str-subclass", "long-type-name"],
)
def test_query_type_is_exact(probe, offline, member, query, message):
    with pytest.raises(TypeError) as excinfo:
        function(member)(probe, query, 3)
    assert excinfo.type is TypeError
    assert str(excinfo.value) == message
    # Unlike every other binding failure, this one adds no entry of its own.
    assert_no_member_entry(excinfo.tb)
    assert probe.calls == []


EXECUTE_ERRORS = [
    pytest.param(lambda t: t.execute("abc", 3, 4),
                 "execute() takes at most 3 positional arguments (4 given)", id="too-many"),
    pytest.param(lambda t: t.execute("abc", 3, 4, query="abc"),
                 "execute() takes at most 3 positional arguments (4 given)", id="count-before-keywords"),
    pytest.param(lambda t: WebSearchTool.execute(),
                 "execute() takes at least 1 positional argument (0 given)", id="class-no-arguments"),
    pytest.param(lambda t: WebSearchTool.execute(query="abc"),
                 "execute() takes at least 1 positional argument (0 given)", id="class-no-self"),
    pytest.param(lambda t: WebSearchTool.execute(bogus=1),
                 "execute() takes at least 1 positional argument (0 given)", id="class-only-extra"),
    pytest.param(lambda t: t.execute("abc", query="abc"),
                 "execute() got multiple values for keyword argument 'query'", id="query-twice"),
    pytest.param(lambda t: t.execute("abc", 3, max_results=4),
                 "execute() got multiple values for keyword argument 'max_results'", id="count-twice"),
    pytest.param(lambda t: t.execute(self=t),
                 "execute() got multiple values for keyword argument 'self'", id="self-twice"),
    pytest.param(lambda t: t.execute("abc", "3"), count_message("str"), id="count-digits"),
    pytest.param(lambda t: t.execute("abc", None), count_message("NoneType"), id="count-None"),
    pytest.param(lambda t: t.execute("abc", [3]), count_message("list"), id="count-list"),
    pytest.param(lambda t: t.execute("abc", b"3"), count_message("bytes"), id="count-bytes"),
    pytest.param(lambda t: t.execute("abc", LONG_NON_NUMBER()), count_message("N" * 200), id="count-long-name"),
    # max_results is examined before query.
    pytest.param(lambda t: t.execute(5, "x"), count_message("str"), id="both-wrong"),
]

FALLBACK_ERRORS = [
    pytest.param(lambda t: t._fallback_search("abc"),
                 "_fallback_search() takes exactly 3 positional arguments (2 given)", id="only-query"),
    pytest.param(lambda t: t._fallback_search("abc", 3, 4),
                 "_fallback_search() takes exactly 3 positional arguments (4 given)", id="too-many"),
    pytest.param(lambda t: t._fallback_search("abc", 3, 4, extra=1),
                 "_fallback_search() takes exactly 3 positional arguments (4 given)", id="too-many-with-keyword"),
    pytest.param(lambda t: WebSearchTool._fallback_search(),
                 "_fallback_search() takes exactly 3 positional arguments (0 given)", id="class-no-arguments"),
    pytest.param(lambda t: t._fallback_search(max_results=3),
                 "_fallback_search() takes exactly 3 positional arguments (1 given)", id="only-count"),
    pytest.param(lambda t: t._fallback_search(query="abc"),
                 "_fallback_search() takes exactly 3 positional arguments (2 given)", id="only-query-keyword"),
    pytest.param(lambda t: WebSearchTool._fallback_search(query="abc", max_results=3),
                 "_fallback_search() takes exactly 3 positional arguments (0 given)", id="class-no-self"),
    pytest.param(lambda t: t._fallback_search("abc", 3, extra=1),
                 "_fallback_search() got an unexpected keyword argument 'extra'", id="extra-keyword"),
    pytest.param(lambda t: t._fallback_search("abc", max_result=3),
                 "_fallback_search() got an unexpected keyword argument 'max_result'", id="misspelt-count"),
    pytest.param(lambda t: t._fallback_search("abc", 3, query="abc"),
                 "_fallback_search() got multiple values for keyword argument 'query'", id="query-twice"),
    pytest.param(lambda t: t._fallback_search("abc", self=t),
                 "_fallback_search() got multiple values for keyword argument 'self'", id="self-twice"),
    pytest.param(lambda t: t._fallback_search("abc", "3"), count_message("str"), id="count-digits"),
    pytest.param(lambda t: t._fallback_search(None, None), count_message("NoneType"), id="both-wrong"),
]


@pytest.mark.parametrize("call, message", EXECUTE_ERRORS)
def test_execute_binding_errors(probe, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(probe)
    assert excinfo.type is TypeError
    assert str(excinfo.value) == message
    assert_member_entry(excinfo.tb, "execute")
    assert probe.calls == []


@pytest.mark.parametrize("call, message", FALLBACK_ERRORS)
def test_fallback_search_binding_errors(tool, offline, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(tool)
    assert excinfo.type is TypeError
    assert str(excinfo.value) == message
    assert_member_entry(excinfo.tb, "_fallback_search")


@pytest.mark.parametrize(
    "query, count, message",
    [(5, 2.0, query_message("int")), (None, True, query_message("NoneType"))],
)
def test_query_reported_after_count_conversion(probe, query, count, message):
    with pytest.raises(TypeError) as excinfo:
        probe.execute(query, count)
    assert str(excinfo.value) == message
    assert_no_member_entry(excinfo.tb)


def test_nan_count_reported_before_wrong_query(probe):
    with pytest.raises(ValueError) as excinfo:
        probe.execute(None, math.nan)
    assert_member_entry(excinfo.tb, "execute")


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t._fallback_search("abc", 3),
        lambda t: t._fallback_search(max_results=3, query="abc"),
        lambda t: t._fallback_search("abc", 2.9),
        lambda t: WebSearchTool._fallback_search(self=t, query="abc", max_results=3),
    ],
    ids=["positional", "keywords", "converted-count", "class-all-keywords"],
)
def test_fallback_search_binding(tool, offline, call):
    # Each call binds and runs the body, which fails only at the closed port.
    result = call(tool)
    assert result == ToolResult(content="", success=False, error="<urlopen error [Errno 111] Connection refused>")


# --- property getters -------------------------------------------------------

GETTER_ERRORS = [
    pytest.param(lambda f, t: f(t, 1), "%s() takes exactly 1 positional argument (2 given)", id="two-positional"),
    pytest.param(lambda f, t: f(), "%s() takes exactly 1 positional argument (0 given)", id="no-arguments"),
    pytest.param(lambda f, t: f(t, x=1), "%s() got an unexpected keyword argument 'x'", id="extra-keyword"),
    pytest.param(lambda f, t: f(x=1), "%s() got an unexpected keyword argument 'x'", id="only-extra-keyword"),
    pytest.param(lambda f, t: f(t, self=t), "%s() got multiple values for keyword argument 'self'", id="self-twice"),
    pytest.param(lambda f, t: f(t, 1, x=1), "%s() takes exactly 1 positional argument (2 given)", id="count-first"),
]


@pytest.mark.parametrize("name", GETTERS)
@pytest.mark.parametrize("call, message", GETTER_ERRORS)
def test_getter_binding_errors(tool, name, call, message):
    with pytest.raises(TypeError) as excinfo:
        call(function(name), tool)
    assert excinfo.type is TypeError
    assert str(excinfo.value) == message % name
    assert_member_entry(excinfo.tb, name)


@pytest.mark.parametrize("name", GETTERS)
def test_getter_binding(tool, name):
    getter = function(name)
    expected = getattr(tool, name)
    assert getter(tool) == expected
    assert getter(self=tool) == expected
    assert getter(self=42) == expected
    assert getter(42) == expected


# --- keyword mappings with non-text keys --------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.execute("abc", **{1: 2}),
        lambda t: WebSearchTool.execute(t, **{1: 2}),
        lambda t: WebSearchTool._fallback_search(t, "abc", 3, **{1: 2}),
        lambda t: function("name")(t, **{1: 2}),
        lambda t: function("parameters")(**{1: 2}),
    ],
    ids=["execute", "execute-unbound", "_fallback_search", "name", "parameters"],
)
def test_non_text_keyword_names_are_refused(probe, offline, call):
    with pytest.raises(TypeError) as excinfo:
        call(probe)
    assert str(excinfo.value) == "keywords must be strings"
    assert probe.calls == []


@pytest.mark.parametrize("name", METHODS)
def test_keyword_names_must_be_text_objects(tool, offline, monkeypatch, name):
    # The host's own call forms refuse such names before the member runs; a
    # caller that builds the keyword names itself reaches the member's check.
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    prototype = ctypes.PYFUNCTYPE(
        ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object
    )
    call_method = prototype(("PyObject_VectorcallMethod", ctypes.pythonapi))
    args = (ctypes.py_object * 3)(tool, "abc", 3)
    with pytest.raises(TypeError) as excinfo:
        call_method(name, args, 2, (1,))
    assert str(excinfo.value) == name + "() keywords must be strings"
    assert_member_entry(excinfo.tb, name)
