"""The README's Python examples, run as written in a fresh interpreter.

The blocks run one after the other in one process, as a reader would paste
them; the JSON block must be what the first one prints, and a comment line
right after a `print(...)` line is the output that call must print.
"""

import json
import re

import pytest

from conftest import SOURCE_DIR, run_python

README = SOURCE_DIR / "README.md"


def blocks(language):
    return re.findall(r"^```" + language + r"\n(.*?)^```", README.read_text(), re.S | re.M)


def printed_comments(code):
    """The comment lines standing right after a line that calls print."""
    lines = code.splitlines()
    return [after[2:] for line, after in zip(lines, lines[1:])
            if line.startswith("print(") and after.startswith("# ")]


@pytest.fixture
def python_blocks():
    if not README.is_file():
        pytest.skip(f"no README at {README} (set ORBIVANE_SOURCE_DIR)")
    found = blocks("python")
    assert found, "the README has no Python examples"
    return found


def test_readme_python_examples_run_as_written(python_blocks):
    # No search package: nothing the examples do may depend on the network.
    code = "import sys\nsys.modules['duckduckgo_search'] = None\n" + "\n".join(python_blocks)
    proc = run_python(code, env={"ORBIVANE_INSTANT_ANSWER_HOST": "127.0.0.1:1"})
    assert proc.returncode == 0, proc.stderr

    [schema] = blocks("json")
    decoder = json.JSONDecoder()
    printed, end = decoder.raw_decode(proc.stdout)
    assert printed == json.loads(schema)
    expected = [line for code in python_blocks for line in printed_comments(code)]
    assert expected, "the examples show no output"
    assert proc.stdout[end:].strip().splitlines() == expected
