"""The client's version: the project's one version, from its file VERSION (board_client/VERSION
in the package), in Python's spelling ("0.5.0-alpha.11" is 0.5.0a11)."""

import re
from pathlib import Path

_PRE_RELEASES = {"alpha": "a", "beta": "b", "rc": "rc"}


def _python_spelling(version: str) -> str:
    return re.sub(r"-(alpha|beta|rc)\.?", lambda found: _PRE_RELEASES[found[1]], version)


__version__ = _python_spelling(
    (Path(__file__).resolve().parent / "VERSION").read_text(encoding="utf-8").strip())
