"""How long the MCP server takes over stdio: starting it (the SDK's handshake
included), and a list-and-call round trip on the running server.

    .venv-3.10/bin/python bench/mcp_roundtrip.py [--rounds 200]

The search client is a fake on the server's path, as both `ddgs` and
`duckduckgo_search` (the server's auto takes either), that answers five
hits at once, so the figures are the server's and the transport's, not a
search's. Prints medians and quartiles; asserts nothing.
"""

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

import anyio

# The tests' own way of starting the server against a fake client package.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from mcp_support import HITS_PACKAGE, search_packages, server_env, stdio_client  # noqa: E402


def quartiles(values):
    q1, q2, q3 = statistics.quantiles(values, n=4)
    return f"median {q2 * 1e3:7.2f} ms  (quartiles {q1 * 1e3:.2f} to {q3 * 1e3:.2f})"


async def measure(env, rounds, starts):
    started = []
    for _ in range(starts):
        t0 = time.perf_counter()
        async with stdio_client(env) as client:
            await client.list_tools()
            started.append(time.perf_counter() - t0)
    trips = []
    async with stdio_client(env) as client:
        for _ in range(rounds):
            t0 = time.perf_counter()
            await client.list_tools()
            result = await client.call_tool("web_search", {"query": "python"})
            trips.append(time.perf_counter() - t0)
            assert not result.is_error, result
    return started, trips


def main():
    parser = argparse.ArgumentParser(description=__doc__.partition("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--starts", type=int, default=10)
    options = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        env = server_env(search_packages(Path(root), ddgs=HITS_PACKAGE, duckduckgo_search=HITS_PACKAGE))
        started, trips = anyio.run(measure, env, options.rounds, options.starts)
    print(f"Python {sys.version.split()[0]}, MCP over stdio")
    print(f"  start, handshake and first list ({options.starts}x): {quartiles(started)}")
    print(f"  list and call on a running server ({options.rounds}x): {quartiles(trips)}")


if __name__ == "__main__":
    main()
