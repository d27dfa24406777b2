"""ORBIVANE_SEARCH_CACHE_TTL: successful results answered again without a
search, as new records of copies. The cache lives as long as the process,
so every test searches for queries of its own."""

import threading
import time

import pytest

import orbivane.tools.search as search
from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from fake_ddgs import fake_ddgs  # noqa: F401
from settings_support import FallbackRecorder, SleepyClient, configure, install_client, unique  # noqa: F401

CAPACITY = 256


def nested_item(n):
    return {"title": f"T{n}", "body": "b", "href": "h", "extra": {"tags": ["x"], "rank": (n, [n])}}


@pytest.fixture
def cached(configure, fake_ddgs):
    configure(CACHE_TTL="60")
    fake_ddgs.text_result = [nested_item(1), nested_item(2)]
    return fake_ddgs


def searches(fake):
    return [entry[2][0] for entry in fake.entries("text")]


def test_a_repeat_is_answered_from_the_cache_as_new_copies(cached, unique, monkeypatch):
    built = []
    monkeypatch.setitem(vars(search), "ToolResult", lambda **kw: built.append(list(kw)) or ToolResult(**kw))
    tool = WebSearchTool()

    first = tool.execute(unique, 2)
    first.data["results"][0]["extra"]["tags"].append("changed by the caller")
    first.data["results"][1]["extra"]["rank"][1].append("deep")
    second = tool.execute(unique, 2)
    second.data["results"].append("more")
    third = tool.execute(unique, 2)

    assert searches(cached) == [unique]
    assert built == [["content", "data"]] * 3
    for later in (second, third):
        assert later.content == first.content and later.success is True and later.error is None
    assert third.data == {"results": [nested_item(1), nested_item(2)]}
    assert third.data["results"] is not second.data["results"]
    assert third.data["results"][0] is not cached.text_result[0]


def test_the_key_is_package_query_and_count(cached, unique, configure):
    tool = WebSearchTool()
    tool.execute(unique, 2)
    tool.execute(unique, 3)
    tool.execute(unique + " ", 2)
    configure(PACKAGE="auto")  # the same client, but another setting
    tool.execute(unique, 2)
    tool.execute(unique, 2)
    assert searches(cached) == [unique, unique, unique + " ", unique]


def test_entries_expire(cached, unique, configure):
    configure(CACHE_TTL="0.2")
    tool = WebSearchTool()
    tool.execute(unique)
    tool.execute(unique)
    time.sleep(0.3)
    tool.execute(unique)
    assert searches(cached) == [unique, unique]


@pytest.mark.parametrize("failure", ["raises", "swallowed"])
def test_failures_are_not_kept(cached, unique, failure):
    cached.text_error = RuntimeError("limited")
    cached.exit_result = failure == "swallowed"
    tool = WebSearchTool()
    assert tool.execute(unique).success is False
    cached.text_error = None
    cached.exit_result = None
    assert tool.execute(unique).success is True
    assert tool.execute(unique).success is True
    assert searches(cached) == [unique, unique]


def test_fallback_records_keep_their_keywords(configure, monkeypatch, unique):
    configure(CACHE_TTL="60", PACKAGE="instant_answer")
    built = []
    monkeypatch.setitem(vars(search), "ToolResult", lambda **kw: built.append(list(kw)) or ToolResult(**kw))
    tool = FallbackRecorder()
    first, second = tool.execute(unique), tool.execute(unique)
    assert len(tool.fallback_calls) == 1
    assert first == second == ToolResult(content=f"fallback for {unique}")
    assert built == [["content"]]  # the recorder's own record is not built by the module


def test_least_recently_used_entry_goes_first(cached, unique):
    tool = WebSearchTool()
    queries = [f"{unique}-{n}" for n in range(CAPACITY)]
    for query in queries:
        tool.execute(query)
    tool.execute(queries[0])             # now the most recent
    tool.execute(f"{unique}-overflow")   # drops queries[1]
    del cached.log[:]
    tool.execute(queries[0])
    tool.execute(queries[2])
    tool.execute(queries[1])
    assert searches(cached) == [queries[1]]


def test_threads_sharing_the_tool(configure, monkeypatch, unique):
    class EchoClient(SleepyClient):
        def text(self, query, max_results):
            return [{"title": query, "body": str(max_results), "href": "h", "tags": [query]}]

    install_client(monkeypatch, EchoClient)
    configure(CACHE_TTL="60")
    tool = WebSearchTool()
    wrong = []

    def worker(n):
        for call in range(300):
            query = f"{unique}-{call % 40}"
            result = tool.execute(query, call % 3)
            item = result.data["results"][0]
            if (item["title"], item["body"], item["tags"]) != (query, str(call % 3), [query]):
                wrong.append((n, call, result))
            item["tags"].append(n)  # a caller changing its copy

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []
