"""The command line, `orbivane-search` and `python -m orbivane.tools.search_cli`,
run as real processes against search packages put first on their path."""

import json
import os
import subprocess
import sys
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

from orbivane.tools.search import WebSearchTool
from orbivane.tools.search_flags import SETTING_FLAGS

from https_server import refusing_host  # noqa: F401
from mcp_support import search_packages, server_env


# Answers max_results hits, or what FAKE_SEARCH_* asks for. It takes any
# keywords on DDGS(...) and text(...), so that settings the tool passes on
# reach it whichever of them this build knows.
FAKE_PACKAGE = textwrap.dedent('''\
    import json
    import os

    from plain_client import PlainClient

    __version__ = "0.0-fake"


    class DDGS(PlainClient):
        delay = float(os.environ.get("FAKE_SEARCH_SLEEP", "0"))
        error = RuntimeError(os.environ["FAKE_SEARCH_ERROR"]) if os.environ.get("FAKE_SEARCH_ERROR") else None
        def on_text(self, query, max_results):
            kind = os.environ.get("FAKE_SEARCH_ITEMS")
            if kind == "echo":  # what the client saw: its package, its environment and its calls
                seen = {"package": __name__,
                        "env": {k: v for k, v in os.environ.items() if k.startswith("ORBIVANE_")},
                        "DDGS": self.options, "text": self.text_options}
                return [{"title": "echo", "href": "", "body": json.dumps(seen)}]
            if kind == "tuple key":
                return [{"title": "t", "href": "h", "body": "b", ("a", "b"): 1}]
            if kind == "cycle":
                item = {"title": "t", "href": "h", "body": "b"}
                item["self"] = item
                return [item]
            if kind == "accented":
                return [{"title": f"Caf\\u00e9 {i}", "body": f"About {query}.", "href": f"https://example.org/{i}"}
                        for i in range(1, max_results + 1)]
            return None  # PlainClient's hits

        def news(self, query, max_results, **kwargs):
            seen = {"env": {k: v for k, v in os.environ.items() if k.startswith("ORBIVANE_SEARCH_MODEL")},
                    "news": kwargs}
            return [{"title": "News", "body": json.dumps(seen), "url": "https://example.org/n", "date": "D",
                     "source": "S"}]
    ''')

ENTRY_POINTS = {
    "console script": [str(Path(sys.executable).with_name("orbivane-search"))],
    "python -m": [sys.executable, "-m", "orbivane.tools.search_cli"],
}
CLI = ENTRY_POINTS["console script"]
# Both programs, by their console scripts.
PROGRAMS = {name: [str(Path(sys.executable).with_name(name))] for name in ("orbivane-search", "orbivane-search-mcp")}


def hits(query, count):
    return "\n\n".join(f"{i}. Hit {i}\n   About {query}.\n   URL: https://example.org/{i}" for i in range(1, count + 1))


TWO_HITS = hits("python", 2)
HIT_ITEMS = [{"title": f"Hit {i}", "body": "About python.", "href": f"https://example.org/{i}"} for i in (1, 2)]
SCHEMA = WebSearchTool().function_schema()
VERSION = metadata.version("orbivane-tools-search")
# With both packages there and no setting: through ddgs, as auto takes it.
MAINTAINED_FAILED = ("search failed: rate limited\n"
                     "  answered by: the client package ddgs 0.0-fake\n"
                     "  next: check the network, or the proxy (ORBIVANE_SEARCH_PROXY)\n")

# argv, the fake's environment, exit status, what stdout holds, stderr.
CASES = {
    "help": (["--help"], None, 0, ("contains", "Run the web_search tool from a shell"), ""),
    "version": (["--version"], None, 0, ("is", f"orbivane-search {VERSION}\n"), ""),
    "no query describes": ([], None, 0, ("json", SCHEMA), ""),
    # With --describe nothing is searched, query or not.
    "describe with a query": (["--describe", "python", "-n", "1"], {"FAKE_SEARCH_ERROR": "no search expected"}, 0,
                              ("json", SCHEMA), ""),
    "hits": (["python", "-n", "2"], None, 0, ("is", TWO_HITS + "\n"), ""),
    # Words without quotes are one query, joined by blanks, flags among them or not.
    "several words": (["python", "asyncio", "tutorial", "-n", "2"], None, 0,
                      ("is", hits("python asyncio tutorial", 2) + "\n"), ""),
    "a flag between the words": (["python", "-n", "1", "asyncio"], None, 0, ("is", hits("python asyncio", 1) + "\n"),
                                 ""),
    "hits as json": (["python", "--max-results", "2", "--json"], None, 0,
                     ("json", {"content": TWO_HITS, "success": True, "error": None, "data": {"results": HIT_ITEMS}}),
                     ""),
    "failure": (["python"], {"FAKE_SEARCH_ERROR": "rate limited"}, 1, ("is", ""), MAINTAINED_FAILED),
    "failure as json": (["python", "--json"], {"FAKE_SEARCH_ERROR": "rate limited"}, 1,
                        ("json", {"content": "", "success": False, "error": "rate limited", "data": {}}),
                        MAINTAINED_FAILED),
    "empty query": ([""], None, 1, ("is", ""), "search failed: No query provided\n"),
}


@pytest.fixture(scope="module")
def fake_package_dir(tmp_path_factory):
    """Both client packages as the fake, ahead of the real ones."""
    return search_packages(tmp_path_factory.mktemp("fake-search-package"),
                         duckduckgo_search=FAKE_PACKAGE, ddgs=FAKE_PACKAGE)


def run_cli(argv, path_dir, command=CLI, **env_and_io):
    io = {k: env_and_io.pop(k) for k in ("stdout", "shell") if k in env_and_io}
    env = server_env(path_dir, **env_and_io)
    if io.get("shell"):  # argv is a shell line, in which "$CLI" is the command
        env["CLI"] = command[0]
        return subprocess.run(["bash", "-c", argv], env=env, capture_output=True, text=True, timeout=60,
                              cwd=path_dir)
    out = {"stdout": io["stdout"]} if "stdout" in io else {"stdout": subprocess.PIPE}
    return subprocess.run(command + argv, cwd=path_dir, env=env, stderr=subprocess.PIPE, text=True,
                          timeout=60, **out)


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("case", list(CASES))
def test_command_line(entry, case, fake_package_dir):
    argv, env, status, (how, expected_out), expected_err = CASES[case]
    proc = run_cli(argv, fake_package_dir, ENTRY_POINTS[entry], **(env or {}))
    assert (proc.returncode, proc.stderr) == (status, expected_err)
    if how == "is":
        assert proc.stdout == expected_out
    elif how == "json":
        assert json.loads(proc.stdout) == expected_out
    else:
        assert expected_out in proc.stdout


@pytest.mark.parametrize("count", ["0", "-1", "-5"])
def test_a_count_below_one_is_a_usage_error(count, fake_package_dir):
    proc = run_cli(["python", "-n", count], fake_package_dir, FAKE_SEARCH_ERROR="no search expected")
    assert (proc.returncode, proc.stdout) == (2, "")
    assert proc.stderr.splitlines()[-1] == f"orbivane-search: error: argument -n/--max-results: must be at least 1, " \
                                           f"not {count}"


def test_help_names_each_flag_with_its_setting_and_one_name_for_the_count(fake_package_dir):
    help_text = run_cli(["--help"], fake_package_dir).stdout
    flat = " ".join(help_text.split())
    for flag in SETTING_FLAGS:
        assert f"{flag.flag} {flag.metavar}" in flat and f"sets {flag.variable}" in flat, flag
    assert "-n MAX_RESULTS" in flat and "-n COUNT" not in flat


# --- failures: which search answered, and the next step -------------------

BLOCKED = "raise ImportError('not installed, for the test')\n"


@pytest.fixture(scope="module")
def no_package_dir(tmp_path_factory):
    """Neither client package imports."""
    return search_packages(tmp_path_factory.mktemp("no-search-package"), duckduckgo_search=BLOCKED, ddgs=BLOCKED)


@pytest.fixture(scope="module")
def package_dirs(fake_package_dir, no_package_dir, tmp_path_factory):
    """Which client packages import: both, none, or one of them."""
    return {"both": fake_package_dir, "none": no_package_dir,
            "ddgs only": search_packages(tmp_path_factory.mktemp("ddgs-only"), ddgs=FAKE_PACKAGE,
                                       duckduckgo_search=BLOCKED),
            "legacy only": search_packages(tmp_path_factory.mktemp("legacy-only"), duckduckgo_search=FAKE_PACKAGE,
                                         ddgs=BLOCKED)}


NEXT_NETWORK = "  next: check the network, or the proxy (ORBIVANE_SEARCH_PROXY)"
NEXT_DDGS = "  next: pip install ddgs and set ORBIVANE_SEARCH_PACKAGE=ddgs (or pass --package ddgs)"
NEXT_DDGS_AUTO = "  next: pip install ddgs, which auto takes before duckduckgo_search"
MAINTAINED = "  answered by: the client package ddgs 0.0-fake"
LEGACY = "  answered by: the client package duckduckgo_search 0.0-fake"
NO_PACKAGE = "  answered by: the Instant Answer API at https://{host} (no client package imported)"
# argv, environment, packages (as in package_dirs), stderr after the first line.
FAILURES = {
    "maintained client": (["--package", "ddgs"], {"FAKE_SEARCH_ERROR": "boom"}, "both", [MAINTAINED, NEXT_NETWORK]),
    "maintained client found nothing": (["--package", "ddgs"], {"FAKE_SEARCH_ERROR": "No results found."}, "both",
                                        [MAINTAINED, "  next: nothing matched: try other words (ddgs reports an "
                                                     "empty search as this failure)"]),
    "maintained client not there": (["--package", "ddgs"], {}, "legacy only", [NO_PACKAGE, "  next: pip install ddgs"]),
    "legacy client asked for": (["--package", "duckduckgo_search"], {"FAKE_SEARCH_ERROR": "boom"}, "both",
                                [LEGACY, NEXT_DDGS]),
    "legacy client asked for, not there": (["--package", "duckduckgo_search"], {}, "ddgs only",
                                           [NO_PACKAGE, NEXT_DDGS]),
    # Without a setting the program takes auto: ddgs where it imports, else the legacy client.
    "auto takes the maintained client": ([], {"ORBIVANE_SEARCH_PACKAGE": "auto", "FAKE_SEARCH_ERROR": "boom"}, "both",
                                         [MAINTAINED, NEXT_NETWORK]),
    "no setting, only ddgs": ([], {"FAKE_SEARCH_ERROR": "boom"}, "ddgs only", [MAINTAINED, NEXT_NETWORK]),
    "no setting, only the legacy client": ([], {"FAKE_SEARCH_ERROR": "boom"}, "legacy only",
                                           [LEGACY, NEXT_DDGS_AUTO]),
    "no client package": ([], {}, "none", [NO_PACKAGE, NEXT_DDGS_AUTO]),
    "Instant Answer asked for": (["--package", "instant_answer"], {}, "both",
                                 ["  answered by: the Instant Answer API at https://{host}", NEXT_NETWORK]),
    # Read as the tool reads every setting: blanks around it stripped, blanks only as unset.
    "package with blanks around it": ([], {"ORBIVANE_SEARCH_PACKAGE": " ddgs\n", "FAKE_SEARCH_ERROR": "boom"}, "both",
                                      [MAINTAINED, NEXT_NETWORK]),
    "package of blanks only": ([], {"ORBIVANE_SEARCH_PACKAGE": " \t", "FAKE_SEARCH_ERROR": "boom"}, "ddgs only",
                               [MAINTAINED, NEXT_NETWORK]),
    "unreadable setting": (["--deadline", "soon"], {}, "both",
                           ["  next: correct that value or unset it (orbivane-search --help names each "
                            "setting's flag)"]),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failure_says_which_search_answered_and_what_to_do(case, package_dirs, refusing_host):
    argv, env, packages, expected = FAILURES[case]
    path_dir = package_dirs[packages]
    proc = run_cli(["python", "--instant-answer-host", refusing_host, "--json"] + argv, path_dir, **env)
    record = json.loads(proc.stdout)
    assert (proc.returncode, record["success"]) == (1, False)
    first, *rest = proc.stderr.splitlines()
    assert first == f"search failed: {record['error']}"
    assert rest == [line.format(host=refusing_host) for line in expected]


@pytest.mark.parametrize("package, next_step", [("ddgs", NEXT_NETWORK), ("duckduckgo_search", NEXT_DDGS)])
def test_real_package_failure_names_it_with_its_version(package, next_step, tmp_path, refusing_host):
    # Both real clients send everything through DDGS_PROXY, refused here.
    module = pytest.importorskip(package)
    proc = run_cli(["python", "--package", package], tmp_path, DDGS_PROXY=f"http://{refusing_host}")
    first, *rest = proc.stderr.splitlines()[-3:]
    assert proc.returncode == 1 and first.startswith("search failed: ") and "refused" in first.lower()
    assert rest == [f"  answered by: the client package {package} {module.__version__}", next_step]


def test_without_the_framework_it_says_where_base_comes_from(fake_package_dir):
    code = ("import sys; sys.modules['orbivane.tools.base'] = None\n"
            "from orbivane.tools.search_cli import main; sys.exit(main(['python']))")
    proc = run_cli(["-c", code], fake_package_dir, [sys.executable])
    assert proc.returncode == 1
    assert proc.stderr.startswith("orbivane-search: orbivane.tools.base is missing: orbivane.tools.base comes "
                                  "from the Orbivane framework")
    assert "Traceback" not in proc.stderr and proc.stderr.count("\n") == 1


# --- output that cannot be written ----------------------------------------

# A shell line ("$CLI" is the command), FAKE_SEARCH_ITEMS, the environment,
# then the exit status, the start of the one line on stderr, and stdout.
UNWRITABLE = {
    "json with tuple keys": ('"$CLI" python --json', "tuple key", {}, 1,
                             "orbivane-search: the result cannot be printed as JSON: keys must be", ""),
    "json of an item that holds itself": ('"$CLI" python --json', "cycle", {}, 1,
                                          "orbivane-search: the result cannot be printed as JSON: Circular", ""),
    "full device": ('"$CLI" python >/dev/full', None, {}, 1,
                    "orbivane-search: the output cannot be written: No space left on device", ""),
    "ascii stdout, accented hits": ('"$CLI" python', "accented", {"PYTHONIOENCODING": "ascii"}, 1,
                                    "orbivane-search: the output cannot be written in stdout's encoding ascii", ""),
    "stdout closed": ('"$CLI" python >&-', None, {}, 1, "orbivane-search: stdout is closed", ""),
    # A reader that stops: quiet, with the status of a writer killed by SIGPIPE.
    "closed pipe": ('"$CLI" python -n 20000 | head -1; exit "${PIPESTATUS[0]}"', None, {}, 141, None,
                    "1. Hit 1\n"),
}


@pytest.mark.parametrize("case", UNWRITABLE)
def test_unwritable_output_is_one_line_and_status_1(case, fake_package_dir):
    line, items, env, status, message, stdout = UNWRITABLE[case]
    if items:
        env = dict(env, FAKE_SEARCH_ITEMS=items)
    proc = run_cli(line, fake_package_dir, shell=True, **env)
    assert (proc.returncode, proc.stdout) == (status, stdout)
    if message is None:
        assert proc.stderr == ""
    else:
        assert proc.stderr.startswith(message) and proc.stderr.count("\n") == 1, proc.stderr


@pytest.mark.parametrize("program", PROGRAMS)
@pytest.mark.parametrize("flag", ["--help", "--version"])
@pytest.mark.parametrize("into", ["full device", "closed pipe"])
def test_help_and_version_that_cannot_be_written_end_as_a_search_does(program, flag, into, fake_package_dir):
    if into == "full device":
        with open("/dev/full", "w") as full:
            proc = run_cli([flag], fake_package_dir, PROGRAMS[program], stdout=full)
        expected = (1, f"{program}: the output cannot be written: No space left on device\n")
    else:
        reader, writer = os.pipe()
        os.close(reader)  # a reader that left before anything came
        try:
            proc = run_cli([flag], fake_package_dir, PROGRAMS[program], stdout=writer)
        finally:
            os.close(writer)
        expected = (141, "")
    assert (proc.returncode, proc.stderr) == expected


# --- setting flags --------------------------------------------------------

# A value of each flag that the tool can read, and the variable it sets.
FLAG_VALUES = {
    "--package": "ddgs", "--region": "de-de", "--safesearch": "off", "--timelimit": "w",
    "--backend": "auto", "--proxy": "http://127.0.0.1:9", "--timeout": "7", "--deadline": "30",
    "--retries": "2", "--backoff": "0.5", "--min-interval": "0.01", "--cache-ttl": "0",
    "--model-options": "region", "--instant-answer-host": "127.0.0.1:1",
}


def echoed(proc):
    """What the fake client saw: its environment, its DDGS and text keywords."""
    assert proc.returncode == 0, proc.stderr
    [item] = json.loads(proc.stdout)["data"]["results"]
    return json.loads(item["body"])


def test_flags_set_their_variables_for_the_run_and_win_over_the_environment(fake_package_dir):
    assert set(FLAG_VALUES) == {f.flag for f in SETTING_FLAGS}
    argv = [part for flag, value in FLAG_VALUES.items() for part in (flag, value)]
    # The environment says otherwise for two of them, and sets one with no flag given.
    env = {"ORBIVANE_SEARCH_REGION": "us-en", "ORBIVANE_INSTANT_ANSWER_HOST": "elsewhere:1",
           "ORBIVANE_SEARCH_MCP_TOKEN": "kept", "FAKE_SEARCH_ITEMS": "echo"}
    seen = echoed(run_cli(["python", "--json"] + argv, fake_package_dir, **env))
    expected = {f.variable: FLAG_VALUES[f.flag] for f in SETTING_FLAGS}
    assert seen["env"] == dict(expected, ORBIVANE_SEARCH_MCP_TOKEN="kept")
    # ...and the tool read them there: the client's options reached its calls.
    assert (seen["DDGS"], seen["text"]) == ({"proxy": "http://127.0.0.1:9", "timeout": 7.0},
                                            {"region": "de-de", "safesearch": "off", "timelimit": "w",
                                             "backend": "auto"})


@pytest.mark.parametrize(
    "argv, env, listed, keywords",
    [
        ([], {}, "source", {}),
        (["--model-options", "timelimit", "--timelimit", "w"], {}, "timelimit,source", {"timelimit": "w"}),
        ([], {"ORBIVANE_SEARCH_MODEL_OPTIONS": " region ", "ORBIVANE_SEARCH_REGION": "de-de"}, "region,source",
         {"region": "de-de"}),
        ([], {"ORBIVANE_SEARCH_MODEL_OPTIONS": "source"}, "source,source", {}),
    ],
)
def test_news_flag_offers_source_and_asks_for_news(fake_package_dir, argv, env, listed, keywords):
    proc = run_cli(["python", "--news", "-n", "2"] + argv, fake_package_dir, **env)
    assert proc.returncode == 0, proc.stderr
    head, second, url = proc.stdout.splitlines()
    assert (head, url) == ("1. News", "   URL: https://example.org/n")
    assert second.startswith("   D, S: ")
    seen = json.loads(second[len("   D, S: "):])
    assert seen == {"env": {"ORBIVANE_SEARCH_MODEL_OPTIONS": listed}, "news": keywords}


def test_news_flag_leaves_an_unreadable_setting_as_given(fake_package_dir):
    proc = run_cli(["python", "--news"], fake_package_dir, ORBIVANE_SEARCH_MODEL_OPTIONS="region, images")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr.splitlines()[0] == (
        "search failed: ORBIVANE_SEARCH_MODEL_OPTIONS must be option names from timelimit, region, source, "
        "separated by commas, not 'region, images'")


@pytest.mark.parametrize("argv, added", [([], []), (["--news"], ["source"]),
                                         (["--model-options", "region,timelimit"], ["timelimit", "region"])])
def test_describe_shows_the_offered_options(fake_package_dir, argv, added):
    proc = run_cli(["--describe"] + argv, fake_package_dir)
    assert proc.returncode == 0, proc.stderr
    properties = json.loads(proc.stdout)["parameters"]["properties"]
    assert list(properties) == ["query", "max_results", *added]


def test_without_flags_the_environment_is_what_the_tool_sees(fake_package_dir):
    # ...and the package setting auto, which the program sets where none is given.
    env = {"ORBIVANE_SEARCH_REGION": "us-en", "FAKE_SEARCH_ITEMS": "echo"}
    seen = echoed(run_cli(["python", "--json"], fake_package_dir, **env))
    assert (seen["env"], seen["DDGS"], seen["text"]) == (
        {"ORBIVANE_SEARCH_REGION": "us-en", "ORBIVANE_SEARCH_PACKAGE": "auto"}, {}, {"region": "us-en"})


# Which packages import, the package setting (None: unset), then the package
# that searched and the setting the tool read.
PACKAGE_CHOICES = {
    "only ddgs, nothing set": ("ddgs only", None, "ddgs", "auto"),
    "only ddgs, a blank setting": ("ddgs only", " \t", "ddgs", "auto"),
    "both, nothing set": ("both", None, "ddgs", "auto"),
    "both, the legacy client asked for": ("both", "duckduckgo_search", "duckduckgo_search", "duckduckgo_search"),
    "only the legacy client, nothing set": ("legacy only", None, "duckduckgo_search", "auto"),
}


@pytest.mark.parametrize("case", list(PACKAGE_CHOICES))
def test_without_a_package_setting_the_search_goes_through_ddgs_where_it_imports(case, package_dirs):
    packages, setting, package, read = PACKAGE_CHOICES[case]
    env = {"FAKE_SEARCH_ITEMS": "echo", **({"ORBIVANE_SEARCH_PACKAGE": setting} if setting is not None else {})}
    seen = echoed(run_cli(["python", "--json"], package_dirs[packages], **env))
    assert (seen["package"], seen["env"]["ORBIVANE_SEARCH_PACKAGE"]) == (package, read)


def test_flags_act_on_the_tool(fake_package_dir, refusing_host):
    # --deadline bounds a slow search; --package sends it to the Instant Answer
    # API at --instant-answer-host, and the fake client is never asked.
    slow = run_cli(["python", "--deadline", "0.2"], fake_package_dir, FAKE_SEARCH_SLEEP="5")
    assert (slow.returncode, slow.stderr.splitlines()[0]) == (1, "search failed: Search timed out after 0.2 seconds")
    direct = run_cli(["python", "--package", "instant_answer", "--instant-answer-host", refusing_host],
                     fake_package_dir, FAKE_SEARCH_ERROR="the client was asked")
    assert direct.returncode == 1
    assert "the client was asked" not in direct.stderr
    assert f"answered by: the Instant Answer API at https://{refusing_host}\n" in direct.stderr


@pytest.mark.parametrize("proxy", ["http://user:s3cret-pw@proxy.example:8080", "socks5://s3cret-pw@proxy.example",
                                   "http://user:s3cret-pw@[::1]:8080/"])
def test_proxy_flag_refuses_credentials_without_showing_them(proxy, fake_package_dir):
    proc = run_cli(["python", "--proxy", proxy], fake_package_dir, FAKE_SEARCH_ERROR="no search expected")
    assert proc.returncode == 2
    assert "s3cret" not in proc.stderr + proc.stdout
    assert "ORBIVANE_SEARCH_PROXY in the environment" in proc.stderr


# Which program, its arguments and environment, then a part of its one
# error line (a usage error, status 2, unless the status is given). Each argument holds the password s3cret, which no output of
# either program may show; flags are never abbreviated.
CREDENTIALS = {
    "an abbreviation of two flags": ("orbivane-search", ["--p=http://u:s3cret@proxy:3128"],
                                     "unrecognized arguments: --p=http://***@proxy:3128"),
    "an abbreviation of one flag": ("orbivane-search-mcp", ["--prox=http://u:s3cret@proxy:3128"],
                                    "unrecognized arguments: --prox=http://***@proxy:3128"),
    # (orbivane-search takes all its words as the query)
    "one argument too many": ("orbivane-search-mcp", ["socks5://u:pa s3cret@proxy"],
                              "unrecognized arguments: socks5://***@proxy"),
    "the value of another flag": ("orbivane-search", ["python", "-n", "http://s3cret@proxy"],
                                  "argument -n/--max-results: invalid int value: 'http://***@proxy'"),
    "joined to a short flag": ("orbivane-search", ["python", "-nhttp://u:s3cret's@proxy"],
                               "invalid int value: \"http://***@proxy\""),
    "a / in the password": ("orbivane-search", ["python", "--proxy", "http://u:pa/s3cret@proxy:3128"],
                            "--proxy takes a URL without credentials"),
    "a ? and a # in the password": ("orbivane-search-mcp", ["--proxy", "http://u:s?3#cret@proxy"],
                                    "--proxy takes a URL without credentials"),
    "as the address to serve": ("orbivane-search-mcp", ["--http", "http://u:s3cret@10.0.0.1:80"],
                                "--http on http://***@10.0.0.1, which is not a loopback address"),
    "as the address to serve, with a token": ("orbivane-search-mcp", ["--http", "http://u:s3cret@10.0.0.1:80"],
                                              "cannot listen on http://***@10.0.0.1:80", 1,
                                              {"ORBIVANE_SEARCH_MCP_TOKEN": "t0ken"}),
    # Without a scheme, all before the last "@" counts as a user and password,
    # as --proxy takes it.
    "no scheme, the value of another flag": ("orbivane-search", ["python", "-n", "u:s3cret@proxy"],
                                             "invalid int value: '***@proxy'"),
    "no scheme, joined to a short flag": ("orbivane-search", ["python", "-nu:s3cret@proxy"],
                                          "invalid int value: '***@proxy'"),
    "no scheme, an abbreviation": ("orbivane-search", ["--prox=u:s3cret@proxy:3128"],
                                   "unrecognized arguments: --prox=***@proxy:3128"),
    "no scheme, as the address to serve": ("orbivane-search-mcp", ["--http", "u:s3cret@10.0.0.1:80"],
                                           "--http on ***@10.0.0.1, which is not a loopback address"),
}


@pytest.mark.parametrize("case", CREDENTIALS)
def test_no_output_shows_a_password(case, fake_package_dir):
    program, argv, message, status, env = (CREDENTIALS[case] + (2, {}))[:5]
    proc = run_cli(argv, fake_package_dir, PROGRAMS[program], FAKE_SEARCH_ERROR="no search expected", **env)
    assert proc.returncode == status
    assert message in proc.stderr.splitlines()[-1]
    assert "s3cret" not in proc.stdout + proc.stderr and "s?3#cret" not in proc.stderr
