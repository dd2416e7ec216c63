#!/usr/bin/python3
"""Stages the Python client for its Debian packages: builds its wheel with Debian's setuptools
(offline, from a copy of the source, so the source tree stays clean) and unpacks it as an
installer does, below OUT/dist-packages, with the console's program in OUT/bin and its manual
page, which the program prints from its own options, in OUT/man.

    python_stage.py SOURCE OUT
"""

import contextlib
import gzip
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

SCRIPT = '''#!/usr/bin/python3
"""board-console: the web console of the board (board_client.console)."""
import sys

from board_client.console import main

sys.exit(main())
'''


def main(source: Path, out: Path) -> None:
    if out.exists():
        shutil.rmtree(out)
    packages = out / "dist-packages"
    packages.mkdir(parents=True)
    with tempfile.TemporaryDirectory() as work:
        copy = Path(work) / "python"
        shutil.copytree(source, copy, ignore=shutil.ignore_patterns(
            "__pycache__", "build", "*.egg-info", "tests", "examples"))
        wheels = Path(work) / "wheels"
        wheels.mkdir()
        from setuptools import build_meta
        os.chdir(copy)
        # setuptools narrates every file; only a failure's account is shown.
        account = io.StringIO()
        try:
            with contextlib.redirect_stdout(account), contextlib.redirect_stderr(account):
                name = build_meta.build_wheel(str(wheels))
        except BaseException:
            sys.stderr.write(account.getvalue())
            raise
        with zipfile.ZipFile(wheels / name) as wheel:
            wheel.extractall(packages)
    for info in packages.glob("*.dist-info"):
        # dpkg keeps the list of the package's files; the installer's own record goes.
        (info / "RECORD").unlink(missing_ok=True)
        (info / "INSTALLER").write_text("debian\n")
    (out / "bin").mkdir()
    (out / "bin" / "board-console").write_text(SCRIPT)
    (out / "bin" / "board-console").chmod(0o755)
    # From the staged package, without writing byte-compiled files into it; compressed as
    # gzip -9n would, without a name or a time, so that the build is reproducible.
    manual = subprocess.run(
        [sys.executable, "-B", "-m", "board_client.console", "--man-page"],
        env=dict(os.environ, PYTHONPATH=str(packages), PYTHONDONTWRITEBYTECODE="1"),
        stdout=subprocess.PIPE, check=True).stdout
    (out / "man").mkdir()
    with open(out / "man" / "board-console.1.gz", "wb") as file:
        with gzip.GzipFile("", "wb", 9, file, mtime=0) as compressed:
            compressed.write(manual)


if __name__ == "__main__":
    main(Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve())
