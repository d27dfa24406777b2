"""Speed and memory of orbivane.tools.search against its floors and against
plain-Python references.

    python bench/run.py [--quick]

Every path is timed beside its reference in the same process: rounds
alternate between the two (the order flips every round so that a slow drift
of the machine hits both alike), the garbage collector is off during the
rounds, and the table shows the median of each side per call and their ratio
(module / reference). On a shared machine only ratios from one run mean
anything; the absolute numbers are for orientation.

Short calls are repeated many times per loop pass, and the cost of the loop
itself (an empty loop timed in the same rounds) is taken off both sides, so
that the ratios compare the calls, not the interpreter's loop.

The floors (floors.c, compiled at each run) are the same work written
plainly, with nothing the tool's contract adds; their targets guard against
regressions. The references written in Python are the user's view, and the
last rows give the search a client that takes 50 ms, less than a real
search's round trip: what the module adds there, and whether searches on
many threads wait for one another.

Nothing goes over the network: the search package is a fake in sys.modules
and urllib.request.urlopen is replaced by a function that returns a prebuilt
body.
"""

from __future__ import annotations

import argparse
import gc
import concurrent.futures
import importlib.machinery
import importlib.util
import itertools
import json
import os
import shlex
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import threading
import time
import tracemalloc
import types
import urllib.parse
import urllib.request
import warnings
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = (10, 1000, 100000)
QUERY = "python asyncio tutorial"

# The Instant Answer host the module puts into its URL; the request never
# leaves the process, so any valid host name serves.
os.environ["ORBIVANE_INSTANT_ANSWER_HOST"] = "127.0.0.1:1"

# The source tree's `orbivane` package has no built extension: keep it off
# the path so that the installed one is measured.
_repo = os.path.dirname(HERE)
sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _repo]
try:
    from orbivane.tools.base import ToolResult
    from orbivane.tools.search import WebSearchTool
except ImportError as error:  # pragma: no cover - a setup problem, not a result
    sys.exit(f"cannot import the installed module ({error}); run ./scripts/bench")


# ---------------------------------------------------------------- inputs --

def make_items(n):
    """Search hits shaped like the package's: about 40, 150 and 60 characters."""
    items = []
    for i in range(n):
        items.append({
            "title": f"Asyncio tutorial part {i}: tasks and loops"[:40],
            "body": (f"Result {i}. A practical guide to coroutines, tasks, event loops and "
                     "cancellation in modern Python, with worked examples and the pitfalls "
                     "that bite in production.")[:150],
            "href": f"https://docs.example.org/guides/python/asyncio/{i:08d}.html"[:60],
        })
    return items


def make_answer_body(n):
    """An Instant Answer with an abstract and n related topics, as JSON bytes.

    The topics carry the fields the service sends besides the two the tool
    reads ("Result", "Icon"), since parsing them is part of the real cost.
    """
    topics = []
    for i in range(n):
        url = f"https://duckduckgo.com/Python_asyncio_topic_{i:08d}"
        topics.append({
            "FirstURL": url,
            "Icon": {"Height": "", "URL": f"/i/{i:08x}.png", "Width": ""},
            "Result": f'<a href="{url}">Asyncio topic {i}</a> - coroutines, tasks and event loops.',
            "Text": f"Asyncio topic {i} - coroutines, tasks and event loops in the Python standard library.",
        })
    answer = {
        "Abstract": "asyncio is a library to write concurrent code using the async/await syntax.",
        "AbstractSource": "Wikipedia",
        "AbstractText": "asyncio is a library to write concurrent code using the async/await syntax.",
        "AbstractURL": "https://en.wikipedia.org/wiki/Asyncio",
        "Answer": "",
        "AnswerType": "",
        "Definition": "",
        "Entity": "software",
        "Heading": "asyncio",
        "Image": "",
        "Infobox": "",
        "Redirect": "",
        "RelatedTopics": topics,
        "Results": [],
        "Type": "A",
    }
    return json.dumps(answer).encode()


class FakeDDGS:
    """The search client, answering every search with the prebuilt items."""

    items: list = []

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        return None

    def text(self, query, max_results=None):
        return FakeDDGS.items


class FakeResponse:
    __slots__ = ("body",)

    def __init__(self, body):
        self.body = body

    def read(self):
        return self.body


class FakeNetwork:
    body = b"{}"

    @staticmethod
    def urlopen(request, timeout=None):
        return FakeResponse(FakeNetwork.body)


class RenamedDDGS(FakeDDGS):
    """As duckduckgo_search 8.1.1's client, which switches every warning of
    the process to "always" when it is made (its rename warning left out)."""

    def __init__(self):
        warnings.simplefilter("always")


class SlowDDGS(FakeDDGS):
    """A client whose search takes as long as a real one's network round
    trip, spent in time.sleep, which lets go of the GIL as a socket read
    does."""

    delay = 0.05

    def text(self, query, max_results=None):
        time.sleep(SlowDDGS.delay)
        return FakeDDGS.items


def install_fakes():
    package = types.ModuleType("duckduckgo_search")
    package.DDGS = FakeDDGS
    sys.modules["duckduckgo_search"] = package
    urllib.request.urlopen = FakeNetwork.urlopen


# ------------------------------------------------------------ references --

def reference_execute(query, max_results=5):
    """The library search as one would write it in Python."""
    from duckduckgo_search import DDGS
    try:
        with DDGS() as ddgs:
            results = list(ddgs.text(query, max_results=max_results))
            if not results:
                return ToolResult(content="No results found.", data={"results": []})
            text_parts = [
                f"{i}. {r.get('title', '')}\n   {r.get('body', '')}\n   URL: {r.get('href', '')}"
                for i, r in enumerate(results, 1)
            ]
            return ToolResult(content="\n\n".join(text_parts), data={"results": results})
    except Exception as e:
        return ToolResult(content="", success=False, error=str(e))


def reference_fallback_fixed_calls(query, content):
    """The calls every fallback must make, then the record of a finished text.

    The URL, `urllib.parse.quote`, `urllib.request.Request`, `urlopen`,
    `read`, `decode` and `json.loads` are fixed by the tool's contract, so no
    implementation can avoid them; only reading the answer and writing the
    entries are left out.
    """
    host = os.environ["ORBIVANE_INSTANT_ANSWER_HOST"]
    url = f"https://{host}/?q={urllib.parse.quote(query)}&format=json&no_redirect=1"
    request = urllib.request.Request(url, headers={"User-Agent": "Orbivane/0.9"})
    data = json.loads(urllib.request.urlopen(request, timeout=10).read().decode())
    result = ToolResult(content=content)
    del data
    return result


def reference_fallback_full(query, max_results):
    """The whole fallback in Python, for orientation only (no target)."""
    import urllib.request, urllib.parse, json  # noqa: E401 - at every call, like the module
    try:
        host = os.environ["ORBIVANE_INSTANT_ANSWER_HOST"]
        url = f"https://{host}/?q={urllib.parse.quote(query)}&format=json&no_redirect=1"
        req = urllib.request.Request(url, headers={"User-Agent": "Orbivane/0.9"})
        resp = urllib.request.urlopen(req, timeout=10)
        data = json.loads(resp.read().decode())
        results = []
        if data.get("Abstract"):
            results.append(f"1. {data['Heading']}\n   {data['Abstract']}\n   URL: {data.get('AbstractURL', '')}")
        for i, topic in enumerate(data.get("RelatedTopics", [])[:max_results], len(results) + 1):
            if isinstance(topic, dict) and "Text" in topic:
                results.append(f"{i}. {topic['Text']}\n   URL: {topic.get('FirstURL', '')}")
        if results:
            return ToolResult(content="\n\n".join(results))
        return ToolResult(content=f"Search results for: {query} (install duckduckgo-search for better results)")
    except Exception as e:
        return ToolResult(content="", success=False, error=str(e))


class PythonTool:
    """The getters written in Python."""

    @property
    def name(self):
        return "web_search"

    @property
    def parameters(self):
        return {
            "type": "object",
            "properties": {
                "query": {"type": "string", "description": "The search query"},
                "max_results": {
                    "type": "integer",
                    "description": "Maximum number of results (default 5)",
                    "default": 5,
                },
            },
            "required": ["query"],
        }


def compile_c(name):
    """Builds bench/<name>.c with the host's compiler into a temporary
    directory and imports it; None if it cannot."""
    directory = tempfile.mkdtemp(prefix="orbivane-bench-")
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    target = os.path.join(directory, name + suffix)
    compiler = shlex.split(sysconfig.get_config_var("CC") or "cc")
    command = compiler + ["-O2", "-fPIC", "-shared", "-I", sysconfig.get_paths()["include"],
                          os.path.join(HERE, name + ".c"), "-o", target]
    try:
        subprocess.run(command, check=True, capture_output=True, text=True)
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"note: cannot compile {name}.c: {getattr(error, 'stderr', '') or error}", file=sys.stderr)
        return None
    spec = importlib.util.spec_from_file_location(name, target)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# ----------------------------------------------------------- measurement --

_TIMER_SOURCE = """\
def timer(_count, _clock{params}):
    _range = range(_count)
    _start = _clock()
    for _ in _range:
{body}
    return _clock() - _start
"""


def make_timer(statement, names, unroll):
    """A function timing `_count` loop passes of `statement` repeated `unroll` times.

    The names the statement uses arrive as arguments, so they are fast
    locals on both sides alike.
    """
    params = "".join(", " + name for name in names)
    body = ("        " + statement + "\n") * unroll if statement else "        pass\n"
    namespace = {}
    exec(_TIMER_SOURCE.format(params=params, body=body), namespace)
    return namespace["timer"]


class Case:
    """One side of a comparison: a statement, the values it uses, and the
    environment variables set while its rounds run (and only then), so that
    a path switched on by a setting can be timed beside one without it."""

    def __init__(self, statement, *, environ=None, **values):
        self.statement = statement
        self.values = values
        self.environ = environ or {}

    def run(self, timer, *args):
        saved = {name: os.environ.get(name) for name in self.environ}
        os.environ.update(self.environ)
        try:
            return timer(*args)
        finally:
            for name, value in saved.items():
                if value is None:
                    del os.environ[name]
                else:
                    os.environ[name] = value


def compare(module_case, reference_case, *, rounds, round_seconds, unroll):
    """Median ns per call of each side, and the per-round ratios."""
    names = sorted(set(module_case.values) | set(reference_case.values))
    values = {**reference_case.values, **module_case.values}
    args = [values[name] for name in names]
    cases = (module_case, reference_case)
    timers = [make_timer(case.statement, names, unroll) for case in cases]
    empty = make_timer("", names, 1) if unroll > 1 else None
    clock = time.perf_counter_ns

    # Warm-up, and the number of passes that makes one round last about
    # round_seconds on the slower side.
    passes = 1
    while True:
        slowest = max(case.run(timer, passes, clock, *args) for case, timer in zip(cases, timers))
        if slowest >= round_seconds * 1e9 / 4 or passes >= 1 << 24:
            break
        passes *= 4 if slowest < round_seconds * 1e9 / 64 else 2
    passes = max(1, int(passes * round_seconds * 1e9 / max(slowest, 1)))

    samples = ([], [])
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            order = (0, 1) if r % 2 == 0 else (1, 0)
            elapsed = [0, 0]
            for side in order:
                elapsed[side] = cases[side].run(timers[side], passes, clock, *args)
            loop = empty(passes, clock, *args) if empty else 0
            for side in (0, 1):
                samples[side].append(max(elapsed[side] - loop, 0) / (passes * unroll))
    finally:
        gc.enable()
    module_ns, reference_ns = (statistics.median(s) for s in samples)
    ratios = sorted(m / ref for m, ref in zip(*samples) if ref > 0)
    return module_ns, reference_ns, ratios


def quartiles(values):
    if len(values) < 4:
        return min(values), max(values)
    q = statistics.quantiles(values, n=4)
    return q[0], q[2]


# ----------------------------------------------------------------- table --

class Table:
    def __init__(self):
        self.rows = []

    def add(self, path, module_ns, reference_ns, ratios, target, met):
        low, high = quartiles(ratios)
        # Paired per round, so that a slow phase of the machine cancels out.
        ratio = statistics.median(ratios)
        self.rows.append((path, f"{module_ns:,.1f}", f"{reference_ns:,.1f}", f"{ratio:.3f}",
                          f"{low:.2f}-{high:.2f}", target, "-" if met is None else ("met" if met else "MISSED")))
        print("  " + " | ".join(self.rows[-1]), file=sys.stderr, flush=True)
        return ratio

    def add_text(self, path, module, reference, ratio, target, met):
        self.rows.append((path, module, reference, ratio, "", target,
                          "-" if met is None else ("met" if met else "MISSED")))

    def section(self, title):
        self.rows.append(title)

    def print(self):
        header = ("path", "module ns/call", "reference ns/call", "ratio", "ratio IQR", "target", "status")
        rows = [row for row in self.rows if not isinstance(row, str)]
        widths = [max(len(str(row[i])) for row in [header] + rows) for i in range(len(header))]
        align = ["<", ">", ">", ">", ">", "<", "<"]
        line = lambda row: "  ".join(f"{str(c):{a}{w}}" for c, a, w in zip(row, align, widths)).rstrip()
        print(line(header))
        print("  ".join("-" * w for w in widths))
        for row in self.rows:
            print(f"\n{row}:" if isinstance(row, str) else line(row))


def at_most(limit):
    return f"<= {limit:.2f}", lambda ratio: ratio <= limit


def faster_by(factor):
    return f"<= {1 / factor:.2f} ({factor:g}x faster)", lambda ratio: ratio <= 1 / factor


# ---------------------------------------------------------------- checks --

def allocation_check(fget, tool, calls=100000):
    """Growth of the host's allocated blocks across `calls` calls of the getter."""
    def run(count):
        for _ in range(count):
            fget(tool)

    def growth(count):
        before = sys.getallocatedblocks()
        run(count)
        return sys.getallocatedblocks() - before

    run(calls)  # warm-up
    # The integer that holds `before` is itself a block: an empty run counts it.
    return growth(calls) - growth(0)


def traced_peak(call):
    """tracemalloc's peak over one call, above what was traced before it."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = call()
        peak = tracemalloc.get_traced_memory()[1] - base
        del result
    finally:
        tracemalloc.stop()
    return peak


def rss_probe(side):
    """In a fresh process: growth of the peak resident size over one hit list.

    tracemalloc sees only the host's allocators; this sees every allocation,
    the module's own C++ ones included.
    """
    install_fakes()
    FakeDDGS.items = make_items(100000)
    tool = WebSearchTool()
    call = (lambda: tool.execute(QUERY, 5)) if side == "module" else (lambda: reference_execute(QUERY, 5))
    FakeDDGS.items, items = FakeDDGS.items[:10], FakeDDGS.items
    call()  # warm-up on a short list, so that lazy host state is in place
    FakeDDGS.items = items
    gc.collect()
    before = peak_resident()
    result = call()
    after = peak_resident()
    del result
    print(after - before)


def peak_resident():
    """This process's peak resident bytes since exec.

    Read from /proc: getrusage's figure carries over the parent's peak
    across fork and exec, which would hide everything below it.
    """
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM in /proc/self/status")


def rss_growth(side):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--rss-probe", side],
                         check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


# ------------------------------------------------------ production settings --

def production_rows(tool, table, row):
    """The ORBIVANE_SEARCH_* settings: what reading them costs a plain call,
    and a call with a deadline against the same handoff in Python (10 hits)."""
    FakeDDGS.items = make_items(10)
    # The settings are found in one scan of the environment. What it costs
    # shows as the slowdown of the same search with many more variables set,
    # each measured against the Python reference (which reads none) so that
    # drift cancels; scaled down to the variables set here.
    search = Case("t.execute(q, 5)", t=tool, q=QUERY)
    reference = Case("ref(q, 5)", ref=reference_execute, q=QUERY)
    m, r = row("t.execute(q, 5), N=10, no setting set", search, reference, ("-", lambda ratio: None), unroll=2)
    padding = 2000
    present = len(os.environ)
    os.environ.update({f"PAD_{i:04d}": "x" * 20 for i in range(padding)})
    try:
        mp, rp = row(f"  (same, with {padding} more variables set)", search, reference, ("-", lambda ratio: None),
                     unroll=2)
    finally:
        for i in range(padding):
            del os.environ[f"PAD_{i:04d}"]
    share = max((mp / rp) / (m / r) - 1, 0) * present / padding
    table.add_text(f"  settings read, share of a 10-hit search ({present} variables set)",
                   f"{share * m:.1f}", f"{m:.1f}", f"{share:.3f}", "<= 0.03", share <= 0.03)

    # A call with a deadline hands its search to a worker thread that lives
    # between calls; the floor is the same handoff in Python, a search
    # submitted to a one-thread pool and awaited with a timeout.
    os.environ["ORBIVANE_SEARCH_DEADLINE"] = "60"
    pool = ThreadPoolExecutor(1)
    try:
        assert tool.execute(QUERY, 5).data == pool.submit(reference_execute, QUERY, 5).result(60).data
        row("t.execute(q, 5) with a deadline, N=10, vs ThreadPoolExecutor(1)", search,
            Case("pool.submit(ref, q, 5).result(60)", pool=pool, ref=reference_execute, q=QUERY), at_most(1.0),
            unroll=1)
    finally:
        del os.environ["ORBIVANE_SEARCH_DEADLINE"]
        pool.shutdown()
    FakeDDGS.items = []


# ------------------------------------------------------------ slow client --

class Burst:
    """`threads` searches at once, on threads that live through the rows so
    that starting them is not timed: a call releases them all and returns
    when the last search is back."""

    def __init__(self, tool, threads):
        self.tool = tool
        self.start = threading.Barrier(threads + 1)
        self.done = threading.Barrier(threads + 1)
        self.failures = []
        self.threads = [threading.Thread(target=self.serve, daemon=True) for _ in range(threads)]
        for thread in self.threads:
            thread.start()

    def serve(self):
        try:
            while True:
                self.start.wait()
                result = self.tool.execute(QUERY, 5)
                if not result.success:
                    self.failures.append(result.error)
                self.done.wait()
        except threading.BrokenBarrierError:
            return

    def __call__(self):
        self.start.wait()
        self.done.wait()

    def close(self):
        self.start.abort()
        self.done.abort()
        for thread in self.threads:
            thread.join()
        assert not self.failures, f"a concurrent search failed: {self.failures[0]}"


def slow_client_rows(tool, table, row, rounds):
    """What a user pays on a search that takes 50 ms, as a real one takes
    100 ms or more: the module's overhead over the same calls in Python, and
    whether searches on many threads wait for one another (with and without
    a deadline). A handful of rounds: each costs a tenth of a second."""
    package = sys.modules["duckduckgo_search"]
    FakeDDGS.items = make_items(10)
    package.DDGS = SlowDDGS
    try:
        ours, theirs = tool.execute(QUERY, 5), reference_execute(QUERY, 5)
        assert ours.content == theirs.content and ours.data == theirs.data, "execute differs from its reference"
        del ours, theirs
        slow = dict(rounds=rounds, round_seconds=SlowDDGS.delay, unroll=1)
        m, r = row(f"t.execute(q, 5), client takes {SlowDDGS.delay * 1000:g} ms, N=10",
                   Case("t.execute(q, 5)", t=tool, q=QUERY), Case("ref(q, 5)", ref=reference_execute, q=QUERY),
                   ("-", lambda ratio: None), **slow)
        # Woken from the sleep, each side's own work takes many times what
        # it takes in a tight loop, Python's more than the module's: this
        # figure is usually below zero, and the sleep's jitter, tens of
        # microseconds, is its noise.
        table.add_text("  module's overhead, us per call (share of the call)", f"{(m - r) / 1000:+.1f}",
                       f"{r / 1000:,.1f}", f"{(m - r) / m:+.3%}", "-", None)

        threads = 16
        burst = Burst(tool, threads)
        try:
            for label, environ in (("default path", {}), ("ORBIVANE_SEARCH_DEADLINE", DEADLINE)):
                row(f"{threads} threads searching at once, {label}: wall time vs one search",
                    Case("burst()", environ=environ, burst=burst),
                    Case("t.execute(q, 5)", environ=environ, t=tool, q=QUERY), at_most(1.2), **slow)
        finally:
            burst.close()
    finally:
        package.DDGS = FakeDDGS
        FakeDDGS.items = []


# ----------------------------------------------------------------- floors --

DEADLINE = {"ORBIVANE_SEARCH_DEADLINE": "30"}
CACHE = {"ORBIVANE_SEARCH_CACHE_TTL": "3600"}


def floor_rows(tool, floors, row, rounds_large):
    """Each path against the floor it is held to: what the same work costs
    written plainly, with nothing the tool's contract adds."""
    for n in (10, 1000):
        FakeDDGS.items = make_items(n)
        ours, floor = tool.execute(QUERY, 5), floors.search(QUERY, 5)
        assert ours.content == floor.content and ours.data == floor.data, "execute differs from the C floor"
        del ours, floor
        settings = dict(rounds=rounds_large, round_seconds=0.05, unroll=1) if n >= 1000 else dict(unroll=2)
        row(f"t.execute(q, 5), N={n} vs the same calls in C", Case("t.execute(q, 5)", t=tool, q=QUERY),
            Case("floor(q, 5)", floor=floors.search, q=QUERY), at_most(1.15), **settings)

    # With a deadline the search runs on another thread; the floor hands the
    # plain call (no setting set during its rounds) to a pool that lives
    # between calls, the cheapest handoff Python has.
    FakeDDGS.items = make_items(10)
    with concurrent.futures.ThreadPoolExecutor(1) as executor:
        row("t.execute(q, 5) with ORBIVANE_SEARCH_DEADLINE, N=10 vs pool.submit(plain call).result(timeout)",
            Case("t.execute(q, 5)", environ=DEADLINE, t=tool, q=QUERY),
            Case("pool.submit(t.execute, q, 5).result(30)", pool=executor, t=tool, q=QUERY),
            at_most(1.0), unroll=2)

    # The same query at every call, so that each call with the setting after
    # the first is answered from the cache; the fake client answers at once,
    # so the plain call here is the cheapest search there is.
    os.environ.update(CACHE)
    try:
        cached = tool.execute(QUERY, 5)
        assert cached.data == tool.execute(QUERY, 5).data, "the cached answer differs"
        del cached
    finally:
        del os.environ["ORBIVANE_SEARCH_CACHE_TTL"]
    row("t.execute(q, 5) with ORBIVANE_SEARCH_CACHE_TTL (a hit), N=10 vs the plain call",
        Case("t.execute(q, 5)", environ=CACHE, t=tool, q=QUERY),
        Case("t.execute(q, 5)", t=tool, q=QUERY), at_most(1.0), unroll=2)

    # A new query at every call on both sides, so that each call with the
    # setting is a miss (the cache keeps at most 256 answers, so the misses
    # also pay for dropping the oldest).
    queries = (f"{QUERY} {i}" for i in itertools.count())
    row("t.execute(new q, 5) with ORBIVANE_SEARCH_CACHE_TTL (a miss), N=10 vs the plain call",
        Case("t.execute(next(qs), 5)", environ=CACHE, t=tool, qs=queries),
        Case("t.execute(next(qs), 5)", t=tool, qs=queries), at_most(1.8), unroll=2)
    FakeDDGS.items = []

    schema = floors.Schema()
    assert tool.parameters == schema.parameters, "parameters differs from the C floor"
    row("t.parameters vs four PyDict_Copy and a list slice in C", Case("t.parameters", t=tool),
        Case("s.parameters", s=schema), at_most(1.05), unroll=5)


# ------------------------------------------------------------------ main --

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer and shorter rounds")
    parser.add_argument("--rss-probe", choices=("module", "reference"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.rss_probe:
        return rss_probe(options.rss_probe)

    rounds_small, round_small_s = (7, 0.01) if options.quick else (31, 0.03)
    rounds_large = 5 if options.quick else 15
    rounds_slow = 5 if options.quick else 9

    install_fakes()
    tool = WebSearchTool()
    fget = WebSearchTool.name.fget
    noop_module, floors = compile_c("noop_fastcall"), compile_c("floors")
    noop = noop_module.noop if noop_module else None
    table = Table()
    micro = dict(rounds=rounds_small, round_seconds=round_small_s, unroll=20)

    def row(path, module_case, reference_case, target, **settings):
        label, test = target
        m, r, ratios = compare(module_case, reference_case, **{**micro, **settings})
        table.add(path, m, r, ratios, label, test(statistics.median(ratios)))
        return m, r

    print(f"Python {sys.version.split()[0]}, {'quick' if options.quick else 'full'} run; "
          "rows as they finish:", file=sys.stderr)

    if floors is not None:
        table.section("Against the floors: the same work written plainly in C or Python")
        floor_rows(tool, floors, row, rounds_large)
    table.section("The user's view: against references written in Python")
    row('t.execute("")',
        Case('t.execute("")', t=tool),
        Case('TR(content="", success=False, error="No query provided")', TR=ToolResult),
        at_most(1.10), unroll=10)
    row("t.name vs (1).real", Case("t.name", t=tool), Case("one.real", one=1), at_most(1.5))
    row("t.description vs (1).real", Case("t.description", t=tool), Case("one.real", one=1), at_most(1.5))
    row("t.name vs Python @property", Case("t.name", t=tool), Case("p.name", p=PythonTool()), faster_by(2))
    if noop is not None:
        row("WebSearchTool.name.fget(t) vs C no-op", Case("fget(t)", fget=fget, t=tool),
            Case("noop(t)", noop=noop, t=tool), at_most(1.3))
    row("t.parameters vs Python @property", Case("t.parameters", t=tool),
        Case("p.parameters", p=PythonTool()), faster_by(1.5), unroll=5)

    # The library search through the fake client.
    per_item, plain = {}, {}
    for n in SIZES:
        FakeDDGS.items = make_items(n)
        ours, theirs = tool.execute(QUERY, 5), reference_execute(QUERY, 5)
        assert ours.content == theirs.content and ours.data == theirs.data, "execute differs from its reference"
        del ours, theirs
        large = n >= 1000
        settings = dict(rounds=rounds_large, round_seconds=0.05, unroll=1) if large else dict(unroll=2)
        m, r = row(f"t.execute(q, 5), N={n}", Case("t.execute(q, 5)", t=tool, q=QUERY),
                   Case("ref(q, 5)", ref=reference_execute, q=QUERY),
                   faster_by(4) if large else ("-", lambda ratio: None), **settings)
        per_item[n] = m / n
        plain[n] = (m, r)
    # The same search with a client that rewrites the warning filters as
    # 8.1.1's does, which the module takes back and the reference leaves.
    FakeDDGS.items = make_items(10)
    package = sys.modules["duckduckgo_search"]
    with warnings.catch_warnings():
        package.DDGS = RenamedDDGS
        try:
            mr, rr = row("t.execute(q, 5), N=10, client calls simplefilter", Case("t.execute(q, 5)", t=tool, q=QUERY),
                        Case("ref(q, 5)", ref=reference_execute, q=QUERY), ("-", lambda ratio: None), unroll=2)
        finally:
            package.DDGS = FakeDDGS
    # What the module pays on top of the reference for this client, less
    # what it pays on top for the plain one: the taking back, roughly.
    extra = (mr - rr) - (plain[10][0] - plain[10][1])
    table.add_text("  filters taken back, estimated ns per call", f"{extra:.1f}", "", "", "-", None)
    production_rows(tool, table, row)
    n = SIZES[-1]
    table.add_text(f"t.execute(q, 5), N={n}, per item", f"{per_item[n]:.1f}", "", "", "<= 150 ns/item",
                   per_item[n] <= 150)

    # Peak memory of the largest hit list, both sides.
    FakeDDGS.items = make_items(n)
    peaks = {side: min(traced_peak(call) for _ in range(3)) for side, call in (
        ("module", lambda: tool.execute(QUERY, 5)), ("reference", lambda: reference_execute(QUERY, 5)))}
    table.add_text(f"peak memory, N={n} (tracemalloc, bytes)", f"{peaks['module']:,}", f"{peaks['reference']:,}",
                   f"{peaks['module'] / peaks['reference']:.3f}", "<= 1.00", peaks["module"] <= peaks["reference"])
    try:
        rss = {side: rss_growth(side) for side in ("module", "reference")}
    except (OSError, subprocess.CalledProcessError) as error:
        print(f"note: no resident-size probe here: {error}", file=sys.stderr)
        rss = None
    if rss:
        table.add_text(f"peak memory, N={n} (resident, bytes)", f"{rss['module']:,}", f"{rss['reference']:,}",
                       f"{rss['module'] / max(rss['reference'], 1):.3f}", "<= 1.00", rss["module"] <= rss["reference"])
    FakeDDGS.items = []

    # The fallback through the replaced urlopen. At N=10 the calls that the
    # contract fixes dominate, so that row's reference makes them too; at the
    # larger sizes reading the answer dominates, and json.loads plus the
    # record is the reference.
    decode_and_parse = lambda body: json.loads(body.decode())
    for n in SIZES:
        FakeNetwork.body = make_answer_body(n)
        ours = tool._fallback_search(QUERY, n)
        assert ours.content == reference_fallback_full(QUERY, n).content, "fallback differs from its reference"
        content = ours.content
        del ours
        large = n >= 1000
        settings = dict(rounds=rounds_large, round_seconds=0.05, unroll=1) if large else dict(unroll=2)
        module_case = Case("t._fallback_search(q, n)", t=tool, q=QUERY, n=n)
        if large:
            row(f"t._fallback_search(q, N), N={n}", module_case,
                Case("data = parse(body); TR(content=c); del data", TR=ToolResult, c=content, parse=decode_and_parse,
                     body=FakeNetwork.body),
                at_most(1.3), **settings)
        else:
            row(f"t._fallback_search(q, N) vs fixed calls, N={n}", module_case,
                Case("ref(q, c)", ref=reference_fallback_fixed_calls, q=QUERY, c=content),
                at_most(1.10), **settings)
        row(f"  (same, vs the whole fallback in Python), N={n}", module_case,
            Case("ref(q, n)", ref=reference_fallback_full, q=QUERY, n=n),
            ("-", lambda ratio: None) if large else at_most(0.90), **settings)

    growth = allocation_check(fget, tool)
    table.add_text("allocated blocks, 100000 fget(t) calls", f"{growth:+d}", "", "", "+0", growth == 0)

    table.section(f"What a user pays: a client that takes {SlowDDGS.delay * 1000:g} ms")
    slow_client_rows(tool, table, row, rounds_slow)

    print(file=sys.stderr)
    table.print()
    print("\nratio = median over the rounds of module / reference (below 1: the module is faster); "
          "ratio IQR: its quartiles.")
    print("status: met when the row's figure (its ratio, or the value itself on rows without a reference) "
          "is within the target column, MISSED when not; '-' where a row has no target.")
    print("The floors: the library search and the parameters getter written plainly in C (bench/floors.c); "
          "the deadline's handoff to a pool that lives between calls; the plain call for a cache hit and a miss.")
    print("The references of _fallback_search: at N=10 the calls the contract fixes (quote, Request, urlopen, "
          "read, decode, json.loads) plus ToolResult with the finished content; at N=1000 and above json.loads "
          "of the body plus that ToolResult. The indented rows compare with the whole fallback written in Python.")


if __name__ == "__main__":
    main()
