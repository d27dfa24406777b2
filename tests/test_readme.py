"""The README's Python examples, run as written in a fresh interpreter.

The plain blocks run one after the other in one process, as a reader would
paste them; the tool's JSON block must be what the first one prints, and a
comment line right after a `print(...)` line is the output that call must
print. A block that starts with `# pip install PACKAGE` is a recipe for a
framework: it runs on its own where that package is installed, and then a
run of the framework's own machinery (its test model, its tool-call path)
goes through what it built. The MCP client configuration starts the server
as a client would, and the command line's examples and shell recipes run in
bash. Those that start a server that runs until stopped (--http) or name
one that is not here (the test server on port 8443) are test_mcp's and
test_fallback's.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, run_python

README = SOURCE_DIR / "README.md"
RECIPE = re.compile(r"# pip install (\S+)\n")
# The news recipe runs with a client that has news, on its own.
NEWS_RECIPE = "# let the model ask for this week's news\n"
# The module each recipe's distribution provides.
MODULES = {"langchain-core": "langchain_core", "pydantic-ai-slim": "pydantic_ai"}

# The recipes' runs search through the plain fake client of the tests,
# which answers max_results hits about the query.
HIT = "1. Hit 1\n   About python.\n   URL: https://example.org/1"

# Run after each recipe, in its process: the framework's own path from a
# model's tool call to what the model is handed back. Prints one JSON line.
DRIVERS = {
    "langchain_core": '''
        from langchain_core.utils.function_calling import convert_to_openai_tool

        def call(args):
            message = web_search_tool.invoke({"type": "tool_call", "name": "web_search", "args": args, "id": "c"})
            return [message.content, message.status]

        print(json.dumps({
            "schema": convert_to_openai_tool(web_search_tool)["function"]["parameters"],
            "hits": call({"query": "python", "max_results": 1}),
            "refused": call({"query": None}),
            "no query": call({}),
        }))
    ''',
    "pydantic_ai": '''
        from pydantic_ai import Agent
        from pydantic_ai.messages import ModelResponse, RetryPromptPart, TextPart, ToolCallPart, ToolReturnPart
        from pydantic_ai.models.function import FunctionModel

        # A model that first sends an argument the tool refuses, then a good one.
        seen = {}
        def model(messages, info):
            seen["schema"] = info.function_tools[0].parameters_json_schema
            calls = sum(isinstance(p, ToolCallPart) for m in messages for p in m.parts)
            if calls == 0:
                return ModelResponse(parts=[ToolCallPart("web_search", {"query": "python", "max_results": "1"})])
            if calls == 1:
                return ModelResponse(parts=[ToolCallPart("web_search", {"query": "python", "max_results": 1})])
            return ModelResponse(parts=[TextPart("done")])

        run = Agent(FunctionModel(model), tools=[web_search_tool]).run_sync("search for python")
        # What the model was handed for each call, and whether as a request to
        # try again: a retry prompt in older releases, a return marked "retried" in newer.
        handed = [[p.content, isinstance(p, RetryPromptPart) or getattr(p, "outcome", None) == "retried"]
                  for m in run.all_messages() for p in m.parts if isinstance(p, (RetryPromptPart, ToolReturnPart))]
        print(json.dumps({"schema": seen["schema"], "handed": handed, "output": run.output}))
    ''',
}


def blocks(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", README.read_text(), re.S | re.M)


def printed_comments(code):
    """The comment lines standing right after a line that calls print."""
    lines = code.splitlines()
    return [after[2:] for line, after in zip(lines, lines[1:])
            if line.startswith("print(") and after.startswith("# ")]


def json_block(key):
    [found] = [json.loads(b) for b in blocks("json") if key in json.loads(b)]
    return found


@pytest.fixture
def readme():
    if not README.is_file():
        pytest.skip(f"no README at {README} (set ORBIVANE_SOURCE_DIR)")


@pytest.fixture
def python_blocks(readme):
    found = [b for b in blocks("python") if not RECIPE.match(b) and not b.startswith(NEWS_RECIPE)]
    assert found, "the README has no Python examples"
    return found


def test_readme_python_examples_run_as_written(python_blocks):
    # No search package: nothing the examples do may depend on the network.
    code = "import sys\nsys.modules['duckduckgo_search'] = None\n" + "\n".join(python_blocks)
    proc = run_python(code, env={"ORBIVANE_INSTANT_ANSWER_HOST": "127.0.0.1:1"})
    assert proc.returncode == 0, proc.stderr

    decoder = json.JSONDecoder()
    printed, end = decoder.raw_decode(proc.stdout)
    assert printed == json_block("parameters")
    expected = [line for code in python_blocks for line in printed_comments(code)]
    assert expected, "the examples show no output"
    assert proc.stdout[end:].strip().splitlines() == expected


def recipes():
    if not README.is_file():
        return []
    return [pytest.param(b, id=RECIPE.match(b).group(1)) for b in blocks("python") if RECIPE.match(b)]


RECIPE_RUNS = {
    "langchain_core": {
        "hits": [HIT, "success"],
        "refused": ["error: Argument 'query' has incorrect type (expected str, got NoneType)", "error"],
        "no query": ["error: No query provided", "error"],
    },
    "pydantic_ai": {
        "handed": [["Argument 'max_results' has incorrect type (expected int, got str)", True], [HIT, False]],
        "output": "done",
    },
}


def test_readme_has_both_recipes(readme):
    assert sorted(RECIPE.match(b).group(1) for b in blocks("python") if RECIPE.match(b)) == sorted(MODULES)


@pytest.mark.parametrize("recipe", recipes())
def test_recipe_gives_the_framework_the_exact_schema_and_messages_for_the_model(recipe):
    module = MODULES[RECIPE.match(recipe).group(1)]
    pytest.importorskip(module)
    code = ("import json\nfrom plain_client import PlainClient, install_package\ninstall_package(PlainClient)\n"
            + recipe + textwrap.dedent(DRIVERS[module]))
    proc = run_python(code)
    assert proc.returncode == 0, proc.stderr
    *shown, last = proc.stdout.strip().splitlines()
    assert shown == printed_comments(recipe)
    run = json.loads(last)
    from orbivane.tools.search import WebSearchTool

    assert run.pop("schema") == WebSearchTool().parameters
    assert run == RECIPE_RUNS[module]


NEWS_CLIENT = '''
from plain_client import PlainClient, install_package

class NewsClient(PlainClient):
    asked = []

    def news(self, query, **keywords):
        NewsClient.asked.append((query, keywords))
        return [{"date": "2025-10-07T09:00:00+00:00", "title": "Python 3.14 released",
                 "body": "The new release is out.", "url": "https://example.org/news/1",
                 "image": "https://example.org/news/1.png", "source": "Example Wire"}]

install_package(NewsClient)
'''


def printed_outputs(code):
    """What each print(...) line shows: the comment lines right after it."""
    shown, lines = [], code.splitlines()
    for i, line in enumerate(lines):
        if line.startswith("print("):
            for after in lines[i + 1:]:
                if not after.startswith("# "):
                    break
                shown.append(after[2:])
    return shown


def test_news_recipe_runs_as_written(readme):
    [recipe] = [b for b in blocks("python") if b.startswith(NEWS_RECIPE)]
    code = NEWS_CLIENT + recipe + "\nprint(NewsClient.asked)\n"
    proc = run_python(code, env={"ORBIVANE_SEARCH_MODEL_OPTIONS": ""})
    assert proc.returncode == 0, proc.stderr
    *shown, asked = proc.stdout.rstrip("\n").splitlines()
    assert shown == printed_outputs(recipe)
    # The model's time limit reached news(), and nothing else did.
    assert asked == repr([("python release", {"max_results": 1, "timelimit": "w"})])


# The client package of the shell and MCP examples, installed as both
# packages: max_results hits about the query, the first of which tells, as
# JSON in its snippet, which package answered, the keywords of its two
# calls and the tool's settings it saw.
ECHO_PACKAGE = textwrap.dedent('''\
    import json, os

    from plain_client import PlainClient, hits

    class DDGS(PlainClient):
        def on_text(self, query, max_results):
            answer = hits(query, max_results)
            answer[0]["body"] = json.dumps({
                "package": __name__, "DDGS": self.options, "text": self.text_options,
                "settings": {k: v for k, v in os.environ.items() if k.startswith("ORBIVANE_")}})
            return answer

        def news(self, query, max_results, **options):
            return [{"title": hit["title"], "body": hit["body"], "url": hit["href"], "source": "Example Wire",
                     "date": "2025-10-07T09:00:00+00:00"} for hit in self.text(query, max_results, **options)]
    ''')


def seen_by_client(snippet):
    return json.loads(snippet.strip())


@pytest.fixture
def shell(readme, tmp_path):
    """shell(script): runs it with bash -e as a reader would, the console
    scripts on PATH and the echoing client as both packages."""
    from mcp_support import search_packages, server_env

    (tmp_path / "packages").mkdir()
    env = server_env(search_packages(tmp_path / "packages", duckduckgo_search=ECHO_PACKAGE, ddgs=ECHO_PACKAGE))
    env["PATH"] = str(Path(sys.executable).parent) + os.pathsep + env["PATH"]

    def run(script):
        proc = subprocess.run(["bash", "-e", "-c", script], env=env, cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)
        assert proc.returncode == 0, (script, proc.stderr)
        return proc.stdout

    return run


def sh_block(containing):
    [found] = [b for b in blocks("sh") if containing in b]
    return found


def test_shell_examples_run_as_written(shell):
    from orbivane.tools.search import WebSearchTool

    for line in sh_block("orbivane-search --describe").splitlines():
        out = shell(line)
        if "--json" in line:
            record = json.loads(out)
            assert record["success"] and len(record["data"]["results"]) == 3
        elif "--describe" in line:
            assert json.loads(out) == WebSearchTool().function_schema()
        elif "--version" in line:
            assert out.startswith("orbivane-search ")
        elif "--help" in line:
            assert out.startswith("usage: ")
        else:
            entries = out.rstrip("\n").split("\n\n")
            assert len(entries) == 5 and entries[0].startswith("1. Hit 1\n")
            second = entries[0].splitlines()[1]
            flags = line.split("#")[0].split()
            if "--news" in flags:  # news items: their date and source before the body
                dated = "   2025-10-07T09:00:00+00:00, Example Wire: "
                assert second.startswith(dated)
                seen = seen_by_client(second[len(dated):])
                assert seen["text"] == {"timelimit": "w"}
                assert seen["settings"]["ORBIVANE_SEARCH_MODEL_OPTIONS"] == "source"
                continue
            seen = seen_by_client(second)
            if "--package" in flags:  # the settings for this run reach the client's call
                assert seen["package"] == "ddgs"
                assert {"ORBIVANE_SEARCH_DEADLINE": "20", "ORBIVANE_SEARCH_RETRIES": "2"}.items() \
                    <= seen["settings"].items()


def test_recipes_for_the_shell_reach_the_client(shell):
    # The news recipe: the variables and the flags are the same search.
    news = shell(sh_block("Bundestag Haushalt"))
    by_variables, by_flags = [seen_by_client(out.split("\n")[1]) for out in news.split("1. Hit 1")[1:]]
    assert by_variables == by_flags
    assert by_variables["package"] == "ddgs" and by_variables["DDGS"] == {}
    assert by_variables["text"] == {"region": "de-de", "timelimit": "d", "backend": "duckduckgo,brave"}

    # Behind a corporate proxy: the proxy and its timeout reach the client.
    script = sh_block("corp-bundle.pem")
    proxy = re.search(r"ORBIVANE_SEARCH_PROXY='([^']+)'", script).group(1)
    seen = seen_by_client(shell(script).split("\n")[1])
    assert seen["package"] == "ddgs" and seen["DDGS"] == {"proxy": proxy, "timeout": 20.0}


def test_mcp_client_configuration_starts_the_server(readme, tmp_path):
    pytest.importorskip("mcp")
    import anyio
    from mcp_support import search_packages, server_env, stdio_client

    [entry] = json_block("mcpServers")["mcpServers"].values()
    # The server starts from the entry's environment, as under a client, with
    # the fake package first on its path and its console script on PATH.
    env = dict(server_env(search_packages(tmp_path, ddgs=ECHO_PACKAGE)), **entry["env"])
    env["PATH"] = str(Path(sys.executable).parent) + os.pathsep + env["PATH"]

    async def session():
        async with stdio_client(env, *entry["args"], command=[entry["command"]]) as client:
            names = [t.name for t in (await client.list_tools()).tools]
            result = await client.call_tool("web_search", {"query": "settings"})
            return names, result

    names, result = anyio.run(session)
    assert names == ["web_search"] and not result.is_error
    seen = seen_by_client(result.structured_content["results"][0]["body"])
    assert seen["package"] == "ddgs"
    assert float(seen["settings"]["ORBIVANE_SEARCH_DEADLINE"]) > 0
    # Each flag in its args reaches the tool as the setting it names.
    from orbivane.tools.search_flags import SETTING_FLAGS

    variables = {f.flag: f.variable for f in SETTING_FLAGS}
    flags = entry["args"]
    assert flags and {variables[f]: v for f, v in zip(flags[::2], flags[1::2])}.items() <= seen["settings"].items()


def test_the_output_schema_shown_is_the_one_served(readme):
    from orbivane.tools.search_mcp import OUTPUT_SCHEMA

    [shown] = re.findall(r'^  ```text\n(  \{"type": "object".*?)^  ```', README.read_text(), re.S | re.M)
    assert json.loads(shown) == OUTPUT_SCHEMA
