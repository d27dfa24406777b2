"""Helpers for the tests of the production settings (ORBIVANE_SEARCH_*)."""

import os
import sys
import threading
import time
import uuid

import pytest

from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from fake_ddgs import FakeDDGS

WORKER_NAME = "orbivane-search"


class FallbackRecorder(WebSearchTool):
    """The tool with its fallback replaced by a recorder."""

    def __init__(self):
        super().__init__()
        self.fallback_calls = []
        self.fallback_error = None

    def _fallback_search(self, query, max_results):
        self.fallback_calls.append((query, max_results, sys.exc_info()[1]))
        if self.fallback_error is not None:
            raise self.fallback_error
        return ToolResult(content=f"fallback for {query}")


@pytest.fixture
def configure(monkeypatch):
    """configure(DEADLINE="1", ...) sets ORBIVANE_SEARCH_DEADLINE and the like."""

    def set_settings(**values):
        for name, value in values.items():
            monkeypatch.setenv(f"ORBIVANE_SEARCH_{name}", value)

    return set_settings


@pytest.fixture
def fake_new_ddgs(monkeypatch):
    """A recording fake of the maintained package, importable as `ddgs`."""
    control = FakeDDGS()
    control.module.__name__ = "ddgs"
    monkeypatch.setitem(sys.modules, "ddgs", control.module)
    return control


@pytest.fixture
def unique():
    """A query prefix no other test uses: the cache lives as long as the process."""
    return f"q-{uuid.uuid4().hex[:12]}"


def deadline_workers():
    """The threads the deadline's searches run on, idle ones included."""
    return [t for t in threading.enumerate() if t.name == WORKER_NAME]


class _Quiet(WebSearchTool):
    def _fallback_search(self, query, max_results):
        return ToolResult(content="")


def end_idle_workers():
    """A call that finds no deadline set, which ends the idle workers."""
    saved = {name: os.environ.pop(name, None) for name in ("ORBIVANE_SEARCH_DEADLINE", "ORBIVANE_SEARCH_PACKAGE")}
    os.environ["ORBIVANE_SEARCH_PACKAGE"] = "instant_answer"
    try:
        _Quiet().execute("end idle workers")
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def wait_for_workers_to_end(limit=30.0):
    """Waits until no deadline worker is left (the thread ends a moment
    after its worker is told to)."""
    ends = time.monotonic() + limit
    while deadline_workers():
        assert time.monotonic() < ends, f"workers never ended: {deadline_workers()}"
        time.sleep(0.01)


def wait_for_abandoned_searches(limit=30.0):
    """Waits until no abandoned search runs any more, and no idle worker is
    left to carry over into the next test."""
    ends = time.monotonic() + limit
    while deadline_workers():
        assert time.monotonic() < ends, "an abandoned search never ended"
        end_idle_workers()
        time.sleep(0.02)


def install_client(monkeypatch, client, name="duckduckgo_search"):
    """Makes `client` the DDGS of a package `name` for one test; returns it."""
    import types

    module = types.ModuleType(name)
    module.DDGS = client
    monkeypatch.setitem(sys.modules, name, module)
    return client
