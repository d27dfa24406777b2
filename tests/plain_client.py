"""A plain fake search client, for child interpreters and embedding programs.

They import it from the tests' folder (``run_python`` runs children there;
others put the folder on ``PYTHONPATH``) instead of carrying a client of
their own as code text. It imports nothing beyond the standard library: an
embedding program that initialises the host again must avoid modules that
do not survive that on every host version (hashlib on 3.12.1, which pytest
imports).
"""

from __future__ import annotations

import sys
import time
import types
from typing import Any, List

__all__ = ["PlainClient", "install_package"]


class PlainClient:
    """A well-behaved client: text() waits ``delay`` seconds, raises ``error``
    if one is set, then answers ``items``, or else ``max_results`` numbered
    hits about the query. ``received``, when a list, records each query as
    handed on. Subclass it to change any of these."""

    delay = 0.0
    error: BaseException | None = None
    items: Any = None
    received: List[Any] | None = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None

    # `sleep` is bound here: an abandoned search may still wait while the
    # host finalises, when this module's globals may be gone.
    def text(self, query, max_results, sleep=time.sleep):
        if self.received is not None:
            self.received.append(query)
        if self.delay:
            sleep(self.delay)
        if self.error is not None:
            raise self.error
        if self.items is not None:
            return list(self.items)
        return [{"title": f"Hit {i}", "body": f"About {query}.", "href": f"https://example.org/{i}"}
                for i in range(1, max_results + 1)]


def install_package(client, name="duckduckgo_search"):
    """Puts a package ``name`` whose DDGS is ``client`` into sys.modules."""
    module = types.ModuleType(name)
    module.DDGS = client
    sys.modules[name] = module
    return module
