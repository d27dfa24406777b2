"""The client's options (ORBIVANE_SEARCH_REGION, _SAFESEARCH, _TIMELIMIT,
_BACKEND, _PROXY, _TIMEOUT) as the recording fakes of both packages see
them, how their values are read, what the cache keys on, and that a proxy
password never shows in a record."""

import os

import pytest

from orbivane.tools.base import ToolResult

from fake_ddgs import fake_ddgs  # noqa: F401
from plain_client import fake_client
from settings_support import (  # noqa: F401
    FallbackRecorder,
    configure,
    fake_new_ddgs,
    install_client,
    unique,
    wait_for_abandoned_searches,
)

PROXY = "http://agent:s3cr%40t@proxy.internal:3128"


@pytest.mark.parametrize("package", ["duckduckgo_search", "ddgs"])
@pytest.mark.parametrize(
    "settings, client_keywords, text_keywords",
    [
        pytest.param({}, {}, {"max_results": 3}, id="none"),
        pytest.param({"REGION": "de-de"}, {}, {"max_results": 3, "region": "de-de"}, id="region"),
        pytest.param({"SAFESEARCH": "off"}, {}, {"max_results": 3, "safesearch": "off"}, id="safesearch"),
        pytest.param({"TIMELIMIT": "w"}, {}, {"max_results": 3, "timelimit": "w"}, id="timelimit"),
        pytest.param({"BACKEND": "duckduckgo,brave"}, {}, {"max_results": 3, "backend": "duckduckgo,brave"}, id="backend"),
        pytest.param({"PROXY": PROXY}, {"proxy": PROXY}, {"max_results": 3}, id="proxy"),
        pytest.param({"TIMEOUT": "2.5"}, {"timeout": 2.5}, {"max_results": 3}, id="timeout"),
        pytest.param(
            {"BACKEND": "auto", "TIMEOUT": "20", "TIMELIMIT": "d", "PROXY": "socks5h://127.0.0.1:9050",
             "SAFESEARCH": "on", "REGION": "wt-wt"},
            {"proxy": "socks5h://127.0.0.1:9050", "timeout": 20.0},
            {"max_results": 3, "region": "wt-wt", "safesearch": "on", "timelimit": "d", "backend": "auto"},
            id="all",
        ),
    ],
)
def test_options_are_keywords_on_the_two_calls(
    configure, fake_ddgs, fake_new_ddgs, package, settings, client_keywords, text_keywords
):
    configure(PACKAGE=package, **settings)
    fake = fake_ddgs if package == "duckduckgo_search" else fake_new_ddgs
    fake.text_result = [{"title": "T", "body": "B", "href": "H"}]

    result = FallbackRecorder().execute("news", 3)

    assert result == ToolResult(content="1. T\n   B\n   URL: H", data={"results": [{"title": "T", "body": "B", "href": "H"}]})
    [(_, client_args, client_kwargs)] = fake.entries("DDGS")
    [(_, _, text_args, text_kwargs)] = fake.entries("text")
    assert (client_args, text_args) == ((), ("news",))
    # Exactly these keywords, in this order: max_results first, then the
    # options as the settings list them.
    assert list(client_kwargs.items()) == list(client_keywords.items())
    assert list(text_kwargs.items()) == list(text_keywords.items())


PROXY_EXPECTED = (
    "ORBIVANE_SEARCH_PROXY must be a proxy URL, http://, https://, socks5:// or socks5h:// with an optional "
    "user:password@, a host and an optional port (its value is not shown)"
)


@pytest.mark.parametrize(
    "value",
    [
        "ftp://user:hunter2@proxy:21",
        "proxy.internal:3128",
        "http://user:hunter2@",
        "http://user:hunter2@proxy:99999",
        "http://user:hunter2@proxy:3128/path",
        "http://user:hunter2@proxy:3128?x=hunter2",
        "http://user:hun@ter2@proxy:3128",  # an "@" in the password must be %40
        "http://user:hunter2 @proxy:3128",
        "http://:hunter2@proxy:3128",
        "http://user:hunter2%zz@proxy:3128",
        "http://user:hunter2%g0@proxy:3128",  # one past "f"
    ],
)
def test_unreadable_proxy_is_reported_without_its_value(configure, fake_ddgs, value):
    configure(PROXY=value)
    result = FallbackRecorder().execute("python")
    assert result == ToolResult(content="", success=False, error=PROXY_EXPECTED)
    assert fake_ddgs.log == []


@pytest.mark.parametrize(
    "value",
    ["http://proxy.internal:3128", "https://u:p@10.0.0.1:443/", "socks5://[::1]:1080", "socks5h://u%3A:p%2F@h",
     "socks5h://u%3a:p%2f@h"],
)
def test_readable_proxies_reach_the_client(configure, fake_ddgs, value):
    configure(PROXY=value)
    FallbackRecorder().execute("python")
    assert fake_ddgs.entries("DDGS") == [("DDGS", (), {"proxy": value})]


@pytest.mark.parametrize(
    "message",
    [
        "ProxyError: cannot reach {proxy}",
        "407 for agent:s3cr@t at proxy.internal",  # the password as the client sends it, decoded
        "{proxy} refused; {proxy} again",
    ],
)
@pytest.mark.parametrize("swallowed", [False, True], ids=["raised", "swallowed by __exit__"])
def test_proxy_password_is_masked_in_failure_records(configure, fake_ddgs, message, swallowed):
    configure(PROXY=PROXY)
    fake_ddgs.text_error = OSError(message.format(proxy=PROXY))
    fake_ddgs.exit_result = swallowed

    result = FallbackRecorder().execute("python")

    assert (result.success, result.content) == (False, "")
    assert "s3cr" not in result.error
    assert result.error == message.format(proxy="http://agent:***@proxy.internal:3128").replace("s3cr@t", "***")


@pytest.mark.parametrize("deadline", [None, "5"], ids=["no deadline", "deadline"])
@pytest.mark.parametrize("changed_to", [None, "http://other:pw@elsewhere:8080"], ids=["unset", "another proxy"])
def test_password_is_masked_though_the_setting_changes_during_the_search(monkeypatch, configure, deadline,
                                                                          changed_to):
    # The search used the proxy it read; another thread of the host changes
    # the setting before the failure comes back quoting that proxy.
    def change_the_setting_then_fail(client, query, max_results):
        if changed_to is None:
            os.environ.pop("ORBIVANE_SEARCH_PROXY")
        else:
            os.environ["ORBIVANE_SEARCH_PROXY"] = changed_to
        raise OSError(f"ProxyError: cannot reach {client.options['proxy']}")

    install_client(monkeypatch, fake_client(on_text=change_the_setting_then_fail))
    configure(PROXY=PROXY, **({"DEADLINE": deadline} if deadline else {}))

    result = FallbackRecorder().execute("python")

    assert result.error == "ProxyError: cannot reach http://agent:***@proxy.internal:3128"
    wait_for_abandoned_searches()


def test_without_a_proxy_failure_texts_stay_as_they_are(configure, fake_ddgs):
    fake_ddgs.text_error = OSError("http://agent:s3cr%40t@proxy.internal:3128 refused")
    assert FallbackRecorder().execute("python").error == "http://agent:s3cr%40t@proxy.internal:3128 refused"


def test_client_that_reports_another_proxy_is_not_used(configure, fake_ddgs):
    # duckduckgo_search 8.1.1 takes DDGS_PROXY over the proxy it is given
    # and says so in its `proxy` attribute.
    configure(PROXY="http://proxy.internal:3128")
    fake_ddgs.instance_attributes = {"proxy": "http://elsewhere:8080"}
    result = FallbackRecorder().execute("python")
    assert result == ToolResult(
        content="",
        success=False,
        error="the search client would not use ORBIVANE_SEARCH_PROXY (duckduckgo_search prefers DDGS_PROXY, "
        "which is set to another proxy); nothing was sent",
    )
    assert [entry[0] for entry in fake_ddgs.log] == ["DDGS"]


@pytest.mark.parametrize(
    "first, second, searches",
    [
        pytest.param({}, {}, 1, id="same settings"),
        pytest.param({"REGION": "us-en"}, {"REGION": "de-de"}, 2, id="region"),
        pytest.param({}, {"REGION": "us-en"}, 2, id="region set"),
        pytest.param({}, {"SAFESEARCH": "off"}, 2, id="safesearch"),
        pytest.param({}, {"TIMELIMIT": "d"}, 2, id="timelimit"),
        pytest.param({"BACKEND": "brave"}, {"BACKEND": "mojeek"}, 2, id="backend"),
        pytest.param({"PROXY": "http://a:1"}, {"PROXY": "http://b:1"}, 2, id="proxy"),
        pytest.param({"PROXY": "http://u:one@a:1"}, {"PROXY": "http://v:two@a:1"}, 1, id="proxy credentials"),
        pytest.param({"TIMEOUT": "1"}, {"TIMEOUT": "2"}, 1, id="timeout"),
        pytest.param({"MIN_INTERVAL": "0.01"}, {}, 1, id="pacing"),
    ],
)
def test_cache_keys_on_what_shapes_the_result(monkeypatch, configure, fake_ddgs, unique, first, second, searches):
    fake_ddgs.text_result = [{"title": "T", "body": "B", "href": "H"}]
    configure(CACHE_TTL="60", **first)
    tool = FallbackRecorder()
    tool.execute(unique)
    for name in first:
        monkeypatch.delenv(f"ORBIVANE_SEARCH_{name}")
    configure(**second)
    assert tool.execute(unique).success
    assert len(fake_ddgs.entries("text")) == searches
