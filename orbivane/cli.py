"""Command line for the web-search tool.

    orbivane-search --describe           print the function-calling description
    orbivane-search QUERY [-n COUNT]     run one search and print the result
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import List, Optional

from orbivane.tools.search import WebSearchTool


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="orbivane-search", description=__doc__.splitlines()[1].strip())
    parser.add_argument("query", nargs="?", help="what to search for")
    parser.add_argument("-n", "--max-results", type=int, default=5, help="how many hits to ask for (default 5)")
    parser.add_argument("--describe", action="store_true", help="print the function-calling description as JSON")
    args = parser.parse_args(argv)

    tool = WebSearchTool()
    if args.describe or args.query is None:
        print(json.dumps(tool.function_schema(), indent=2, ensure_ascii=False))
        if args.query is None:
            return 0

    result = tool.execute(query=args.query, max_results=args.max_results)
    if result is None or not result.success:
        print(f"search failed: {getattr(result, 'error', None)}", file=sys.stderr)
        return 1
    print(result.content)
    return 0


if __name__ == "__main__":
    sys.exit(main())
