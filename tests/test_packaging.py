"""The extension's wheel among other distributions, through real pip installs
into fresh virtual environments.

The wheel holds only what is the extension's own (in namespace folders), so
installed over a framework that owns `orbivane` and `orbivane.tools` it
changes none of the framework's files, and the tool derives from the
framework's own `Tool`.
"""

import base64
import hashlib
import json
import subprocess
import sys
import textwrap
import venv
import zipfile
from pathlib import Path

import pytest

from conftest import SOURCE_DIR, pip_build_args

pytestmark = pytest.mark.slow

# A framework with regular packages where the extension has namespace
# folders, and a contract of its own that the tool must pick up.
FRAMEWORK_FILES = {
    "orbivane/__init__.py": '"""The framework itself."""\nFRAMEWORK = "fake-framework 1.0"\n',
    "orbivane/tools/__init__.py": '"""The framework\'s tools."""\n',
    "orbivane/tools/base.py": textwrap.dedent('''\
        """The framework's tool contract, not the stand-in's."""
        import abc
        from dataclasses import dataclass, field


        @dataclass
        class ToolResult:
            content: str
            success: bool = True
            error: object = None
            data: dict = field(default_factory=dict)


        class Tool(abc.ABC):
            OWNER = "fake-framework"

            def function_schema(self):
                return {"name": self.name, "description": self.description, "parameters": self.parameters}
        '''),
}


def pip(target_python, *args):
    """This environment's pip, installing into the environment of `target_python`."""
    proc = subprocess.run([sys.executable, "-m", "pip", "--python", str(target_python), *args],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc


def make_wheel(directory, name, version, files):
    """A pure-Python wheel of `files`, written by hand: no build backend needed."""
    dist_info = f"{name}-{version}.dist-info"
    contents = dict(files)
    contents[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    contents[f"{dist_info}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, text in contents.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    record.append(f"{dist_info}/RECORD,,")
    contents[f"{dist_info}/RECORD"] = "\n".join(record) + "\n"
    path = Path(directory) / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(path, "w") as archive:
        for member, text in contents.items():
            archive.writestr(member, text)
    return path


@pytest.fixture(scope="session")
def extension_wheel(tmp_path_factory):
    """This project's wheel, built once per session from the sources.

    The build reuses the build directory of the regular install, so it only
    links again what scripts/test compiled.
    """
    if not (SOURCE_DIR / "pyproject.toml").is_file():
        pytest.skip(f"no sources at {SOURCE_DIR} (set ORBIVANE_SOURCE_DIR)")
    out = tmp_path_factory.mktemp("wheel")
    proc = subprocess.run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", *pip_build_args(),
                           "-w", str(out), str(SOURCE_DIR)], capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    [wheel] = out.glob("orbivane_tools_search-*.whl")
    return wheel


@pytest.fixture
def fresh_env(tmp_path):
    """A new virtual environment without pip of its own; returns (python, site-packages)."""
    root = tmp_path / "env"
    venv.EnvBuilder(with_pip=False).create(root)
    python = root / "bin" / "python"
    site = subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                          capture_output=True, text=True, check=True).stdout.strip()
    return python, Path(site)


def snapshot(site):
    return {name: (site / name).read_bytes() for name in FRAMEWORK_FILES}


def test_wheel_over_a_framework_keeps_its_files_and_base(extension_wheel, fresh_env, tmp_path):
    python, site = fresh_env
    with zipfile.ZipFile(extension_wheel) as archive:
        shipped = [n for n in archive.namelist() if not n.split("/")[0].endswith(".dist-info")]
    assert not [n for n in shipped if n.endswith("__init__.py")], shipped

    framework = make_wheel(tmp_path, "fake_framework", "1.0", FRAMEWORK_FILES)
    pip(python, "install", "-q", "--no-index", "--no-deps", str(framework))
    before = snapshot(site)
    assert {name: data.decode() for name, data in before.items()} == FRAMEWORK_FILES

    pip(python, "install", "-q", "--no-index", "--no-deps", str(extension_wheel))
    assert snapshot(site) == before
    proc = subprocess.run([str(python), "-c", textwrap.dedent("""
        import json
        import orbivane, orbivane.tools.base as base
        from orbivane.tools.search import WebSearchTool
        tool = WebSearchTool()
        print(json.dumps({
            "framework": orbivane.FRAMEWORK,
            "base is the framework's Tool": WebSearchTool.__bases__ == (base.Tool,),
            "owner": tool.OWNER,
            "record is the framework's": type(tool.execute("")) is base.ToolResult,
            "schema": tool.function_schema()["name"],
        }))
    """)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == {
        "framework": "fake-framework 1.0",
        "base is the framework's Tool": True,
        "owner": "fake-framework",
        "record is the framework's": True,
        "schema": "web_search",
    }

    # Taking the extension away takes only its own files with it.
    pip(python, "uninstall", "-q", "-y", "orbivane-tools-search")
    assert snapshot(site) == before
    left = sorted(str(p.relative_to(site)) for p in (site / "orbivane").rglob("*")
                  if p.is_file() and "__pycache__" not in p.parts)
    assert left == sorted(FRAMEWORK_FILES)
