"""The tests' fake search client: one well-behaved client, told what to do.

Tests in this process and child interpreters or programs alike use it (the
children import it from the tests' folder: ``run_python`` runs them there,
others put the folder on ``PYTHONPATH``) instead of carrying a client of
their own. It imports nothing beyond the standard library: an embedding
program that initialises the host again must avoid modules that do not
survive that on every host version (hashlib on 3.12.1, which pytest
imports).

    install_package(fake_client(delay=0.5, items=[...]))

Tests that watch every call the tool makes on its client use the recording
fake of fake_ddgs.py; a test whose point is an odd or hostile client class
writes that class itself.
"""

from __future__ import annotations

import sys
import time
import types

__all__ = ["PlainClient", "fake_client", "hits", "install_package"]


def hits(query, count):
    """What the client answers by default: ``count`` numbered hits about the query."""
    return [{"title": f"Hit {i}", "body": f"About {query}.", "href": f"https://example.org/{i}"}
            for i in range(1, count + 1)]


class PlainClient:
    """A well-behaved client, set up by class attributes (on a subclass, or
    on the class fake_client makes):

        delay     text() first waits that many seconds
        errors    a list, the searches to come: each takes the first one
                  off and raises it, or answers when it is None
        error     raised by every search
        on_text   a method on_text(self, query, max_results), run after the
                  wait; what it returns, unless None, is the answer
        items     the answer, as a new list; by default hits(query, max_results)
        received  a list: each query, as handed on
        made      a list: each client, as it is made

    A client keeps the keywords it was made with as ``options``, and those
    of its last text() call as ``text_options``.
    """

    delay = 0.0
    errors: list | None = None
    error: BaseException | None = None
    on_text = None
    items = None
    received: list | None = None
    made: list | None = None

    def __init__(self, **options):
        self.options = options
        if self.made is not None:
            self.made.append(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None

    # `sleep` is bound here: an abandoned search may still wait while the
    # host finalises, when this module's globals may be gone.
    def text(self, query, max_results, sleep=time.sleep, **options):
        self.text_options = options
        if self.received is not None:
            self.received.append(query)
        if self.delay:
            sleep(self.delay)
        if self.errors:
            error = self.errors.pop(0)
            if error is not None:
                raise error
        if self.error is not None:
            raise self.error
        if self.on_text is not None:
            answer = self.on_text(query, max_results)
            if answer is not None:
                return answer
        if self.items is not None:
            return list(self.items)
        return hits(query, max_results)


def fake_client(**settings):
    """A new client class with these class attributes (see PlainClient)."""
    return type("DDGS", (PlainClient,), settings)


def install_package(client, name="duckduckgo_search"):
    """Puts a package ``name`` whose DDGS is ``client`` into sys.modules."""
    module = types.ModuleType(name)
    module.DDGS = client
    sys.modules[name] = module
    return module
