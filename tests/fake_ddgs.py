"""A stand-in for the ``duckduckgo_search`` package that records what the
tool does with its client.

The ``fake_ddgs`` fixture puts a fresh fake package into ``sys.modules`` for
one test and hands back its controller. Every call the tool makes on the
client goes into ``controller.log`` as a tuple, in the order made:

    ("DDGS", args, kwargs)                    the client was created
    ("type lookup", name)                     ordinary attribute lookup of
                                              "__enter__"/"__exit__" on the
                                              client's type
    ("bind", name, obj)                       the type's "__enter__"/"__exit__"
                                              was bound to obj
    ("__enter__", obj)
    ("text", obj, args, kwargs)
    ("news", obj, args, kwargs)
    ("__exit__", obj, args, kwargs)

The host's special-method lookup (the one the ``with`` statement uses) reads
the type's MRO dictionaries directly and never goes through the metaclass's
``__getattribute__``, so a correct client context shows "bind" entries and no
"type lookup" ones. The "bind" entries come from ``__enter__``/``__exit__``
being descriptors whose ``__get__`` records the object they are bound to.

Each step can be told what to do by setting attributes on the controller:

    init_error                  raised by DDGS(...)
    enter_result, enter_error   returned / raised by __enter__
                                (default: the client itself)
    text_result, text_error     returned / raised by text (default: [])
    news_result, news_error     returned / raised by news (default: [])
    exit_result, exit_error     returned / raised by __exit__ (default: None)
    instance_attributes         put into each new client's own __dict__

and ``controller.remove("__enter__")`` takes a method off the client's type.

Tests that need only a well-behaved client, and child interpreters, use
the one of plain_client.py instead.
"""

from __future__ import annotations

import sys
import types
from typing import Any, List

import pytest

__all__ = ["FakeDDGS", "fake_ddgs"]


_CLIENT = object()  # enter_result meaning "the client itself"


class _RecordingMeta(type):
    """Records ordinary lookups of the context methods on the client type."""

    def __getattribute__(cls, name):
        if name in ("__enter__", "__exit__"):
            control = type.__getattribute__(cls, "_control")
            control.log.append(("type lookup", name))
        return type.__getattribute__(cls, name)


class _ContextMethod:
    """A method descriptor that records every binding to an instance."""

    def __init__(self, name, function):
        self.name = name
        self.function = function

    def __get__(self, obj, owner=None):
        if obj is None:
            return self
        obj._control.log.append(("bind", self.name, obj))
        return types.MethodType(self.function, obj)


def _enter(self):
    control = self._control
    control.log.append(("__enter__", self))
    if control.enter_error is not None:
        raise control.enter_error
    return self if control.enter_result is _CLIENT else control.enter_result


def _exit(self, *args, **kwargs):
    control = self._control
    control.log.append(("__exit__", self, args, kwargs))
    if control.exit_error is not None:
        raise control.exit_error
    return control.exit_result


def _text(self, *args, **kwargs):
    control = self._control
    control.log.append(("text", self, args, kwargs))
    if control.text_error is not None:
        raise control.text_error
    return control.text_result


# Its own function, as _text is: a failure's traceback ends in the method the
# tool called.
def _news(self, *args, **kwargs):
    control = self._control
    control.log.append(("news", self, args, kwargs))
    if control.news_error is not None:
        raise control.news_error
    return control.news_result


class FakeDDGS:
    """Controller of one fake package: its log and its scripted answers."""

    def __init__(self) -> None:
        self.log: List[tuple] = []
        self.clients: List[Any] = []
        self.init_error: BaseException | None = None
        self.enter_result: Any = _CLIENT
        self.enter_error: BaseException | None = None
        self.text_result: Any = []
        self.text_error: BaseException | None = None
        self.news_result: Any = []
        self.news_error: BaseException | None = None
        self.exit_result: Any = None
        self.exit_error: BaseException | None = None
        # Set on each new client as its own (instance) attributes.
        self.instance_attributes: dict = {}

        control = self

        def __init__(client, *args, **kwargs):
            control.log.append(("DDGS", args, kwargs))
            if control.init_error is not None:
                raise control.init_error
            vars(client).update(control.instance_attributes)
            control.clients.append(client)

        self.client_type = _RecordingMeta(
            "DDGS",
            (),
            {
                "_control": self,
                "__init__": __init__,
                "__enter__": _ContextMethod("__enter__", _enter),
                "__exit__": _ContextMethod("__exit__", _exit),
                "text": _text,
                "news": _news,
                "__module__": "duckduckgo_search",
            },
        )
        self.module = types.ModuleType("duckduckgo_search")
        self.module.DDGS = self.client_type

    @property
    def client(self):
        """The one client made so far."""
        assert len(self.clients) == 1, self.log
        return self.clients[0]

    def searcher(self):
        """An object other than the client that records its own ``text``."""
        obj = _Searcher()
        obj._control = self
        return obj

    def remove(self, name: str) -> None:
        """Take a method off the client's type."""
        type.__delattr__(self.client_type, name)

    def entries(self, kind: str) -> List[tuple]:
        return [entry for entry in self.log if entry[0] == kind]

    def exit_calls(self) -> List[tuple]:
        """The positional arguments of every ``__exit__`` call."""
        return [entry[2] for entry in self.entries("__exit__")]


class _Searcher:
    text = _text


@pytest.fixture
def fake_ddgs(monkeypatch) -> FakeDDGS:
    control = FakeDDGS()
    monkeypatch.setitem(sys.modules, "duckduckgo_search", control.module)
    return control
