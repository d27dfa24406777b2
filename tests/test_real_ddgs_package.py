"""WebSearchTool.execute through the real `ddgs` client, offline.

`ddgs` reads its proxy from DDGS_PROXY when DDGS() is made; pointing it at
a loopback port on which nothing listens makes every engine's request fail
at once with a refused connection.
"""

import inspect
import time

import pytest

ddgs = pytest.importorskip("ddgs", reason="ddgs is not installed; install the test extras: pip install '.[test]'")
from ddgs import exceptions as ddgs_exceptions  # noqa: E402

from orbivane.tools.search import WebSearchTool  # noqa: E402

from settings_support import configure  # noqa: E402,F401
from test_real_ddgs import refusing_proxy  # noqa: E402,F401

# What ddgs gives its clients by default, per request.
DDGS_TIMEOUT = 5


@pytest.mark.usefixtures("refusing_proxy")
@pytest.mark.parametrize("retries", [None, "2"])
def test_unreachable_service_is_the_failure_record(configure, retries):
    configure(PACKAGE="ddgs", BACKOFF="0", **({"RETRIES": retries} if retries else {}))
    started = time.monotonic()
    result = WebSearchTool().execute("python asyncio tutorial")
    elapsed = time.monotonic() - started

    assert (result.content, result.success, result.data) == ("", False, {})
    # The text of ddgs's own exception (which engine failed last varies).
    assert "Connection refused" in result.error
    # A refused connection is no rate limit: tried once, within the client's timeout.
    assert elapsed < DDGS_TIMEOUT


def test_the_classes_retries_look_for_are_those_ddgs_raises():
    names = {cls.__name__ for cls in vars(ddgs_exceptions).values() if isinstance(cls, type)}
    assert {"RatelimitException", "TimeoutException", "DDGSException"} <= names
    assert issubclass(ddgs_exceptions.RatelimitException, ddgs_exceptions.DDGSException)


def test_client_offers_the_calls_the_tool_makes():
    DDGS = type(ddgs.DDGS())  # the package hands out a lazy stand-in for the class
    assert any("__enter__" in vars(k) for k in DDGS.__mro__) and any("__exit__" in vars(k) for k in DDGS.__mro__)
    inspect.signature(DDGS).bind()
    inspect.signature(DDGS.text).bind(object(), "query", max_results=5)


@pytest.mark.usefixtures("refusing_proxy")
def test_news_unreachable_is_the_failure_record(configure):
    configure(PACKAGE="ddgs", MODEL_OPTIONS="timelimit,region,source")
    result = WebSearchTool().execute("python release", source="news", region="de-de", timelimit="y")
    assert (result.content, result.success, result.data) == ("", False, {})
    assert "Connection refused" in result.error


def test_news_takes_the_keywords_the_tool_sends():
    DDGS = type(ddgs.DDGS())
    inspect.signature(DDGS.news).bind(object(), "query", max_results=5, region="us-en", safesearch="off",
                                      timelimit="d")
