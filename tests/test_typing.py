"""The type stubs, as a client's type checker and the running host see them."""

import ast
import inspect
import subprocess
import sys
from pathlib import Path

import pytest

import orbivane.tools.search as search

# --- what mypy --strict makes of client code --------------------------------

# Uses every member as documented; assert_type fails the check if the stub
# widens a type (for example to Any), not only if it narrows it.
CORRECT_CLIENT = """\
from typing import Any, Dict, List

from typing_extensions import assert_type

from orbivane.tools.base import Tool, ToolResult
from orbivane.tools.search import WebSearchTool


def offer(tool: Tool) -> Dict[str, Any]:
    return tool.function_schema()


def run(arguments: Dict[str, Any]) -> List[str]:
    tool = WebSearchTool()
    assert_type(tool.name, str)
    assert_type(tool.description, str)
    assert_type(tool.parameters, Dict[str, Any])
    schema = offer(tool)
    result = tool.execute(**arguments)
    assert_type(result, ToolResult)
    assert_type(tool.execute(), ToolResult)
    assert_type(tool.execute("python", 3), ToolResult)
    assert_type(tool.execute(query="python", max_results=3, region="wt-wt"), ToolResult)
    assert_type(tool._fallback_search("python", 3), ToolResult)
    lines = [str(schema["name"]), result.content]
    if not result.success and result.error is not None:
        lines.append(result.error)
    return lines
"""

# Each line after the setup is one misuse, with the error mypy must report.
MISUSES = [
    ("tool.execute(query=42)",
     'Argument "query" to "execute" of "WebSearchTool" has incompatible type "int"; expected "str"  [arg-type]'),
    ('tool.execute(b"python")',
     'Argument 1 to "execute" of "WebSearchTool" has incompatible type "bytes"; expected "str"  [arg-type]'),
    ('tool.execute("python", max_results="5")',
     'Argument "max_results" to "execute" of "WebSearchTool" has incompatible type "str"; expected "int"  [arg-type]'),
    ('tool._fallback_search("python")',
     'Missing positional argument "max_results" in call to "_fallback_search" of "WebSearchTool"  [call-arg]'),
    ("print(tool.title)", '"WebSearchTool" has no attribute "title"  [attr-defined]'),
    ('tool.name = "search"', 'Property "name" defined in "WebSearchTool" is read-only  [misc]'),
]
MISUSE_SETUP = "from orbivane.tools.search import WebSearchTool\n\ntool = WebSearchTool()\n"


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    """Runs `mypy --strict` on one client file against the installed package."""
    work = tmp_path_factory.mktemp("mypy")
    cache = work / "cache"

    def check(name, source):
        path = work / name
        path.write_text(source)
        # Run from the scratch directory so that mypy finds the installed
        # package, stub and py.typed markers, never a source tree.
        return subprocess.run(
            [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--hide-error-context",
             "--cache-dir", str(cache), name],
            cwd=work, capture_output=True, text=True, timeout=300,
        )

    return check


def test_mypy_accepts_correct_client(mypy):
    proc = mypy("good_client.py", CORRECT_CLIENT)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


def test_mypy_rejects_misuse(mypy):
    source = MISUSE_SETUP + "".join(line + "\n" for line, _ in MISUSES)
    first = MISUSE_SETUP.count("\n") + 1
    proc = mypy("bad_client.py", source)
    expected = [f"bad_client.py:{first + i}: error: {error}" for i, (_, error) in enumerate(MISUSES)]
    assert proc.stdout.splitlines() == expected
    assert proc.returncode == 1


# --- the stub against the live module -----------------------------------------

STUB = Path(search.__file__).with_name("search.pyi")


def stub_class():
    tree = ast.parse(STUB.read_text(), str(STUB))
    [cls] = [node for node in tree.body if isinstance(node, ast.ClassDef) and node.name == "WebSearchTool"]
    return tree, cls


def stub_signature(func):
    """The inspect.Signature that a def in the stub declares, annotations as text."""

    def text(node):
        return inspect.Parameter.empty if node is None else ast.unparse(node)

    args = func.args
    params = []
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + args.defaults
    for arg, default in zip(positional, defaults):
        kind = (inspect.Parameter.POSITIONAL_ONLY if arg in args.posonlyargs
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        value = default if default is inspect.Parameter.empty else ast.literal_eval(default)
        params.append(inspect.Parameter(arg.arg, kind, default=value, annotation=text(arg.annotation)))
    if args.vararg:
        params.append(inspect.Parameter(args.vararg.arg, inspect.Parameter.VAR_POSITIONAL,
                                        annotation=text(args.vararg.annotation)))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        value = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        params.append(inspect.Parameter(arg.arg, inspect.Parameter.KEYWORD_ONLY, default=value,
                                        annotation=text(arg.annotation)))
    if args.kwarg:
        params.append(inspect.Parameter(args.kwarg.arg, inspect.Parameter.VAR_KEYWORD,
                                        annotation=text(args.kwarg.annotation)))
    return inspect.Signature(params, return_annotation=text(func.returns))


def live_signature(func):
    # The host records no annotation for a bare **kwargs, which a stub must
    # spell "Any" to pass strict checking; both say the same thing.
    sig = inspect.signature(func)
    return sig.replace(parameters=[
        p.replace(annotation="Any")
        if p.kind is inspect.Parameter.VAR_KEYWORD and p.annotation is inspect.Parameter.empty else p
        for p in sig.parameters.values()
    ])


def test_stub_declares_the_live_members():
    tree, cls = stub_class()
    live = search.WebSearchTool
    assert [ast.unparse(base) for base in cls.bases] == [base.__name__ for base in live.__bases__]
    stubbed = {node.name: node for node in cls.body if isinstance(node, ast.FunctionDef)}
    members = {name for name in vars(live) if not (name.startswith("__") or name == "_abc_impl")}
    assert set(stubbed) == members
    for name, func in stubbed.items():
        is_property = [ast.unparse(d) for d in func.decorator_list] == ["property"]
        assert is_property == isinstance(vars(live)[name], property), name
    # Docstrings the stub repeats are the module's own.
    assert ast.get_docstring(tree, clean=False) == search.__doc__
    assert ast.get_docstring(cls, clean=False) == live.__doc__
    for name, func in stubbed.items():
        doc = ast.get_docstring(func, clean=False)
        if doc is not None:
            member = vars(live)[name]
            assert doc == (member.fget if isinstance(member, property) else member).__doc__, name


@pytest.mark.parametrize("name", ["name", "description", "parameters", "execute", "_fallback_search"])
def test_stub_signature_matches_live_member(name):
    _, cls = stub_class()
    [func] = [node for node in cls.body if isinstance(node, ast.FunctionDef) and node.name == name]
    member = vars(search.WebSearchTool)[name]
    live = member.fget if isinstance(member, property) else member
    assert stub_signature(func) == live_signature(live)
