"""WebSearchTool.execute through the real duckduckgo_search client.

The client reads its proxy from DDGS_PROXY when it is created; pointing that
at a loopback port on which nothing listens makes every request fail at once
with a refused connection, so these tests need no network and send nothing
off the machine.
"""

import inspect
import socket
import time
import warnings

import pytest

ddgs_package = pytest.importorskip(
    "duckduckgo_search",
    reason="duckduckgo-search is not installed; install the test extras: pip install '.[test]'",
)
from duckduckgo_search.exceptions import DuckDuckGoSearchException  # noqa: E402

from orbivane.tools.base import ToolResult  # noqa: E402
from orbivane.tools.search import WebSearchTool  # noqa: E402

DDGS = ddgs_package.DDGS


@pytest.fixture
def refusing_proxy(monkeypatch):
    # A bound socket that never listens: connections to it are refused, and no
    # other process can take the port while the test runs.
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    monkeypatch.setenv("DDGS_PROXY", f"http://127.0.0.1:{port}")
    yield
    sock.close()


@pytest.fixture
def quiet():
    # The client warns about the package's rename every time it is created.
    with warnings.catch_warnings(record=True):
        yield


def direct_search_error(query, max_results):
    """The text the package itself raises for this search."""
    with DDGS() as client:
        with pytest.raises(DuckDuckGoSearchException) as info:
            client.text(query, max_results=max_results)
    return str(info.value)


@pytest.mark.usefixtures("refusing_proxy", "quiet")
def test_unreachable_service_gives_the_package_error_text():
    query = "python asyncio tutorial"
    expected = direct_search_error(query, 5)
    assert "refused" in expected.lower()

    tool = WebSearchTool()
    started = time.monotonic()
    results = [tool.execute(query), tool.execute(query, 5)]
    elapsed = time.monotonic() - started

    failure = ToolResult(content="", success=False, error=expected)
    assert results == [failure, failure]
    assert elapsed < 5


def test_client_context_is_on_its_type():
    # The tool takes __exit__ and __enter__ from the client's type, as the
    # with statement does.
    def on_type(name):
        return any(name in vars(klass) for klass in DDGS.__mro__)

    assert on_type("__enter__") and on_type("__exit__")
    inspect.signature(DDGS).bind()
    inspect.signature(DDGS.__enter__).bind(object())
    inspect.signature(DDGS.__exit__).bind(object(), None, None, None)


@pytest.mark.usefixtures("refusing_proxy", "quiet")
def test_client_does_not_swallow_failures():
    client = DDGS()
    searcher = type(client).__enter__(client)
    failure = ValueError("search failed")

    assert callable(searcher.text)
    assert not type(client).__exit__(client, ValueError, failure, None)
    assert not type(client).__exit__(client, None, None, None)


def test_text_takes_the_query_positionally_and_the_count_by_keyword():
    signature = inspect.signature(DDGS.text)
    signature.bind(object(), "query", max_results=5)
    # A named parameter, not swallowed by a catch-all.
    assert "max_results" in signature.parameters


@pytest.mark.usefixtures("refusing_proxy", "quiet")
def test_news_unreachable_gives_the_package_error_text(monkeypatch):
    monkeypatch.setenv("ORBIVANE_SEARCH_MODEL_OPTIONS", "timelimit,region,source")
    with DDGS() as client:
        with pytest.raises(DuckDuckGoSearchException) as info:
            client.news("python release", max_results=5, region="de-de", timelimit="w")
    expected = str(info.value)
    result = WebSearchTool().execute("python release", source="news", region="de-de", timelimit="w")
    assert result == ToolResult(content="", success=False, error=expected)


def test_news_takes_the_keywords_the_tool_sends_and_no_backend():
    signature = inspect.signature(DDGS.news)
    signature.bind(object(), "query", max_results=5, region="us-en", safesearch="off", timelimit="d")
    assert "backend" not in signature.parameters
    assert not any(p.kind is p.VAR_KEYWORD for p in signature.parameters.values())
