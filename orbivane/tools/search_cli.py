"""Run the web_search tool from a shell: one search, or its description.

    orbivane-search QUERY [-n MAX_RESULTS]  run one search and print its text
                                            (several words are one query)
    orbivane-search QUERY --json            print the whole result as JSON
    orbivane-search QUERY --news            search news articles, with their date and source
    orbivane-search --describe              print the function-calling description, and exit
    python -m orbivane.tools.search_cli     the same, without the console script

A failed search (a failure record) exits with status 1: its error on stderr,
then which search answered and the next step to take. Output that cannot be
written (a full device, an encoding without the hits' characters, a closed
stdout) is a one-line error and status 1; a reader that stops reading (as
`| head -1` does) ends the program quietly with status 141, as SIGPIPE would.
The tool's settings come from the environment, as for any call, or from the
flags below for this run (see the README); without a package setting, the
search goes through ddgs where it imports, else duckduckgo_search (auto).
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys
from importlib import metadata
from typing import Any, Callable, List, Optional, Tuple

from orbivane.tools.search_flags import (BLANKS, MODEL_OPTION_NAMES, MODEL_OPTIONS_VARIABLE, PACKAGE_VARIABLE,
                                         add_setting_flags, apply_setting_flags, hide_credentials)

DISTRIBUTION = "orbivane-tools-search"
# The status of a writer killed by SIGPIPE, which shells and pipefail expect.
BROKEN_PIPE_STATUS = 141
DEFAULT_INSTANT_ANSWER_HOST = "api.duckduckgo.com"
NEXT_INSTALL_DDGS = "pip install ddgs and set ORBIVANE_SEARCH_PACKAGE=ddgs (or pass --package ddgs)"
# Where the package setting already takes ddgs once it imports.
NEXT_INSTALL_DDGS_ONLY = {"auto": "pip install ddgs, which auto takes before duckduckgo_search",
                          "ddgs": "pip install ddgs"}
NEXT_CHECK_NETWORK = "check the network, or the proxy (ORBIVANE_SEARCH_PROXY)"
# ddgs raises this where it finds nothing, so it comes back as a failure.
NO_RESULTS = "No results found."
NEXT_OTHER_WORDS = "nothing matched: try other words (ddgs reports an empty search as this failure)"


def version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:  # run from a tree that was never installed
        return "unknown"


def import_tool(prog: str) -> Any:
    """WebSearchTool, or exit 1 with a message where the framework is missing:
    the extension derives from orbivane.tools.base, which it does not ship."""
    try:
        from orbivane.tools.search import WebSearchTool
    except ModuleNotFoundError as e:
        if e.name not in ("orbivane.tools.base", "orbivane.tools", "orbivane"):
            raise
        print(f"{prog}: {e.name} is missing: orbivane.tools.base comes from the Orbivane framework, "
              "which this package does not ship; install the framework (or, from this project's "
              "source tree, pip install ./framework-standin)", file=sys.stderr)
        sys.exit(1)
    return WebSearchTool


class _ProgramParser(argparse.ArgumentParser):
    """Shows no argument that holds credentials in a usage error: argparse
    quotes a rejected value, lists unrecognized arguments whole, and a
    proxy URL may be among them."""

    _arguments: List[str] = []

    # Both entry points, since from 3.14 the intermixed parse no longer goes
    # through parse_known_args.
    def parse_known_args(self, args=None, namespace=None):
        self._arguments = list(sys.argv[1:] if args is None else args)
        return super().parse_known_args(args, namespace)

    def parse_known_intermixed_args(self, args=None, namespace=None):
        self._arguments = list(sys.argv[1:] if args is None else args)
        return super().parse_known_intermixed_args(args, namespace)

    def error(self, message: str):
        super().error(hide_credentials(message, self._arguments))


class _Print(argparse.Action):
    """--help and --version: their text on stdout, then exit, with the status
    of a search's output that could not be written where it could not."""

    def __init__(self, option_strings, dest, text: Callable[[argparse.ArgumentParser], str], help: str) -> None:
        super().__init__(option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, nargs=0, help=help)
        self.text = text

    def __call__(self, parser, namespace, values, option_string=None):
        parser.exit(write_out(parser.prog, self.text(parser)))


def program_parser(prog: str, doc: str, own_arguments: Callable[[argparse.ArgumentParser], None]
                   ) -> argparse.ArgumentParser:
    """The parser of one of this package's programs: the docstring's first
    paragraph as its description and the rest as its epilog, the program's
    own arguments, then --version and the setting flags that both programs
    take. Flags are taken whole, never abbreviated: an abbreviation that
    fits two flags would be echoed in the error, value and all."""
    summary, _, details = doc.partition("\n\n")
    parser = _ProgramParser(
        prog=prog,
        description=summary,
        epilog=details.strip("\n"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
        add_help=False,
        allow_abbrev=False,
    )
    parser.add_argument("-h", "--help", action=_Print, text=lambda p: p.format_help(),
                        help="show this help message and exit")
    own_arguments(parser)
    parser.add_argument("--version", action=_Print, text=lambda p: f"{p.prog} {version()}\n",
                        help="show program's version number and exit")
    add_setting_flags(parser)
    return parser


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("query", nargs="*", metavar="QUERY",
                        help="what to search for, several words joined by blanks into one query; "
                             "without it, print the description")
    parser.add_argument("-n", "--max-results", type=int, default=5, metavar="MAX_RESULTS",
                        help="how many hits to ask for, at least 1 (default 5)")
    parser.add_argument("--news", action="store_true",
                        help=f"search news articles rather than web pages (adds source to {MODEL_OPTIONS_VARIABLE} "
                             "for this run, as a model would ask)")
    parser.add_argument("--json", action="store_true",
                        help="print the whole result (content, success, error, data) as JSON")
    parser.add_argument("--describe", action="store_true",
                        help="print the function-calling description as JSON and exit, even with a query")


def _parser() -> argparse.ArgumentParser:
    return program_parser("orbivane-search", __doc__, _arguments)


# --- after a failure: which search answered, and what to do ----------------

def _setting(name: str) -> str:
    return os.environ.get(name, "").strip(BLANKS)


# The client packages each package setting tries, in the order the tool tries them.
CANDIDATES = {"duckduckgo_search": ["duckduckgo_search"], "ddgs": ["ddgs"], "auto": ["ddgs", "duckduckgo_search"]}


def _client_package(candidates: List[str]) -> Optional[Tuple[str, Any]]:
    """(name, module) of the client package the call used, or None.

    The tool stops at the first candidate that imports, and an import that
    failed leaves nothing in sys.modules, so a candidate already imported is
    the one that searched, in whichever order the tool tried them. Where
    none is (the call ended before its import), the first that imports now
    is the one the call would have used.
    """
    imported = [name for name in candidates if sys.modules.get(name) is not None]
    for name in imported + [name for name in candidates if name not in imported]:
        try:
            module = importlib.import_module(name)
            module.DDGS
        except (ImportError, AttributeError):
            continue
        return name, module
    return None


def answering_path() -> Tuple[str, str]:
    """(which search answered, the next step), found as `execute` finds it:
    the package setting, then the client package the call imported, else
    the Instant Answer API at the host setting."""
    choice = _setting(PACKAGE_VARIABLE) or "duckduckgo_search"
    candidates = CANDIDATES.get(choice, [])
    install = NEXT_INSTALL_DDGS_ONLY.get(choice, NEXT_INSTALL_DDGS)
    found = _client_package(candidates)
    if found is not None:
        name, module = found
        # The module's own version: the distribution of that name need not
        # be the module that imported.
        release = getattr(module, "__version__", None)
        shown = f"{name} {release}" if isinstance(release, str) else name
        return f"the client package {shown}", NEXT_CHECK_NETWORK if name == "ddgs" else install
    host = _setting("ORBIVANE_INSTANT_ANSWER_HOST") or DEFAULT_INSTANT_ANSWER_HOST
    where = f"the Instant Answer API at https://{host}"
    if candidates:
        return f"{where} (no client package imported)", install
    return where, NEXT_CHECK_NETWORK


def failure_lines(error: Any) -> List[str]:
    lines = [f"search failed: {error}"]
    text = str(error)
    if text.startswith(("ORBIVANE_SEARCH_", "ORBIVANE_INSTANT_ANSWER_HOST")):
        lines.append("  next: correct that value or unset it (orbivane-search --help names each setting's flag)")
    elif text != "No query provided":
        path, step = answering_path()
        if text == NO_RESULTS and path.startswith("the client package ddgs"):
            step = NEXT_OTHER_WORDS  # an empty search, not a broken one
        lines += [f"  answered by: {path}", f"  next: {step}"]
    return lines


# --- output ----------------------------------------------------------------

def _say(line: str) -> None:
    """One line on stderr; where even stderr is gone there is nobody to tell."""
    try:
        if sys.stderr is not None:
            print(line, file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


def _drop_stdout() -> None:
    """Points stdout at the null device, so that the flush at exit neither
    fails again nor prints a traceback for what could not be written."""
    try:
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, sys.stdout.fileno())
        os.close(null)
    except (OSError, ValueError, AttributeError):
        pass


# Output goes out in pieces of this size: one large write into a pipe whose
# reader leaves midway comes back from the kernel as a short write, which
# the io layer takes for progress without ever seeing the broken pipe.
_WRITE_PIECE = 8192


def _write(text: str) -> None:
    for start in range(0, len(text), _WRITE_PIECE):
        sys.stdout.write(text[start:start + _WRITE_PIECE])
    sys.stdout.flush()  # here, where its failure can be reported, not at exit


def _unwritten(prog: str, error: Exception) -> int:
    """The status for output that could not be written, after the one line
    that says why; a reader that left is told nothing."""
    _drop_stdout()
    if isinstance(error, BrokenPipeError):
        return BROKEN_PIPE_STATUS
    if isinstance(error, UnicodeEncodeError):
        _say(f"{prog}: the output cannot be written in stdout's encoding {error.encoding}: "
             f"{error.reason} (set PYTHONIOENCODING=utf-8)")
    else:
        _say(f"{prog}: the output cannot be written: {getattr(error, 'strerror', None) or error}")
    return 1


def write_out(prog: str, text: str) -> int:
    """Writes `text` to stdout: 0, or the status of output that could not be written."""
    if sys.stdout is None:  # started with stdout closed (>&-): nothing could be printed
        _say(f"{prog}: stdout is closed")
        return 1
    try:
        _write(text)
    except (OSError, UnicodeEncodeError) as e:
        return _unwritten(prog, e)
    return 0


def _record_json(result: Any) -> str:
    record = {"content": result.content, "success": result.success, "error": result.error, "data": result.data}
    return json.dumps(record, indent=2, ensure_ascii=False, default=str)


def main(argv: Optional[List[str]] = None) -> int:
    if sys.stdout is None:  # started with stdout closed (>&-): nothing could be printed
        _say("orbivane-search: stdout is closed")
        return 1
    parser = _parser()
    # Intermixed, so that a flag may stand between the words of the query.
    args = parser.parse_intermixed_args(argv)
    if args.max_results < 1:
        parser.error(f"argument -n/--max-results: must be at least 1, not {args.max_results}")
    apply_setting_flags(parser, args)
    # News is one of the model's options: offered for this run, then asked
    # for as the model would. An unreadable setting stays as it was given,
    # for the tool to report as it is.
    wanted = {}
    if args.news:
        listed = os.environ.get(MODEL_OPTIONS_VARIABLE, "").strip(BLANKS)
        if not listed:
            os.environ[MODEL_OPTIONS_VARIABLE] = "source"
        elif all(name.strip(BLANKS) in MODEL_OPTION_NAMES for name in listed.split(",")):
            os.environ[MODEL_OPTIONS_VARIABLE] = f"{listed},source"
        wanted["source"] = "news"
    # Imported only now, so that --help and --version work without the framework.
    tool = import_tool("orbivane-search")()
    try:
        if args.describe or not args.query:
            _write(json.dumps(tool.function_schema(), indent=2, ensure_ascii=False) + "\n")
            return 0
        result = tool.execute(query=" ".join(args.query), max_results=args.max_results, **wanted)
        if args.json:
            try:
                text = _record_json(result)
            except (TypeError, ValueError, RecursionError) as e:
                _say(f"orbivane-search: the result cannot be printed as JSON: {e}")
                return 1
            _write(text + "\n")
        elif result.success:
            _write(result.content + "\n")
    except (OSError, UnicodeEncodeError) as e:
        return _unwritten("orbivane-search", e)
    if not result.success:
        for line in failure_lines(result.error):
            _say(line)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
