"""What the host's introspection reports about `WebSearchTool` and its
members, and the values of the three read-only descriptors."""

import inspect
import json
import pydoc
import sys
import types
import typing

import pytest

from models import GETTER_VALUES, GETTERS, MEMBERS, METHODS
from orbivane.tools import base
from orbivane.tools.search import WebSearchTool

MODULE = "orbivane.tools.search"

DESCRIPTION = GETTER_VALUES["description"]

PARAMETERS_JSON = (
    '{"type": "object", "properties": {"query": {"type": "string", "description": '
    '"The search query"}, "max_results": {"type": "integer", "description": '
    '"Maximum number of results (default 5)", "default": 5}}, "required": ["query"]}'
)

def member(name):
    """The function behind a member: the getter for a property."""
    value = vars(WebSearchTool)[name]
    return value.fget if isinstance(value, property) else value


# What introspection shows of each member: signature, defaults,
# annotations (in order), docstring.
INTROSPECTION = {
    "name": ("(self) -> 'str'", None, [("return", "str")], None),
    "description": ("(self) -> 'str'", None, [("return", "str")], None),
    "parameters": ("(self) -> 'Dict[str, Any]'", None, [("return", "Dict[str, Any]")], None),
    "execute": (
        "(self, query: 'str' = '', max_results: 'int' = 5, **kwargs) -> 'ToolResult'",
        ("", 5),
        [("query", "str"), ("max_results", "int"), ("return", "ToolResult")],
        None,
    ),
    "_fallback_search": (
        "(self, query: 'str', max_results: 'int') -> 'ToolResult'",
        None,
        [("query", "str"), ("max_results", "int"), ("return", "ToolResult")],
        "Fallback search without duckduckgo-search library.",
    ),
}


@pytest.mark.parametrize("name", MEMBERS)
def test_member_introspection(search_module, name):
    signature, defaults, annotations, doc = INTROSPECTION[name]
    func = member(name)
    assert func.__name__ == name
    assert func.__qualname__ == "WebSearchTool." + name
    assert func.__module__ == MODULE
    assert func.__doc__ == doc
    assert str(inspect.signature(func)) == signature
    assert func.__defaults__ == defaults
    if defaults is not None:
        assert [type(v) for v in func.__defaults__] == [str, int]
    assert func.__kwdefaults__ is None
    assert list(func.__annotations__.items()) == annotations
    assert all(type(v) is str for v in func.__annotations__.values())
    assert func.__globals__ is vars(search_module)
    assert func.__closure__ is None


@pytest.mark.parametrize("name", METHODS)
@pytest.mark.parametrize("attribute, value", [("__defaults__", ("x", 9)), ("__kwdefaults__", {"query": "x"})])
def test_defaults_cannot_be_reassigned(name, attribute, value):
    # The defaults are fixed values of the member: what introspection shows
    # is what calls bind, so neither can be changed apart from the other.
    func = member(name)
    before = (getattr(func, attribute), str(inspect.signature(func)))
    with pytest.raises(AttributeError):
        setattr(func, attribute, value)
    with pytest.raises(AttributeError):
        delattr(func, attribute)
    assert (getattr(func, attribute), str(inspect.signature(func))) == before


def test_annotation_dicts_are_not_shared():
    dicts = [member(name).__annotations__ for name in MEMBERS]
    assert len({id(d) for d in dicts}) == len(dicts)


def test_type_hints_resolve_in_module_namespace():
    assert typing.get_type_hints(WebSearchTool.execute) == {
        "query": str,
        "max_results": int,
        "return": base.ToolResult,
    }
    assert typing.get_type_hints(member("parameters")) == {"return": typing.Dict[str, typing.Any]}


@pytest.mark.parametrize("name", METHODS)
def test_method_lookup(name):
    tool = WebSearchTool()
    function = vars(WebSearchTool)[name]
    bound = getattr(tool, name)
    assert type(bound) is types.MethodType
    assert bound.__func__ is function and bound.__self__ is tool
    assert getattr(WebSearchTool, name) is function


# The annotations are strings; pydoc shows them quoted up to 3.13 and as
# written from 3.14 on.
EXECUTE_SIGNATURE = (
    "execute(self, query: 'str' = '', max_results: 'int' = 5, **kwargs) -> 'ToolResult'"
    if sys.version_info < (3, 14)
    else "execute(self, query: str = '', max_results: int = 5, **kwargs) -> ToolResult"
)


def test_help_renders_class():
    text = pydoc.render_doc(WebSearchTool, renderer=pydoc.plaintext)
    lines = [line.rstrip() for line in text.splitlines()]
    for expected in [
        "class WebSearchTool(orbivane.tools.base.Tool)",
        " |  Search the internet using DuckDuckGo.",
        " |      orbivane.tools.base.Tool",
        " |  " + EXECUTE_SIGNATURE,
        " |  Readonly properties defined here:",
        " |  name",
        " |  description",
        " |  parameters",
    ]:
        assert expected in lines


def test_pydoc_renders_module():
    import orbivane.tools.search as module

    lines = [line.strip() for line in pydoc.render_doc(module, renderer=pydoc.plaintext).splitlines()]
    for expected in [
        "orbivane.tools.search - Internet Search Tool \u2014 DuckDuckGo-based web search.",
        "No API key needed. Rate-limited to be respectful.",
        "class WebSearchTool(orbivane.tools.base.Tool)",
        "|  " + EXECUTE_SIGNATURE,
    ]:
        assert expected in lines


# --- descriptors ----------------------------------------------------------


@pytest.mark.parametrize("name", GETTERS)
def test_properties_are_plain_read_only(name):
    prop = vars(WebSearchTool)[name]
    assert type(prop) is property
    assert (prop.fset, prop.fdel, prop.__doc__) == (None, None, None)
    assert getattr(WebSearchTool, name) is prop


@pytest.mark.parametrize("name", GETTERS)
def test_properties_refuse_assignment_and_deletion(name):
    # The host's own messages for a getter-only property, on a class of the
    # same name, are the reference.
    reference = type("WebSearchTool", (), {name: property(lambda self: None)})()
    tool = WebSearchTool()
    before = getattr(tool, name)
    for action in (lambda obj: setattr(obj, name, "x"), lambda obj: delattr(obj, name)):
        with pytest.raises(AttributeError) as expected:
            action(reference)
        with pytest.raises(AttributeError) as actual:
            action(tool)
        assert str(actual.value) == str(expected.value)
    assert getattr(tool, name) == before
    assert name not in vars(tool)


EXPECTED_PARAMETERS = GETTER_VALUES["parameters"]


def test_descriptor_values():
    tool = WebSearchTool()
    assert tool.name == "web_search"
    assert tool.description == DESCRIPTION
    params = tool.parameters
    assert params == EXPECTED_PARAMETERS
    # json.dumps keeps insertion order, so this also fixes every key order.
    assert json.dumps(params) == PARAMETERS_JSON
    assert type(params["required"]) is list
    assert type(params["properties"]["max_results"]["default"]) is int
    assert json.dumps(tool.function_schema()) == (
        '{"name": "web_search", "description": %s, "parameters": %s}'
        % (json.dumps(DESCRIPTION), PARAMETERS_JSON)
    )


@pytest.mark.parametrize("self_value", [None, 42, "text", object()], ids=["None", "int", "str", "object"])
def test_getters_ignore_self(self_value):
    tool = WebSearchTool()
    assert member("name")(self_value) is tool.name
    assert member("description")(self_value) is tool.description
    assert member("parameters")(self_value) == EXPECTED_PARAMETERS


def test_text_descriptors_are_shared_objects():
    first, second = WebSearchTool(), WebSearchTool()
    assert first.name is second.name is first.name
    assert first.description is second.description is first.description


def test_parameters_are_rebuilt_on_every_read():
    tool = WebSearchTool()
    first, second = tool.parameters, tool.parameters
    for path in [(), ("properties",), ("properties", "query"), ("properties", "max_results"), ("required",)]:
        a, b = first, second
        for key in path:
            a, b = a[key], b[key]
        assert a == b and a is not b, path
    first["extra"] = 1
    first["properties"]["query"]["minLength"] = 1
    first["properties"]["max_results"]["default"] = 10
    first["required"].append("max_results")
    del first["properties"]["max_results"]["type"]
    assert tool.parameters == EXPECTED_PARAMETERS
    assert WebSearchTool().parameters == EXPECTED_PARAMETERS
