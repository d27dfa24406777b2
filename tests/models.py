"""Reference models of what the tool promises, for the property tests.

Each model is written straight from the documented behaviour and shares no
code with the extension: argument binding of the five members, the reading
of an Instant Answer body, and the formatting of library hits. Where a rule
is the host's own (integer conversion, attribute errors, key errors), the
model lets the host do it, so that the expected message is the host's text
and not a copy of it.
"""

from __future__ import annotations

import ctypes
import urllib.parse
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

GETTER_VALUES: Dict[str, Any] = {
    "name": "web_search",
    "description": (
        "Search the internet for current information. Use when the user asks "
        "about recent events, facts you're not sure about, or anything that "
        "needs up-to-date information."
    ),
    "parameters": {
        "type": "object",
        "properties": {
            "query": {"type": "string", "description": "The search query"},
            "max_results": {
                "type": "integer",
                "description": "Maximum number of results (default 5)",
                "default": 5,
            },
        },
        "required": ["query"],
    },
}

# The tool's members, in the order its class declares them: the three
# read-only properties, then the two methods.
GETTERS = ("name", "description", "parameters")
METHODS = ("execute", "_fallback_search")
MEMBERS = GETTERS + METHODS

PARAMETERS: Dict[str, Tuple[str, ...]] = {
    **{name: ("self",) for name in GETTERS},
    **{name: ("self", "query", "max_results") for name in METHODS},
}

EXECUTE_DEFAULTS = {"query": "", "max_results": 5}

# Where the member's own traceback entry points.
TRACEBACK_FILE = "orbivane/tools/search"


def traceback_name(member: str) -> str:
    return "orbivane.tools.search.WebSearchTool." + member


@dataclass
class Bound:
    """Binding succeeded; the body sees exactly these values."""

    values: Dict[str, Any]
    converted: bool = False  # max_results is a new int made from the argument


@dataclass
class Refused:
    """Binding failed with this exception.

    ``member_entry``: the member adds its own traceback entry.
    ``subclass_note``: the message continues with ". " and a fixed note
    about subclasses of built-in types, whose wording is not pinned down.
    """

    exc_type: type
    message: str
    member_entry: bool = True
    subclass_note: bool = False


def _cut(text: str, limit: int) -> str:
    # The host's own "%.<limit>s", which keeps at most that many bytes of
    # UTF-8: a character split at the cut becomes U+FFFD up to 3.13 and is
    # left out from 3.14 on, as the host decides.
    from_format = ctypes.pythonapi.PyUnicode_FromFormat
    from_format.restype = ctypes.py_object
    return from_format(b"%%.%ds" % limit, text.encode("utf-8"))


def host_type_name(tp: type) -> str:
    """The name the host keeps for a type (what error messages print).

    Classes made in Python code keep their bare name; built-in types outside
    the builtins module keep their dotted name ("decimal.Decimal").
    """
    if tp.__flags__ & (1 << 9) or tp.__module__ == "builtins":  # heap type
        return tp.__name__
    return tp.__module__ + "." + tp.__qualname__


def is_host_number(value: Any) -> bool:
    """The host's number test: integer, index or float conversion, or complex."""
    tp = type(value)
    return (
        any(hasattr(tp, slot) for slot in ("__index__", "__int__", "__float__"))
        or isinstance(value, complex)
    )


def _count(member: str, qualifier: str, expected: int, given: int) -> Refused:
    plural = "" if expected == 1 else "s"
    return Refused(
        TypeError,
        "%s() takes %s %d positional argument%s (%d given)"
        % (_cut(member, 200), _cut(qualifier, 8), expected, plural, given),
    )


def _keyword_text(name: str) -> str:
    # The keyword name goes into the message as its text value, whatever
    # its class does to str().
    return str.__str__(name)


def bind(member: str, positional: List[Any], keywords: List[Tuple[Any, Any]]):
    """Bind one call of ``member``.

    ``positional`` counts ``self`` when the call came through a bound method;
    ``keywords`` are (name, value) pairs in call order, names unique.
    Returns Bound or Refused.
    """
    params = PARAMETERS[member]
    n, k = len(positional), len(keywords)

    # Positional count first, before any keyword is looked at.
    if member in GETTERS:
        if (n != 1) if k == 0 else (n > 1):
            return _count(member, "exactly", 1, n)
    elif member == "_fallback_search":
        if (n != 3) if k == 0 else (n > 3):
            return _count(member, "exactly", 3, n)
    else:
        if n > 3:
            return _count(member, "at most", 3, n)
        if k == 0 and n < 1:
            return _count(member, "at least", 1, 0)

    values = dict(zip(params, positional))
    filled_by_position = set(values)

    for name, value in keywords:
        if not isinstance(name, str):
            return Refused(TypeError, "%s() keywords must be strings" % _cut(member, 200))
        target = next((p for p in params if p == name), None)
        if target is None:
            if member == "execute":
                continue  # swallowed by the catch-all, never kept
            return Refused(
                TypeError,
                "%s() got an unexpected keyword argument '%s'" % (member, _keyword_text(name)),
            )
        if target in filled_by_position:
            return Refused(
                TypeError,
                "%s() got multiple values for keyword argument '%s'" % (member, _keyword_text(name)),
            )
        values[target] = value

    if member == "execute":
        for p, default in EXECUTE_DEFAULTS.items():
            values.setdefault(p, default)

    for position, p in enumerate(params):
        if p not in values:
            if member == "execute":
                return _count(member, "at least", 1, 0)
            if member == "_fallback_search":
                return _count(member, "exactly", 3, position)
            return _count(member, "exactly", 1, position)

    converted = False
    if "max_results" in params:
        count = values["max_results"]
        if type(count) is not int:
            if not is_host_number(count):
                return Refused(
                    TypeError,
                    "Argument 'max_results' has incorrect type (expected int, got %s)"
                    % _cut(host_type_name(type(count)), 200),
                )
            try:
                values["max_results"] = int(count)  # the host's integer conversion
                converted = True
            except Exception as error:  # noqa: BLE001 - propagates as raised
                return Refused(type(error), str(error))
        query = values["query"]
        if type(query) is not str:
            return Refused(
                TypeError,
                "Argument 'query' has incorrect type (expected str, got %s)"
                % _cut(host_type_name(type(query)), 200),
                member_entry=False,
                subclass_note=isinstance(query, str),
            )
    return Bound(values, converted)


# --- Instant Answer --------------------------------------------------------

NOTICE = "Search results for: {} (install duckduckgo-search for better results)"


def request_tail(query: str) -> str:
    """Everything of the request URL after the API host."""
    return "/?q=" + urllib.parse.quote(query) + "&format=json&no_redirect=1"


def _leading(topics: Any, stop: int) -> Any:
    # Sliced through the value's own subscript operation; a value without
    # one (null, a number, a boolean) cannot be sliced at all.
    if not hasattr(type(topics), "__getitem__"):
        raise TypeError("'%s' object is unsliceable" % _cut(host_type_name(type(topics)), 200))
    return topics[:stop]


def instant_answer(data: Any, query: str, max_results: int) -> Tuple[str, bool, Optional[str]]:
    """(content, success, error) of the fallback for a parsed answer."""
    try:
        urllib.parse.quote(query)  # a query that cannot be encoded fails first
        entries: List[str] = []
        if data.get("Abstract"):
            heading = format(data["Heading"], "")
            abstract = format(data["Abstract"], "")
            url = format(data.get("AbstractURL", ""), "")
            entries.append("1. " + heading + "\n   " + abstract + "\n   URL: " + url)
        number = len(entries) + 1
        for element in _leading(data.get("RelatedTopics", []), max_results):
            i, number = number, number + 1  # spent even when the element is skipped
            if isinstance(element, dict) and "Text" in element:
                entries.append(
                    format(i, "") + ". " + format(element["Text"], "")
                    + "\n   URL: " + format(element.get("FirstURL", ""), "")
                )
        if entries:
            return "\n\n".join(entries), True, None
        return NOTICE.format(query), True, None
    except Exception as error:  # noqa: BLE001 - the fallback's guard
        return "", False, str(error)


# --- Library hits ----------------------------------------------------------


def hit_list(items: List[Any]) -> str:
    """Content of the library search's success result; raises what its
    guard would catch."""
    if not items:
        return "No results found."
    entries = []
    for i, item in enumerate(items, 1):
        title = item.get("title", "")
        body = item.get("body", "")
        href = item.get("href", "")
        entries.append(
            format(i, "") + ". " + format(title, "") + "\n   " + format(body, "")
            + "\n   URL: " + format(href, "")
        )
    return "\n\n".join(entries)
