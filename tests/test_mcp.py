"""The MCP server, `orbivane-search-mcp`, as a real process, talked to with the
SDK's own client over stdio and over streamable HTTP on loopback.

The search client is a fake package put first on the server's path; what it
answers is chosen by the query, since one server serves many calls.
"""

import http.client
import json
import resource
import signal
import socket
import subprocess
import sys
import textwrap
import time

import pytest

mcp = pytest.importorskip("mcp", reason="the MCP SDK (the test extra) is not installed")
import anyio  # noqa: E402
import httpx2  # noqa: E402
from mcp import Client  # noqa: E402
from mcp.client.streamable_http import streamable_http_client  # noqa: E402
from mcp.shared.exceptions import MCPError  # noqa: E402

from orbivane.tools.search import WebSearchTool  # noqa: E402

from mcp_support import SERVER, search_packages, stdio_client  # noqa: E402
from mcp_support import server_env as mcp_server_env  # noqa: E402
from https_server import instant_answer_server  # noqa: E402,F401

# Query "fail:TEXT" raises RuntimeError(TEXT); "none" finds nothing;
# "meet:N:TAG" waits until N calls have arrived (each leaves a file in
# FAKE_MEET_DIR), so it answers only if the calls overlap; "hang" never ends;
# "which" names the package and the package setting it saw; "news" and "odd"
# answer items as news carries them and items of other types; anything else
# gets max_results hits about the query.
FAKE_PACKAGE = textwrap.dedent('''\
    import os
    import time

    from plain_client import PlainClient


    class DDGS(PlainClient):
        def on_text(self, query, max_results):
            if query.startswith("fail:"):
                raise RuntimeError(query[5:])
            if query == "none":
                return []
            if query == "which":
                return [{"title": __name__, "href": "", "body": os.environ.get("ORBIVANE_SEARCH_PACKAGE", "unset")}]
            if query == "news":
                return [{"date": "2026-11-02T08:00:00+00:00", "title": "Release", "body": "It shipped.",
                         "url": "https://example.org/n", "image": "https://example.org/i.png", "source": "Wire"}]
            if query == "odd":
                return [{"title": None, "body": 3, "href": ["x"]}, {"title": "Only a title"}]
            if query == "surrogates":
                return [{"title": "a\\ud800b", "href": "https://example.org/\\ud83d\\ude00", "body": "\\udfff"}]
            if query == "hang":
                time.sleep(3600)
            if query.startswith("meet:"):
                _, count, tag = query.split(":")
                meet = os.environ["FAKE_MEET_DIR"]
                open(os.path.join(meet, tag), "w").close()
                ends = time.monotonic() + 30
                while len(os.listdir(meet)) < int(count):
                    if time.monotonic() > ends:
                        raise RuntimeError(f"only {len(os.listdir(meet))} calls overlapped")
                    time.sleep(0.01)
                return [{"title": tag, "href": f"https://example.org/{tag}", "body": "met"}]
            return None  # PlainClient's hits

        def news(self, query, max_results, **kwargs):
            return [{"date": "2026-11-02T08:00:00+00:00", "title": query, "body": repr(sorted(kwargs.items())),
                     "url": "https://example.org/n", "image": "https://example.org/i.png", "source": "Wire"}]
    ''')

TOOL = WebSearchTool()
OUTPUT_SCHEMA = {"type": "object", "properties": {"results": {"type": "array", "items": {
    "type": "object", "properties": {"title": {"type": "string"}, "href": {"type": "string"},
                                     "body": {"type": "string"}, "date": {"type": "string"},
                                     "source": {"type": "string"}},
    "required": ["title", "href", "body"]}}}, "required": ["results"]}
# Only what holds for any call: idempotentHint and destructiveHint are not sent.
ANNOTATIONS = {"readOnlyHint": True, "openWorldHint": True}
HITS = ("1. Hit 1\n   About python.\n   URL: https://example.org/1\n\n"
        "2. Hit 2\n   About python.\n   URL: https://example.org/2")
ITEMS = [{"title": f"Hit {i}", "href": f"https://example.org/{i}", "body": "About python."} for i in (1, 2)]


BLOCKED = "raise ImportError('not installed, for the test')\n"


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    # Both, so that the calls are answered whichever auto tries first.
    return search_packages(tmp_path_factory.mktemp("mcp-search-packages"), duckduckgo_search=FAKE_PACKAGE,
                           ddgs=FAKE_PACKAGE)


@pytest.fixture
def server_env(packages, tmp_path):
    meet = tmp_path / "meet"
    meet.mkdir()
    return mcp_server_env(packages, FAKE_MEET_DIR=str(meet))


class HttpServer:
    """The server process with --http on loopback; the URL it printed."""

    def __init__(self, env, *flags, descriptors=None):
        self.proc = subprocess.Popen(SERVER + list(flags), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=server_start(descriptors))
        line = self.proc.stderr.readline()
        assert "serving streamable HTTP at" in line, line + self.proc.stderr.read()
        self.url = line.split()[-1]
        self.port = int(self.url.rsplit(":", 1)[1].split("/")[0])

    def client(self, headers=None, **options):
        http = httpx2.AsyncClient(headers=headers or {}, timeout=httpx2.Timeout(30, read=300))
        return _HttpClient(http, self.url, options)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


def server_start(descriptors=None):
    """What the server's process does before it runs: SIGINT at its default
    (the suite may run with it ignored, as a background job of a shell
    without job control is), and at most `descriptors` open files."""
    def start():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if descriptors is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    return start


class _HttpClient:
    def __init__(self, http, url, options):
        self.http, self.url, self.options = http, url, options

    async def __aenter__(self):
        await self.http.__aenter__()
        self.client = Client(streamable_http_client(self.url, http_client=self.http), **self.options)
        return await self.client.__aenter__()

    async def __aexit__(self, *exc_info):
        try:
            await self.client.__aexit__(*exc_info)
        finally:
            await self.http.__aexit__(None, None, None)


@pytest.fixture
def http_server(server_env):
    servers = []

    def start(*flags, env=None):
        servers.append(HttpServer(env or server_env, "--http", "127.0.0.1:0", *flags))
        return servers[-1]

    yield start
    for server in servers:
        server.stop()


@pytest.fixture(params=["stdio", "http"])
def connect(request, server_env, http_server):
    """connect(**client options): a connected client, over either transport."""
    if request.param == "stdio":
        return lambda **options: stdio_client(server_env, **options)
    server = http_server()
    return lambda **options: server.client(**options)


def shown(result):
    """What a client sees of a call: its text, the error flag, structured content."""
    [content] = result.content
    assert content.type == "text"
    return content.text, result.is_error, result.structured_content


# arguments, then the text, isError and structuredContent of the answer.
CALLS = {
    "hits": ({"query": "python", "max_results": 2}, HITS, False, {"results": ITEMS}),
    "nothing found": ({"query": "none"}, "No results found.", False, {"results": []}),
    "failure record": ({"query": "fail:rate limited"}, "rate limited", True, None),
    "no query": ({}, "No query provided", True, None),
    "empty query": ({"query": ""}, "No query provided", True, None),
    "query not a string": ({"query": 3}, "Argument 'query' has incorrect type (expected str, got int)", True, None),
    "count not a number": ({"query": "python", "max_results": "3"},
                           "Argument 'max_results' has incorrect type (expected int, got str)", True, None),
    "count a float": ({"query": "python", "max_results": 2.9}, HITS, False, {"results": ITEMS}),
    "unknown keyword dropped": ({"query": "python", "max_results": 2, "page": 4}, HITS, False, {"results": ITEMS}),
    # href from a news item's url, and its date and source; the image left out.
    "news items": ({"query": "news"}, "1. Release\n   It shipped.\n   URL: ", False,
                   {"results": [{"title": "Release", "href": "https://example.org/n", "body": "It shipped.",
                                 "date": "2026-11-02T08:00:00+00:00", "source": "Wire"}]}),
    # Strings whatever the values, "" where a key is missing or None.
    "items of other types": ({"query": "odd"}, "1. None\n   3\n   URL: ['x']\n\n2. Only a title\n   \n   URL: ",
                             False, {"results": [{"title": "", "href": "['x']", "body": "3"},
                                                 {"title": "Only a title", "href": "", "body": ""}]}),
    # UTF-8 cannot carry a lone surrogate: sent as U+FFFD, a pair as its character.
    "surrogates": ({"query": "surrogates"}, "1. a\ufffdb\n   \ufffd\n   URL: https://example.org/\U0001f600", False,
                   {"results": [{"title": "a\ufffdb", "href": "https://example.org/\U0001f600", "body": "\ufffd"}]}),
}


@pytest.mark.parametrize("mode", ["auto", "legacy"])
def test_one_tool_with_the_exact_schema_and_every_kind_of_answer(connect, mode):
    async def session():
        async with connect(mode=mode) as client:
            listed = (await client.list_tools()).tools
            answers = {case: shown(await client.call_tool("web_search", CALLS[case][0])) for case in CALLS}
            unknown = shown(await client.call_tool("web_fetch", {"url": "x"}))
        return listed, answers, unknown

    # The SDK's client checks every success against the output schema: a
    # structuredContent that does not match it would fail the call.
    listed, answers, unknown = anyio.run(session)
    assert [(t.name, t.title, t.description, t.input_schema, t.output_schema) for t in listed] == [
        ("web_search", "Web search", TOOL.description, TOOL.parameters, OUTPUT_SCHEMA)]
    assert listed[0].annotations.model_dump(by_alias=True, exclude_unset=True) == ANNOTATIONS
    assert answers == {case: CALLS[case][1:] for case in CALLS}
    assert unknown == ("Unknown tool: web_fetch", True, None)


# Instant Answer JSON, max_results, then the text and the structured results.
INSTANT_ANSWERS = {
    "abstract and topics": (
        {"Heading": "Python", "Abstract": "A language.", "AbstractURL": "https://python.org",
         "RelatedTopics": [{"Text": "CPython", "FirstURL": "https://a.example"}, "skipped", {"Text": "PyPy"}]}, 3,
        "1. Python\n   A language.\n   URL: https://python.org\n\n2. CPython\n   URL: https://a.example\n\n"
        "4. PyPy\n   URL: ",
        [{"title": "Python", "href": "https://python.org", "body": "A language."},
         {"title": "CPython", "href": "https://a.example", "body": ""}, {"title": "PyPy", "href": "", "body": ""}]),
    "topics only, a null link": ({"RelatedTopics": [{"Text": "Guido", "FirstURL": None}]}, 5,
                                 "1. Guido\n   URL: None", [{"title": "Guido", "href": "None", "body": ""}]),
    "the notice": ({"Abstract": ""}, 5, "Search results for: python (install duckduckgo-search for better results)",
                   []),
    # A text that holds the separator reads as two entries: the text stays the authority.
    "a separator inside a value": ({"RelatedTopics": [{"Text": "One\n\n2. Two", "FirstURL": "https://x.example"}]},
                                   5, "1. One\n\n2. Two\n   URL: https://x.example",
                                   [{"title": "One", "href": "", "body": ""},
                                    {"title": "Two", "href": "https://x.example", "body": ""}]),
}


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_instant_answer_successes_carry_the_hits_read_from_their_text(transport, instant_answer_server, tmp_path):
    # Neither client package imports, so auto goes to the Instant Answer API.
    env = mcp_server_env(search_packages(tmp_path, duckduckgo_search=BLOCKED, ddgs=BLOCKED),
                         ORBIVANE_INSTANT_ANSWER_HOST=instant_answer_server.host)
    server = HttpServer(env, "--http", "127.0.0.1:0") if transport == "http" else None

    async def session():
        answers = {}
        async with (server.client() if server else stdio_client(env)) as client:
            for case, (answer, count, _, _) in INSTANT_ANSWERS.items():
                instant_answer_server.reply_json(answer)
                answers[case] = shown(await client.call_tool("web_search", {"query": "python", "max_results": count}))
        return answers

    try:
        answers = anyio.run(session)
    finally:
        if server:
            server.stop()
    assert answers == {case: (text, False, {"results": results})
                       for case, (_, _, text, results) in INSTANT_ANSWERS.items()}
    assert len(instant_answer_server.requests) == len(INSTANT_ANSWERS)


MODEL_OPTIONS = {"ORBIVANE_SEARCH_MODEL_OPTIONS": "timelimit,region,source"}
# With the model's options offered: arguments, then the text, isError and structuredContent.
MODEL_CALLS = {
    "news": ({"query": "release", "source": "news", "timelimit": "w"},
             "1. release\n   2026-11-02T08:00:00+00:00, Wire: [('timelimit', 'w')]\n"
             "   URL: https://example.org/n", False,
             {"results": [{"title": "release", "href": "https://example.org/n",
                           "body": "[('timelimit', 'w')]",
                           "date": "2026-11-02T08:00:00+00:00", "source": "Wire"}]}),
    "web": ({"query": "python", "max_results": 2, "source": "web", "region": "de-de"}, HITS, False,
            {"results": ITEMS}),
    "a wrong time limit": ({"query": "python", "timelimit": "week"}, "timelimit must be d, w, m or y, not 'week'",
                           True, None),
    "a wrong region": ({"query": "python", "region": "Germany"}, "region must be a code such as us-en, not 'Germany'",
                       True, None),
    "a wrong source": ({"query": "python", "source": 1}, "source must be web or news, not a value of type int",
                       True, None),
}


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_offered_options_are_in_the_input_schema_and_answered(transport, packages, monkeypatch):
    env = mcp_server_env(packages, **MODEL_OPTIONS)
    server = HttpServer(env, "--http", "127.0.0.1:0") if transport == "http" else None

    async def session():
        async with (server.client() if server else stdio_client(env)) as client:
            listed = (await client.list_tools()).tools
            return listed, {case: shown(await client.call_tool("web_search", arguments))
                            for case, (arguments, *_) in MODEL_CALLS.items()}

    try:
        listed, answers = anyio.run(session)
    finally:
        if server:
            server.stop()
    [tool] = listed
    assert list(tool.input_schema["properties"]) == ["query", "max_results", "timelimit", "region", "source"]
    for name, value in MODEL_OPTIONS.items():
        monkeypatch.setenv(name, value)
    assert tool.input_schema == WebSearchTool().parameters
    assert answers == {case: tuple(expected) for case, (_, *expected) in MODEL_CALLS.items()}


# Which packages import, the package setting (None: unset), then the package that searched.
PACKAGE_CHOICES = {
    "only ddgs, nothing set": ({"ddgs": FAKE_PACKAGE, "duckduckgo_search": BLOCKED}, None, "ddgs"),
    "only ddgs, a blank setting": ({"ddgs": FAKE_PACKAGE, "duckduckgo_search": BLOCKED}, " ", "ddgs"),
    "both, nothing set": ({"ddgs": FAKE_PACKAGE, "duckduckgo_search": FAKE_PACKAGE}, None, "ddgs"),
    "both, the legacy client asked for": ({"ddgs": FAKE_PACKAGE, "duckduckgo_search": FAKE_PACKAGE},
                                          "duckduckgo_search", "duckduckgo_search"),
    "only the legacy client, nothing set": ({"ddgs": BLOCKED, "duckduckgo_search": FAKE_PACKAGE}, None,
                                            "duckduckgo_search"),
}


@pytest.mark.parametrize("case", list(PACKAGE_CHOICES))
def test_without_a_package_setting_the_server_searches_through_ddgs_where_it_imports(case, tmp_path):
    sources, setting, package = PACKAGE_CHOICES[case]
    env = mcp_server_env(search_packages(tmp_path, **sources),
                         **({"ORBIVANE_SEARCH_PACKAGE": setting} if setting is not None else {}))

    async def session():
        async with stdio_client(env) as client:
            return shown(await client.call_tool("web_search", {"query": "which"}))

    _, is_error, structured = anyio.run(session)
    assert (is_error, structured["results"][0]["title"]) == (False, package)
    assert structured["results"][0]["body"] == (setting if setting and setting.strip() else "auto")


def test_sixteen_overlapping_calls_each_get_their_own_answer(connect):
    # Each call answers only once all sixteen have reached the client
    # package: calls run one after another would each give up instead.
    async def session():
        answers = {}
        async with connect() as client:
            async def call(tag):
                answers[tag] = shown(await client.call_tool("web_search", {"query": f"meet:16:{tag}"}))

            async with anyio.create_task_group() as group:
                for n in range(16):
                    group.start_soon(call, f"call-{n}")
        return answers

    answers = anyio.run(session)
    assert answers == {f"call-{n}": (f"1. call-{n}\n   met\n   URL: https://example.org/call-{n}", False,
                                     {"results": [{"title": f"call-{n}", "href": f"https://example.org/call-{n}",
                                                   "body": "met"}]})
                       for n in range(16)}


def test_a_call_given_up_does_not_hold_the_server(connect):
    async def session():
        async with connect() as client:
            with pytest.raises(MCPError):
                await client.call_tool("web_search", {"query": "hang"}, read_timeout_seconds=0.5)
            return shown(await client.call_tool("web_search", {"query": "python", "max_results": 2}))

    assert anyio.run(session) == (HITS, False, {"results": ITEMS})


def test_http_server_answers_after_a_client_left_mid_call(http_server):
    server = http_server()

    async def leave_mid_call():
        async with server.client() as client:
            with anyio.move_on_after(0.5):
                await client.call_tool("web_search", {"query": "hang"})

    async def next_client():
        async with server.client() as client:
            return shown(await client.call_tool("web_search", {"query": "python", "max_results": 2}))

    anyio.run(leave_mid_call)
    assert anyio.run(next_client) == (HITS, False, {"results": ITEMS})
    assert server.proc.poll() is None


def test_stdio_server_survives_malformed_requests_and_ends_with_its_input(server_env):
    # Raw lines on the server's stdin, as a faulty client might send them.
    lines = [
        {"jsonrpc": "2.0", "id": 1, "method": "initialize",
         "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                    "clientInfo": {"name": "raw", "version": "0"}}},
        {"jsonrpc": "2.0", "method": "notifications/initialized"},
        "this is not JSON",
        {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "web_search", "arguments": "oops"}},
        {"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"arguments": {"query": "python"}}},
        {"jsonrpc": "2.0", "id": 4, "method": "no/such/method"},
        {"jsonrpc": "2.0", "id": 5, "method": "tools/call",
         "params": {"name": "web_search", "arguments": {"query": "python", "max_results": 2}}},
        {"jsonrpc": "2.0", "id": 7, "method": "tools/list"},
    ]
    proc = subprocess.Popen(SERVER, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=server_env, text=True)
    try:
        for line in lines:
            proc.stdin.write((line if isinstance(line, str) else json.dumps(line)) + "\n")
        proc.stdin.flush()
        answers = {}
        while not {5, 7} <= answers.keys():  # the last requests' answers; stdin stays open until then
            message = json.loads(proc.stdout.readline())
            answers.setdefault(message.get("id"), message)
        # A search that never ends, and then the client goes: the server ends
        # as its stdin does, without waiting for that search.
        proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": 6, "method": "tools/call",
                                     "params": {"name": "web_search", "arguments": {"query": "hang"}}}) + "\n")
        proc.stdin.close()
        assert proc.wait(30) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
    assert {n: sorted(answers[n]) for n in (1, 2, 3, 4)} == {
        1: ["id", "jsonrpc", "result"], 2: ["error", "id", "jsonrpc"], 3: ["error", "id", "jsonrpc"],
        4: ["error", "id", "jsonrpc"]}
    assert answers[5]["result"]["content"] == [{"type": "text", "text": HITS}]
    # As sent: the hints that hold, and none of the others, even as null.
    [listed] = answers[7]["result"]["tools"]
    assert (listed["title"], listed["annotations"], listed["outputSchema"]) == ("Web search", ANNOTATIONS,
                                                                                OUTPUT_SCHEMA)


# --- settings and refusals of the program itself ---------------------------

def test_flags_reach_the_server_and_an_escaping_exception_is_an_error_result(tmp_path):
    # --package ddgs picks the package whose import raises RuntimeError,
    # which `execute` does not turn into a record.
    env = mcp_server_env(search_packages(tmp_path, duckduckgo_search=FAKE_PACKAGE,
                                         ddgs="raise RuntimeError('broken package')\n"))

    async def session():
        async with stdio_client(env, "--package", "ddgs") as client:
            return shown(await client.call_tool("web_search", {"query": "python"}))

    assert anyio.run(session) == ("RuntimeError: broken package", True, None)


def test_real_client_failure_is_an_error_result(server_env, tmp_path):
    # The real ddgs, with every request sent to a proxy that refuses.
    pytest.importorskip("ddgs")
    with socket.socket() as refusing:
        refusing.bind(("127.0.0.1", 0))
        env = dict(server_env, PYTHONPATH=str(tmp_path),
                   DDGS_PROXY="http://127.0.0.1:%d" % refusing.getsockname()[1])

        async def session():
            async with stdio_client(env, "--package", "ddgs") as client:
                return shown(await client.call_tool("web_search", {"query": "python"}))

        text, is_error, structured = anyio.run(session)
    assert (is_error, structured) == (True, None)
    assert "refused" in text.lower()


def run_server(argv, env, code=None):
    command = [sys.executable, "-c", code] if code else SERVER + argv
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


REFUSALS = {
    "proxy with credentials": (["--proxy", "http://me:s3cret-pw@proxy.example:3128"], {}, None, 2,
                               "--proxy takes a URL without credentials: set ORBIVANE_SEARCH_PROXY"),
    "non-loopback without a token": (["--http", "0.0.0.0:0"], {}, None, 2,
                                     "--http on 0.0.0.0, which is not a loopback address, needs a token: "
                                     "set ORBIVANE_SEARCH_MCP_TOKEN"),
    "not an address": (["--http", "localhost:http"], {}, None, 2, "--http takes HOST:PORT, not 'localhost:http'"),
    # Behind a reverse proxy on loopback, its name would open the endpoint to others.
    "allowed host without a token": (["--http", "127.0.0.1:0", "--allowed-host", "search.example"], {}, None, 2,
                                     "--allowed-host search.example, which is not a loopback name, needs a token: "
                                     "set ORBIVANE_SEARCH_MCP_TOKEN"),
    "allowed host with a port": (["--http", "127.0.0.1:0", "--allowed-host", "search.example:8443"],
                                 {"ORBIVANE_SEARCH_MCP_TOKEN": "t0ken"}, None, 2,
                                 "--allowed-host takes a host name without a port, not 'search.example:8443'"),
    "allowed host over stdio": (["--allowed-host", "localhost"], {}, None, 2,
                                "--allowed-host is for the HTTP transport: give --http too"),
    "no SDK": ([], {}, "import sys; sys.modules['mcp'] = None\n"
                       "from orbivane.tools.search_mcp import main; sys.exit(main([]))", 1,
               "orbivane-search-mcp: the MCP SDK is not installed: pip install 'orbivane-tools-search[mcp]'"),
}


@pytest.mark.parametrize("case", REFUSALS)
def test_refusals_say_why_and_what_to_do(case, server_env):
    argv, env, code, status, message = REFUSALS[case]
    proc = run_server(argv, dict(server_env, **env), code)
    assert proc.returncode == status
    assert message in proc.stderr and "s3cret" not in proc.stderr and "Traceback" not in proc.stderr


def test_an_address_in_use_is_one_line(server_env):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        address = "127.0.0.1:%d" % taken.getsockname()[1]
        proc = run_server(["--http", address], server_env)
    assert (proc.returncode, proc.stderr) == (1, f"orbivane-search-mcp: cannot listen on {address}: "
                                                 "Address already in use\n")


def test_http_with_a_token_takes_only_requests_that_carry_it(http_server, server_env):
    # On every address, the wildcard here, loopback connections included.
    server = http_server(env=dict(server_env, ORBIVANE_SEARCH_MCP_TOKEN="t0ken"))
    server_any = HttpServer(dict(server_env, ORBIVANE_SEARCH_MCP_TOKEN="t0ken"), "--http", "0.0.0.0:0")
    try:
        for running in (server, server_any):
            async def with_token():
                async with running.client(headers={"Authorization": "Bearer t0ken"}) as client:
                    return shown(await client.call_tool("web_search", {"query": "python", "max_results": 2}))

            assert anyio.run(with_token) == (HITS, False, {"results": ITEMS})
            for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": "t0ken"}):
                assert post_initialize(running.port, headers).status == 401, headers
    finally:
        server_any.stop()


INITIALIZE = {"jsonrpc": "2.0", "id": 1, "method": "initialize",
              "params": {"protocolVersion": "2025-06-18", "capabilities": {},
                         "clientInfo": {"name": "raw", "version": "0"}}}


def post_initialize(port, headers, timeout=30):
    body = json.dumps(INITIALIZE)
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("POST", "/mcp", body, {"Content-Type": "application/json",
                                                  "Accept": "application/json, text/event-stream", **headers})
        response = connection.getresponse()
        response.read()
        return response
    finally:
        connection.close()


def test_http_refuses_other_hosts_and_origins(http_server):
    # DNS rebinding: a page on another name that resolves to loopback.
    server = http_server()
    assert post_initialize(server.port, {"Host": f"attacker.example:{server.port}"}).status == 421
    assert post_initialize(server.port, {"Origin": "http://attacker.example"}).status == 403
    assert post_initialize(server.port, {"Host": f"localhost:{server.port}"}).status == 200


def test_allowed_hosts_are_taken_in_host_and_origin_with_any_port(http_server, server_env):
    # A reverse proxy's name (with the token it then needs), and a loopback
    # name, which needs none.
    token = {"Authorization": "Bearer t0ken"}
    proxied = http_server("--allowed-host", "search.example", "--allowed-host", "[::1]",
                          env=dict(server_env, ORBIVANE_SEARCH_MCP_TOKEN="t0ken"))
    local = http_server("--allowed-host", "127.0.0.2")
    # headers, then the status for the proxied server and for the local one.
    requests = [
        ({"Host": "search.example"}, 200, 421),
        ({"Host": "search.example:443"}, 200, 421),
        ({"Host": "[::1]:8080", "Origin": "https://search.example"}, 200, 403),
        ({"Origin": "http://search.example:8443"}, 200, 403),
        ({"Host": "other.example"}, 421, 421),
        ({"Origin": "https://search.example.evil"}, 403, 403),
        ({"Host": "127.0.0.2:80", "Origin": "http://127.0.0.2"}, 421, 200),
    ]
    statuses = [(post_initialize(proxied.port, {**headers, **token}).status,
                 post_initialize(local.port, headers).status) for headers, _, _ in requests]
    assert statuses == [(a, b) for _, a, b in requests]


# --- a flood of connections, and the ends of a server ----------------------

def half_headers(port):
    """A connection that sends part of a request's headers and no more."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=5)
    sock.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: appl")
    return sock


def closed_by_server(sock, until):
    sock.settimeout(max(0.01, until - time.monotonic()))
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_http_answers_through_a_flood_of_half_sent_headers(server_env):
    # 300 connections that never finish their headers, against a limit of
    # 256 descriptors: the client with the token is answered all the same,
    # each of the 300 is closed within the 10 s given for headers, and
    # SIGTERM ends the server while 300 more hang.
    server = HttpServer(dict(server_env, ORBIVANE_SEARCH_MCP_TOKEN="t0ken"), "--http", "127.0.0.1:0",
                        descriptors=256)
    flood = []
    try:
        opened = time.monotonic()
        flood = [half_headers(server.port) for _ in range(300)]
        assert post_initialize(server.port, {"Authorization": "Bearer t0ken"}, timeout=15).status == 200
        assert time.monotonic() - opened < 15
        assert all(closed_by_server(sock, opened + 10 + 5) for sock in flood)
        for sock in flood:
            sock.close()
        flood = [half_headers(server.port) for _ in range(300)]
        server.proc.terminate()
        server.proc.wait(5)
    finally:
        for sock in flood:
            sock.close()
        server.stop()


def unread_requests(port, count=3000):
    """A connection that sends `count` requests without the token at once
    and reads none of the answers."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)  # the answers fill it at once
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    try:
        sock.sendall(b"GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" * count)
    except OSError:  # closed by the server, or no longer read: either way the rest is not taken
        pass
    return sock


def test_http_answers_through_clients_that_send_requests_without_the_token_and_read_nothing(server_env):
    # More such connections than the descriptor limit of 128 leaves room for:
    # each is answered 401 once and closed, so none waits for ever to write
    # the answers to the rest, and the client with the token gets through
    # once the server has had the time to take their requests.
    server = HttpServer(dict(server_env, ORBIVANE_SEARCH_MCP_TOKEN="t0ken"), "--http", "127.0.0.1:0",
                        descriptors=128)
    flood = []
    try:
        flood = [unread_requests(server.port) for _ in range(50)]
        time.sleep(3)
        assert post_initialize(server.port, {"Authorization": "Bearer t0ken"}, timeout=15).status == 200
    finally:
        for sock in flood:
            sock.close()
        server.stop()


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_ctrl_c_ends_the_server_at_once_and_quietly(transport, server_env):
    # Over stdio with the input still open and a search running that never ends.
    if transport == "http":
        server = HttpServer(server_env, "--http", "127.0.0.1:0")
        proc = server.proc
    else:
        proc = subprocess.Popen(SERVER, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=server_env, text=True, preexec_fn=server_start())
        proc.stdin.write(json.dumps(INITIALIZE) + "\n")
        proc.stdin.flush()
        assert json.loads(proc.stdout.readline())["id"] == 1
        for line in ({"jsonrpc": "2.0", "method": "notifications/initialized"},
                     {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                      "params": {"name": "web_search", "arguments": {"query": "hang"}}}):
            proc.stdin.write(json.dumps(line) + "\n")
        proc.stdin.flush()
        time.sleep(0.5)  # the search under way
    try:
        proc.send_signal(signal.SIGINT)
        status = proc.wait(5)
        assert status in (130, -signal.SIGINT)
        assert proc.stderr.read() == ""
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            if stream:
                stream.close()
