"""Reading the production settings, and ORBIVANE_SEARCH_PACKAGE choosing
the client, through recording fakes of both packages."""

import json
import os
import subprocess
import sys
import threading

import pytest

from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from fake_ddgs import fake_ddgs  # noqa: F401
from https_server import HOST_VARIABLE, instant_answer_server  # noqa: F401
from settings_support import FallbackRecorder, configure, fake_new_ddgs  # noqa: F401


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("PACKAGE", "bing", "one of duckduckgo_search, ddgs, auto, instant_answer"),
        ("PACKAGE", "DDGS", "one of duckduckgo_search, ddgs, auto, instant_answer"),
        ("DEADLINE", "soon", "a positive number of seconds"),
        ("DEADLINE", "0", "a positive number of seconds"),
        ("DEADLINE", "-1", "a positive number of seconds"),
        ("DEADLINE", "nan", "a positive number of seconds"),
        ("DEADLINE", "1s", "a positive number of seconds"),
        ("RETRIES", "1.5", "a whole number, 0 or more"),
        ("RETRIES", "-1", "a whole number, 0 or more"),
        ("RETRIES", "99999999999999999999", "a whole number, 0 or more"),
        ("BACKOFF", "-0.5", "a number of seconds, 0 or more"),
        ("CACHE_TTL", "inf", "a number of seconds, 0 or more"),
        # The client's options (the proxy's value is never shown: test_client_options).
        ("REGION", "US-en", "a region code such as us-en, de-de or wt-wt"),
        ("REGION", "usa-en", "a region code such as us-en, de-de or wt-wt"),
        ("REGION", "us_en", "a region code such as us-en, de-de or wt-wt"),
        ("SAFESEARCH", "strict", "one of on, moderate, off"),
        ("TIMELIMIT", "h", "one of d, w, m, y"),
        ("TIMELIMIT", "dw", "one of d, w, m, y"),
        ("BACKEND", "Bing", "auto or engine names (a-z, 0-9, _), comma-separated"),
        ("BACKEND", "bing,,brave", "auto or engine names (a-z, 0-9, _), comma-separated"),
        ("BACKEND", "bing, brave", "auto or engine names (a-z, 0-9, _), comma-separated"),
        ("BACKEND", "bing,", "auto or engine names (a-z, 0-9, _), comma-separated"),
        ("TIMEOUT", "0", "a positive number of seconds"),
        ("TIMEOUT", "inf", "a positive number of seconds"),
        ("MIN_INTERVAL", "-1", "a positive number of seconds"),
    ],
)
def test_unreadable_value_is_the_failure_record_before_any_import(
    configure, fake_ddgs, fake_new_ddgs, name, value, expected
):
    configure(**{name: value})
    tool = FallbackRecorder()

    result = tool.execute("python")

    error = f"ORBIVANE_SEARCH_{name} must be {expected}, not '{value}'"
    assert result == ToolResult(content="", success=False, error=error)
    assert fake_ddgs.log == fake_new_ddgs.log == tool.fallback_calls == []
    # The empty query is still refused first.
    assert tool.execute("").error == "No query provided"


# The longest wait the host's locks take, as the host itself says.
LIMIT = threading.TIMEOUT_MAX


@pytest.mark.parametrize("name", ["DEADLINE", "BACKOFF", "MIN_INTERVAL", "TIMEOUT"])
@pytest.mark.parametrize("value", [repr(LIMIT * 1.01), "1e308"])
def test_seconds_beyond_the_hosts_limit_are_refused(configure, fake_ddgs, name, value):
    configure(**{name: value, "RETRIES": "1"})
    result = FallbackRecorder().execute("python")
    error = f"ORBIVANE_SEARCH_{name} must be at most threading.TIMEOUT_MAX ({LIMIT!r} seconds), not '{value}'"
    assert result == ToolResult(content="", success=False, error=error)
    assert fake_ddgs.log == []


# The one rule for blanks: stripped from every setting (ASCII whitespace,
# a trailing newline too); nothing but blanks is as unset.
@pytest.mark.parametrize(
    "values",
    [
        {"DEADLINE": " 2.5 "},
        {"DEADLINE": "5\n"},
        {"DEADLINE": "\t1e-1\r\n"},
        {"DEADLINE": str(LIMIT)},
        {"RETRIES": "\t3\n", "BACKOFF": " 0\n"},
        {"CACHE_TTL": "0\n"},
        {"CACHE_TTL": "1e308"},  # no wait, so not held to the limit of one
        {"PACKAGE": "duckduckgo_search\n"},
        {"PACKAGE": "\tauto "},
        {"DEADLINE": " \t\n", "RETRIES": "\n", "PACKAGE": "  "},
    ],
)
def test_readable_values_search(configure, fake_ddgs, values, monkeypatch):
    monkeypatch.setitem(sys.modules, "ddgs", fake_ddgs.module)  # what auto imports first
    configure(**values)
    fake_ddgs.text_result = [{"title": "T"}]
    assert FallbackRecorder().execute("readable").content == "1. T\n   \n   URL: "


def test_the_package_setting_is_stripped_like_the_others(configure, fake_ddgs, fake_new_ddgs):
    configure(PACKAGE="\tddgs\n")
    fake_new_ddgs.text_result = [{"title": "new"}]
    assert FallbackRecorder().execute("q").content == "1. new\n   \n   URL: "
    assert fake_ddgs.log == []


def test_the_instant_answer_host_is_stripped_like_the_others(instant_answer_server, configure, monkeypatch):
    configure(PACKAGE="instant_answer")
    monkeypatch.setenv(HOST_VARIABLE, f"\t{os.environ[HOST_VARIABLE]}\n")
    instant_answer_server.reply_json({"Abstract": "A", "Heading": "H"})
    assert WebSearchTool().execute("q").content == "1. H\n   A\n   URL: "
    assert len(instant_answer_server.requests) == 1


CUT = "a" + "\u00e9" * 150  # 301 bytes: the 200th byte is the first half of an e-acute


@pytest.mark.parametrize(
    "value, shown",
    [
        (b"\xff\xfe1", "\\xff\\xfe1"),  # not UTF-8: escaped, never lone surrogates
        (b"1\xe2\x82", "1\\xe2\\x82"),  # a character that ends too soon
        (CUT.encode(), CUT[:100]),  # the cut at 200 bytes leaves out the split character whole
        ("\u00e9" * 150, "\u00e9" * 100),  # a cut between characters
        ("\u20ac1", "\u20ac1"),  # whole characters shown as they are
    ],
)
def test_the_value_in_the_message_is_readable_text(monkeypatch, fake_ddgs, value, shown):
    if isinstance(value, bytes):
        monkeypatch.setitem(os.environb, b"ORBIVANE_SEARCH_RETRIES", value)
    else:
        monkeypatch.setenv("ORBIVANE_SEARCH_RETRIES", value)
    error = FallbackRecorder().execute("python").error
    assert error == f"ORBIVANE_SEARCH_RETRIES must be a whole number, 0 or more, not '{shown}'"
    error.encode("utf-8")  # strict: no lone surrogate in it


def test_the_instant_answer_host_in_its_message_is_readable_text(configure, monkeypatch):
    configure(PACKAGE="instant_answer")
    monkeypatch.setitem(os.environb, HOST_VARIABLE.encode(), b"h\xffst/path")
    error = WebSearchTool().execute("q").error
    assert error == f"{HOST_VARIABLE} must be a host name with an optional port, not 'h\\xffst/path'"


LEGACY, NEW, FALLBACK = "duckduckgo_search", "ddgs", "fallback"


@pytest.mark.parametrize(
    "setting, installed, searched",
    [
        (None, {LEGACY, NEW}, LEGACY),
        ("", {LEGACY, NEW}, LEGACY),
        ("duckduckgo_search", {LEGACY, NEW}, LEGACY),
        ("duckduckgo_search", {NEW}, FALLBACK),
        ("ddgs", {LEGACY, NEW}, NEW),
        ("ddgs", {LEGACY}, FALLBACK),
        ("auto", {LEGACY, NEW}, NEW),
        ("auto", {NEW}, NEW),
        ("auto", set(), FALLBACK),
        ("instant_answer", {LEGACY, NEW}, FALLBACK),
    ],
)
def test_package_setting_chooses_the_client(
    monkeypatch, configure, fake_ddgs, fake_new_ddgs, setting, installed, searched
):
    if setting is not None:
        configure(PACKAGE=setting)
    fakes = {LEGACY: fake_ddgs, NEW: fake_new_ddgs}
    for name, fake in fakes.items():
        fake.text_result = [{"title": name, "body": "b", "href": "h"}]
        if name not in installed:
            monkeypatch.setitem(sys.modules, name, None)  # import fails with ImportError
    tool = FallbackRecorder()

    result = tool.execute("asyncio", 3)

    if searched == FALLBACK:
        assert result == ToolResult(content="fallback for asyncio")
        [(query, count, handled)] = tool.fallback_calls
        assert (query, count) == ("asyncio", 3)
        # Reached through a failed import it runs while that error is handled,
        # as in a plain call; asked for directly, with nothing handled.
        assert isinstance(handled, ImportError) == (setting != "instant_answer")
        assert fake_ddgs.log == fake_new_ddgs.log == []
        return
    assert tool.fallback_calls == []
    used = fakes[searched]
    client = used.client
    # The same calls, in the same order, whichever package serves.
    assert used.log == [
        ("DDGS", (), {}),
        ("bind", "__exit__", client),
        ("bind", "__enter__", client),
        ("__enter__", client),
        ("text", client, ("asyncio",), {"max_results": 3}),
        ("__exit__", client, (None, None, None), {}),
    ]
    assert result == ToolResult(
        content=f"1. {searched}\n   b\n   URL: h", data={"results": [{"title": searched, "body": "b", "href": "h"}]}
    )
    other = fakes[NEW if searched == LEGACY else LEGACY]
    assert other.log == []


def test_failures_of_any_package_are_failure_records(configure, fake_new_ddgs):
    # ddgs reports "nothing found" as an exception of its own: it stays one.
    class DDGSException(Exception):
        pass

    configure(PACKAGE="ddgs")
    fake_new_ddgs.text_error = DDGSException("No results found.")
    result = FallbackRecorder().execute("nothing")
    assert result == ToolResult(content="", success=False, error="No results found.")
    assert len(fake_new_ddgs.exit_calls()) == 1


def test_a_changed_setting_applies_to_the_next_call(configure, fake_ddgs, fake_new_ddgs):
    tool = FallbackRecorder()
    tool.execute("one")
    configure(PACKAGE="ddgs")
    tool.execute("two")
    assert [e[2] for e in fake_ddgs.entries("text")] == [("one",)]
    assert [e[2] for e in fake_new_ddgs.entries("text")] == [("two",)]


# A parent may give execve() any environment, a name twice included. The
# launcher below does so through the C library (os.execve takes a mapping,
# which cannot hold a name twice); the program it starts sets the values
# given from Python, as the programs' flags do, and searches with a client
# that answers what it was handed.
LAUNCHER = """
import ctypes, json, sys
entries, program = json.loads(sys.argv[1]), sys.argv[2]
argv = [sys.executable.encode(), b"-c", program.encode(), sys.argv[3].encode()]
libc = ctypes.CDLL(None, use_errno=True)
libc.execve.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_char_p)]
libc.execve(argv[0], (ctypes.c_char_p * 5)(*argv, None),
            (ctypes.c_char_p * (len(entries) + 1))(*[e.encode() for e in entries], None))
sys.exit(f"execve: {ctypes.get_errno()}")
"""

SEARCHER = """
import json, os, sys
from plain_client import PlainClient, install_package
from orbivane.tools.search import WebSearchTool

class Client(PlainClient):
    def on_text(self, query, max_results):
        handed = {"DDGS": self.options, "text": self.text_options}
        return [{"title": "t", "href": "h", "body": json.dumps(handed, sort_keys=True)}]

install_package(Client)
os.environ.update(json.loads(sys.argv[1]))
result = WebSearchTool().execute("q")
print(json.dumps([result.error, result.data["results"][0]["body"] if result.success else None]))
"""

REGION, PROXY_SETTING = "ORBIVANE_SEARCH_REGION", "ORBIVANE_SEARCH_PROXY"
REGION_TEXT = "ORBIVANE_SEARCH_REGION must be a region code such as us-en, de-de or wt-wt, not '{}'"


def handed(region=None, proxy=None):
    """What the client is handed with these settings, as SEARCHER reports it."""
    return json.dumps({"DDGS": {"proxy": proxy} if proxy else {},
                       "text": {"region": region} if region else {}}, sort_keys=True)


@pytest.mark.parametrize(
    "entries, from_python, error, client",
    [
        pytest.param([f"{REGION}=de-de", f"{REGION}=nowhere"], {}, None, handed("de-de"), id="first readable"),
        pytest.param([f"{REGION}=nowhere", f"{REGION}=de-de"], {}, REGION_TEXT.format("nowhere"), None,
                     id="first unreadable"),
        pytest.param([f"{REGION}=", f"{REGION}=de-de"], {}, None, handed(), id="first empty"),
        pytest.param([f"{REGION}= \t", f"{REGION}=nowhere"], {}, None, handed(), id="first blank"),
        pytest.param([f"{REGION}=de-de", "ORBIVANE_SEARCH_TIMELIMIT=w", f"{REGION}=fr-fr"], {REGION: "us-en"}, None,
                     json.dumps({"DDGS": {}, "text": {"region": "us-en", "timelimit": "w"}},
                                sort_keys=True), id="set from Python"),
        pytest.param([f"{REGION}=de-de", f"{REGION}=fr-fr"], {REGION: "nowhere"}, REGION_TEXT.format("nowhere"),
                     None, id="unreadable set from Python"),
        pytest.param([f"{PROXY_SETTING}=http://first.example:1", f"{PROXY_SETTING}=http://second.example:2"], {},
                     None, handed(proxy="http://first.example:1"), id="proxy"),
        pytest.param([f"{PROXY_SETTING}=http://first.example:1", f"{PROXY_SETTING}=not a proxy"],
                     {PROXY_SETTING: "http://u:p@flag.example:3"}, None, handed(proxy="http://u:p@flag.example:3"),
                     id="proxy set from Python"),
    ],
)
def test_a_name_given_twice_is_read_from_its_first_entry(entries, from_python, error, client):
    inherited = [f"{k}={v}" for k, v in os.environ.items() if not k.startswith("ORBIVANE_") and k != "PYTHONPATH"]
    inherited.append(f"PYTHONPATH={os.path.dirname(os.path.abspath(__file__))}")
    child = subprocess.run(
        [sys.executable, "-c", LAUNCHER, json.dumps(inherited + entries), SEARCHER, json.dumps(from_python)],
        capture_output=True, text=True, timeout=60, cwd=os.path.dirname(os.path.abspath(__file__)))
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == [error, client]
