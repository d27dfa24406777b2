"""A real HTTPS server on loopback standing in for the Instant Answer API.

The fallback search talks to the service through the host's own ``urlopen``
with certificate verification on, so the tests serve genuine TLS from a
self-signed certificate made at test time and make this process trust it the
way any program on the host would: ``SSL_CERT_FILE``, which OpenSSL reads
whenever a default context loads its trust store, i.e. on every new HTTPS
connection ``urlopen`` makes.

Usage from a test module::

    from https_server import instant_answer_server  # noqa: F401

    def test_something(instant_answer_server):
        instant_answer_server.reply_json({"Abstract": ""})
        ...call the fallback...
        (request,) = instant_answer_server.requests

Each server records every request it reads and answers all of them the same
way, as the test last chose: a body with a status, closing the connection
without a word, or never answering at all.
"""

from __future__ import annotations

import http.client
import http.server
import json
import socket
import ssl
import subprocess
import sys
import threading
import urllib.request
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Dict, List, Tuple, Union

import pytest

from loopback import LOOPBACK, ServingThread, is_loopback

# What the module reads, at every call, to learn where the API lives.
HOST_VARIABLE = "ORBIVANE_INSTANT_ANSWER_HOST"

# A handler thread never waits longer than this for a client, so a stuck
# client cannot keep a thread alive past the test that made it.
_CLIENT_PATIENCE = 30.0


@dataclass(frozen=True)
class Certificate:
    cert: Path
    key: Path


@dataclass
class RecordedRequest:
    method: str
    # The request target exactly as it came on the request line, query included.
    path: str
    headers: http.client.HTTPMessage
    body: bytes


def _make_certificate(directory: Path, name: str) -> Certificate:
    cert, key = directory / f"{name}.pem", directory / f"{name}.key"
    subprocess.run(
        [
            "openssl", "req", "-x509", "-nodes", "-days", "2",
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
            "-subj", f"/CN={LOOPBACK}",
            "-addext", f"subjectAltName=IP:{LOOPBACK},DNS:localhost",
            "-keyout", str(key), "-out", str(cert),
        ],
        check=True,
        capture_output=True,
    )
    return Certificate(cert, key)


_certificates: Dict[Path, Tuple[Certificate, Certificate]] = {}


def _session_certificates(tmp_path_factory) -> Tuple[Certificate, Certificate]:
    """(trusted, untrusted): two unrelated self-signed certificates for the
    same names, made once per test session; only the first one is ever put
    into the trust store.

    Kept here rather than in a fixture of its own so that a test module needs
    to import only the server fixture it uses.
    """
    base = tmp_path_factory.getbasetemp()
    if base not in _certificates:
        directory = tmp_path_factory.mktemp("tls")
        _certificates[base] = (_make_certificate(directory, "trusted"), _make_certificate(directory, "untrusted"))
    return _certificates[base]


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = _CLIENT_PATIENCE
    server: "_TLSServer"

    def setup(self) -> None:
        super().setup()  # applies the timeout before the handshake can block
        self.request.do_handshake()

    def log_message(self, format: str, *args: Any) -> None:
        pass

    def _serve(self) -> None:
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        owner = self.server.owner
        owner.requests.append(RecordedRequest(self.command, self.path, self.headers, body))
        kind, status, payload = owner.answer_for(self.path)

        if kind == "silent":
            # Hold the connection open and say nothing until the test is over.
            owner._released.wait(_CLIENT_PATIENCE)
            self.close_connection = True
            return
        if kind == "close":
            self.close_connection = True
            return
        if kind == "trickle":
            # A complete answer, one byte at a time, as slowly as chosen.
            answer = (b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(payload)) + payload
            interval = status  # for this kind, the pace
            for offset in range(len(answer)):
                if owner._released.wait(interval):
                    break
                self.wfile.write(answer[offset:offset + 1])
                self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_POST = do_HEAD = do_PUT = do_DELETE = _serve


class _TLSServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, owner: "InstantAnswerServer", context: ssl.SSLContext) -> None:
        self.owner = owner
        self._context = context
        super().__init__((LOOPBACK, 0), _Handler)

    def get_request(self):
        sock, address = super().get_request()
        # The handshake runs in the handler thread, so a client that stalls or
        # rejects the certificate never blocks the accepting loop.
        return self._context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address) -> None:
        # Rejected handshakes and clients that hang up are part of the tests.
        pass


class InstantAnswerServer:
    def __init__(self, certificate: Certificate) -> None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certificate.cert, certificate.key)
        self.requests: List[RecordedRequest] = []
        self._released = threading.Event()
        self.reply_json({})
        self._server = _TLSServer(self, context)
        self.port = self._server.server_address[1]
        self.host = f"{LOOPBACK}:{self.port}"
        self._serving = ServingThread(self._server, f"https-{self.port}", self._released)

    # What to answer. A text body is sent as its UTF-8 bytes.
    def reply(self, body: Union[bytes, str], status: int = 200) -> None:
        payload = body.encode("utf-8") if isinstance(body, str) else body
        self._answer = ("body", status, payload)

    def reply_json(self, value: Any) -> None:
        self.reply(json.dumps(value))

    def hang_up(self) -> None:
        """Read the request, then close the connection without answering."""
        self._answer = ("close", 0, b"")

    def stay_silent(self) -> None:
        """Read the request and never answer while the test runs."""
        self._answer = ("silent", 0, b"")

    def trickle(self, body: str = "{}", interval: float = 1.0) -> None:
        """Answer with `body`, sending one byte every `interval` seconds."""
        self._answer = ("trickle", interval, body.encode("utf-8"))

    def stay_silent_for(self, fragment: str) -> None:
        """Never answer requests whose path holds `fragment`; answer the rest
        as chosen otherwise."""
        self._silent_fragment = fragment

    def answer_for(self, path: str) -> Tuple[str, int, bytes]:
        fragment = getattr(self, "_silent_fragment", None)
        if fragment is not None and fragment in path:
            return ("silent", 0, b"")
        return self._answer

    def stop(self) -> None:
        self._serving.stop()


@pytest.fixture
def refusing_host():
    """A loopback host:port on which connecting is refused.

    The port stays bound, but never listens, until the test ends, so nothing
    else can start listening there meanwhile.
    """
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as sock:
        sock.bind((LOOPBACK, 0))
        yield f"{LOOPBACK}:{sock.getsockname()[1]}"


# While a server is up, every name lookup and connection this process makes
# must stay on loopback. A module that missed the host setting would otherwise
# reach for the real service; this turns that into a failure of the test.
_servers_up = 0


def _loopback_only(event: str, args: Tuple[Any, ...]) -> None:
    if not _servers_up:
        return
    if event == "socket.getaddrinfo":
        host = args[0]
    elif event == "socket.connect" and isinstance(args[1], tuple):
        host = args[1][0]
    else:
        return
    if host is not None and not is_loopback(host):
        raise ConnectionRefusedError(f"test traffic must stay on loopback, not {host!r}")


sys.addaudithook(_loopback_only)


def _serve(monkeypatch, trusted: Certificate, served: Certificate):
    global _servers_up
    server = InstantAnswerServer(served)
    _servers_up += 1
    monkeypatch.setenv("SSL_CERT_FILE", str(trusted.cert))
    monkeypatch.setenv(HOST_VARIABLE, server.host)
    # From 3.12 on, urlopen keeps one opener, with its TLS context and so the
    # trust store it read, from its first use on: start from a fresh one.
    monkeypatch.setattr(urllib.request, "_opener", None, raising=False)
    # A proxy configured on the machine must never see this traffic.
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.setenv(name, f"{LOOPBACK},localhost")
    return server


@pytest.fixture
def instant_answer_server(monkeypatch, tmp_path_factory):
    """A trusted server, with the module pointed at it."""
    trusted, _ = _session_certificates(tmp_path_factory)
    server = _serve(monkeypatch, trusted, trusted)
    yield server
    _stop(server)


@pytest.fixture
def untrusted_instant_answer_server(monkeypatch, tmp_path_factory):
    """A server whose certificate is not in the trust store, with the module
    pointed at it; the trust store is the same as for the trusted server."""
    trusted, untrusted = _session_certificates(tmp_path_factory)
    server = _serve(monkeypatch, trusted, untrusted)
    yield server
    _stop(server)


def _stop(server: InstantAnswerServer) -> None:
    global _servers_up
    server.stop()
    _servers_up -= 1
