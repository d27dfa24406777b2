"""Build variants of the extension, each compiled for the running host and
loaded in a child interpreter of that same host.

- "mismatch": expects another Python version than the host's, to exercise
  the import-time version check without ever loading a build into an
  interpreter it was not compiled for.
- "lenient": built with ORBIVANE_STRICT_ARGUMENT_TYPES=OFF, which lets
  subclasses of str pass as `query`.

Each variant is built once per session, all of them at the same time on the
first request, into a scratch directory: never the source tree's build/,
whose CMake cache the regular build reuses.
"""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
import zipfile
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, pip_build_args

TESTS = Path(__file__).resolve().parent

HOST = "%d.%d" % sys.version_info[:2]
OTHER = "%d.%d" % (sys.version_info[0], sys.version_info[1] - 1)

VARIANTS = {
    "mismatch": {"ORBIVANE_EXPECTED_PY_VERSION": OTHER},
    "lenient": {"ORBIVANE_STRICT_ARGUMENT_TYPES": "OFF"},
}

MISMATCH = (
    f"compile time Python version {OTHER} of module 'orbivane.tools.search' "
    f"does not match runtime version {HOST}"
)


def have_compiler():
    return any(c and shutil.which(c) for c in (os.environ.get("CXX"), "c++", "g++", "clang++"))


class Builder:
    """Starts every variant's wheel build on the first request and hands out
    an importable package root per variant."""

    def __init__(self, root):
        self.root = root
        self.builds = {}
        self.packages = {}

    def start(self):
        for name, defines in VARIANTS.items():
            out = self.root / name
            out.mkdir()
            command = [sys.executable, "-m", "pip", "wheel", str(SOURCE_DIR), "--no-deps", "-q", *pip_build_args(),
                       "-w", str(out / "dist"), f"--config-settings=build-dir={out / 'build'}"]
            for key, value in defines.items():
                command.append(f"--config-settings=cmake.define.{key}={value}")
            log = open(out / "build.log", "w")
            self.builds[name] = (subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT), log, out)

    def package_root(self, name):
        if name not in self.packages:
            if not self.builds:
                self.start()
            try:
                self.packages[name] = self._assemble(name)
            except Exception as e:
                self.packages[name] = e  # fail every test of this variant, build once
        result = self.packages[name]
        if isinstance(result, Exception):
            pytest.fail(f"the {name} variant is unavailable: {result}")
        return result

    def _assemble(self, name):
        process, log, out = self.builds[name]
        try:
            status = process.wait(timeout=600)
        finally:
            log.close()
        if status != 0:
            raise RuntimeError("its build failed:\n" + (out / "build.log").read_text())
        [wheel] = (out / "dist").glob("*.whl")
        root = out / "site"
        # The installed package's Python files, with the variant's extension.
        installed = Path(importlib.util.find_spec("orbivane").submodule_search_locations[0])
        shutil.copytree(installed, root / "orbivane",
                        ignore=lambda d, names: [n for n in names if n == "__pycache__"
                                                 or not (n.endswith(".py") or (Path(d) / n).is_dir())])
        with zipfile.ZipFile(wheel) as archive:
            [member] = [m for m in archive.namelist()
                        if m.startswith("orbivane/tools/search.") and m.endswith(tuple(EXTENSION_SUFFIXES))]
            (root / member).write_bytes(archive.read(member))
        return root

    def stop(self):
        for process, log, _ in self.builds.values():
            if process.poll() is None:
                process.kill()
                process.wait()
            log.close()


@pytest.fixture(scope="session")
def builder(tmp_path_factory):
    if not have_compiler():
        pytest.skip("no C++ compiler on PATH")
    if not (SOURCE_DIR / "pyproject.toml").is_file():
        pytest.skip(f"no sources at {SOURCE_DIR} (set ORBIVANE_SOURCE_DIR)")
    b = Builder(tmp_path_factory.mktemp("variants"))
    yield b
    b.stop()


@pytest.fixture
def run_variant(builder, tmp_path):
    """Runs code in a child of this host with the named variant importable as
    orbivane.tools.search ("installed" for the regular build)."""

    def run(variant, code, *flags):
        env = dict(os.environ)
        # The tests' folder, for the fake client; the variant's package first.
        env["PYTHONPATH"] = str(TESTS)
        if variant != "installed":
            env["PYTHONPATH"] = os.pathsep.join([str(builder.package_root(variant)), str(TESTS)])
        env.pop("PYTHONWARNINGS", None)
        return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)

    return run


def last_json(proc):
    """What a child printed as JSON on its last line of stdout."""
    return json.loads(proc.stdout.splitlines()[-1])


# --- version check ------------------------------------------------------------


def test_mismatch_warning_text(run_variant, builder):
    proc = run_variant("mismatch", """
        import json, warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import orbivane.tools.search as module
        print(json.dumps({"file": module.__file__,
                          "warnings": [[w.category.__name__, str(w.message)] for w in caught]}))
    """)
    assert proc.returncode == 0, proc.stderr
    out = last_json(proc)
    assert Path(out["file"]).is_relative_to(builder.package_root("mismatch"))
    assert out["warnings"] == [["RuntimeWarning", MISMATCH]]


@pytest.mark.parametrize("flags, returncode", [
    ((), 0),                                # shown, and the import goes on
    (("-W", "error::RuntimeWarning"), 1),   # the warning is the import's failure
])
def test_mismatch_warning_at_top_level(run_variant, flags, returncode):
    proc = run_variant("mismatch", "import orbivane.tools.search", *flags)
    assert proc.returncode == returncode
    assert f"RuntimeWarning: {MISMATCH}" in proc.stderr.splitlines()[-1]


def test_failed_import_is_retried_and_warns_again(run_variant):
    proc = run_variant("mismatch", """
        import json, sys, warnings
        out = {}
        try:
            import orbivane.tools.search
        except RuntimeWarning as e:
            out["error"] = str(e)
        out["left in sys.modules"] = "orbivane.tools.search" in sys.modules
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import orbivane.tools.search as module
        out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught]
        out["name"] = module.WebSearchTool().name
        print(json.dumps(out))
    """, "-W", "error::RuntimeWarning")
    assert proc.returncode == 0, proc.stderr
    assert last_json(proc) == {
        "error": MISMATCH,
        "left in sys.modules": False,
        "warnings": [["RuntimeWarning", MISMATCH]],
        "name": "web_search",
    }


def test_mismatch_warning_in_each_runtime_of_an_embedding_program(builder, tmp_path_factory):
    # A runtime initialised again imports the module as the first import of
    # the process: the version is read and checked anew, and warned about.
    from test_embedding import build, ours, run

    program = build(tmp_path_factory, sanitize=False)
    code = textwrap.dedent("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import orbivane.tools.search as module
        print(ROUND, [str(w.message) for w in caught], module.WebSearchTool().name)
    """)
    proc = run(program, 2, code, first_paths=[builder.package_root("mismatch")])
    assert (proc.returncode, proc.stdout, ours(proc.stderr)) == (
        0, f"1 [{MISMATCH!r}] web_search\n2 [{MISMATCH!r}] web_search\n", [])


# --- argument typing ----------------------------------------------------------

QUERY_CALL = """
    import json
    from plain_client import PlainClient, install_package

    received = []

    class DDGS(PlainClient):
        items = [{"title": "T", "body": "B", "href": "https://example.org/"}]
        received = received

    install_package(DDGS)

    from orbivane.tools.search import WebSearchTool

    class Query(str):
        pass

    query = {query}
    try:
        result = WebSearchTool().execute(query, 2)
        out = {"result": [result.content, result.success, result.error],
               "handed on unchanged": len(received) == 1 and received[0] is query}
    except TypeError as e:
        out = {"error": str(e)}
    print(json.dumps(out))
"""

HIT = {"result": ["1. T\n   B\n   URL: https://example.org/", True, None], "handed on unchanged": True}


@pytest.mark.parametrize("variant, query, expected", [
    ("lenient", 'Query("python")', HIT),
    ("installed", 'Query("python")', "Argument 'query' has incorrect type (expected str, got Query). "),
    ("lenient", '"python"', HIT),
    # Leniency covers subclasses of str only.
    ("lenient", "42", "Argument 'query' has incorrect type (expected str, got int)"),
    ("lenient", 'b"python"', "Argument 'query' has incorrect type (expected str, got bytes)"),
    ("lenient", "None", "Argument 'query' has incorrect type (expected str, got NoneType)"),
])
def test_query_typing_by_build(run_variant, variant, query, expected):
    proc = run_variant(variant, QUERY_CALL.replace("{query}", query))
    assert proc.returncode == 0, proc.stderr
    out = last_json(proc)
    if isinstance(expected, dict):
        assert out == expected
    elif expected.endswith(". "):
        # The refusal of a subclass goes on with a note on the build setting.
        assert out["error"].startswith(expected) and len(out["error"]) > len(expected)
    else:
        assert out == {"error": expected}
