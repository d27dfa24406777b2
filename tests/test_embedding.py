"""A program that embeds the host, finalises it and initialises it again.

The program (native/embed_twice.c) is built at test time against this
interpreter's own libpython and runs the same Python text in each round; what
the module kept for the process must not outlive the runtime that made it.
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

# Each round imports the tool into a fresh runtime and uses what it keeps:
# names, the record shapes, the function type, the schema, the cache (with a
# hit in the same round, and a query that the round before kept), the warning
# filters, the refusal of a second interpreter, and last a search within a
# deadline, whose worker is left waiting for the next search when the runtime
# ends. The settings stay in the C environment, so from the second round on
# every search has the deadline, and would be handed to that dead worker if
# the module remembered it.
ROUND = textwrap.dedent("""
    import os, sys, warnings
    import _testcapi
    import orbivane.tools.search as search
    from orbivane.tools.search import WebSearchTool
    from plain_client import PlainClient, install_package

    tool = WebSearchTool()
    print(ROUND, tool.name, type(WebSearchTool.execute).__name__, sorted(tool.parameters["properties"]),
          tool.execute("").error)
    os.environ["ORBIVANE_SEARCH_CACHE_TTL"] = "600"
    class Client(PlainClient):
        items = [{"title": "round %d" % ROUND, "body": "b", "href": "h"}]
        received = []
    install_package(Client)
    before = list(warnings.filters)
    first, again = tool.execute("same query"), tool.execute("same query")
    print(ROUND, first.content.splitlines()[0], again.data == first.data, Client.received,
          warnings.filters == before)
    sys.stdout.flush()
    _testcapi.run_in_subinterp('''if True:
        try:
            import orbivane.tools.search
        except ImportError as e:
            print("sub-interpreter:", e)
        else:
            print("sub-interpreter: imported")
        import sys; sys.stdout.flush()
    ''')
    print(ROUND, "after the sub-interpreter:", tool.execute("").error, tool.execute("same query").content.splitlines()[0])
    os.environ["ORBIVANE_SEARCH_DEADLINE"] = "5"
    print(ROUND, "within a deadline:", tool.execute("deadline query").content.splitlines()[:1])
""")


def expected(rounds):
    lines = []
    for n in range(1, rounds + 1):
        lines += [
            f"{n} web_search tool_function ['max_results', 'query'] No query provided",
            f"{n} 1. round {n} True ['same query'] True",
            "sub-interpreter: Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.",
            f"{n} after the sub-interpreter: No query provided 1. round {n}",
            f"{n} within a deadline: ['1. round {n}']",
        ]
    return "\n".join(lines) + "\n"


def find_compiler():
    for candidate in (os.environ.get("CC"), "cc", "gcc", "clang"):
        if candidate and shutil.which(candidate):
            return shutil.which(candidate)
    return None


def build(tmp_path_factory, sanitize):
    compiler = find_compiler()
    if compiler is None:
        pytest.skip("no C compiler on PATH")
    if not sysconfig.get_config_var("Py_ENABLE_SHARED"):
        pytest.skip("this interpreter has no shared libpython to embed")
    libdir = sysconfig.get_config_var("LIBDIR")
    library = "python" + sysconfig.get_config_var("LDVERSION")
    exe = tmp_path_factory.mktemp("embed") / ("embed_twice" + ("_asan" if sanitize else ""))
    command = [
        compiler, "-Wall", "-Wextra", "-Werror", f"-I{sysconfig.get_paths()['include']}",
        str(TESTS / "native" / "embed_twice.c"), "-o", str(exe),
        f"-L{libdir}", f"-l{library}", f"-Wl,-rpath,{libdir}",
    ]
    if sanitize:
        command[1:1] = ["-fsanitize=address", "-fno-omit-frame-pointer", "-g"]
    proc = subprocess.run(command, capture_output=True, text=True)
    if proc.returncode != 0:
        if sanitize:
            pytest.skip(f"the compiler cannot build with AddressSanitizer here: {proc.stderr.strip()[:200]}")
        pytest.fail(f"the embedding program did not build:\n{proc.stderr}")
    return exe


@pytest.fixture(scope="module")
def embed_twice(tmp_path_factory):
    return build(tmp_path_factory, sanitize=False)


@pytest.fixture(scope="module")
def embed_twice_asan(tmp_path_factory):
    return build(tmp_path_factory, sanitize=True)


def run(program, rounds, code=ROUND, extra_env=(), first_paths=()):
    """Runs the program with this environment's packages (after
    `first_paths`) and the tests' fake client importable, the host's own
    standard library as its home."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PYTHON", "ORBIVANE_SEARCH_"))}
    paths = dict.fromkeys([*map(str, first_paths), sysconfig.get_paths()["purelib"],
                           sysconfig.get_paths()["platlib"], str(TESTS)])
    env.update(PYTHONHOME=sys.base_prefix, PYTHONPATH=os.pathsep.join(paths), **dict(extra_env))
    return subprocess.run([str(program), str(rounds), code], capture_output=True, text=True, timeout=120,
                          cwd=TESTS, env=env)


def ours(stderr):
    """stderr without the host's own note that its _decimal module, imported
    again in a new runtime, keeps its first allocation setting."""
    return [line for line in stderr.splitlines() if line and "mpd_setminalloc" not in line]


def test_each_runtime_imports_the_module_afresh(embed_twice):
    proc = run(embed_twice, 3)
    assert (proc.returncode, proc.stdout, ours(proc.stderr)) == (0, expected(3), [])


def test_under_address_sanitizer(embed_twice_asan):
    # Every object through malloc, so that a pointer kept into a finalised
    # runtime is a use after free, not a read of a pool that stays mapped.
    # Reads are checked in instrumented code, so this finds most under
    # ./scripts/sanitize, whose extension is built with the sanitizers; here
    # it still checks that the rounds run, and that nothing leaks outside
    # what lsan.supp names as finalisation's leftovers.
    env = {
        "PYTHONMALLOC": "malloc",
        "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0",
        "LSAN_OPTIONS": f"suppressions={TESTS / 'native' / 'lsan.supp'}:print_suppressions=0",
    }
    # The preloaded runtime of a sanitized suite run is this program's own.
    proc = run(embed_twice_asan, 2, extra_env=env)
    assert (proc.returncode, proc.stdout) == (0, expected(2)), proc.stderr
    assert "ERROR: AddressSanitizer" not in proc.stderr and "ERROR: LeakSanitizer" not in proc.stderr, proc.stderr


def test_a_full_table_of_exit_functions_fails_the_import(embed_twice):
    # Without its exit function the module could not forget what it keeps:
    # the import fails, and says why, in every runtime.
    code = textwrap.dedent("""
        try:
            import orbivane.tools.search
        except RuntimeError as e:
            print(ROUND, e)
    """)
    proc = run(embed_twice, 2, code, extra_env={"EMBED_FILL_AT_EXIT": "1"})
    message = ("orbivane.tools.search: the host's table of exit functions is full, so the module could not "
               "arrange to forget its state when the runtime ends")
    assert (proc.returncode, proc.stdout, ours(proc.stderr)) == (0, f"1 {message}\n2 {message}\n", [])


# Each round's searches under a deadline run on a worker of that round's
# runtime; round 2 outlasts the idle time of round 1's worker, whose thread
# wakes while a new runtime runs.
DEADLINE_ROUND = textwrap.dedent("""
    import os, sys, threading, time
    from orbivane.tools.search import WebSearchTool
    from plain_client import PlainClient, install_package

    os.environ["ORBIVANE_SEARCH_DEADLINE"] = "5"
    class Client(PlainClient):
        items = [{"title": "round %d" % ROUND, "body": "b", "href": "h"}]
    install_package(Client)
    tool = WebSearchTool()
    def search():
        result = tool.execute("q")
        return result.content.splitlines()[0] if result.success else result.error
    print(ROUND, search(), [t.name for t in threading.enumerate()])
    if ROUND == 2:
        time.sleep(5.5)
        print(ROUND, search(), [t.name for t in threading.enumerate()])
    sys.stdout.flush()
""")


def test_deadline_workers_serve_only_the_runtime_that_started_them(embed_twice):
    proc = run(embed_twice, 3, DEADLINE_ROUND)
    workers = "['MainThread', 'orbivane-search']"
    lines = [f"1 1. round 1 {workers}", f"2 1. round 2 {workers}", f"2 1. round 2 {workers}",
             f"3 1. round 3 {workers}"]
    assert (proc.returncode, proc.stdout, ours(proc.stderr)) == (0, "\n".join(lines) + "\n", [])
