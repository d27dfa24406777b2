"""Helpers shared by the test modules."""

import importlib.util
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The source tree, for tests that build from it (scripts/test sets this).
SOURCE_DIR = Path(os.environ.get("ORBIVANE_SOURCE_DIR") or Path(__file__).resolve().parents[1])

# Working directory for child interpreters: `python -c` puts it first on
# sys.path, so it must not be the source tree (whose `orbivane` package has no
# built extension) but a directory without an `orbivane` package in it.
_CHILD_CWD = os.path.dirname(os.path.abspath(__file__))


def run_python(code, *flags, env=None, timeout=120):
    """Run `code` in a fresh interpreter (the one running the tests).

    `flags` go before `-c` (for example "-W", "error"); `env` entries are
    added to the current environment. Returns the CompletedProcess with text
    `stdout`, `stderr` and `returncode`.
    """
    child_env = dict(os.environ)
    child_env.update(env or {})
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        cwd=_CHILD_CWD,
        env=child_env,
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def search_module():
    import orbivane.tools.search

    return orbivane.tools.search


def pip_build_args():
    """Arguments for a pip build of the sources from this environment.

    Where the build backend and its tools are installed here (scripts/test
    puts them in), the build uses them and needs no network; elsewhere pip
    fetches them into an isolated build environment as usual.
    """
    present = all(importlib.util.find_spec(name) for name in ("scikit_build_core", "cmake", "ninja"))
    return ["--no-build-isolation"] if present else []


@pytest.fixture(autouse=True)
def no_search_settings(monkeypatch):
    """Every test starts without the production settings, whatever the
    environment it runs in; tests that want one set it themselves."""
    for name in list(os.environ):
        if name.startswith("ORBIVANE_SEARCH_"):
            monkeypatch.delenv(name)
