"""ORBIVANE_SEARCH_DEADLINE: the whole search of a call ends within it.

The fallback is bounded against real HTTPS servers on loopback that never
answer or answer one byte a second; the library path through clients that
take their time. Timing bounds here are the behaviour asked for: a 1 s
deadline returns within 1.2 s.
"""

import gc
import signal
import threading
import time
import weakref

import pytest

from conftest import run_python
from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from https_server import instant_answer_server  # noqa: F401
from settings_support import (  # noqa: F401
    FallbackRecorder,
    SleepyClient,
    configure,
    install_client,
    wait_for_abandoned_searches,
)

TIMED_OUT = ToolResult(content="", success=False, error="Search timed out after 1 seconds")


def timed(call):
    started = time.monotonic()
    result = call()
    return result, time.monotonic() - started


@pytest.mark.parametrize("server_behaviour", ["stay_silent", "trickle"])
def test_fallback_that_never_finishes_is_cut_at_the_deadline(instant_answer_server, configure, server_behaviour):
    configure(PACKAGE="instant_answer", DEADLINE="1")
    getattr(instant_answer_server, server_behaviour)()

    result, elapsed = timed(lambda: WebSearchTool().execute("slow"))

    assert result == TIMED_OUT
    assert elapsed < 1.2
    assert len(instant_answer_server.requests) == 1


def test_library_search_past_the_deadline_is_dropped(monkeypatch, configure):
    class Item(dict):
        pass

    late_items = []

    class LateClient(SleepyClient):
        delay = 1.5

        def text(self, query, max_results):
            time.sleep(self.delay)
            late_items.append(Item(title="late"))
            return late_items[-1:]

    install_client(monkeypatch, LateClient)
    configure(DEADLINE="1", CACHE_TTL="60")

    result, elapsed = timed(lambda: WebSearchTool().execute("late query"))

    assert result == TIMED_OUT and elapsed < 1.2
    wait_for_abandoned_searches()
    # The late answer was made, handed to nobody, kept by nothing.
    [item] = late_items
    watch = weakref.ref(item)
    del item, late_items[:]
    gc.collect()
    assert watch() is None
    # Not cached either: the next call searches again, and in time it answers.
    LateClient.delay = 0
    assert WebSearchTool().execute("late query").content == "1. late\n   \n   URL: "


@pytest.mark.parametrize("deadline", [None, "5"])
def test_within_the_deadline_the_call_is_unchanged(monkeypatch, configure, deadline):
    install_client(monkeypatch, SleepyClient)
    if deadline:
        configure(DEADLINE=deadline)
    tool = FallbackRecorder()
    assert tool.execute("quick", 2) == ToolResult(
        content="1. quick\n   b\n   URL: h", data={"results": [{"title": "quick", "body": "b", "href": "h"}]}
    )

    # What escapes the fallback still escapes, now from the worker.
    monkeypatch.setitem(__import__("sys").modules, "duckduckgo_search", None)
    tool.fallback_error = LookupError("no fallback")
    with pytest.raises(LookupError, match="no fallback") as info:
        tool.execute("escapes")
    assert isinstance(info.value.__context__, ImportError)


def test_keyboard_interrupt_reaches_the_waiting_caller(monkeypatch, configure):
    class HangingClient(SleepyClient):
        delay = 3

    install_client(monkeypatch, HangingClient)
    configure(DEADLINE="10")
    main = threading.main_thread().ident
    interrupter = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    interrupter.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            WebSearchTool().execute("interrupted")
    finally:
        interrupter.cancel()
    assert time.monotonic() - started < 2
    wait_for_abandoned_searches()


def test_sigint_to_a_waiting_process():
    child = run_python(
        """
        import os, signal, threading, time
        from orbivane.tools.search import WebSearchTool
        from plain_client import PlainClient, install_package

        class Client(PlainClient):
            delay = 30

        install_package(Client)
        os.environ["ORBIVANE_SEARCH_DEADLINE"] = "20"
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            WebSearchTool().execute("q")
        except KeyboardInterrupt:
            print("interrupted")
        """,
        timeout=15,
    )
    assert child.stdout.strip() == "interrupted", child.stderr
    assert child.returncode == 0


# The abandoned search wakes while the interpreter finalizes (a finaliser
# keeps it busy then), which is when the host ends daemon threads.
EXIT_WHILE_SEARCHING = """
import os, socket, sys, time, types
from orbivane.tools.search import WebSearchTool
from plain_client import PlainClient, install_package

class Client(PlainClient):
    delay = 0.4
    items = [{"title": "late"}]

install_package(Client)
# A listener that never accepts: the fallback's TLS handshake waits on it
# until it is closed, which resets the connection.
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "127.0.0.1:%d" % listener.getsockname()[1]
os.environ["ORBIVANE_SEARCH_PACKAGE"] = PACKAGE
os.environ["ORBIVANE_SEARCH_DEADLINE"] = "0.2"
print(WebSearchTool().execute("q").error, flush=True)

class SlowTeardown:
    def __del__(self, sleep=time.sleep, listener=listener):
        sleep(0.4)
        listener.close()
        sleep(0.6)

holder = types.ModuleType("holder")
holder.keep = SlowTeardown()
sys.modules["holder"] = holder
del holder, listener
"""


@pytest.mark.parametrize("package", ["duckduckgo_search", "instant_answer"])
def test_interpreter_exits_cleanly_while_an_abandoned_search_runs(package):
    for _ in range(3):
        child = run_python(f"PACKAGE = {package!r}\n" + EXIT_WHILE_SEARCHING, timeout=30)
        assert child.stdout.strip() == "Search timed out after 0.2 seconds", child.stderr
        assert child.returncode == 0, child.stderr


def test_threads_with_deadlines_get_their_own_records(monkeypatch, configure):
    class EchoClient(SleepyClient):
        def text(self, query, max_results):
            time.sleep(2 if query.startswith("slow") else 0.05)
            return [{"title": query, "body": str(max_results), "href": "h"}]

    install_client(monkeypatch, EchoClient)
    configure(DEADLINE="1")
    tool = WebSearchTool()
    results = {}
    start = threading.Barrier(16)

    def call(n):
        query = f"{'slow' if n % 4 == 0 else 'fast'}-{n}"
        start.wait()
        results[query] = timed(lambda: tool.execute(query, n))

    threads = [threading.Thread(target=call, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    assert len(results) == 16
    for query, (result, elapsed) in results.items():
        n = int(query.split("-")[1])
        if query.startswith("slow"):
            assert result == ToolResult(content="", success=False, error="Search timed out after 1 seconds")
        else:
            assert result.content == f"1. {query}\n   {n}\n   URL: h"
        assert elapsed < 1.2, query
    wait_for_abandoned_searches()
