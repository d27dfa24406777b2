"""What the test servers share: the loopback address, the test of whether a
host is on loopback, and a server run on a thread of its own."""

from __future__ import annotations

import socketserver
import threading
from typing import Any

from orbivane.tools.search_mcp import is_loopback as _is_loopback_name

__all__ = ["LOOPBACK", "ServingThread", "is_loopback"]

LOOPBACK = "127.0.0.1"


def is_loopback(host: Any) -> bool:
    """A host as a socket call, a Host header or a CONNECT line names it
    (text or bytes, an IPv6 address with or without brackets)."""
    if isinstance(host, bytes):
        host = host.decode("ascii", "replace")
    return _is_loopback_name(host.strip("[]"))


class ServingThread:
    """Serves `server` on a daemon thread until stop().

    `released` is set first on stop, for handlers that wait on it, so that
    no handler holds up the shutdown.
    """

    def __init__(self, server: socketserver.BaseServer, name: str, released: threading.Event) -> None:
        self._server = server
        self._released = released
        # A short poll keeps the shutdown at the end of every test quick.
        self._thread = threading.Thread(target=server.serve_forever, args=(0.05,), name=name, daemon=True)
        self._thread.start()

    def stop(self) -> None:
        self._released.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)
