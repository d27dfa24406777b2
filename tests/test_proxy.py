"""ORBIVANE_SEARCH_PROXY and ORBIVANE_SEARCH_TIMEOUT against the real
things: both real client packages, and the Instant Answer request over real
HTTPS, each given a loopback proxy that records what it is asked
(proxy_server.py). The proxy answers every CONNECT to a host off the machine
with 502, so the searches fail, after the proxy has seen where they went."""

import base64
import json
import subprocess
import sys
import time
import urllib.request
import warnings

import pytest

from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from conftest import run_python
from https_server import instant_answer_server  # noqa: F401
from proxy_server import other_proxy, recording_proxy  # noqa: F401
from mcp_support import search_packages, server_env, stdio_client
from plain_client import PlainClient
from settings_support import configure, install_client  # noqa: F401

PASSWORD = "s3cr%2Ft"  # written percent-encoded, sent as "s3cr/t"
SECRETS = ("s3cr%2Ft", "s3cr/t", base64.b64encode(b"agent:s3cr/t").decode())

PACKAGES = {"duckduckgo_search": "www.bing.com:443", "ddgs": "html.duckduckgo.com:443"}


@pytest.fixture(params=sorted(PACKAGES))
def real_package(request, configure):
    pytest.importorskip(request.param)
    # ddgs tries its engines in a random order; one engine makes its first host known.
    configure(PACKAGE=request.param, **({"BACKEND": "duckduckgo"} if request.param == "ddgs" else {}))
    with warnings.catch_warnings(record=True):  # 8.1.1 warns of its rename on every client
        yield request.param


def assert_no_secret(*texts):
    for text in texts:
        for secret in SECRETS:
            assert secret not in text


@pytest.mark.parametrize(
    "environment",
    [
        pytest.param({}, id="plain"),
        # A client that read the environment's exemptions would go direct.
        pytest.param({"NO_PROXY": "*", "no_proxy": "*"}, id="NO_PROXY"),
    ],
)
def test_real_client_goes_through_the_proxy(monkeypatch, configure, recording_proxy, real_package, environment):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    configure(PROXY=recording_proxy.url_with("agent", PASSWORD))

    result = WebSearchTool().execute("python asyncio", 3)

    assert (result.content, result.success, result.data) == ("", False, {})
    assert "502 Bad Gateway" in result.error
    assert_no_secret(result.error)
    assert recording_proxy.requests, "the client never asked the proxy"
    assert recording_proxy.targets()[0] == PACKAGES[real_package]
    for request in recording_proxy.requests:
        assert request.method == "CONNECT"
        assert request.credentials() == "agent:s3cr/t"


def test_ddgs_proxy_of_the_environment_does_not_win(monkeypatch, configure, recording_proxy, other_proxy, real_package):
    monkeypatch.setenv("DDGS_PROXY", other_proxy.url)
    configure(PROXY=recording_proxy.url)

    result = WebSearchTool().execute("python asyncio", 3)

    assert other_proxy.requests == []
    if real_package == "ddgs":  # the argument wins over DDGS_PROXY
        assert recording_proxy.targets()[0] == PACKAGES[real_package]
        assert "502 Bad Gateway" in result.error
    else:  # 8.1.1 prefers DDGS_PROXY: refused before anything is sent
        assert recording_proxy.requests == []
        assert result == ToolResult(
            content="",
            success=False,
            error="the search client would not use ORBIVANE_SEARCH_PROXY (duckduckgo_search prefers DDGS_PROXY, "
            "which is set to another proxy); nothing was sent",
        )


def test_timeout_reaches_the_real_clients_requests(configure, recording_proxy, real_package):
    # The proxy reads each CONNECT and never answers: every request ends by
    # the client's own timeout (5 s for ddgs, 10 s for 8.1.1 unless set).
    recording_proxy.stay_silent()
    configure(PROXY=recording_proxy.url, TIMEOUT="0.5")

    started = time.monotonic()
    result = WebSearchTool().execute("python asyncio", 3)
    elapsed = time.monotonic() - started

    assert (result.content, result.success) == ("", False)
    assert "timed out" in result.error
    assert len(recording_proxy.requests) >= 1
    # ddgs waits once per engine it tries (one here); 8.1.1 stops at the first.
    assert 0.4 <= elapsed < 4


# --------------------------------------------------------------------------
# The Instant Answer request

ANSWER = {"Heading": "H", "Abstract": "A", "AbstractURL": "https://a.example"}


def fallback(query="abc"):
    return WebSearchTool()._fallback_search(query, 5)


@pytest.mark.parametrize("through", ["_fallback_search", "execute"])
@pytest.mark.parametrize(
    "exempt",
    [
        pytest.param("127.0.0.1,localhost", id="no_proxy exempts loopback"),
        pytest.param("", id="nothing exempt"),
    ],
)
def test_instant_answer_goes_through_the_proxy(monkeypatch, configure, instant_answer_server, recording_proxy,
                                               other_proxy, through, exempt):
    # The environment names another proxy, and exempts loopback or nothing:
    # neither may decide where the request goes.
    monkeypatch.setenv("https_proxy", other_proxy.url)
    monkeypatch.setenv("HTTPS_PROXY", other_proxy.url)
    monkeypatch.setenv("no_proxy", exempt)
    monkeypatch.setenv("NO_PROXY", exempt)
    instant_answer_server.reply_json(ANSWER)
    configure(PROXY=recording_proxy.url_with("agent", PASSWORD))
    if through == "execute":
        configure(PACKAGE="instant_answer")

    result = fallback() if through == "_fallback_search" else WebSearchTool().execute("abc")

    assert result == ToolResult(content="1. H\n   A\n   URL: https://a.example")
    [connect] = recording_proxy.requests
    assert (connect.method, connect.target) == ("CONNECT", instant_answer_server.host)
    assert connect.credentials() == "agent:s3cr/t"
    [request] = instant_answer_server.requests
    assert request.path == "/?q=abc&format=json&no_redirect=1"
    # The credentials went to the proxy alone, never through the tunnel.
    assert request.headers["Proxy-Authorization"] is None
    assert request.headers.get_all("User-Agent") == ["Orbivane/0.9"]
    assert other_proxy.requests == []


def test_proxy_refusing_the_credentials_is_a_failure_record_without_them(configure, instant_answer_server,
                                                                         recording_proxy):
    recording_proxy.require("agent", "other")
    configure(PROXY=recording_proxy.url_with("agent", PASSWORD))
    result = fallback()
    assert result == ToolResult(
        content="", success=False, error="<urlopen error Tunnel connection failed: 407 Proxy Authentication Required>"
    )
    assert instant_answer_server.requests == []


@pytest.mark.parametrize("scheme", ["https", "socks5", "socks5h"])
@pytest.mark.parametrize("through", ["_fallback_search", "execute"])
def test_instant_answer_refuses_proxies_urllib_cannot_speak(configure, instant_answer_server, recording_proxy,
                                                            scheme, through):
    configure(PROXY=recording_proxy.url_with("agent", PASSWORD, scheme=scheme))
    if through == "execute":
        configure(PACKAGE="instant_answer")

    result = fallback() if through == "_fallback_search" else WebSearchTool().execute("abc")

    assert result == ToolResult(
        content="",
        success=False,
        error=f"ORBIVANE_SEARCH_PROXY is a {scheme}:// proxy, and the Instant Answer request can go only through an "
        "http:// one (urllib speaks neither TLS to a proxy nor SOCKS); nothing was sent",
    )
    assert recording_proxy.requests == instant_answer_server.requests == []


def test_unreadable_proxy_fails_the_fallback_on_its_own_without_its_value(configure, instant_answer_server):
    configure(PROXY="http://agent:s3cr%2Ft@proxy.internal:3128/path")
    result = fallback()
    assert (result.success, result.content) == (False, "")
    assert result.error.startswith("ORBIVANE_SEARCH_PROXY must be a proxy URL")
    assert_no_secret(result.error)
    assert instant_answer_server.requests == []


def test_timeout_replaces_the_ten_seconds(configure, instant_answer_server):
    instant_answer_server.stay_silent()
    configure(TIMEOUT="0.3")
    started = time.monotonic()
    result = fallback()
    elapsed = time.monotonic() - started
    assert result == ToolResult(content="", success=False, error="The read operation timed out")
    assert 0.25 <= elapsed < 5


def test_timeout_reaches_the_request_through_the_proxy(configure, instant_answer_server, recording_proxy):
    recording_proxy.stay_silent()
    configure(PROXY=recording_proxy.url, TIMEOUT="0.3")
    started = time.monotonic()
    result = fallback()
    assert time.monotonic() - started < 5
    assert (result.success, "timed out" in result.error) == (False, True)


def test_credentials_absent_from_the_command_lines_output(instant_answer_server, recording_proxy):
    recording_proxy.require("agent", "other")
    proxy = recording_proxy.url_with("agent", PASSWORD)
    child = run_python(
        "import sys; from orbivane.tools import search_cli; sys.exit(search_cli.main(['--json', 'abc']))",
        env={"ORBIVANE_SEARCH_PROXY": proxy, "ORBIVANE_SEARCH_PACKAGE": "instant_answer"},
    )
    assert child.returncode == 1, child.stderr
    assert json.loads(child.stdout)["error"] == "<urlopen error Tunnel connection failed: 407 Proxy Authentication Required>"
    assert_no_secret(child.stdout, child.stderr)
    assert recording_proxy.targets() == [instant_answer_server.host]


def test_redirect_is_followed_through_the_same_proxy(monkeypatch, configure, instant_answer_server, recording_proxy):
    # A redirect's new request is made afresh by urllib; it must be routed
    # through the proxy again, credentials included, and not go direct.
    configure(PROXY=recording_proxy.url_with("agent", PASSWORD))
    target = f"https://{instant_answer_server.host}/moved"
    real_open = urllib.request.OpenerDirector.open
    redirected = []

    def open_once_redirected(opener, request, *args, **kwargs):
        if not redirected:
            redirected.append(request)
            handler = next(h for h in opener.handlers if isinstance(h, urllib.request.HTTPRedirectHandler))
            new = handler.redirect_request(request, None, 302, "Found", {"Location": target}, target)
            return real_open(opener, new, *args, **kwargs)
        return real_open(opener, request, *args, **kwargs)

    monkeypatch.setattr(urllib.request.OpenerDirector, "open", open_once_redirected)
    instant_answer_server.reply_json(ANSWER)
    assert fallback().success
    [connect] = recording_proxy.requests
    assert (connect.target, connect.credentials()) == (instant_answer_server.host, "agent:s3cr/t")
    [request] = instant_answer_server.requests
    assert request.path == "/moved"
    assert request.headers["Proxy-Authorization"] is None


# --------------------------------------------------------------------------
# Every spelling of the password

# Written with escapes of both cases, sent as "päs;s=w/%". A client that
# rebuilds the URL may quote it in another spelling: each character as
# itself or as the escapes of its UTF-8 bytes, in either case.
SPELLED_PROXY = "http://agent:p%c3%a4s;s=w%2F%25@127.0.0.1:9"
SPELLINGS = [
    pytest.param("p%c3%a4s;s=w%2F%25", id="as written"),
    pytest.param("p\u00e4s;s=w/%", id="decoded"),
    pytest.param("p%C3%A4s;s=w%2F%25", id="escapes upper-cased (urllib3)"),
    pytest.param("p%C3%A4s%3Bs%3Dw%2F%25", id="; and = escaped (httpx)"),
    pytest.param("p%c3%A4s%3bs=w%2f%25", id="cases mixed in one character"),
    pytest.param("p\u00e4s;s=w%2F%", id="partly decoded"),
    pytest.param("p%c3%a4s;s=w/%25", id="partly decoded, the other way"),
    pytest.param("%70%C3%A4%73%3B%73%3D%77%2F%25", id="every character escaped"),
]


class SpellingClient(PlainClient):
    """A client whose failure quotes its proxy's URL with the password spelled as `spelling`."""

    spelling = ""

    def on_text(self, query, max_results):
        proxy = self.options.get("proxy")
        raise ConnectionError(f"cannot reach proxy http://agent:{self.spelling}@127.0.0.1:9 (given {proxy})")


@pytest.mark.parametrize("spelling", SPELLINGS)
def test_every_spelling_of_the_password_is_masked(monkeypatch, configure, spelling):
    monkeypatch.setattr(SpellingClient, "spelling", spelling)
    install_client(monkeypatch, SpellingClient)
    configure(PROXY=SPELLED_PROXY)
    result = WebSearchTool().execute("abc")
    assert result.error == "cannot reach proxy http://agent:***@127.0.0.1:9 (given http://agent:***@127.0.0.1:9)"


@pytest.mark.parametrize(
    "text",
    [
        "p\u00e4s;s=w/",  # all but the last character
        "pa\u0308s;s=w/%",  # the same look, another character
        "p%c3%a4s;s=w%2",  # an escape cut short
        "p%c3%e4s;s=w/%",  # another byte
    ],
)
def test_what_is_not_the_password_stays(monkeypatch, configure, text):
    monkeypatch.setattr(SpellingClient, "spelling", text)
    install_client(monkeypatch, SpellingClient)
    configure(PROXY=SPELLED_PROXY)
    error = WebSearchTool().execute("abc").error
    assert error == f"cannot reach proxy http://agent:{text}@127.0.0.1:9 (given http://agent:***@127.0.0.1:9)"


FAILING_PACKAGE = """\
import os
from plain_client import PlainClient

class DDGS(PlainClient):
    error = ConnectionError(os.environ["SPELLED_MESSAGE"])
"""


def test_no_spelling_reaches_the_programs_output(tmp_path):
    spellings = [p.values[0] for p in SPELLINGS]
    message = " | ".join(f"http://agent:{s}@127.0.0.1:9" for s in spellings)
    masked = " | ".join(["http://agent:***@127.0.0.1:9"] * len(spellings))
    env = server_env(search_packages(tmp_path, duckduckgo_search=FAILING_PACKAGE, ddgs=FAILING_PACKAGE),
                     ORBIVANE_SEARCH_PROXY=SPELLED_PROXY, SPELLED_MESSAGE=message)
    outputs = []
    for flags in (["--json"], []):
        child = subprocess.run([sys.executable, "-m", "orbivane.tools.search_cli", *flags, "abc"], env=env,
                               capture_output=True, text=True, timeout=60, cwd=tmp_path)
        assert child.returncode == 1, child.stderr
        outputs += [child.stdout, child.stderr]
    assert json.loads(outputs[0])["error"] == masked
    assert outputs[3].splitlines()[0] == f"search failed: {masked}"

    pytest.importorskip("mcp", reason="the MCP SDK (the test extra) is not installed")
    import anyio

    async def session():
        async with stdio_client(env) as client:
            return await client.call_tool("web_search", {"query": "abc"})

    answer = anyio.run(session)
    assert [(c.type, c.text) for c in answer.content] == [("text", masked)] and answer.is_error
    outputs.append(answer.model_dump_json())
    for output in outputs:
        for spelling in spellings:
            assert spelling not in output and json.dumps(spelling)[1:-1] not in output
