"""The Instant Answer fallback, exercised over real HTTPS on loopback.

Every call goes through the host's own urllib and TLS stack to the server in
https_server.py, which records what was sent and answers as each test chooses.
Expected texts are written out literally so that the numbering, layout and
conversions are checked against what a reader would expect, not against a
second copy of the formatting code.
"""

import json
import sys
import time
import types

import pytest

import orbivane.tools.search as search
from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from https_server import HOST_VARIABLE, instant_answer_server, refusing_host, untrusted_instant_answer_server  # noqa: F401
from plain_client import fake_client
from settings_support import install_client

NOTICE_XYZ = "Search results for: xyz (install duckduckgo-search for better results)"


def fallback(query, max_results=5):
    return WebSearchTool()._fallback_search(query, max_results)


def failure(error):
    return ToolResult(content="", success=False, error=error)


def host_error(action):
    """The text of the error the host itself raises for ``action``, for the
    one case whose wording differs between Python versions."""
    try:
        action()
    except Exception as e:
        return str(e)
    raise AssertionError("expected an error")


# --------------------------------------------------------------------------
# The request


@pytest.mark.parametrize(
    "query, target",
    [
        ("abc", "/?q=abc&format=json&no_redirect=1"),
        ("a b&c", "/?q=a%20b%26c&format=json&no_redirect=1"),
        ("a/b", "/?q=a/b&format=json&no_redirect=1"),
        ("é", "/?q=%C3%A9&format=json&no_redirect=1"),
        ("", "/?q=&format=json&no_redirect=1"),
        # Neither form encoding ("+" for blanks) nor a narrower safe set.
        ("x+y=?#~_.-", "/?q=x%2By%3D%3F%23~_.-&format=json&no_redirect=1"),
    ],
)
def test_request_target(instant_answer_server, query, target):
    fallback(query)
    assert [r.path for r in instant_answer_server.requests] == [target]


def test_request_is_one_plain_get_with_the_tool_user_agent(instant_answer_server):
    fallback("abc")
    (request,) = instant_answer_server.requests
    assert request.method == "GET"
    assert request.body == b""
    assert request.headers["Content-Length"] is None
    assert request.headers["Transfer-Encoding"] is None
    # One User-Agent only: urllib's own default must not be sent as well.
    assert request.headers.get_all("User-Agent") == ["Orbivane/0.9"]
    assert request.headers["Host"] == instant_answer_server.host


# --------------------------------------------------------------------------
# Reading the answer

ABSTRACT = {
    "Heading": "Python (langage)",
    "Abstract": "Un langage de programmation — créé en 1991.",
    "AbstractURL": "https://a.example/python",
}
ABSTRACT_ENTRY = "1. Python (langage)\n   Un langage de programmation — créé en 1991.\n   URL: https://a.example/python"
FIVE_TOPICS = [{"Text": f"Topic {n}", "FirstURL": f"https://t.example/{n}"} for n in range(1, 6)]


@pytest.mark.parametrize(
    "answer, max_results, content",
    [
        pytest.param(ABSTRACT, 5, ABSTRACT_ENTRY, id="abstract only"),
        pytest.param(
            {**ABSTRACT, "RelatedTopics": FIVE_TOPICS},
            5,
            ABSTRACT_ENTRY + "\n\n"
            "2. Topic 1\n   URL: https://t.example/1\n\n"
            "3. Topic 2\n   URL: https://t.example/2\n\n"
            "4. Topic 3\n   URL: https://t.example/3\n\n"
            "5. Topic 4\n   URL: https://t.example/4\n\n"
            "6. Topic 5\n   URL: https://t.example/5",
            id="abstract and topics",
        ),
        pytest.param(
            {"RelatedTopics": FIVE_TOPICS},
            5,
            "1. Topic 1\n   URL: https://t.example/1\n\n"
            "2. Topic 2\n   URL: https://t.example/2\n\n"
            "3. Topic 3\n   URL: https://t.example/3\n\n"
            "4. Topic 4\n   URL: https://t.example/4\n\n"
            "5. Topic 5\n   URL: https://t.example/5",
            id="topics without abstract",
        ),
        pytest.param(
            # The bound applies to the topics alone, not to the entries.
            {**ABSTRACT, "RelatedTopics": FIVE_TOPICS},
            3,
            ABSTRACT_ENTRY + "\n\n"
            "2. Topic 1\n   URL: https://t.example/1\n\n"
            "3. Topic 2\n   URL: https://t.example/2\n\n"
            "4. Topic 3\n   URL: https://t.example/3",
            id="max_results 3 with abstract",
        ),
        pytest.param(
            {"RelatedTopics": [FIVE_TOPICS[0], {"FirstURL": "https://x.example"}, FIVE_TOPICS[2], FIVE_TOPICS[3]]},
            3,
            "1. Topic 1\n   URL: https://t.example/1\n\n3. Topic 3\n   URL: https://t.example/3",
            id="element without Text spends its number",
        ),
        pytest.param(
            # Category groups as the service sends them are not descended into.
            {
                "RelatedTopics": [
                    ["Topic a"],
                    "Topic b",
                    7,
                    None,
                    {"Name": "Group", "Topics": [FIVE_TOPICS[0]]},
                    {"Text": "Last", "FirstURL": "https://last.example"},
                ]
            },
            10,
            "6. Last\n   URL: https://last.example",
            id="non-dictionary elements and groups spend numbers",
        ),
        pytest.param({**ABSTRACT, "RelatedTopics": FIVE_TOPICS}, 0, ABSTRACT_ENTRY, id="max_results 0 with abstract"),
        pytest.param({"RelatedTopics": FIVE_TOPICS}, 0, NOTICE_XYZ, id="max_results 0 without abstract"),
        pytest.param(
            {"RelatedTopics": FIVE_TOPICS},
            -1,
            "1. Topic 1\n   URL: https://t.example/1\n\n"
            "2. Topic 2\n   URL: https://t.example/2\n\n"
            "3. Topic 3\n   URL: https://t.example/3\n\n"
            "4. Topic 4\n   URL: https://t.example/4",
            id="max_results -1 leaves out the last",
        ),
        pytest.param(
            {"RelatedTopics": [{"Text": "No link"}, {"Text": "Null link", "FirstURL": None}]},
            5,
            "1. No link\n   URL: \n\n2. Null link\n   URL: None",
            id="FirstURL missing and null",
        ),
        pytest.param({"Heading": "H", "Abstract": "A"}, 5, "1. H\n   A\n   URL: ", id="AbstractURL missing"),
        pytest.param(
            # No abstract entry, so "Heading" is never read and topics start at 1.
            {"Abstract": "", "RelatedTopics": FIVE_TOPICS[:1]},
            5,
            "1. Topic 1\n   URL: https://t.example/1",
            id="empty Abstract",
        ),
        pytest.param({"Abstract": 0, "Heading": "H"}, 5, NOTICE_XYZ, id="Abstract zero is false"),
        pytest.param(
            {
                "Heading": 42,
                "Abstract": True,
                "AbstractURL": None,
                "RelatedTopics": [{"Text": 1.5, "FirstURL": [1, "a"]}, {"Text": {"k": "v"}, "FirstURL": False}],
            },
            5,
            "1. 42\n   True\n   URL: None\n\n2. 1.5\n   URL: [1, 'a']\n\n3. {'k': 'v'}\n   URL: False",
            id="non-text values",
        ),
        pytest.param(
            # More entries than the writer keeps in place before it allocates.
            {"RelatedTopics": [{"Text": f"Topic {n}", "FirstURL": f"u{n}"} for n in range(1, 41)]},
            40,
            "\n\n".join(f"{n}. Topic {n}\n   URL: u{n}" for n in range(1, 41)),
            id="forty topics",
        ),
        pytest.param({"RelatedTopics": "Topic"}, 5, NOTICE_XYZ, id="RelatedTopics a text"),
        pytest.param({"Abstract": "", "Heading": "", "RelatedTopics": []}, 5, NOTICE_XYZ, id="nothing found"),
    ],
)
def test_answer_to_entries(instant_answer_server, answer, max_results, content):
    instant_answer_server.reply_json(answer)
    assert fallback("xyz", max_results) == ToolResult(content=content)


@pytest.mark.parametrize(
    "answer, error",
    [
        pytest.param({"Abstract": "A", "RelatedTopics": FIVE_TOPICS}, "'Heading'", id="Heading missing"),
        pytest.param({"RelatedTopics": None}, "'NoneType' object is unsliceable", id="RelatedTopics null"),
        pytest.param({"RelatedTopics": 3}, "'int' object is unsliceable", id="RelatedTopics number"),
        pytest.param({"RelatedTopics": {"a": 1}}, host_error(lambda: {"a": 1}[:5]), id="RelatedTopics object"),
        pytest.param([], "'list' object has no attribute 'get'", id="top level array"),
        pytest.param(None, "'NoneType' object has no attribute 'get'", id="top level null"),
    ],
)
def test_unusable_answer_is_a_failure_record(instant_answer_server, answer, error):
    instant_answer_server.reply_json(answer)
    assert fallback("xyz", 5) == failure(error)


def test_dictionary_subclasses_are_used(instant_answer_server, monkeypatch):
    class Topic(dict):
        pass

    loads = json.loads
    monkeypatch.setattr(json, "loads", lambda text: loads(text, object_hook=Topic))
    instant_answer_server.reply_json({"RelatedTopics": FIVE_TOPICS[:2]})
    assert fallback("xyz", 5) == ToolResult(
        content="1. Topic 1\n   URL: https://t.example/1\n\n2. Topic 2\n   URL: https://t.example/2"
    )


def test_topics_that_fail_while_iterated_are_a_failure_record(instant_answer_server, monkeypatch):
    # The first topic is already an entry when the second one fails: the
    # failure, not the entries so far, is what comes back.
    class Topics:
        def __getitem__(self, bounds):
            yield FIVE_TOPICS[0]
            raise LookupError("topics cut short")

    monkeypatch.setattr(json, "loads", lambda text: {"RelatedTopics": Topics()})
    assert fallback("xyz", 5) == failure("topics cut short")


def test_notice_repeats_the_query_as_given(instant_answer_server):
    assert fallback("é a/b&c", 5) == ToolResult(
        content="Search results for: é a/b&c (install duckduckgo-search for better results)"
    )


# --------------------------------------------------------------------------
# Transport and decoding failures


@pytest.mark.parametrize(
    "answer, error",
    [
        pytest.param(lambda s: s.reply("oops", 500), "HTTP Error 500: Internal Server Error", id="HTTP error"),
        pytest.param(lambda s: s.hang_up(), "Remote end closed connection without response", id="hang up"),
        pytest.param(
            lambda s: s.reply('{"Abstract": "café"}'.encode("latin-1")),
            "'utf-8' codec can't decode byte 0xe9 in position 17: invalid continuation byte",
            id="invalid UTF-8",
        ),
        pytest.param(
            lambda s: s.reply('{"Abstract": '), "Expecting value: line 1 column 14 (char 13)", id="invalid JSON"
        ),
        pytest.param(lambda s: s.reply(b""), "Expecting value: line 1 column 1 (char 0)", id="empty body"),
    ],
)
def test_bad_response_is_a_failure_record(instant_answer_server, answer, error):
    answer(instant_answer_server)
    assert fallback("abc", 5) == failure(error)
    assert len(instant_answer_server.requests) == 1


def test_refused_connection_is_a_failure_record(instant_answer_server, refusing_host, monkeypatch):
    # The host setting is read at every call, so switching it between calls
    # takes effect at once.
    assert fallback("abc", 5).success
    monkeypatch.setenv(HOST_VARIABLE, refusing_host)
    assert fallback("abc", 5) == failure("<urlopen error [Errno 111] Connection refused>")
    assert len(instant_answer_server.requests) == 1


@pytest.mark.parametrize(
    "setting, shown",
    [(s, s) for s in ("evil.example/steal?x=", "127.0.0.1:80#", "127.0.0.1 :1", "127.0.0.1:", ":443", "[::1",
                      "[::1]:", "[::1]x")]
    + [
        # Ports the request cannot go to (urllib would wrap 99999 round to 34463).
        ("[::1]:99999", "[::1]:99999"),
        ("127.0.0.1:65536", "127.0.0.1:65536"),
        ("127.0.0.1:0", "127.0.0.1:0"),
        ("127.0.0.1:00", "127.0.0.1:00"),
        ("127.0.0.1:18446744073709551617", "127.0.0.1:18446744073709551617"),
        # User information is never shown, whatever surrounds it.
        ("user@127.0.0.1", "***@127.0.0.1"),
        ("agent:s3cr%2Ft@127.0.0.1:8443", "***@127.0.0.1:8443"),
        ("https://agent:pa/ss@mirror.example/x", "https://***@mirror.example/x"),
        ("agent:p@ss@127.0.0.1", "***@127.0.0.1"),
        ("@127.0.0.1", "***@127.0.0.1"),
    ],
)
def test_host_setting_that_is_more_than_a_host_is_refused(instant_answer_server, monkeypatch, setting, shown):
    # The setting goes into the URL: only a host and a port may come from it.
    monkeypatch.setenv(HOST_VARIABLE, setting)
    message = f"{HOST_VARIABLE} must be a host name with an optional port, not '{shown}'"
    assert fallback("abc") == failure(message)
    assert instant_answer_server.requests == []


def test_host_setting_defaults_to_the_public_service(monkeypatch):
    requested = []

    def urlopen(request, timeout):
        requested.append(request.full_url)
        raise OSError("offline")

    monkeypatch.delenv(HOST_VARIABLE, raising=False)
    monkeypatch.setattr("urllib.request.urlopen", urlopen)
    assert fallback("abc") == failure("offline")
    assert requested == ["https://api.duckduckgo.com/?q=abc&format=json&no_redirect=1"]


@pytest.mark.parametrize("setting", ["127.0.0.1:65535", "[::1]:1", "mirror.example:080"])
def test_host_setting_with_a_port_in_range_is_requested(monkeypatch, setting):
    requested = []

    def urlopen(request, timeout):
        requested.append(request.full_url)
        raise OSError("offline")

    monkeypatch.setenv(HOST_VARIABLE, setting)
    monkeypatch.setattr("urllib.request.urlopen", urlopen)
    assert fallback("abc") == failure("offline")
    assert requested == [f"https://{setting}/?q=abc&format=json&no_redirect=1"]


def test_unencodable_query_is_a_failure_record_and_sends_nothing(instant_answer_server):
    assert fallback("a\ud800", 5) == failure(
        "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"
    )
    assert instant_answer_server.requests == []


def test_untrusted_certificate_is_a_failure_record(untrusted_instant_answer_server):
    result = fallback("abc", 5)
    assert (result.content, result.success) == ("", False)
    assert "certificate verify failed" in result.error
    assert untrusted_instant_answer_server.requests == []


@pytest.mark.slow
def test_silent_server_times_out_after_ten_seconds(instant_answer_server):
    instant_answer_server.stay_silent()
    started = time.monotonic()
    result = fallback("abc", 5)
    elapsed = time.monotonic() - started
    assert (result.content, result.success) == ("", False)
    assert "timed out" in result.error
    assert 9.5 <= elapsed < 15
    assert len(instant_answer_server.requests) == 1


@pytest.mark.parametrize("module", ["json", "urllib.parse", "urllib.request"])
def test_failing_import_raises(instant_answer_server, monkeypatch, module):
    # The imports happen anew at every call, outside the guard: a call that
    # worked does not keep the module for the next one.
    assert fallback("abc", 5).success
    monkeypatch.setitem(sys.modules, module, None)
    with pytest.raises(ImportError):
        fallback("abc", 5)
    assert len(instant_answer_server.requests) == 1


def test_urlopen_is_looked_up_after_the_request_is_built(monkeypatch):
    # `urllib.request.urlopen(...)` reads `urllib.request` anew, after
    # Request(...) ran: whatever that call rebinds is what opens the request.
    import urllib
    import urllib.request

    class Body(bytes):
        def read(self):
            return self

    opened = []
    replacement = types.SimpleNamespace(urlopen=lambda req, timeout: opened.append((req, timeout)) or Body(b"{}"))

    def rebinding_request(url, headers):
        monkeypatch.setattr(urllib, "request", replacement)
        return "the request"

    monkeypatch.setattr(urllib.request, "Request", rebinding_request)
    assert fallback("xyz", 5) == ToolResult(content=NOTICE_XYZ)
    assert opened == [("the request", 10)]


# --------------------------------------------------------------------------
# The records built


class Recorder:
    """Stands in for ToolResult, keeping each call's keywords in order."""

    def __init__(self, fail_on_success=None):
        self.calls = []
        self.made = []
        self.fail_on_success = fail_on_success

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        if self.fail_on_success is not None and "success" not in kwargs:
            raise self.fail_on_success
        self.made.append(ToolResult(*args, **kwargs))
        return self.made[-1]


@pytest.mark.parametrize(
    "prepare, keywords",
    [
        pytest.param(lambda s: s.reply_json(ABSTRACT), [("content", ABSTRACT_ENTRY)], id="entries"),
        pytest.param(lambda s: s.reply_json({}), [("content", NOTICE_XYZ)], id="notice"),
        pytest.param(
            lambda s: s.reply("oops", 503),
            [("content", ""), ("success", False), ("error", "HTTP Error 503: Service Unavailable")],
            id="failure",
        ),
    ],
)
def test_record_keywords(instant_answer_server, monkeypatch, prepare, keywords):
    recorder = Recorder()
    monkeypatch.setitem(vars(search), "ToolResult", recorder)
    prepare(instant_answer_server)
    result = fallback("xyz", 5)
    assert recorder.calls == [((), keywords)]
    assert result is recorder.made[0]


def test_failure_building_the_success_record_is_caught(instant_answer_server, monkeypatch):
    recorder = Recorder(fail_on_success=ValueError("record refused"))
    monkeypatch.setitem(vars(search), "ToolResult", recorder)
    assert fallback("xyz", 5) == failure("record refused")
    assert [keywords for _, keywords in recorder.calls] == [
        [("content", NOTICE_XYZ)],
        [("content", ""), ("success", False), ("error", "record refused")],
    ]


def test_interrupt_is_not_caught(instant_answer_server, monkeypatch):
    recorder = Recorder(fail_on_success=KeyboardInterrupt())
    monkeypatch.setitem(vars(search), "ToolResult", recorder)
    with pytest.raises(KeyboardInterrupt):
        fallback("xyz", 5)
    assert len(recorder.calls) == 1


# --------------------------------------------------------------------------
# Through the tool call


@pytest.mark.parametrize(
    "prepare",
    [
        pytest.param(lambda s: s.reply_json({**ABSTRACT, "RelatedTopics": FIVE_TOPICS}), id="entries"),
        pytest.param(lambda s: s.reply("oops", 500), id="failure"),
    ],
)
def test_execute_without_the_search_package_uses_the_fallback(instant_answer_server, monkeypatch, prepare):
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    prepare(instant_answer_server)
    tool = WebSearchTool()
    through_execute = tool.execute("abc", 3)
    direct = tool._fallback_search("abc", 3)
    assert isinstance(through_execute, ToolResult)
    fields = lambda r: (r.content, r.success, r.error, r.data)  # noqa: E731
    assert fields(through_execute) == fields(direct)
    assert [r.path for r in instant_answer_server.requests] == ["/?q=abc&format=json&no_redirect=1"] * 2


# The call's settings: what the environment says once execute() has read its
# settings reaches neither the call nor its fallback, on the calling thread
# or a deadline's worker; the fallback called on its own reads it.


@pytest.mark.parametrize("deadline", [None, "30"], ids=["plain", "deadline"])
@pytest.mark.parametrize(
    "changed",
    [
        pytest.param({HOST_VARIABLE: "127.0.0.1:9"}, id="host"),  # a closed port
        pytest.param({"ORBIVANE_SEARCH_PROXY": "socks5://127.0.0.1:9"}, id="proxy"),  # refused, nothing sent
    ],
)
def test_the_fallback_of_a_call_goes_by_the_settings_the_call_read(instant_answer_server, monkeypatch, deadline,
                                                                   changed):
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    if deadline:
        monkeypatch.setenv("ORBIVANE_SEARCH_DEADLINE", deadline)
    instant_answer_server.reply_json(ABSTRACT)

    class Tool(WebSearchTool):
        def _fallback_search(self, query, max_results):
            for name, value in changed.items():
                monkeypatch.setenv(name, value)
            return super()._fallback_search(query, max_results)

    in_call = Tool().execute("abc", 3)
    on_its_own = fallback("abc", 3)

    assert in_call == ToolResult(content=ABSTRACT_ENTRY)
    assert on_its_own.success is False
    assert [r.path for r in instant_answer_server.requests] == ["/?q=abc&format=json&no_redirect=1"]


def test_the_call_s_timeout_holds_though_the_setting_goes_meanwhile(instant_answer_server, monkeypatch):
    monkeypatch.setitem(sys.modules, "duckduckgo_search", None)
    monkeypatch.setenv("ORBIVANE_SEARCH_TIMEOUT", "0.3")
    instant_answer_server.stay_silent()

    class Tool(WebSearchTool):
        def _fallback_search(self, query, max_results):
            monkeypatch.delenv("ORBIVANE_SEARCH_TIMEOUT")  # the ten seconds, read afresh
            return super()._fallback_search(query, max_results)

    started = time.monotonic()
    result = Tool().execute("abc")
    assert result == failure("The read operation timed out")
    assert time.monotonic() - started < 5


def test_a_nested_call_s_fallback_goes_by_its_own_settings_and_the_outer_one_s_after(instant_answer_server,
                                                                                     monkeypatch):
    # The outer call reads a closed port as the host and searches with a
    # client, which sets the environment for a nested call made from its
    # text(): that one's fallback reaches the server; the fallback the
    # client calls once the nested call is back goes by the outer call's.
    server_host = instant_answer_server.host
    monkeypatch.setenv(HOST_VARIABLE, "127.0.0.1:9")
    instant_answer_server.reply_json(ABSTRACT)
    tool = WebSearchTool()
    seen = []

    def nested_calls(client, query, max_results):
        monkeypatch.setenv(HOST_VARIABLE, server_host)
        monkeypatch.setenv("ORBIVANE_SEARCH_PACKAGE", "instant_answer")
        seen.append(tool.execute("nested", 3))
        seen.append(tool._fallback_search("outer", 3))

    install_client(monkeypatch, fake_client(on_text=nested_calls))

    assert tool.execute("abc").success is True
    nested, outer = seen
    assert nested == ToolResult(content=ABSTRACT_ENTRY)
    assert outer.success is False
    assert [r.path for r in instant_answer_server.requests] == ["/?q=nested&format=json&no_redirect=1"]
