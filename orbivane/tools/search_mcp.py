"""Serve the web_search tool to any MCP client, over stdio or streamable HTTP.

    orbivane-search-mcp                       serve one client on stdin/stdout
    orbivane-search-mcp --http 127.0.0.1:8000 serve streamable HTTP at /mcp
    python -m orbivane.tools.search_mcp       the same, without the console script

One tool, web_search, published with the tool's own description and its
parameters as the input schema, unchanged, an output schema of the hits
that every success's structured content matches, and the hints of a tool
that only reads, from outside. Arguments go to `execute` as the model sent
them: the tool's binding answers for them, so a refused argument comes back
as an error result with the tool's message, as does a failure record with
its error. Without a package setting, searches go through ddgs where it
imports, else duckduckgo_search (auto). With --http, a loopback address
needs nothing more; any other address, or an --allowed-host name that is
not a loopback name, is refused unless ORBIVANE_SEARCH_MCP_TOKEN is set,
which every HTTP request must then carry as "Authorization: Bearer TOKEN".
Needs the MCP SDK:
pip install 'orbivane-tools-search[mcp]'.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import hmac
import ipaddress
import os
import re
import signal
import socket
import sys
import threading
from collections import OrderedDict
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
# The status of a program ended by Ctrl-C, as shells report it.
INTERRUPTED_STATUS = 130
# Over HTTP: how long a connection may take to send a request's headers
# (the first, or the next after an answer) before it is closed.
HEADER_TIMEOUT = 10.0
# Descriptors kept free of connections, besides those open at the start:
# a search or two each, and the files the server opens as it runs.
SPARE_DESCRIPTORS = 2 * MAX_RUNNING_SEARCHES + 16
TITLE = "Web search"
# What every success's structuredContent matches; date and source only on news items.
OUTPUT_SCHEMA = {
    "type": "object",
    "properties": {
        "results": {
            "type": "array",
            "items": {
                "type": "object",
                "properties": {"title": {"type": "string"}, "href": {"type": "string"}, "body": {"type": "string"},
                               "date": {"type": "string"}, "source": {"type": "string"}},
                "required": ["title", "href", "body"],
            },
        },
    },
    "required": ["results"],
}


def _arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--http", metavar="HOST:PORT",
                        help="serve streamable HTTP on this address instead of stdio ([::1]:PORT for IPv6; "
                             f"a PORT alone binds {DEFAULT_HOST}; 0 takes a free port)")
    parser.add_argument("--allowed-host", metavar="NAME", action="append", default=[],
                        help="with --http, a further name requests may carry in Host and Origin, such as a "
                             "reverse proxy's; repeatable; one that is not a loopback name needs the token")


def _parser() -> argparse.ArgumentParser:
    return program_parser("orbivane-search-mcp", __doc__, _arguments)


# --- what one call answers -------------------------------------------------

def _item(item: Dict[Any, Any]) -> Dict[str, str]:
    """One of the client package's items: title, href (a news item's url)
    and body, and the date and source where the item has them (news)."""
    href = item.get("href") if "href" in item else item.get("url")
    hit = {"title": _text(item.get("title")), "href": _text(href), "body": _text(item.get("body"))}
    for key in ("date", "source"):
        if key in item:
            hit[key] = _text(item[key])
    return hit


# Where the numbered text of the Instant Answer path parts into entries.
_NEXT_ENTRY = re.compile(r"\n\n(?=\d+\. )")
_NUMBER = re.compile(r"\d+\. ")
_URL_LINE = "\n   URL: "
_SECOND_LINE = "\n   "
# The notice the Instant Answer path gives when its answer yields no entry.
_NOTHING_FOUND = "Search results for: "


def _entries(content: str) -> List[Dict[str, str]]:
    """The hits read back from the numbered text, where the tool attaches no
    items (the Instant Answer path): the abstract as {title: its heading,
    body: the abstract, href: its URL}, a topic as {title: its text, body:
    "", href: its URL}, the notice as none. A value that itself holds such
    a separator reads differently; the text stays what the tool answered."""
    if not content or content.startswith(_NOTHING_FOUND):
        return []
    hits = []
    for entry in _NEXT_ENTRY.split(content):
        number = _NUMBER.match(entry)
        head, found, href = entry[number.end() if number else 0:].rpartition(_URL_LINE)
        if not found:
            head, href = href, ""
        title, _, body = head.partition(_SECOND_LINE)
        hits.append({"title": title, "href": href, "body": body})
    return hits


def _structured(data: Any, content: str) -> Dict[str, List[Dict[str, str]]]:
    """{"results": [...]}: the client package's items, or the hits read from
    the text where the tool gives none."""
    if isinstance(data, dict) and isinstance(data.get("results"), list):
        return {"results": [_item(item) for item in data["results"] if isinstance(item, dict)]}
    return {"results": _entries(content)}


def _text(value: Any) -> str:
    if value is None:
        return ""
    return value if isinstance(value, str) else str(value)


def _sendable(text: str) -> str:
    """The text as UTF-8 can carry it: a lone surrogate (which a JSON string
    read from a page or from the call's own arguments may hold) becomes
    U+FFFD, a pair of them the character they make. Left in, the SDK fails
    to encode the answer, drops it, and the call is never answered."""
    try:
        str.encode(text, "utf-8")
        return text
    except UnicodeEncodeError:
        return str.encode(text, "utf-16", "surrogatepass").decode("utf-16", "replace")


def answer(tool: Any, arguments: Dict[str, Any]) -> Tuple[str, bool, Optional[dict]]:
    """(text, is_error, structured content) for one call, on a worker thread,
    every text in it one that can be sent.

    Never raises for anything `execute` does: a refused argument gives its
    message, any other exception its type and message, since in the SDK an
    exception out of a handler becomes a protocol error instead of a result
    the model can read.
    """
    text, is_error, structured = _answer(tool, arguments)
    if structured is not None:
        structured = {"results": [{key: _sendable(value) for key, value in hit.items()}
                                  for hit in structured["results"]]}
    return _sendable(text), is_error, structured


def _answer(tool: Any, arguments: Dict[str, Any]) -> Tuple[str, bool, Optional[dict]]:
    try:
        result = tool.execute(**arguments)
        if not result.success:
            return _text(result.error), True, None
        content = _text(result.content)
        return content, False, _structured(result.data, content)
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
    # Only what holds for every call: it changes nothing, and what it reads
    # comes from outside. A search is not idempotent (the web changes), and
    # destructiveHint means nothing for a tool that only reads.
    listed = types.Tool(name=schema["name"], title=TITLE, description=schema["description"],
                        input_schema=schema["parameters"], output_schema=OUTPUT_SCHEMA,
                        annotations=types.ToolAnnotations(read_only_hint=True, open_world_hint=True))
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


# A name as it stands in a Host header, without its port: a host name or an
# IPv4 address, or an IPv6 address with or without its brackets.
_HOST_NAME = re.compile(r"[A-Za-z0-9_]([A-Za-z0-9_.-]*[A-Za-z0-9_.])?")


def parse_allowed_host(text: str) -> str:
    """An --allowed-host NAME, without brackets around an IPv6 address."""
    name = text[1:-1] if text.startswith("[") and text.endswith("]") else text
    if not _HOST_NAME.fullmatch(name):
        try:
            ipaddress.IPv6Address(name)
        except ValueError:
            raise ValueError(f"--allowed-host takes a host name without a port, not {text!r}") from None
    return name


def _host_names(host: str, allowed: List[str] = ()) -> List[str]:
    """The Host header values a client may send to this address (any port),
    and the further names allowed."""
    names = {host, *allowed}
    if is_loopback(host):
        names |= {"127.0.0.1", "localhost", "::1"}
    elif host in ("0.0.0.0", "::", ""):
        names |= {"127.0.0.1", "localhost", "::1", socket.gethostname(), socket.getfqdn()}
    return sorted(f"[{n}]" if ":" in n else n for n in names)


class _RequireBearer:
    """ASGI wrapper: every HTTP request carries the token, or gets 401 and
    the connection is closed after it. Kept open, it would take the next
    request sent on it, so a client without the token could send many at
    once and never read their answers: the connection would wait for ever
    to write them, past the bound the headers' timeout keeps."""

    def __init__(self, app, token: str) -> None:
        self.app = app
        self.expected = f"Bearer {token}".encode()

    async def __call__(self, scope, receive, send) -> None:
        if scope["type"] == "http":
            given = dict(scope.get("headers") or ()).get(b"authorization", b"")
            if not hmac.compare_digest(given, self.expected):
                await send({"type": "http.response.start", "status": 401,
                            "headers": [(b"content-type", b"text/plain"),
                                        (b"www-authenticate", b'Bearer realm="orbivane-search-mcp"'),
                                        (b"connection", b"close")]})
                await send({"type": "http.response.body", "body": b"a bearer token is required\n"})
                return
        await self.app(scope, receive, send)


def http_app(server, host: str, token: Optional[str], allowed: List[str] = ()):
    from mcp.server.transport_security import TransportSecuritySettings

    names = _host_names(host, allowed)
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


def connection_bound() -> int:
    """How many connections may be open at once: below the descriptor limit
    by the descriptors open now and a margin, so that a flood of connections
    leaves the server the descriptors it needs to answer."""
    try:
        import resource

        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (ImportError, OSError, ValueError):
        return 1000
    if limit == resource.RLIM_INFINITY:
        limit = 1 << 20
    in_use = 32
    for listing in ("/proc/self/fd", "/dev/fd"):
        try:
            in_use = len(os.listdir(listing))
            break
        except OSError:
            continue
    return max(1, limit // 4, limit - in_use - SPARE_DESCRIPTORS)


class ConnectionGuard:
    """The two guards uvicorn lacks over HTTP: a connection that has not sent
    a request's headers (the first, or the next after an answer) within
    HEADER_TIMEOUT is closed, and at most `bound` connections are open.

    The bound is kept where connections are accepted, since the event loop
    accepts a whole backlog at once before any connection is seen. A
    connection past the bound takes the place of the one that has waited
    longest for its headers, else it is closed at once: a client that has
    sent its request is never dropped for one that has not, and connections
    that never send their headers cannot lock out a client that does.
    """

    def __init__(self, bound: int) -> None:
        self.bound = bound
        # Those still owing their headers, the longest waiting first, each with its timer.
        self.waiting: "OrderedDict[Any, asyncio.TimerHandle]" = OrderedDict()
        # Connections accepted, the closed ones left out whenever the list
        # has doubled, and at the bound, where the count must be exact.
        self._accepted: List[socket.socket] = []
        self._prune_at = 64

    def listener(self, sock: socket.socket) -> socket.socket:
        listener = _GuardedListener(sock.family, sock.type, sock.proto, fileno=sock.detach())
        listener.guard = self
        return listener

    def accepted(self, conn: socket.socket) -> None:
        self._accepted.append(conn)

    def full(self) -> bool:
        if len(self._accepted) >= min(self.bound, self._prune_at):
            self._accepted = [conn for conn in self._accepted if conn.fileno() != -1]
            self._prune_at = 2 * len(self._accepted) + 64
        return len(self._accepted) >= self.bound

    def make_room(self) -> bool:
        """Closes the connection that has waited longest for its headers; False if none waits."""
        if not self.waiting:
            return False
        protocol, timer = self.waiting.popitem(last=False)
        timer.cancel()
        protocol.transport.abort()
        return True

    def protocol(self):
        """uvicorn's HTTP/1.1 protocol, which tells the guard while it waits for headers."""
        from uvicorn.protocols.http.h11_impl import H11Protocol

        waiting = self.waiting

        class GuardedProtocol(H11Protocol):
            _headed: Any = None  # the request whose headers came last

            def connection_made(self, transport) -> None:
                super().connection_made(transport)
                self._await_headers()

            def data_received(self, data: bytes) -> None:
                super().data_received(data)
                self._note_headers()

            def on_response_complete(self) -> None:
                super().on_response_complete()  # may take up a pipelined request
                self._note_headers()
                if self.cycle.response_complete and not self.transport.is_closing():
                    self._await_headers()  # for the next request, kept alive

            def handle_websocket_upgrade(self, event) -> None:
                self._stop_waiting()  # the connection goes to another protocol
                super().handle_websocket_upgrade(event)

            def connection_lost(self, exc) -> None:
                self._stop_waiting()
                super().connection_lost(exc)

            def _await_headers(self) -> None:
                self._stop_waiting()
                waiting[self] = self.loop.call_later(HEADER_TIMEOUT, self._headers_late)

            def _note_headers(self) -> None:
                if self.cycle is not self._headed:
                    self._headed = self.cycle
                    self._stop_waiting()

            def _stop_waiting(self) -> None:
                timer = waiting.pop(self, None)
                if timer is not None:
                    timer.cancel()

            def _headers_late(self) -> None:
                waiting.pop(self, None)
                self.transport.close()

        return GuardedProtocol


class _GuardedListener(socket.socket):
    """The listening socket, which takes a connection only within the bound."""

    guard: ConnectionGuard

    def accept(self):
        if self.guard.full():
            if not self.guard.make_room():
                conn, _ = super().accept()  # every open one is being answered: refused
                conn.close()
            # Nothing more on this turn of the event loop; on its next, the
            # connection closed to make room has let go of its descriptor.
            raise BlockingIOError
        conn, address = super().accept()
        self.guard.accepted(conn)
        return conn, address


def _interrupted(signum, frame) -> None:
    """Ctrl-C: the server ends at once, quietly, without waiting for the
    searches still running, the input to close or the clients to go."""
    os._exit(INTERRUPTED_STATUS)


def end_on_interrupt() -> None:
    """Makes Ctrl-C end the server at once; a server started with SIGINT
    ignored (in the background of a shell without job control, or under
    nohup) keeps ignoring it."""
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _interrupted)


def serve_http(server, sock: socket.socket, host: str, token: Optional[str], allowed: List[str] = ()) -> None:
    import uvicorn

    end_on_interrupt()
    on_interrupt = signal.getsignal(signal.SIGINT)

    class Server(uvicorn.Server):
        @contextlib.contextmanager
        def capture_signals(self):
            # uvicorn's graceful shutdown on SIGTERM; SIGINT as set above,
            # not a shutdown that waits for the clients.
            with super().capture_signals():
                if on_interrupt is not None:
                    signal.signal(signal.SIGINT, on_interrupt)
                yield

    shown = sock.getsockname()
    shown_host = f"[{shown[0]}]" if ":" in shown[0] else shown[0]
    print(f"orbivane-search-mcp: serving streamable HTTP at http://{shown_host}:{shown[1]}{ENDPOINT}",
          file=sys.stderr, flush=True)
    guard = ConnectionGuard(connection_bound())
    # The loop of asyncio, whose accepting goes through the listener's accept;
    # uvloop's, where installed, would accept behind the guard's back.
    config = uvicorn.Config(http_app(server, host, token, allowed), http=guard.protocol(), loop="asyncio",
                            log_level="warning", timeout_graceful_shutdown=1)
    Server(config).run(sockets=[guard.listener(sock)])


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
    allowed = []
    for text in args.allowed_host:
        if address is None:
            parser.error("--allowed-host is for the HTTP transport: give --http too")
        try:
            allowed.append(parse_allowed_host(text))
        except ValueError as e:
            parser.error(str(e))
    token = os.environ.get(TOKEN_VARIABLE) or None
    if address is not None and not is_loopback(address[0]) and token is None:
        parser.error(f"--http on {address[0]}, which is not a loopback address, needs a token: "
                     f"set {TOKEN_VARIABLE}, which every request must then carry as a bearer token")
    # Behind a reverse proxy the server binds loopback, and the proxy's name
    # would otherwise open to others an endpoint that has no token.
    for name in allowed:
        if not is_loopback(name) and token is None:
            parser.error(f"--allowed-host {name}, which is not a loopback name, needs a token: "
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

        end_on_interrupt()
        anyio.run(serve_stdio, server)
    else:
        try:
            sock = listen(*address)
        except OSError as e:
            print(f"orbivane-search-mcp: cannot listen on {hide_credentials(args.http, [args.http])}: "
                  f"{e.strerror or e}", file=sys.stderr)
            return 1
        serve_http(server, sock, address[0], token, allowed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
