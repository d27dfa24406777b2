"""A real HTTP proxy on loopback that records what it is asked.

Every request line and its headers go into ``proxy.requests`` before
anything else happens, so a test can tell which proxy a client used, for
which host, and with which credentials. A ``CONNECT`` to a loopback address
is tunnelled there (the HTTPS test server sits behind it); a request for any
other host is answered ``502 Bad Gateway``, so nothing leaves the machine.
``proxy.stay_silent()`` makes it read requests and never answer, for
timeouts; ``proxy.require(user, password)`` answers ``407`` to requests
without those credentials.

    from proxy_server import recording_proxy  # noqa: F401

    def test_something(recording_proxy):
        ... point the client at recording_proxy.url ...
        assert recording_proxy.targets() == ["www.bing.com:443"]
"""

from __future__ import annotations

import base64
import select
import socket
import socketserver
import threading
from dataclasses import dataclass, field
from typing import Dict, List, Optional

import pytest

from loopback import LOOPBACK, ServingThread, is_loopback

_PATIENCE = 30.0  # no handler thread outlives a stuck client by more than this


@dataclass
class ProxyRequest:
    method: str
    target: str  # "host:port" for CONNECT, the absolute URL otherwise
    headers: Dict[str, str] = field(default_factory=dict)

    def credentials(self) -> Optional[str]:
        """ "user:password" from Proxy-Authorization, or None."""
        value = self.headers.get("proxy-authorization")
        if not value or not value.startswith("Basic "):
            return value
        return base64.b64decode(value[6:]).decode("utf-8")


class _Handler(socketserver.StreamRequestHandler):
    timeout = _PATIENCE

    def handle(self) -> None:
        owner: RecordingProxy = self.server.owner  # type: ignore[attr-defined]
        line = self.rfile.readline(65537).decode("latin-1").strip()
        if not line:
            return
        method, target, *_ = line.split(" ") + ["", ""]
        headers = {}
        while True:
            header = self.rfile.readline(65537).decode("latin-1")
            if header in ("\r\n", "\n", ""):
                break
            name, _, value = header.partition(":")
            headers[name.strip().lower()] = value.strip()
        request = ProxyRequest(method, target, headers)
        owner.requests.append(request)

        if owner.silent:
            owner.released.wait(_PATIENCE)
            return
        if owner.required is not None and request.credentials() != owner.required:
            self._answer(b"407 Proxy Authentication Required", b'Proxy-Authenticate: Basic realm="test"\r\n')
            return
        host, _, port = target.rpartition(":")
        if method != "CONNECT" or not is_loopback(host) or not port.isdigit():
            self._answer(b"502 Bad Gateway")
            return
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=_PATIENCE)
        except OSError:
            self._answer(b"502 Bad Gateway")
            return
        with upstream:
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            self._pipe(self.connection, upstream)

    def _answer(self, status: bytes, extra: bytes = b"") -> None:
        self.wfile.write(b"HTTP/1.1 " + status + b"\r\n" + extra + b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        self.wfile.flush()

    @staticmethod
    def _pipe(client: socket.socket, upstream: socket.socket) -> None:
        ends = {client: upstream, upstream: client}
        while True:
            readable, _, _ = select.select(list(ends), [], [], _PATIENCE)
            if not readable:
                return
            for source in readable:
                data = source.recv(65536)
                if not data:
                    return
                ends[source].sendall(data)


class _Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False

    def handle_error(self, request, client_address) -> None:
        pass  # clients that hang up mid-tunnel are part of the tests


class RecordingProxy:
    def __init__(self) -> None:
        self.requests: List[ProxyRequest] = []
        self.silent = False
        self.required: Optional[str] = None
        self.released = threading.Event()
        self._server = _Server((LOOPBACK, 0), _Handler)
        self._server.owner = self  # type: ignore[attr-defined]
        self.port = self._server.server_address[1]
        self.host_port = f"{LOOPBACK}:{self.port}"
        self.url = f"http://{self.host_port}"
        self._serving = ServingThread(self._server, f"proxy-{self.port}", self.released)

    def url_with(self, user: str, password: str, scheme: str = "http") -> str:
        return f"{scheme}://{user}:{password}@{self.host_port}"

    def stay_silent(self) -> None:
        self.silent = True

    def require(self, user: str, password: str) -> None:
        self.required = f"{user}:{password}"

    def targets(self) -> List[str]:
        return [r.target for r in self.requests]

    def stop(self) -> None:
        self._serving.stop()


@pytest.fixture
def recording_proxy():
    proxy = RecordingProxy()
    yield proxy
    proxy.stop()


@pytest.fixture
def other_proxy():
    """A second recording proxy, for settings that must not be the one used."""
    proxy = RecordingProxy()
    yield proxy
    proxy.stop()
