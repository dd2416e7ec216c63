"""The client installs into a fresh virtual environment from the system's packages alone:

    python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation --no-index ./clients/python

(run here on a copy of clients/python, so that the build leaves nothing in the source tree);
then mypy --strict checks a user's script against the package installed there.
"""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import board_client
from conftest import CLIENT_ROOT
from test_typing import check_user_scripts

MODULES = {f"board_client/{name}.py" for name in (
    "__init__", "board", "campaign", "commands", "errors", "fleet", "layout", "records",
    "scope", "stimulus", "store", "version", "wire", "zarr_store", "console/__init__",
    "console/__main__", "console/app", "console/calibration", "console/link",
    "console/settings")}
ASSETS = {f"board_client/console/static/{name}" for name in (
    "index.html", "console.css", "console.js", "plot.js")}
PROBE = """
import json
import importlib.metadata as metadata
import board_client
from board_client import Board, Campaign, UartStimulus, load_campaign
print(json.dumps({
    "module": board_client.__file__,
    "version": board_client.__version__,
    "distribution": metadata.version("board-client"),
    "files": [str(path) for path in metadata.files("board-client")],
    "requires": metadata.requires("board-client"),
}))
"""


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, timeout=300, **options)


def test_pip_installs_the_client_into_a_fresh_virtual_environment(tmp_path):
    source = tmp_path / "python"
    shutil.copytree(CLIENT_ROOT, source,
                    ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    venv = tmp_path / "venv"
    environment = {name: value for name, value in os.environ.items() if name != "PYTHONPATH"}
    environment.update(PIP_CACHE_DIR=str(tmp_path / "pip-cache"),
                       PIP_DISABLE_PIP_VERSION_CHECK="1")

    created = run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                  env=environment)
    if created.returncode != 0:
        pytest.fail("cannot create a virtual environment; on Debian install python3-venv:\n"
                    + created.stdout + created.stderr, pytrace=False)
    installed = run([str(venv / "bin" / "pip"), "install", "--no-build-isolation",
                     "--no-index", str(source)], env=environment, cwd=tmp_path)
    assert installed.returncode == 0, installed.stdout + installed.stderr

    probe = run([str(venv / "bin" / "python"), "-c", PROBE], env=environment, cwd=tmp_path)
    assert probe.returncode == 0, probe.stderr
    report = json.loads(probe.stdout)
    assert Path(report["module"]).resolve().is_relative_to(venv.resolve())
    assert report["version"] == report["distribution"] == board_client.__version__
    assert {path for path in report["files"] if path.endswith(".py")} == MODULES
    assert ASSETS <= set(report["files"])
    assert "board_client/py.typed" in report["files"]
    assert not [path for path in report["files"] if "test" in path or "example" in path]
    assert sorted(report["requires"]) == [
        "aiohttp ; extra == 'console'", "dask ; extra == 'fleet'", "dask ; extra == 'zarr'",
        "distributed ; extra == 'fleet'", "numpy", "tqdm", "zarr ; extra == 'fleet'",
        "zarr ; extra == 'zarr'"]

    console = run([str(venv / "bin" / "board-console"), "--help"], env=environment,
                  cwd=tmp_path)
    assert console.returncode == 0 and "--listen HOST:PORT" in console.stdout, console.stderr

    # A user's script type-checks against the installed package (py.typed), and mypy
    # finds the mistakes in another.
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    check_user_scripts(venv / "bin" / "python", scripts)
