"""ORBIVANE_SEARCH_DEADLINE: the whole search of a call ends within it.

The fallback is bounded against real HTTPS servers on loopback that never
answer or answer one byte a second; the library path through clients that
take their time. Timing bounds here are the behaviour asked for: a 1 s
deadline returns within 1.2 s.
"""

import gc
import signal
import sys
import threading
import time
import weakref

import pytest

from conftest import run_python
from orbivane.tools.base import ToolResult
from orbivane.tools.search import WebSearchTool

from https_server import instant_answer_server  # noqa: F401
from plain_client import PlainClient, fake_client, hits
from settings_support import (  # noqa: F401
    FallbackRecorder,
    configure,
    deadline_workers,
    install_client,
    wait_for_abandoned_searches,
    wait_for_workers_to_end,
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

    def late_answer(client, query, max_results):
        late_items.append(Item(title="late"))
        return late_items[-1:]

    LateClient = install_client(monkeypatch, fake_client(delay=1.5, on_text=late_answer))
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
    install_client(monkeypatch, PlainClient)
    if deadline:
        configure(DEADLINE=deadline)
    tool = FallbackRecorder()
    assert tool.execute("quick", 1) == ToolResult(
        content="1. Hit 1\n   About quick.\n   URL: https://example.org/1", data={"results": hits("quick", 1)}
    )

    # What escapes the fallback still escapes, now from the worker.
    monkeypatch.setitem(__import__("sys").modules, "duckduckgo_search", None)
    tool.fallback_error = LookupError("no fallback")
    with pytest.raises(LookupError, match="no fallback") as info:
        tool.execute("escapes")
    assert isinstance(info.value.__context__, ImportError)


def test_keyboard_interrupt_reaches_the_waiting_caller(monkeypatch, configure):
    install_client(monkeypatch, fake_client(delay=3))
    configure(DEADLINE="10")
    main = threading.main_thread().ident
    # Python's own handler, whatever the suite was started with: a shell
    # starts a background job without job control with SIGINT ignored.
    suites_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    interrupter = threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT))
    interrupter.start()
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            WebSearchTool().execute("interrupted")
    finally:
        interrupter.cancel()
        signal.signal(signal.SIGINT, suites_handler)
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
        # Inherited as ignored where the suite was started so.
        signal.signal(signal.SIGINT, signal.default_int_handler)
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
    def echo(client, query, max_results):
        time.sleep(2 if query.startswith("slow") else 0.05)
        return [{"title": query, "body": str(max_results), "href": "h"}]

    install_client(monkeypatch, fake_client(on_text=echo))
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


# A call made from a finaliser while the interpreter shuts down: 3.10 and
# 3.11 would start a worker that never runs and wait for it for ever.
AT_SHUTDOWN = """
import os, sys, types
from orbivane.tools.search import WebSearchTool

from plain_client import PlainClient, install_package

install_package(PlainClient)
os.environ["ORBIVANE_SEARCH_DEADLINE"] = "5"
if WARM:  # an idle worker waits for the next search
    print(WebSearchTool().execute("warm", 1).content, flush=True)

class AtShutdown:
    def __del__(self, write=os.write, finalizing=sys.is_finalizing, tool=WebSearchTool()):
        result = tool.execute("late")
        write(1, f"{finalizing()} {result.success} {result.error}\\n".encode())

if PHASE == "cycle":  # collected before the modules are torn down: imports still work
    import gc
    gc.set_threshold(1 << 30)  # by the collection at shutdown, not earlier
    late = AtShutdown()
    late.cycle = late
    del late
else:  # torn down with the modules
    holder = types.ModuleType("holder")
    holder.keep = AtShutdown()
    sys.modules["holder"] = holder
"""


@pytest.mark.parametrize("phase, warm", [("cycle", False), ("cycle", True), ("module", False)])
def test_a_deadline_call_while_the_interpreter_shuts_down_starts_nothing(phase, warm):
    child = run_python(f"PHASE, WARM = {phase!r}, {warm}\n" + AT_SHUTDOWN, timeout=30)
    searched = ["1. Hit 1", "   About warm.", "   URL: https://example.org/1"] if warm else []
    assert child.stdout.splitlines() == searched + [
        "True False can't create new thread at interpreter shutdown"
    ], child.stderr
    assert child.returncode == 0, child.stderr


# Held by an attribute of sys, in a cycle: collected after the host has
# dropped its registry of modules, where an import statement fails with a
# RuntimeError.
LATE_IN_SHUTDOWN = """
import os, sys
from orbivane.tools.search import WebSearchTool
from plain_client import PlainClient, install_package

install_package(PlainClient)

class Late:
    # Bound here: the builtins are gone too by then.
    def __del__(self, write=os.write, tool=WebSearchTool(), BaseException=BaseException):
        try:
            result = tool.execute("late")
            write(1, f"{result.success} {result.error}\\n".encode())
        except BaseException as e:
            write(1, f"raised {e.__class__.__name__}: {e}\\n".encode())

late = Late()
late.cycle = late
sys.keep_late = late
del late
"""


NO_REGISTRY = "RuntimeError: unable to get sys.modules"


@pytest.mark.parametrize(
    "settings, raised",
    [
        pytest.param({}, NO_REGISTRY, id="plain"),
        pytest.param({"ORBIVANE_SEARCH_CACHE_TTL": "60"}, NO_REGISTRY, id="cache"),
        pytest.param({"ORBIVANE_SEARCH_DEADLINE": "5"}, "TypeError: 'NoneType' object is not callable", id="deadline"),
    ],
)
def test_a_call_from_a_finaliser_after_the_modules_are_gone(settings, raised):
    child = run_python(LATE_IN_SHUTDOWN, env=settings, timeout=30)
    # As the import statement of a Python finaliser fails then; the deadline's
    # failure record finds its ToolResult gone with the module's globals.
    assert (child.returncode, child.stdout) == (0, f"raised {raised}\n"), child.stderr


def gated_search(client, query, max_results):
    """Answers at once with the thread it ran on, except for queries that
    start with "hang", which wait until the gate opens."""
    if query.startswith("hang"):
        client.gate.wait(30)
    return [{"title": query, "body": str(threading.get_ident()), "href": "h"}]


@pytest.fixture
def gated_client(monkeypatch):
    client = install_client(monkeypatch, fake_client(gate=threading.Event(), on_text=gated_search))
    yield client
    client.gate.set()
    wait_for_abandoned_searches()


def ran_on(result):
    """The thread a GatedClient's search ran on."""
    assert result.success, result.error
    return int(result.data["results"][0]["body"])


@pytest.mark.parametrize("value", ["0.05", ".05", "00.050", "5e-2", "0.05000000000000000001"])
def test_the_deadline_is_read_as_the_host_reads_numbers(configure, gated_client, value):
    configure(DEADLINE=value)
    assert WebSearchTool().execute("hang").error == "Search timed out after 0.05 seconds"


def test_searches_past_their_deadline_are_bounded(monkeypatch, configure, gated_client):
    configure(DEADLINE="0.01")
    tool = WebSearchTool()
    for n in range(16):
        assert tool.execute(f"hang {n}").error == "Search timed out after 0.01 seconds"
    assert len(deadline_workers()) == 16

    # Past the bound a deadline call starts nothing and answers at once.
    result, elapsed = timed(lambda: tool.execute("one more"))
    assert result == ToolResult(content="", success=False, error="Too many searches still running past their deadline (16)")
    assert elapsed < 0.5
    assert len(deadline_workers()) == 16
    # A call without a deadline is not held to it.
    monkeypatch.delenv("ORBIVANE_SEARCH_DEADLINE")
    assert tool.execute("plain").content == f"1. plain\n   {threading.get_ident()}\n   URL: h"

    # As the abandoned searches end, their slots come back.
    gated_client.gate.set()
    wait_for_workers_to_end()
    configure(DEADLINE="5")
    assert tool.execute("again").success


def test_a_worker_serves_call_after_call(configure, gated_client):
    configure(DEADLINE="5")
    tool = WebSearchTool()
    threads = {ran_on(tool.execute(f"q{n}")) for n in range(3)}
    assert len(threads) == 1 and threading.get_ident() not in threads
    assert [t.ident for t in deadline_workers()] == list(threads)


def test_a_worker_whose_search_was_abandoned_is_replaced(configure, gated_client):
    configure(DEADLINE="0.2")
    tool = WebSearchTool()
    first = ran_on(tool.execute("before"))
    assert tool.execute("hang").error == "Search timed out after 0.2 seconds"  # on the same worker
    second = ran_on(tool.execute("after"))
    assert second != first
    assert {t.ident for t in deadline_workers()} == {first, second}

    # The abandoned search ends, and its worker with it; the new one serves on.
    gated_client.gate.set()
    ends = time.monotonic() + 10
    while first in {t.ident for t in deadline_workers()}:
        assert time.monotonic() < ends
        time.sleep(0.01)
    assert ran_on(tool.execute("later")) == second
    assert [t.ident for t in deadline_workers()] == [second]


@pytest.mark.parametrize("next_call", [{}, {"RETRIES": "1"}])
def test_a_call_without_a_deadline_ends_the_idle_workers(monkeypatch, configure, gated_client, next_call):
    configure(DEADLINE="5")
    WebSearchTool().execute("with a deadline")
    assert len(deadline_workers()) == 1
    monkeypatch.delenv("ORBIVANE_SEARCH_DEADLINE")
    configure(**next_call)
    assert WebSearchTool().execute("without").success
    wait_for_workers_to_end(limit=2)


def test_an_idle_worker_ends_on_its_own(configure, gated_client):
    configure(DEADLINE="5")
    WebSearchTool().execute("once")
    assert len(deadline_workers()) == 1
    started = time.monotonic()
    wait_for_workers_to_end(limit=15)
    assert time.monotonic() - started > 2  # not at once: it waited for another search


class InterruptedStart(threading.Thread):
    """A thread whose start() raises KeyboardInterrupt once the thread has
    begun, as an interrupt landing in start()'s wait for it does; with
    `search_done` set, only after the search handed to it has come back."""

    search_done = None

    def start(self):
        super().start()
        if self.search_done is not None:
            self.search_done.wait(10)
            time.sleep(0.2)  # the worker hands its outcome over
        raise KeyboardInterrupt


@pytest.mark.parametrize("lands", ["after the search came back", "while the search runs"])
def test_an_interrupt_while_a_worker_starts_leaves_no_thread_behind(monkeypatch, configure, lands):
    search_done, gate = threading.Event(), threading.Event()

    def search(client, query, max_results):
        if lands == "while the search runs":
            gate.wait(30)
        search_done.set()

    install_client(monkeypatch, fake_client(on_text=search))
    configure(DEADLINE="5")
    InterruptedStart.search_done = search_done if lands == "after the search came back" else None
    with monkeypatch.context() as patched:
        patched.setattr(threading, "Thread", InterruptedStart)
        with pytest.raises(KeyboardInterrupt):
            WebSearchTool().execute("interrupted")
    assert len(deadline_workers()) == 1
    gate.set()
    # No list holds that worker and no search comes to it: it ends within
    # its idle time all the same.
    wait_for_workers_to_end(limit=8)


# A GIL-sharing sub-interpreter, as embedders such as mod_wsgi make them,
# imports the module first and calls it with a deadline; then it ends.
IN_A_SUB_INTERPRETER = '''
import resource, sys, _testcapi
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # an abort leaves no core file
code = """if True:
    import os, sys, threading
    sys.path[:] = %r
    from orbivane.tools.search import WebSearchTool
    from plain_client import fake_client, hits, install_package

    def answer(client, query, max_results):
        if query == "fails":
            raise ValueError("no luck")
        return hits(query, 1)
    install_package(fake_client(delay=%r, on_text=answer))
    os.environ["ORBIVANE_SEARCH_DEADLINE"] = %r
    tool = WebSearchTool()
    def search(query):
        result = tool.execute(query)
        print(result.content.splitlines()[:1] or result.error, flush=True)
    search("first")
    search("fails")
    caller = threading.Thread(target=search, args=("from a thread",))
    caller.start()
    caller.join()
""" % (sys.path, DELAY, DEADLINE)
print("sub-interpreter:", _testcapi.run_in_subinterp(code), flush=True)
try:
    import orbivane.tools.search
except ImportError as e:
    print("main interpreter:", e)
'''


ONE_ONLY = "Interpreter change detected - this module can only be loaded into one interpreter per process."


@pytest.mark.parametrize(
    "delay, deadline, returncode, stdout, stderr",
    [
        # Searches in time: no worker of the interpreter outlives it; the
        # module stays with the interpreter that imported it first.
        (0, "5", 0, ["['1. Hit 1']", "no luck", "['1. Hit 1']", "sub-interpreter: 0", "main interpreter: " + ONE_ONLY],
         ""),
        # Searches still running past their deadline: the host ends the
        # process, as it does for any thread of the interpreter running then;
        # from 3.14 it ends the interpreter and lets the process go on.
        (30, "0.1", -signal.SIGABRT, ["Search timed out after 0.1 seconds"] * 3,
         "Fatal Python error: Py_EndInterpreter: not the last thread")
        if sys.version_info < (3, 14) else
        (30, "0.1", 0, ["Search timed out after 0.1 seconds"] * 3 + ["sub-interpreter: 0", "main interpreter: " + ONE_ONLY],
         ""),
    ],
    ids=["in time", "past the deadline"],
)
def test_a_sub_interpreter_that_used_the_deadline_ends(delay, deadline, returncode, stdout, stderr):
    child = run_python(f"DELAY, DEADLINE = {delay!r}, {deadline!r}\n" + IN_A_SUB_INTERPRETER, timeout=60)
    assert (child.returncode, child.stdout.splitlines()) == (returncode, stdout), child.stderr
    if stderr:
        assert stderr in child.stderr
    else:
        assert child.stderr == ""


def test_a_forked_child_starts_its_own_workers():
    child = run_python(
        """
        import os, threading
        from orbivane.tools.search import WebSearchTool
        from plain_client import fake_client, install_package

        gate = threading.Event()

        def hang_until_the_gate_opens(client, query, max_results):
            if query == "hang":
                gate.wait(30)

        install_package(fake_client(on_text=hang_until_the_gate_opens))
        os.environ["ORBIVANE_SEARCH_DEADLINE"] = "2"
        tool = WebSearchTool()

        def in_child(query):
            pid = os.fork()
            if pid == 0:
                result = tool.execute(query)
                workers = sum(t.name == "orbivane-search" for t in threading.enumerate())
                print(query, result.success, result.error, workers, flush=True)
                os._exit(0)
            os.waitpid(pid, 0)

        print("parent", tool.execute("warm").success, flush=True)
        in_child("beside an idle worker of the parent")
        os.environ["ORBIVANE_SEARCH_DEADLINE"] = "0.01"
        for _ in range(16):
            tool.execute("hang")
        print("parent", tool.execute("bound").error, flush=True)
        os.environ["ORBIVANE_SEARCH_DEADLINE"] = "2"
        in_child("beside 16 abandoned searches of the parent")
        gate.set()
        """,
        timeout=60,
    )
    assert child.stdout.splitlines() == [
        "parent True",
        "beside an idle worker of the parent True None 1",
        "parent Too many searches still running past their deadline (16)",
        "beside 16 abandoned searches of the parent True None 1",
    ], child.stderr


def test_a_client_that_forks_leaves_no_worker_waiting_in_the_child():
    child = run_python(
        """
        import os, sys, time
        from orbivane.tools.search import WebSearchTool
        from plain_client import fake_client, install_package

        def fork(client, query, max_results):
            Client.child = os.fork()
            return [{"title": "parent" if Client.child else "child"}]

        Client = install_package(fake_client(on_text=fork)).DDGS
        os.environ["ORBIVANE_SEARCH_DEADLINE"] = "5"
        print(WebSearchTool().execute("q").content.splitlines()[0], flush=True)
        # The child's only thread is the worker: once its search is done
        # there, it ends, and the child with it, well before an idle
        # worker would give up waiting.
        ends = time.monotonic() + 4
        while not os.waitpid(Client.child, os.WNOHANG)[0]:
            if time.monotonic() > ends:
                os.kill(Client.child, 9)
                sys.exit("the child's worker went on waiting")
            time.sleep(0.02)
        print("child ended", flush=True)
        """,
        timeout=30,
    )
    assert child.stdout.splitlines() == ["1. parent", "child ended"], child.stderr


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """A locale whose decimal separator is a comma, built for the test (the
    build machine has only C.UTF-8); (LOCPATH, name)."""
    import shutil
    import subprocess

    if shutil.which("localedef") is None:
        pytest.skip("no localedef to build a locale with")
    where = tmp_path_factory.mktemp("locales")
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(where / "de_DE.UTF-8")],
                          capture_output=True, text=True)
    # localedef may leave an empty folder behind when it finds no locale
    # sources (a minimal Debian root has none): the numbers' part tells.
    if not (where / "de_DE.UTF-8" / "LC_NUMERIC").exists():
        pytest.skip(f"localedef could not build de_DE.UTF-8: {made.stderr.strip()[:200]}")
    return str(where), "de_DE.UTF-8"


def test_timed_out_text_whatever_the_host_s_locale(comma_locale):
    path, name = comma_locale
    child = run_python(
        f"""
        import locale, os
        locale.setlocale(locale.LC_ALL, {name!r})
        from orbivane.tools.search import WebSearchTool
        from plain_client import PlainClient, install_package

        class Client(PlainClient):
            delay = 2

        install_package(Client)
        os.environ["ORBIVANE_SEARCH_DEADLINE"] = "0.25"
        print(WebSearchTool().execute("q").error)
        """,
        env={"LOCPATH": path},
    )
    assert (child.returncode, child.stdout) == (0, "Search timed out after 0.25 seconds\n"), child.stderr
