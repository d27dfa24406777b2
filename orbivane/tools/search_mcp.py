"""Serve the web_search tool to any MCP client, over stdio or streamable HTTP.

    orbivane-search-mcp                       serve one client on stdin/stdout
    orbivane-search-mcp --http 127.0.0.1:8000 serve streamable HTTP at /mcp
    python -m orbivane.tools.search_mcp       the same, without the console script

One tool, web_search, published with the tool's own description and its
parameters as the input schema, unchanged. Arguments go to `execute` as the
model sent them: the tool's binding answers for them, so a refused argument
comes back as an error result with the tool's message, as does a failure
record with its error. With --http, a loopback address needs nothing more;
any other address is refused unless ORBIVANE_SEARCH_MCP_TOKEN is set, which
every HTTP request must then carry as "Authorization: Bearer TOKEN". Needs
the MCP SDK:
pip install 'orbivane-tools-search[mcp]'.
"""

from __future__ import annotations

import argparse
import asyncio
import hmac
import ipaddress
import os
import socket
import sys
import threading
from importlib import metadata
from typing import Any, Callable, Dict, List, Optional, Tuple

from orbivane.tools.search_cli import import_tool, program_parser, version
from orbivane.tools.search_flags import apply_setting_flags, hide_credentials

TOKEN_VARIABLE = "ORBIVANE_SEARCH_MCP_TOKEN"
ENDPOINT = "/mcp"
# Where --http binds when it is given a port alone.
DEFAULT_HOST = "127.0.0.1"
# Searches running at once. A call whose client went away keeps its place
# until its search ends, so abandoned searches are bounded in number too.
MAX_RUNNING_SEARCHES = 32
_REFUSED = (TypeError, ValueError, OverflowError)


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--http", metavar="HOST:PORT",
                        help="serve streamable HTTP on this address instead of stdio ([::1]:PORT for IPv6; "
                             f"a PORT alone binds {DEFAULT_HOST}; 0 takes a free port)")


def _parser() -> argparse.ArgumentParser:
    return program_parser("orbivane-search-mcp", __doc__, _arguments)


# --- what one call answers -------------------------------------------------

def _structured(data: Any) -> Optional[Dict[str, List[Dict[str, str]]]]:
    """The client package's items as {"results": [{title, href, body}]}, or
    None where there are none (the Instant Answer path gives no items)."""
    if not isinstance(data, dict) or not isinstance(data.get("results"), list):
        return None
    items = []
    for item in data["results"]:
        if isinstance(item, dict):
            items.append({key: _text(item.get(key)) for key in ("title", "href", "body")})
    return {"results": items}


def _text(value: Any) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else str(value)


def answer(tool: Any, arguments: Dict[str, Any]) -> Tuple[str, bool, Optional[dict]]:
    """(text, is_error, structured content) for one call, on a worker thread.

    Never raises for anything `execute` does: a refused argument gives its
    message, any other exception its type and message, since in the SDK an
    exception out of a handler becomes a protocol error instead of a result
    the model can read.
    """
    try:
        result = tool.execute(**arguments)
        if result is None:
            return "web_search returned no result", True, None
        if not result.success:
            return _text(result.error), True, None
        return _text(result.content), False, _structured(result.data)
    except _REFUSED as e:
        return str(e), True, None
    except Exception as e:  # noqa: BLE001 - every failure becomes a result
        return f"{type(e).__name__}: {e}", True, None


class _OffLoop:
    """Runs blocking calls on daemon threads and awaits them on the loop.

    Daemon threads rather than the loop's executor: a search that never ends
    (no deadline set) must not keep the process alive once its client has
    gone, and a call whose client went away is abandoned, not waited for.
    """

    def __init__(self, limit: int) -> None:
        self._slots: Optional[asyncio.Semaphore] = None
        self._limit = limit

    async def run(self, func: Callable[[], Any]) -> Any:
        if self._slots is None:
            self._slots = asyncio.Semaphore(self._limit)
        slots = self._slots
        await slots.acquire()
        loop = asyncio.get_running_loop()
        future = loop.create_future()

        def settle(outcome: Tuple[bool, Any]) -> None:
            slots.release()
            if not future.done():  # cancelled when the caller gave up
                ok, value = outcome
                future.set_result(value) if ok else future.set_exception(value)

        def work() -> None:
            try:
                outcome = (True, func())
            except BaseException as e:  # noqa: BLE001 - handed to the awaiting task
                outcome = (False, e)
            try:
                loop.call_soon_threadsafe(settle, outcome)
            except RuntimeError:  # the loop is closed: nobody waits any more
                pass

        try:
            threading.Thread(target=work, name="orbivane-search-mcp-call", daemon=True).start()
        except BaseException:
            slots.release()
            raise
        return await future


def build_server(tool: Any):
    """The low-level server, which publishes the schema exactly as given
    (the high-level one would derive its own from a function signature)."""
    from mcp import types
    from mcp.server.lowlevel import Server

    schema = tool.function_schema()
    listed = types.Tool(name=schema["name"], description=schema["description"],
                        input_schema=schema["parameters"])
    off_loop = _OffLoop(MAX_RUNNING_SEARCHES)

    async def on_list_tools(ctx, params):
        return types.ListToolsResult(tools=[listed])

    async def on_call_tool(ctx, params):
        if params.name != listed.name:
            return types.CallToolResult(content=[types.TextContent(text=f"Unknown tool: {params.name}")],
                                        is_error=True)
        arguments = dict(params.arguments or {})
        text, is_error, structured = await off_loop.run(lambda: answer(tool, arguments))
        return types.CallToolResult(content=[types.TextContent(text=text)],
                                    structured_content=structured, is_error=is_error)

    return Server("orbivane-search", version=version(), on_list_tools=on_list_tools,
                  on_call_tool=on_call_tool,
                  get_tool_input_schema=lambda name: schema["parameters"] if name == listed.name else None)


# --- transports ------------------------------------------------------------

async def serve_stdio(server) -> None:
    from mcp.server.stdio import stdio_server

    async with stdio_server() as (read_stream, write_stream):
        await server.run(read_stream, write_stream, server.create_initialization_options())


def parse_address(text: str) -> Tuple[str, int]:
    """HOST:PORT, [IPV6]:PORT, or PORT alone for the loopback address."""
    host, _, port = text.rpartition(":")
    host = host or DEFAULT_HOST
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"--http takes HOST:PORT, not {text!r}")
    if host.startswith("[") and host.endswith("]"):
        host = host[1:-1]
    return host, int(port)


def is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _host_names(host: str) -> List[str]:
    """The Host header values a client may send to this address (any port)."""
    names = {host}
    if is_loopback(host):
        names |= {"127.0.0.1", "localhost", "::1"}
    elif host in ("0.0.0.0", "::", ""):
        names |= {"127.0.0.1", "localhost", "::1", socket.gethostname(), socket.getfqdn()}
    return sorted(f"[{n}]" if ":" in n else n for n in names)


class _RequireBearer:
    """ASGI wrapper: every HTTP request carries the token, or gets 401."""

    def __init__(self, app, token: str) -> None:
        self.app = app
        self.expected = f"Bearer {token}".encode()

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] == "http":
            given = dict(scope.get("headers") or ()).get(b"authorization", b"")
            if not hmac.compare_digest(given, self.expected):
                await send({"type": "http.response.start", "status": 401,
                            "headers": [(b"content-type", b"text/plain"),
                                        (b"www-authenticate", b'Bearer realm="orbivane-search-mcp"')]})
                await send({"type": "http.response.body", "body": b"a bearer token is required\n"})
                return
        await self.app(scope, receive, send)


def http_app(server, host: str, token: Optional[str]):
    from mcp.server.transport_security import TransportSecuritySettings

    names = _host_names(host)
    security = TransportSecuritySettings(
        enable_dns_rebinding_protection=True,
        allowed_hosts=names + [f"{n}:*" for n in names],
        allowed_origins=[f"{scheme}://{n}{port}" for n in names for scheme in ("http", "https")
                         for port in ("", ":*")],
    )
    app = server.streamable_http_app(streamable_http_path=ENDPOINT, transport_security=security, host=host)
    return _RequireBearer(app, token) if token else app


def listen(host: str, port: int) -> socket.socket:
    """Binds first, so that the address (with the port a 0 asked for) can be
    told before anything connects, and a refusal is one line, not a trace."""
    family, kind, proto, _, bound_to = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(bound_to)
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    return sock


def serve_http(server, sock: socket.socket, host: str, token: Optional[str]) -> None:
    import uvicorn

    shown = sock.getsockname()
    shown_host = f"[{shown[0]}]" if ":" in shown[0] else shown[0]
    print(f"orbivane-search-mcp: serving streamable HTTP at http://{shown_host}:{shown[1]}{ENDPOINT}",
          file=sys.stderr, flush=True)
    config = uvicorn.Config(http_app(server, host, token), log_level="warning", timeout_graceful_shutdown=1)
    uvicorn.Server(config).run(sockets=[sock])


# --- the program -----------------------------------------------------------

def sdk_problem() -> Optional[str]:
    """Why the installed MCP SDK cannot serve, or None: 1.x has another API."""
    try:
        import mcp  # noqa: F401
    except ImportError:
        return "the MCP SDK is not installed"
    try:
        release = metadata.version("mcp")
    except metadata.PackageNotFoundError:
        return None  # importable without metadata: let its API answer
    if not release.split(".")[0].isdigit() or int(release.split(".")[0]) != 2:
        return f"this server needs the MCP SDK 2.x, not {release}"
    return None


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    address = None
    if args.http is not None:
        try:
            address = parse_address(args.http)
        except ValueError as e:
            parser.error(str(e))
    token = os.environ.get(TOKEN_VARIABLE) or None
    if address is not None and not is_loopback(address[0]) and token is None:
        parser.error(f"--http on {address[0]}, which is not a loopback address, needs a token: "
                     f"set {TOKEN_VARIABLE}, which every request must then carry as a bearer token")
    apply_setting_flags(parser, args)

    problem = sdk_problem()
    if problem:
        print(f"orbivane-search-mcp: {problem}: pip install 'orbivane-tools-search[mcp]' "
              "(or pip install 'mcp>=2,<3')", file=sys.stderr)
        return 1
    tool = import_tool("orbivane-search-mcp")()
    server = build_server(tool)
    if address is None:
        import anyio

        anyio.run(serve_stdio, server)
    else:
        try:
            sock = listen(*address)
        except OSError as e:
            print(f"orbivane-search-mcp: cannot listen on {hide_credentials(args.http, [args.http])}: "
                  f"{e.strerror or e}", file=sys.stderr)
            return 1
        serve_http(server, sock, address[0], token)
    return 0


if __name__ == "__main__":
    sys.exit(main())
