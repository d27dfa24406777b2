"""The command line, `orbivane-search` and `python -m orbivane.tools.search_cli`,
run as real processes against a search package put first on their path."""

import json
import os
import subprocess
import sys
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

from orbivane.tools.search import WebSearchTool

TESTS = Path(__file__).resolve().parent

# The tests' plain client (plain_client.py): max_results numbered hits, or the
# error FAKE_SEARCH_ERROR names.
FAKE_PACKAGE = textwrap.dedent('''\
    import os
    from plain_client import PlainClient

    class DDGS(PlainClient):
        if os.environ.get("FAKE_SEARCH_ERROR"):
            error = RuntimeError(os.environ["FAKE_SEARCH_ERROR"])
    ''')

ENTRY_POINTS = {
    "console script": [str(Path(sys.executable).with_name("orbivane-search"))],
    "python -m": [sys.executable, "-m", "orbivane.tools.search_cli"],
}

TWO_HITS = ("1. Hit 1\n   About python.\n   URL: https://example.org/1\n\n"
            "2. Hit 2\n   About python.\n   URL: https://example.org/2")
HIT_ITEMS = [{"title": f"Hit {i}", "body": "About python.", "href": f"https://example.org/{i}"} for i in (1, 2)]
SCHEMA = WebSearchTool().function_schema()
VERSION = metadata.version("orbivane-tools-search")

# argv, search error, exit status, what stdout holds, stderr.
CASES = {
    "help": (["--help"], None, 0, ("contains", "Run the web_search tool from a shell"), ""),
    "version": (["--version"], None, 0, ("is", f"orbivane-search {VERSION}\n"), ""),
    "no query describes": ([], None, 0, ("json", SCHEMA), ""),
    "describe then search": (["--describe", "python", "-n", "1"], None, 0,
                             ("is", json.dumps(SCHEMA, indent=2) + "\n" + TWO_HITS.split("\n\n")[0] + "\n"), ""),
    "hits": (["python", "-n", "2"], None, 0, ("is", TWO_HITS + "\n"), ""),
    "hits as json": (["python", "--max-results", "2", "--json"], None, 0,
                     ("json", {"content": TWO_HITS, "success": True, "error": None, "data": {"results": HIT_ITEMS}}),
                     ""),
    "failure": (["python"], "rate limited", 1, ("is", ""), "search failed: rate limited\n"),
    "failure as json": (["python", "--json"], "rate limited", 1,
                        ("json", {"content": "", "success": False, "error": "rate limited", "data": {}}),
                        "search failed: rate limited\n"),
    "empty query": ([""], None, 1, ("is", ""), "search failed: No query provided\n"),
}


@pytest.fixture(scope="module")
def fake_package_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("fake-search-package")
    (root / "duckduckgo_search").mkdir()
    (root / "duckduckgo_search" / "__init__.py").write_text(FAKE_PACKAGE)
    return root


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("case", CASES)
def test_command_line(entry, case, fake_package_dir, tmp_path):
    argv, error, status, (how, expected_out), expected_err = CASES[case]
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORBIVANE_")}
    env["PYTHONPATH"] = os.pathsep.join([str(fake_package_dir), str(TESTS)])
    if error:
        env["FAKE_SEARCH_ERROR"] = error
    proc = subprocess.run(ENTRY_POINTS[entry] + argv, cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stderr) == (status, expected_err)
    if how == "is":
        assert proc.stdout == expected_out
    elif how == "json":
        assert json.loads(proc.stdout) == expected_out
    else:
        assert expected_out in proc.stdout
