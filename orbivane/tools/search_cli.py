"""Run the web_search tool from a shell: one search, or its description.

    orbivane-search QUERY [-n COUNT]     run one search and print its text
    orbivane-search QUERY --json         print the whole result as JSON
    orbivane-search --describe           print the function-calling description
    python -m orbivane.tools.search_cli  the same, without the console script

A failed search (a failure record) exits with status 1 and its error on
stderr. The tool's settings come from the environment, as for any call:
ORBIVANE_SEARCH_PACKAGE (duckduckgo_search, ddgs, auto, instant_answer),
ORBIVANE_SEARCH_DEADLINE, ORBIVANE_SEARCH_RETRIES, ORBIVANE_SEARCH_BACKOFF,
ORBIVANE_SEARCH_CACHE_TTL and ORBIVANE_INSTANT_ANSWER_HOST (see the README).
"""

from __future__ import annotations

import argparse
import json
import sys
from importlib import metadata
from typing import List, Optional

DISTRIBUTION = "orbivane-tools-search"


def _version() -> str:
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:  # run from a tree that was never installed
        return "unknown"


def _parser() -> argparse.ArgumentParser:
    summary, _, details = __doc__.partition("\n\n")
    parser = argparse.ArgumentParser(
        prog="orbivane-search",
        description=summary,
        epilog=details.strip("\n"),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("query", nargs="?", help="what to search for; without it, print the description")
    parser.add_argument("-n", "--max-results", type=int, default=5, help="how many hits to ask for (default 5)")
    parser.add_argument("--json", action="store_true",
                        help="print the whole result (content, success, error, data) as JSON")
    parser.add_argument("--describe", action="store_true", help="print the function-calling description as JSON")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    return parser


def main(argv: Optional[List[str]] = None) -> int:
    args = _parser().parse_args(argv)
    # Imported only now, so that --help and --version work without the framework.
    from orbivane.tools.search import WebSearchTool

    tool = WebSearchTool()
    if args.describe or args.query is None:
        print(json.dumps(tool.function_schema(), indent=2, ensure_ascii=False))
        if args.query is None:
            return 0

    result = tool.execute(query=args.query, max_results=args.max_results)
    if args.json:
        record = {"content": result.content, "success": result.success, "error": result.error, "data": result.data}
        print(json.dumps(record, indent=2, ensure_ascii=False, default=str))
    elif result.success:
        print(result.content)
    if not result.success:
        print(f"search failed: {result.error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
