"""The caller's warning filters survive every call, whatever the client
does to them: always, not a setting."""

import threading
import warnings

import pytest

from conftest import run_python
from orbivane.tools.search import WebSearchTool

from settings_support import SleepyClient, configure, install_client, wait_for_abandoned_searches  # noqa: F401


def always(client):
    warnings.simplefilter("always")


def reset(client):
    warnings.resetwarnings()


def replace_list(client):
    warnings.filters = [("ignore", None, Warning, None, 0)]


def filter_then_fail(client):
    warnings.filterwarnings("error", message="x")
    raise RuntimeError("search failed")


@pytest.mark.parametrize("change", [always, reset, replace_list, filter_then_fail])
@pytest.mark.parametrize("deadline", [None, "5"])
def test_filters_hold_what_they_held(monkeypatch, configure, change, deadline):
    class Client(SleepyClient):
        def __init__(self):
            change(self)

    install_client(monkeypatch, Client)
    if deadline:
        configure(DEADLINE=deadline)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        before_list, before = warnings.filters, list(warnings.filters)

        WebSearchTool().execute("q")

        assert warnings.filters is before_list
        assert warnings.filters == before
        with pytest.raises(DeprecationWarning):
            warnings.warn("still an error", DeprecationWarning)


def test_a_change_after_the_deadline_is_undone_when_the_search_ends(monkeypatch, configure):
    class LateChanger(SleepyClient):
        delay = 0.5
        on_text = staticmethod(lambda: warnings.simplefilter("always"))

    install_client(monkeypatch, LateChanger)
    configure(DEADLINE="0.1")
    with warnings.catch_warnings():
        before = list(warnings.filters)
        assert WebSearchTool().execute("q").success is False
        wait_for_abandoned_searches()
        assert warnings.filters == before


def test_overlapping_calls_on_threads(monkeypatch):
    class Renamed(SleepyClient):
        delay = 0.01

        def __init__(self):
            warnings.simplefilter("always")  # as duckduckgo_search 8.1.1 does

    install_client(monkeypatch, Renamed)
    tool = WebSearchTool()
    with warnings.catch_warnings():
        before = list(warnings.filters)
        threads = [threading.Thread(target=lambda: [tool.execute("q") for _ in range(20)]) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert warnings.filters == before


def test_real_legacy_package_under_warnings_as_errors():
    pytest.importorskip("duckduckgo_search")
    child = run_python(
        """
        import socket, os, warnings
        sock = socket.socket(); sock.bind(("127.0.0.1", 0))
        os.environ["DDGS_PROXY"] = "http://127.0.0.1:%d" % sock.getsockname()[1]
        from orbivane.tools.search import WebSearchTool
        before = list(warnings.filters)
        result = WebSearchTool().execute("python asyncio")
        assert result.success is False, result
        assert warnings.filters == before, warnings.filters
        try:
            warnings.warn("old API", DeprecationWarning)
        except DeprecationWarning:
            print("still an error")
        """,
        "-W",
        "error::DeprecationWarning",
    )
    assert child.stdout.strip() == "still an error", child.stderr
    # The package did warn about its rename: the client ran.
    assert "renamed to `ddgs`" in child.stderr
