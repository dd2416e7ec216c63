"""A web console for the board: every setting at a glance, a live oscilloscope, the serial
buses and the panel's status lines, in the browser.

    board-console --board 192.0.2.10            # then open http://127.0.0.1:8080/

It talks to the board with the Python client over one connection and serves the page on
loopback unless told otherwise.
"""

from typing import Optional, Sequence

from board_client.console.app import create_app
from board_client.console.link import BoardLink

__all__ = ["BoardLink", "create_app", "main"]


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The `board-console` program."""
    from board_client.console.__main__ import run

    return run(argv)
