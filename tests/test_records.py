"""How records are made: whatever ToolResult is, the tool's record is what
`ToolResult(**keywords)` written in Python would give, value or exception.

A plain class takes a shorter way than the general call; the odd ones below
must not notice which way was taken.
"""

import abc
import dataclasses

import pytest

import orbivane.tools.search as search
from orbivane.tools.search import WebSearchTool

from fake_ddgs import fake_ddgs  # noqa: F401


@dataclasses.dataclass
class Plain:
    content: str
    success: bool = True
    error: object = None
    data: dict = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(slots=True)
class Slotted:
    content: str
    success: bool = True
    error: object = None
    data: dict = dataclasses.field(default_factory=dict)


class Counting(type):
    made = 0

    def __call__(cls, *args, **kwargs):
        Counting.made += 1
        return super().__call__(*args, **kwargs)


class WithMetaclass(Plain, metaclass=Counting):
    pass


class WithNew(Plain):
    def __new__(cls, *args, **kwargs):
        instance = super().__new__(cls)
        instance.via_new = sorted(kwargs)
        return instance


class Abstract(abc.ABC):
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)

    @abc.abstractmethod
    def render(self): ...


class ReturnsValue:
    def __init__(self, **kwargs):
        return 1


class RefusesData:
    def __init__(self, content, success=True, error=None):
        self.content, self.success, self.error = content, success, error


class OtherClass:
    """What __new__ gives need not be an instance: __init__ is then skipped."""

    def __new__(cls, **kwargs):
        return ("not an instance", sorted(kwargs))

    def __init__(self, **kwargs):
        raise AssertionError("not called")


class DictRecord(dict):
    def __init__(self, **kwargs):
        super().__init__(**kwargs)


class StaticInit:
    @staticmethod
    def __init__(*args, **kwargs):
        pass


class StaticKeywordsInit:
    """type.__call__ unwraps the staticmethod and passes no instance."""

    @staticmethod
    def __init__(**kwargs):
        pass


class ClassInit:
    @classmethod
    def __init__(cls, **kwargs):
        assert cls is ClassInit


class InheritsStaticInit(StaticKeywordsInit):
    pass


class KeywordsInit:
    def __init__(self, **kwargs):
        self.__dict__.update(kwargs)


class StaticOverPlain(KeywordsInit):
    """A plain function further up the MRO does not count."""

    __init__ = staticmethod(lambda **kwargs: None)


def a_function(**kwargs):
    return ("made by a function", sorted(kwargs.items()))


def outcome(make):
    """What building a record gave, in a comparable form."""
    try:
        record = make()
    except Exception as e:
        return ("raised", type(e), str(e))
    if dataclasses.is_dataclass(record):
        state = dataclasses.asdict(record)
    elif hasattr(record, "__dict__") and not isinstance(record, dict):
        state = dict(vars(record))
    else:
        state = record
    return ("made", type(record), state)


def python_equivalent(record_type, keywords, guarded):
    """The record as module code written in Python builds it."""
    try:
        return record_type(**keywords)
    except Exception as e:
        if not guarded:
            raise
        return record_type(content="", success=False, error=str(e))


ODD_RECORDS = [Plain, Slotted, WithMetaclass, WithNew, Abstract, ReturnsValue, RefusesData, OtherClass,
               DictRecord, StaticInit, StaticKeywordsInit, ClassInit, InheritsStaticInit, StaticOverPlain, a_function]
HIT = {"title": "t", "body": "b", "href": "h"}
SHAPES = {
    # query, the client's items, the keywords of the record
    "refusal": ("", [], {"content": "", "success": False, "error": "No query provided"}),
    "hits": ("q", [HIT], {"content": "1. t\n   b\n   URL: h", "data": {"results": [HIT]}}),
    "nothing found": ("q", [], {"content": "No results found.", "data": {"results": []}}),
}


@pytest.mark.parametrize("record_type", ODD_RECORDS, ids=[r.__name__ for r in ODD_RECORDS])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_records_are_built_as_a_python_call_would(monkeypatch, fake_ddgs, record_type, shape):
    query, items, keywords = SHAPES[shape]
    fake_ddgs.text_result = items
    monkeypatch.setitem(vars(search), "ToolResult", record_type)
    before = Counting.made
    through_the_tool = outcome(lambda: WebSearchTool().execute(query))
    made_by_the_tool, before = Counting.made - before, Counting.made
    in_python = outcome(lambda: python_equivalent(record_type, keywords, guarded=bool(query)))
    assert through_the_tool == in_python
    assert made_by_the_tool == Counting.made - before
