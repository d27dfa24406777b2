"""Property tests: generated calls, Instant Answer bodies and hit lists,
each checked against the reference model in models.py.

The budget is fixed and the runs derandomized, so the suite stays
deterministic and takes seconds.
"""

from __future__ import annotations

import ctypes
import json
import math
import sys
import types
import urllib.parse
import urllib.request
from decimal import Decimal

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import models
from fake_ddgs import FakeDDGS
from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

settings.register_profile("fuzz", max_examples=300, deadline=None, derandomize=True, database=None)
FUZZ = settings.get_profile("fuzz")

API_HOST = "127.0.0.1:1"  # nothing listens there: a real request fails at once


# --- Argument values -------------------------------------------------------


def weighted(*choices):
    """Like st.one_of, but with (weight, strategy) pairs."""
    return st.sampled_from([s for weight, s in choices for _ in range(weight)]).flatmap(lambda s: s)


class Text(str):
    """Text by value, but not the exact type."""


class Count(int):
    """An integer by value, but not the exact type."""


class OwnConversion(int):
    """An integer subclass whose integer conversion gives another value."""

    def __int__(self):
        return 42


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return "Index(%r)" % (self.value,)


class FloatOnly:
    """A number to the host, but one without an integer form."""

    def __float__(self):
        return 2.5


class NumericText(str):
    """Text that the host counts as a number, so it is converted by parsing."""

    def __float__(self):
        return float(str(self))


# Type names longer than the 200 bytes a message keeps; the second one is
# cut in the middle of a two-byte character.
LongName = type("A" * 300, (), {})
LongWideName = type("x" + "\u03a9" * 150, (), {})


class Probe(WebSearchTool):
    """Shows what `execute` hands to the fallback, without searching."""

    def _fallback_search(self, query, max_results):
        return HANDED_OVER.record(query, max_results)


class HandOver:
    def __init__(self):
        self.calls = []
        self.sentinel = object()

    def record(self, query, max_results):
        self.calls.append((query, max_results))
        return self.sentinel


HANDED_OVER = HandOver()
PROBE = Probe()
PLAIN = WebSearchTool()
# `self` is only used to reach `_fallback_search`, so any object offering it will do.
NAMESPACE = types.SimpleNamespace(_fallback_search=HANDED_OVER.record)

selves = st.sampled_from([PROBE, NAMESPACE])
texts = st.one_of(st.just(""), st.text(max_size=8), st.sampled_from(["12", "-3"]))
numbers_that_convert = st.one_of(
    st.integers(),
    st.integers(-10**20, 10**20).map(Count),
    st.booleans(),
    st.floats(allow_nan=False, allow_infinity=False),
    st.fractions(min_value=-1000, max_value=1000),
    st.decimals(min_value=-10**6, max_value=10**6, places=3),
    st.integers(-10**6, 10**6).map(Index),
    st.just(OwnConversion(3)),
    st.sampled_from(["12", " -7 "]).map(NumericText),
)
numbers_that_fail = st.sampled_from([
    math.nan, math.inf, -math.inf, 1j, complex(2, 0),
    Decimal("NaN"), Decimal("-Infinity"), FloatOnly(), Index("3"), Index(2.0), NumericText("x"),
])
other_objects = st.one_of(
    st.sampled_from([None, b"5", [], {}, (), object(), Text("abc"), Text("")]),
    st.text(max_size=5).map(Text),
)
long_names = st.sampled_from([LongName(), LongWideName()])
arguments = weighted(
    (1, selves),
    (2, texts),
    (2, numbers_that_convert),
    (1, numbers_that_fail),
    (2, other_objects),
    (1, long_names),
)

parameter_names = st.sampled_from(["self", "query", "max_results"])
keyword_names = weighted(
    (2, parameter_names),
    (1, st.sampled_from(["kwargs", "max_result", "x", "QUERY", "query "])),
    (1, st.text(max_size=6)),
    (1, parameter_names.map(Text)),
    (1, st.sampled_from([1, None, b"query", 2.5, ("query",)])),
)
keyword_lists = st.lists(st.tuples(keyword_names, arguments), max_size=3, unique_by=lambda kv: kv[0])
positional_lists = st.lists(arguments, max_size=4)

# Values of the kind each parameter wants, drawn most of the time so that
# calls also get through binding, not only fail in it.
fitting = {
    "self": selves,
    "query": weighted((4, st.text(min_size=1, max_size=8)), (1, st.just(""))),
    "max_results": numbers_that_convert,
}


@st.composite
def near_valid_calls(draw, params):
    """A call placing each parameter positionally (a prefix), by keyword or
    not at all, plus a little noise: one positional too many, an unknown
    keyword, a keyword repeating a positional, a name that is no text."""
    n_positional = draw(st.integers(0, len(params)))
    positional, keywords = [], []
    for index, param in enumerate(params):
        value = draw(weighted((6, fitting[param]), (2, arguments), (1, long_names)))
        if index < n_positional:
            positional.append(value)
        elif draw(st.sampled_from(["keyword", "keyword", "keyword", "omitted"])) == "keyword":
            name = draw(st.sampled_from([param, param, Text(param)]))
            keywords.append((name, value))
    noises = ["positional", "unknown", "repeat", "not text"]
    for noise in draw(weighted((2, st.just([])), (1, st.lists(st.sampled_from(noises), min_size=1, max_size=2)))):
        if noise == "positional":
            positional.append(draw(arguments))
        elif noise == "unknown":
            name = draw(st.sampled_from(["kwargs", "max_result", "x", "QUERY"]) | st.text(max_size=4))
            keywords.append((name, draw(arguments)))
        elif noise == "repeat":
            keywords.append((draw(st.sampled_from(["self", *params[:n_positional]])), draw(arguments)))
        else:
            keywords.append((draw(st.sampled_from([1, None, b"query"])), draw(arguments)))
    unique = {}
    for name, value in keywords:
        unique.setdefault(name, (name, value))
    return positional, draw(st.permutations(list(unique.values())))


def member_calls(params):
    return weighted((3, near_valid_calls(params)), (1, st.tuples(positional_lists, keyword_lists)))


# --- Calling a member ------------------------------------------------------

_VECTORCALL = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
# Offset of tp_vectorcall_offset in the type object: seven pointer-sized
# fields precede it, two more in hosts built to trace references.
_TP_VECTORCALL_OFFSET = (7 + 2 * hasattr(sys, "getobjects")) * ctypes.sizeof(ctypes.c_void_p)


def raw_call(func, positional, keywords):
    """Call `func` through its vectorcall slot with keyword names we build
    ourselves: the host's own call machinery would refuse names that are not
    text before the member sees them."""
    offset = ctypes.c_ssize_t.from_address(id(type(func)) + _TP_VECTORCALL_OFFSET).value
    assert offset > 0, "%r has no vectorcall slot" % type(func)
    entry = ctypes.c_void_p.from_address(id(func) + offset).value
    assert entry
    stack = list(positional) + [value for _, value in keywords]
    array = (ctypes.py_object * max(1, len(stack)))(*stack)
    names = tuple(name for name, _ in keywords)
    return _VECTORCALL(entry)(
        func, ctypes.cast(array, ctypes.c_void_p), len(positional), id(names) if names else None
    )


def call(func, path, positional, keywords):
    """Make one call by way of `path`:
    "python"  the host's ordinary call with a keyword mapping;
    "slot"    the member type's generic call slot, entered directly, so the
              keyword mapping arrives as it is;
    "raw"     the vectorcall slot with keyword names as given."""
    if path == "raw":
        return raw_call(func, positional, keywords)
    if path == "slot":
        return type(func).__call__(func, *positional, **dict(keywords))
    return func(*positional, **dict(keywords))


def traceback_entries(error):
    entries, tb = [], error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        entries.append((code.co_filename, code.co_name))
        tb = tb.tb_next
    return entries


_subclass_notes = set()


def check_refusal(error, expected, member):
    """The raised exception is the refused call the model predicts."""
    assert type(error) is expected.exc_type, (error, expected)
    message = str(error)
    if expected.subclass_note:
        head = expected.message + ". "
        assert message.startswith(head), (message, expected.message)
        note = message[len(head):]
        assert "484" in note
        _subclass_notes.add(note)
        assert len(_subclass_notes) == 1, _subclass_notes
    else:
        assert message == expected.message
    own = (models.TRACEBACK_FILE, models.traceback_name(member))
    entries = traceback_entries(error)
    if expected.member_entry:
        assert entries.count(own) == 1, entries
    else:
        assert not any(f == models.TRACEBACK_FILE for f, _ in entries), entries


def expected_for(member, path, positional, keywords):
    if path != "raw" and any(not isinstance(name, str) for name, _ in keywords):
        # A keyword mapping with a key that is no text is refused before
        # binding starts, by the host's call machinery or the generic slot.
        return models.Refused(TypeError, "keywords must be strings", member_entry=False)
    return models.bind(member, positional, keywords)


class Marker(Exception):
    """Raised where the fallback's body first touches max_results."""


class SliceProbe:
    def __init__(self):
        self.keys = []

    def __getitem__(self, key):
        self.keys.append(key)
        raise Marker("body reached")


class Response:
    def __init__(self, body):
        self.body = body

    def read(self):
        return self.body


# --- Binding ---------------------------------------------------------------


@FUZZ
@given(
    getter=st.sampled_from(models.GETTERS),
    bound=st.booleans(),
    path=st.sampled_from(["python", "slot", "raw"]),
    data=st.data(),
)
def test_getter_binding(getter, bound, path, data):
    positional, keywords = data.draw(member_calls(() if bound else ("self",)))
    fget = getattr(WebSearchTool, getter).fget
    func = types.MethodType(fget, PLAIN) if bound else fget
    received = [PLAIN, *positional] if bound else positional
    expected = expected_for(getter, path, received, keywords)
    try:
        result = call(func, path, positional, keywords)
    except Exception as error:
        assert isinstance(expected, models.Refused), (error, expected)
        check_refusal(error, expected, getter)
    else:
        assert isinstance(expected, models.Bound), (result, expected)
        assert result == models.GETTER_VALUES[getter]
        assert type(result) is type(models.GETTER_VALUES[getter])
        if getter == "parameters":
            assert result is not PLAIN.parameters  # a new structure each read
        else:
            assert result is getattr(PLAIN, getter)  # the one shared text


def check_count_handed_on(handed, expected):
    """max_results reaches the body as an exact int with the bound value;
    an exact int argument is passed on as the very object."""
    assert type(handed) is int
    assert handed == expected.values["max_results"]
    if not expected.converted:
        assert handed is expected.values["max_results"]


@FUZZ
@given(
    bound=st.booleans(),
    path=st.sampled_from(["python", "slot", "raw"]),
    data=st.data(),
)
def test_execute_binding(bound, path, data):
    params = ("query", "max_results") if bound else models.PARAMETERS["execute"]
    positional, keywords = data.draw(member_calls(params))
    func = PROBE.execute if bound else WebSearchTool.execute
    received = [PROBE, *positional] if bound else positional
    expected = expected_for("execute", path, received, keywords)
    HANDED_OVER.calls.clear()
    with pytest.MonkeyPatch.context() as mp:
        mp.setitem(sys.modules, "duckduckgo_search", None)  # import fails: hand over to the fallback
        try:
            result = call(func, path, positional, keywords)
        except Exception as error:
            if isinstance(expected, models.Bound):
                # Only the lookup of the fallback on a `self` without one may fail.
                self_obj = expected.values["self"]
                assert expected.values["query"] != ""
                assert not hasattr(self_obj, "_fallback_search"), error
                with pytest.raises(type(error)) as reference:
                    getattr(self_obj, "_fallback_search")
                assert str(error) == str(reference.value)
            else:
                check_refusal(error, expected, "execute")
            assert HANDED_OVER.calls == []
            return
    assert isinstance(expected, models.Bound), (result, expected)
    values = expected.values
    if values["query"] == "":
        assert result == ToolResult(content="", success=False, error="No query provided")
        assert HANDED_OVER.calls == []
        return
    assert result is HANDED_OVER.sentinel
    [(query, count)] = HANDED_OVER.calls
    assert query is values["query"]
    check_count_handed_on(count, expected)


@FUZZ
@given(
    bound=st.booleans(),
    path=st.sampled_from(["python", "slot", "raw"]),
    data=st.data(),
)
def test_fallback_search_binding(bound, path, data):
    params = ("query", "max_results") if bound else models.PARAMETERS["_fallback_search"]
    positional, keywords = data.draw(member_calls(params))
    func = PLAIN._fallback_search if bound else WebSearchTool._fallback_search
    received = [PLAIN, *positional] if bound else positional
    expected = expected_for("_fallback_search", path, received, keywords)
    quoted, opened, topics = [], [], SliceProbe()

    def quote(text, *args, **kwargs):
        quoted.append((text, args, kwargs))
        return original_quote(text, *args, **kwargs)

    def urlopen(request, *args, **kwargs):
        opened.append(request)
        return Response(b"{}")

    original_quote = urllib.parse.quote
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("ORBIVANE_INSTANT_ANSWER_HOST", API_HOST)
        mp.setattr(urllib.parse, "quote", quote)
        mp.setattr(urllib.request, "urlopen", urlopen)
        # The answer's topics record how they are sliced, which shows the
        # bound max_results without running a search.
        mp.setattr(json, "loads", lambda text: {"RelatedTopics": topics})
        try:
            result = call(func, path, positional, keywords)
        except Exception as error:
            assert isinstance(expected, models.Refused), (error, expected)
            check_refusal(error, expected, "_fallback_search")
            assert quoted == [] and opened == []
            return
    assert isinstance(expected, models.Bound), (result, expected)
    values = expected.values
    assert result == ToolResult(content="", success=False, error="body reached")
    [(query, args, kwargs)] = quoted
    assert query is values["query"] and args == () and kwargs == {}
    [key] = topics.keys
    assert type(key) is slice and key.start is None and key.step is None, key
    check_count_handed_on(key.stop, expected)


# --- Instant Answer bodies -------------------------------------------------

json_scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=12)
)
json_values = st.recursive(
    json_scalars,
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(max_size=5), inner, max_size=3),
    max_leaves=6,
)
answer_texts = weighted((3, st.text(max_size=12)), (1, json_values))
usable_topics = st.fixed_dictionaries(
    {"Text": answer_texts},
    optional={"FirstURL": answer_texts, "Icon": json_values, "Result": st.text(max_size=8)},
)
# Topic groups and other elements without "Text" are skipped but numbered.
skipped_topics = st.fixed_dictionaries(
    {}, optional={"FirstURL": answer_texts, "Topics": st.lists(usable_topics, max_size=2), "Name": st.text(max_size=5)}
)
topic_lists = st.lists(weighted((4, usable_topics), (1, skipped_topics), (1, json_values)), max_size=8)
answer_fields = {
    "Abstract": answer_texts,
    "AbstractURL": answer_texts,
    "RelatedTopics": weighted((5, topic_lists), (1, json_values)),
    "Type": st.sampled_from(["A", "D", ""]),
}
answers = weighted(
    (4, st.fixed_dictionaries({"Heading": answer_texts}, optional=answer_fields)),
    (1, st.fixed_dictionaries({}, optional=answer_fields)),
    (1, json_values),
)


class Tagged(dict):
    """A dictionary subtype whose own lookups must be the ones used: the
    values it hands out for display show which lookup fetched them."""

    def __getitem__(self, key):
        value = dict.__getitem__(self, key)
        return value if key == "RelatedTopics" else ("item", value)

    def get(self, key, default=None):
        value = dict.get(self, key, default)
        return value if key in ("RelatedTopics", "Abstract") else ("get", value)


# Parsed answers that no JSON text produces: dictionary subtypes at both
# levels, topics as a tuple.
structured_topics = st.lists(
    weighted((3, usable_topics.map(Tagged)), (1, usable_topics), (1, json_values)), max_size=6
)
structured_answers = st.fixed_dictionaries(
    {"Heading": answer_texts},
    optional={
        "Abstract": answer_texts,
        "AbstractURL": answer_texts,
        "RelatedTopics": weighted((2, structured_topics), (1, structured_topics.map(tuple))),
    },
).map(Tagged)


unencodable_queries = st.tuples(st.text(max_size=3), st.integers(0xD800, 0xDFFF).map(chr)).map("".join)
huge_counts = st.sampled_from([2**63, 10**30, -10**30])


@FUZZ
@given(
    answer=weighted((4, answers.map(lambda a: ("body", a))), (1, structured_answers.map(lambda a: ("parsed", a)))),
    query=weighted((5, st.text(max_size=10)), (1, unencodable_queries)),
    max_results=weighted((4, st.integers(1, 8)), (2, st.integers(-4, 0)), (1, huge_counts)),
    ascii_body=st.booleans(),
)
def test_instant_answer_matches_model(answer, query, max_results, ascii_body):
    form, answer = answer
    if form == "body":
        body = json.dumps(answer, ensure_ascii=ascii_body).encode("utf-8")
        parsed = json.loads(body.decode("utf-8"))
    else:
        body, parsed = b"{}", answer
    expected = models.instant_answer(parsed, query, max_results)
    opened = []

    def urlopen(request, *args, **kwargs):
        opened.append((request, args, kwargs))
        return Response(body)

    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("ORBIVANE_INSTANT_ANSWER_HOST", API_HOST)
        mp.setattr(urllib.request, "urlopen", urlopen)
        if form == "parsed":
            mp.setattr(json, "loads", lambda text: parsed)
        result = PLAIN._fallback_search(query, max_results)
    try:
        tail = models.request_tail(query)
    except UnicodeEncodeError:  # a lone surrogate: nothing is sent
        assert opened == []
    else:
        [(request, args, kwargs)] = opened
        assert request.full_url == "https://" + API_HOST + tail
        assert (args, kwargs) == ((), {"timeout": 10})
    assert (result.content, result.success, result.error) == expected
    assert result.data == {}


# --- Library hits ----------------------------------------------------------


# Lookups and conversions of the values below, in the order made: the model
# and the module must make the same calls in the same order.
CALL_LOG = []


class Shown:
    """A value with its own formatting, which also shows the format it was asked for."""

    def __init__(self, text):
        self.text = text

    def __format__(self, how):
        CALL_LOG.append(("format", id(self), how))
        return "<%s|%s>" % (self.text, how)


class ShownText(str):
    """Text whose own formatting differs from its value."""

    def __format__(self, how):
        CALL_LOG.append(("format", id(self), how))
        return "shown(%s|%s)" % (str.__str__(self), how)


class BadFormat:
    def __format__(self, how):
        return 7  # not text: the host's format refuses it


class FailingFormat:
    def __format__(self, how):
        raise ValueError("cannot show this value")


class Record(dict):
    """A dictionary whose own `get` must be the one used."""

    def get(self, key, default=None):
        return ("via get", key, dict.get(self, key, default))


class Lookup:
    """Not a dictionary, but it has the `get` an item needs."""

    def __init__(self, mapping):
        self.mapping = mapping

    def get(self, *args, **kwargs):
        CALL_LOG.append(("get", id(self), args, kwargs))
        if len(args) != 2 or kwargs:
            raise AssertionError("get called with %r %r" % (args, kwargs))
        return self.mapping.get(*args)


hit_texts = st.one_of(
    st.text(max_size=20),
    st.text(max_size=3).map(lambda s: s * 400),
    st.text(st.characters(min_codepoint=0x10000), max_size=6),
)
hit_values = st.one_of(
    hit_texts,
    st.none(),
    st.integers(),
    st.floats(),
    st.booleans(),
    st.decimals(allow_nan=False, allow_infinity=False, places=2, min_value=-1000, max_value=1000),
    st.complex_numbers(max_magnitude=1e6),
    json_values,
    hit_texts.map(Shown),
    hit_texts.map(ShownText),
    hit_texts.map(Text),
)
hit_fields = st.fixed_dictionaries(
    {}, optional={"title": hit_values, "body": hit_values, "href": hit_values, "date": hit_values}
)
items = weighted((3, hit_fields), (1, hit_fields.map(Record)), (1, hit_fields.map(Lookup)))
broken_items = st.one_of(
    st.fixed_dictionaries({"title": st.sampled_from([BadFormat(), FailingFormat()])}),
    st.sampled_from([None, 3, "title", ["title"]]),  # no `get` at all
)
hit_lists = weighted(
    (4, st.lists(items, max_size=6)),
    (1, st.lists(st.one_of(items, broken_items), min_size=1, max_size=6)),
)


@FUZZ
@given(
    hits=hit_lists,
    query=st.text(min_size=1, max_size=8),
    max_results=st.integers(-3, 10),
)
def test_hit_list_matches_model(hits, query, max_results):
    CALL_LOG.clear()
    try:
        expected = models.hit_list(hits)
    except Exception as error:  # noqa: BLE001
        expected_error = error
    else:
        expected_error = None
    expected_calls = CALL_LOG[:]
    CALL_LOG.clear()
    fake = FakeDDGS()
    fake.text_result = hits
    with pytest.MonkeyPatch.context() as mp:
        mp.setitem(sys.modules, "duckduckgo_search", fake.module)
        result = PLAIN.execute(query, max_results)
    assert CALL_LOG == expected_calls
    # What the tool did with its client, past making it and binding its methods.
    assert fake.entries("DDGS") == [("DDGS", (), {})]
    calls = [entry[0] for entry in fake.log if entry[0] not in ("DDGS", "bind")]
    assert calls == ["__enter__", "text", "__exit__"]
    [(_, _, args, keywords)] = fake.entries("text")
    assert (args, keywords) == ((query,), {"max_results": max_results})
    assert args[0] is query and keywords["max_results"] is max_results
    [exc_info] = fake.exit_calls()
    if expected_error is not None:
        assert type(exc_info[1]) is type(expected_error)
        assert result == ToolResult(content="", success=False, error=str(expected_error))
        return
    assert exc_info == (None, None, None)
    assert result.content == expected
    assert (result.success, result.error) == (True, None)
    assert list(result.data) == ["results"]
    listed = result.data["results"]
    assert type(listed) is list and listed is not hits
    assert len(listed) == len(hits) and all(a is b for a, b in zip(listed, hits))
