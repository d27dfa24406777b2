"""Many threads using one tool at once.

The module keeps no state between calls, so calls on different threads must
never see each other's arguments, items or results, and a call blocked on
the network must not hold up the others.
"""

import os
import threading

import pytest

from conftest import run_python
from https_server import instant_answer_server  # noqa: F401
from plain_client import PlainClient
from settings_support import install_client
from orbivane.tools.search import WebSearchTool

THREADS = 16
LIBRARY_CALLS = 2000
# Each fallback call is a full TLS exchange with the loopback server (about
# 3 ms of the interpreter's time), so those threads make fewer.
FALLBACK_CALLS = 500


def expected_hits(query, count):
    return "\n\n".join(f"{i}. Hit {i}\n   About {query}.\n   URL: https://example.org/{i}" for i in range(1, count + 1))


def expected_notice(query):
    return f"Search results for: {query} (install duckduckgo-search for better results)"


def test_threads_see_only_their_own_calls(instant_answer_server, monkeypatch):
    install_client(monkeypatch, PlainClient)
    instant_answer_server.reply_json({"RelatedTopics": []})
    instant_answer_server.stay_silent_for("q=blocked")
    tool = WebSearchTool()
    failures = []
    progress = [0] * THREADS
    start = threading.Barrier(THREADS + 1)

    def library_worker(n):
        start.wait()
        for call in range(LIBRARY_CALLS):
            query = f"t{n}-c{call}"
            count = call % 4
            result = tool.execute(query, count)
            content = expected_hits(query, count) if count else "No results found."
            if result.content != content or len(result.data["results"]) != count:
                failures.append((query, result))
            progress[n] += 1

    def fallback_worker(n):
        start.wait()
        for call in range(FALLBACK_CALLS):
            query = f"t{n}-c{call}"
            result = tool._fallback_search(query, 5)
            if (result.content, result.success) != (expected_notice(query), True):
                failures.append((query, result))
            progress[n] += 1

    blocked_result = []

    def blocked_worker():
        blocked_result.append(tool._fallback_search("blocked", 5))
        blocked_result.append(sum(progress))  # what the others did meanwhile

    blocked = threading.Thread(target=blocked_worker)
    workers = [
        threading.Thread(target=library_worker if n % 2 == 0 else fallback_worker, args=(n,)) for n in range(THREADS)
    ]
    blocked.start()
    for worker in workers:
        worker.start()
    start.wait()
    for worker in workers:
        worker.join(300)
    blocked.join(15)

    assert failures == []
    assert progress == [LIBRARY_CALLS if n % 2 == 0 else FALLBACK_CALLS for n in range(THREADS)]
    result, done_meanwhile = blocked_result
    assert (result.content, result.success) == ("", False) and "timed out" in result.error
    # The silent server held one call for its whole timeout, not the others.
    assert done_meanwhile > THREADS * 100


def test_a_copy_of_a_call_s_contextvars_context_sees_the_call_only_while_it_runs():
    # A client may copy the context (copy_context(), or a thread that
    # inherits it, as 3.14 lets threads do): inside the call the copy sees
    # the call's settings; used after the call, it sees no call at all.
    child = run_python(
        """
        import contextvars
        import os
        from plain_client import PlainClient, install_package
        from orbivane.tools.search import WebSearchTool

        copies = []

        class Copying(PlainClient):
            def on_text(self, query, max_results):
                copies.append(contextvars.copy_context())
                os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "changed/meanwhile"
                print(copies[0].run(tool._fallback_search, query, 1).error)

        install_package(Copying)
        tool = WebSearchTool()
        os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "the/call"
        assert tool.execute("q").success
        os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "after/it"
        print(copies[0].run(tool._fallback_search, "q", 1).error)
        """
    )
    assert child.returncode == 0, child.stderr
    during, after = child.stdout.splitlines()
    assert during.endswith("not 'the/call'") and after.endswith("not 'after/it'"), child.stdout


def test_calls_interleaved_on_one_thread_each_see_their_own_context_and_leave_none_behind():
    # Under gevent or eventlet, calls on one thread take turns: a client's
    # network wait lets another call start, and the first may end before the
    # second. Meanwhile each call's fallback takes that call's settings;
    # once both have ended, _fallback_search on its own reads the
    # environment again, whatever order they ended in.
    greenlet = pytest.importorskip("greenlet")
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("greenlet copies a stack whole, its redzones too, which the address sanitizer reports")
    child = run_python(
        """
        import os
        import greenlet
        from plain_client import PlainClient, install_package
        from orbivane.tools.search import WebSearchTool

        hub = greenlet.getcurrent()

        seen = {}

        class Yielding(PlainClient):
            def on_text(self, query, max_results):
                hub.switch()  # as a socket wait under gevent would
                seen[query] = tool._fallback_search(query, 1).error

        install_package(Yielding)
        tool = WebSearchTool()
        first = greenlet.greenlet(lambda: tool.execute("first"))
        second = greenlet.greenlet(lambda: tool.execute("second"))
        os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "first/host"
        first.switch()
        os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "second/host"
        second.switch()
        assert first.switch().success  # the first call ends while the second is in its search
        assert second.switch().success
        assert seen["first"].endswith("not 'first/host'"), seen
        assert seen["second"].endswith("not 'second/host'"), seen

        def use_the_stack(depth):
            return use_the_stack(depth - 1) if depth else bytearray(b"\\xff" * 4096)

        use_the_stack(200)
        os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "now/set"
        print(tool._fallback_search("query", 1).error)
        """,
        env={"PYTHONPATH": os.path.dirname(os.path.dirname(greenlet.__file__))},
    )
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip().endswith("not 'now/set'")
