"""Native unit tests: C++ test programs built against the sources in src/."""

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
SOURCE_DIR = Path(os.environ.get("ORBIVANE_SOURCE_DIR") or TESTS.parent)


def find_compiler():
    for candidate in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if candidate and shutil.which(candidate):
            return shutil.which(candidate)
    return None


@pytest.fixture(scope="module")
def version_parsing(tmp_path_factory):
    """The version-parsing test program, built with the host's compiler.

    Built with the address and undefined-behaviour sanitizers where the
    toolchain has them, so a read past the end of the text fails the run
    instead of passing by luck.
    """
    compiler = find_compiler()
    if compiler is None:
        pytest.skip("no C++ compiler on PATH")
    if not (SOURCE_DIR / "src" / "host" / "version.h").is_file():
        pytest.skip(f"no sources at {SOURCE_DIR} (set ORBIVANE_SOURCE_DIR)")
    exe = tmp_path_factory.mktemp("native") / "test_version_parsing"
    command = [
        compiler, "-std=c++17", "-Wall", "-Wextra", "-Werror",
        f"-I{SOURCE_DIR / 'src' / 'host'}", f"-I{sysconfig.get_paths()['include']}",
        str(TESTS / "native" / "test_version_parsing.cpp"), "-o", str(exe),
    ]
    sanitized = subprocess.run(command + ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"],
                               capture_output=True, text=True)
    if sanitized.returncode != 0:
        plain = subprocess.run(command, capture_output=True, text=True)
        assert plain.returncode == 0, plain.stderr
    return exe


def test_version_parsing_table(version_parsing):
    proc = subprocess.run([str(version_parsing)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert proc.stdout.endswith(" passed, 0 failed\n")


def test_parses_the_running_hosts_version(version_parsing):
    # sys.version is the text the module reads at import.
    proc = subprocess.run([str(version_parsing), sys.version], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == "%d.%d\n" % sys.version_info[:2]


def test_every_unit_refuses_a_build_with_exceptions():
    # The module must not be built with C++ exceptions (src/host/build_rules.h
    # says why); each unit the build lists reaches the check.
    compiler = find_compiler()
    if compiler is None:
        pytest.skip("no C++ compiler on PATH")
    cmake = SOURCE_DIR / "CMakeLists.txt"
    if not cmake.is_file():
        pytest.skip(f"no sources at {SOURCE_DIR} (set ORBIVANE_SOURCE_DIR)")
    import re

    units = re.findall(r"^\s+(src/\S+\.cpp)$", cmake.read_text(), re.M)
    assert len(units) > 20
    base = [compiler, "-std=c++20", "-fsyntax-only", f"-I{SOURCE_DIR / 'src'}",
            f"-I{sysconfig.get_paths()['include']}"]
    for unit in units:
        refused = subprocess.run(base + ["-fexceptions", str(SOURCE_DIR / unit)], capture_output=True, text=True)
        assert refused.returncode != 0 and "must be built with -fno-exceptions" in refused.stderr, unit
    accepted = subprocess.run(base + ["-fno-exceptions", str(SOURCE_DIR / units[0])], capture_output=True, text=True)
    assert accepted.returncode == 0, accepted.stderr
