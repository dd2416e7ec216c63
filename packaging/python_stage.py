#!/usr/bin/python3
"""Stages the Python client for its Debian packages: builds its wheel with Debian's setuptools
(offline, from a copy of the source, so the source tree stays clean) and unpacks it as an
installer does, below OUT/dist-packages, with the console's program in OUT/bin.

    python_stage.py SOURCE OUT
"""

import contextlib
import io
import shutil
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
        import os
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


if __name__ == "__main__":
    main(Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve())
