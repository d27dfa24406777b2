"""Starting the MCP server as an MCP client starts it: a process of its own,
with a fake search package first on its path, talked to with the SDK's own
client over stdio. The command line's examples run in the same environment.

    packages = search_packages(tmp_path, duckduckgo_search=HITS_PACKAGE)
    async with stdio_client(server_env(packages)) as client:
        await client.call_tool("web_search", {"query": "python"})

The server's path also holds the tests' folder, so that a fake package can
build on plain_client.PlainClient instead of carrying a client of its own.
Used by the MCP tests, the README's examples and bench/mcp_roundtrip.py;
only stdio_client needs the SDK.
"""

from __future__ import annotations

import os
import sys
from contextlib import asynccontextmanager
from pathlib import Path
from typing import Dict, Optional, Sequence

__all__ = ["HITS_PACKAGE", "SERVER", "search_packages", "server_env", "stdio_client"]

TESTS_DIR = Path(__file__).resolve().parent
SERVER = [sys.executable, "-m", "orbivane.tools.search_mcp"]

# A client package that answers max_results hits about the query, at once.
HITS_PACKAGE = "from plain_client import PlainClient as DDGS\n"


def search_packages(root: Path, **sources: str) -> Path:
    """Writes a package NAME whose __init__ is the source given, for each
    NAME=source; returns `root`, for the server's path."""
    for name, source in sources.items():
        (root / name).mkdir()
        (root / name / "__init__.py").write_text(source)
    return root


def server_env(packages: Path, **extra: str) -> Dict[str, str]:
    """This process's environment without the tool's settings (the server
    starts from an environment of its own, as under an MCP client), the
    packages and the tests' folder on its path, and `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORBIVANE_")}
    env["PYTHONPATH"] = os.pathsep.join([str(packages), str(TESTS_DIR)])
    env.update(extra)
    return env


@asynccontextmanager
async def stdio_client(env: Dict[str, str], *flags: str, command: Optional[Sequence[str]] = None, **options):
    """A connected client of a server started as `command` (the module, by
    default) with `flags`, in `env`."""
    from mcp import Client
    from mcp.client.stdio import StdioServerParameters

    command = list(command or SERVER)
    params = StdioServerParameters(command=command[0], args=command[1:] + list(flags), env=env)
    async with Client(params, **options) as client:
        yield client
