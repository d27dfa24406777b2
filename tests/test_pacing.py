"""ORBIVANE_SEARCH_MIN_INTERVAL: the starts of searches, process-wide.

The last start is kept for the process, so the tests that time a first
search run in a fresh interpreter; the others only measure gaps."""

import threading
import time

import pytest

from orbivane.tools.search import WebSearchTool

from conftest import run_python
from https_server import instant_answer_server  # noqa: F401
from plain_client import PlainClient
from settings_support import FallbackRecorder, configure, install_client, unique  # noqa: F401


class StartRecorder(PlainClient):
    """A client that notes when each one is made, i.e. when a try starts."""

    def __init__(self):
        self.starts.append(time.monotonic())


@pytest.fixture
def recorder(monkeypatch):
    return install_client(monkeypatch, type("DDGS", (StartRecorder,), {"starts": [], "errors": []}))


# A try starts when its turn comes and the host wakes its thread: a late
# wake of one try shortens the gap measured to the next by that much.
WAKE_SLACK = 0.05


def assert_paced(starts, interval):
    starts = sorted(starts)
    assert min(later - earlier for earlier, later in zip(starts, starts[1:])) >= interval - WAKE_SLACK
    assert starts[-1] - starts[0] >= (len(starts) - 1) * interval - WAKE_SLACK


def test_searches_from_several_threads_start_an_interval_apart(configure, recorder):
    configure(MIN_INTERVAL="0.15")
    tool = WebSearchTool()
    results = []
    threads = [threading.Thread(target=lambda: results.append(tool.execute("paced"))) for _ in range(5)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(threading.TIMEOUT_MAX)
    assert len(results) == 5 and all(r.success for r in results)
    assert len(recorder.starts) == 5
    assert_paced(recorder.starts, 0.15)


def test_every_retry_waits_its_turn(configure, recorder):
    class RatelimitException(Exception):
        pass

    recorder.errors[:] = [RatelimitException("slow down"), RatelimitException("slow down")]
    configure(MIN_INTERVAL="0.15", RETRIES="2", BACKOFF="0")
    assert WebSearchTool().execute("paced").success
    assert len(recorder.starts) == 3
    assert_paced(recorder.starts, 0.15)


def test_a_cache_hit_is_no_search(configure, recorder, unique):
    configure(MIN_INTERVAL="5", CACHE_TTL="60")
    tool = WebSearchTool()
    # The first search may wait for a turn a test before claimed; the hit does not.
    assert tool.execute(unique).success
    started = time.monotonic()
    assert tool.execute(unique).success
    assert time.monotonic() - started < 1
    assert len(recorder.starts) == 1


def test_instant_answer_requests_are_paced(configure, instant_answer_server):
    configure(MIN_INTERVAL="0.2", PACKAGE="instant_answer")
    tool = WebSearchTool()
    tool.execute("one")
    started = time.monotonic()
    tool.execute("two")
    assert time.monotonic() - started >= 0.2 - WAKE_SLACK
    assert len(instant_answer_server.requests) == 2


def test_unset_there_is_no_pacing(recorder):
    # A fresh process for a clean first start is not needed: no wait at all.
    tool = WebSearchTool()
    started = time.monotonic()
    for _ in range(5):
        tool.execute("unpaced")
    assert time.monotonic() - started < 1


# A child's client package, which answers at once.
CHILD_CLIENT = """
    import time
    from plain_client import PlainClient, install_package
    install_package(PlainClient)
    from orbivane.tools.search import WebSearchTool
"""

PACED_CHILD = CHILD_CLIENT + """
    tool = WebSearchTool()
    first_started = time.monotonic()
    for query, at in (("first", 0), ("second", 0), ("third", 1.05)):
        time.sleep(max(0, first_started + at - time.monotonic()))
        started = time.monotonic()
        result = tool.execute(query)
        print(round(time.monotonic() - started, 2), result.success, result.error)
"""


def test_deadline_shorter_than_the_interval_times_out_at_the_deadline():
    child = run_python(PACED_CHILD, env={"ORBIVANE_SEARCH_MIN_INTERVAL": "1", "ORBIVANE_SEARCH_DEADLINE": "0.3"})
    assert child.returncode == 0, child.stderr
    first, second, third = [line.split(" ", 2) for line in child.stdout.splitlines()]
    assert first[1:] == ["True", "None"]
    assert float(first[0]) < 0.3
    # The second search's turn would come a second after the first's, past
    # its deadline: it times out at the deadline, not when its turn comes.
    assert second[1:] == ["False", "Search timed out after 0.3 seconds"]
    assert 0.25 <= float(second[0]) < 0.9
    # The turn it did not take is free: the third, a second after the
    # first, starts at once.
    assert third[1:] == ["True", "None"]
    assert float(third[0]) < 0.3


LONGEST_TURN_CHILD = CHILD_CLIENT + """
    import signal, threading

    class StillWaiting(BaseException):  # as KeyboardInterrupt, it is no failure of the search
        pass

    def still_waiting(*_):
        raise StillWaiting()

    signal.signal(signal.SIGALRM, still_waiting)
    tool = WebSearchTool()
    print(tool.execute("first").success)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    try:
        result = tool.execute("second")
        print("returned", result.success, result.error)
    except StillWaiting:
        print("waiting for its turn")
    except Exception as e:
        print("raised", type(e).__name__, e)
"""


@pytest.mark.parametrize(
    "deadline",
    [
        pytest.param(None, id="no deadline"),
        pytest.param(0, id="deadline as long"),
        pytest.param(1, id="turn past the deadline"),  # the caller waits out its deadline
    ],
)
def test_a_turn_as_far_off_as_the_host_allows_is_waited_for(deadline):
    # The longest wait the reader takes is threading.TIMEOUT_MAX, which
    # 3.11 and later refuse as one time.sleep (EINVAL).
    env = {"ORBIVANE_SEARCH_MIN_INTERVAL": repr(threading.TIMEOUT_MAX)}
    if deadline is not None:
        env["ORBIVANE_SEARCH_DEADLINE"] = repr(threading.TIMEOUT_MAX - deadline)
    child = run_python(LONGEST_TURN_CHILD, env=env, timeout=30)
    assert child.returncode == 0, child.stderr
    assert child.stdout.splitlines() == ["True", "waiting for its turn"]
