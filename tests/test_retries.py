"""ORBIVANE_SEARCH_RETRIES and ORBIVANE_SEARCH_BACKOFF: rate limits and
timeouts are tried again, each time from the start, other failures not."""

import threading
import time

import pytest

from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from https_server import instant_answer_server  # noqa: F401
from plain_client import fake_client
from settings_support import configure, install_client  # noqa: F401


class RatelimitException(Exception):
    pass


class TimeoutException(Exception):
    pass


class Blocked(RatelimitException):  # the name anywhere in the class hierarchy counts
    pass


class RateLimit(Exception):  # a near miss does not
    pass


def scripted_client(outcomes, made):
    """A client class whose n-th search raises outcomes[n] (or answers when
    that is None); `made` collects the instances."""
    return fake_client(errors=list(outcomes), made=made,
                       on_text=lambda client, query, max_results: [{"title": f"try {len(made)}"}])


@pytest.mark.parametrize(
    "error_class, retried",
    [(RatelimitException, True), (TimeoutException, True), (Blocked, True), (RateLimit, False), (ValueError, False)],
)
def test_library_failures_retried_by_class_name(monkeypatch, configure, error_class, retried):
    made = []
    errors = [error_class(f"failure {n}") for n in range(1, 4)]
    install_client(monkeypatch, scripted_client(errors, made))
    configure(RETRIES="2", BACKOFF="0")

    result = WebSearchTool().execute("q")

    # After the last try, the last error; a new client for every try.
    tries = 3 if retried else 1
    assert len(made) == tries and len({id(c) for c in made}) == tries
    assert result == ToolResult(content="", success=False, error=f"failure {tries}")


def test_a_retry_that_succeeds_is_the_answer(monkeypatch, configure):
    made = []
    install_client(monkeypatch, scripted_client([RatelimitException("429"), TimeoutException("slow")], made))
    configure(RETRIES="5", BACKOFF="0.01")
    assert WebSearchTool().execute("q").content == "1. try 3\n   \n   URL: "
    assert len(made) == 3


def test_no_retries_without_the_setting(monkeypatch, configure):
    made = []
    install_client(monkeypatch, scripted_client([RatelimitException("429 Ratelimit")], made))
    configure(BACKOFF="0")
    assert WebSearchTool().execute("q").error == "429 Ratelimit"
    assert len(made) == 1


@pytest.mark.parametrize("backoff", ["1e9", repr(threading.TIMEOUT_MAX)])
def test_a_wait_that_would_pass_the_deadline_is_not_started(monkeypatch, configure, backoff):
    made = []
    install_client(monkeypatch, scripted_client([RatelimitException("202 Ratelimit")] * 5, made))
    # The first wait is drawn from [0, backoff): past a 5 s deadline but
    # for a chance of 1 in 1e9. Not waiting, the call ends with the one
    # try's error long before that deadline.
    configure(RETRIES="4", BACKOFF=backoff, DEADLINE="5")
    started = time.monotonic()
    result = WebSearchTool().execute("q")
    assert time.monotonic() - started < 2.5
    assert result == ToolResult(content="", success=False, error="202 Ratelimit")
    assert len(made) == 1


@pytest.mark.parametrize(
    "status, requests",
    [(429, 3), (503, 3), (500, 3), (404, 1), (403, 1)],
)
def test_fallback_http_failures(instant_answer_server, configure, status, requests):
    configure(PACKAGE="instant_answer", RETRIES="2", BACKOFF="0")
    instant_answer_server.reply("{}", status=status)

    result = WebSearchTool().execute("q")

    assert len(instant_answer_server.requests) == requests
    assert result.success is False and result.error.startswith(f"HTTP Error {status}")


def test_fallback_recovers_after_a_rate_limit(instant_answer_server, configure, monkeypatch):
    configure(PACKAGE="instant_answer", RETRIES="1", BACKOFF="0")
    answers = iter([("body", 429, b"{}"), ("body", 200, b'{"Abstract": "A", "Heading": "H"}')])
    monkeypatch.setattr(instant_answer_server, "answer_for", lambda path: next(answers))
    assert WebSearchTool().execute("q").content == "1. H\n   A\n   URL: "


def test_fallback_called_directly_is_tried_once(instant_answer_server, configure):
    # The settings shape execute(); _fallback_search alone is the bare request.
    configure(RETRIES="3", BACKOFF="0")
    instant_answer_server.reply("{}", status=503)
    assert WebSearchTool()._fallback_search("q", 5).success is False
    assert len(instant_answer_server.requests) == 1
