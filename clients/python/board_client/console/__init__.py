"""A web console for the board: every setting at a glance, a live oscilloscope, the serial
buses and the panel's status lines, in the browser.

    board-console --board 192.0.2.10            # then open http://127.0.0.1:8080/

It talks to the board with the Python client over one connection and serves the page on
loopback unless told otherwise. The web server needs aiohttp (the "console" extra); without
it, importing this package and `board-console --help` still work, and the program says what
to install.
"""

from typing import TYPE_CHECKING, Optional, Sequence

from board_client.console.link import BoardLink

if TYPE_CHECKING:
    from board_client.console.app import create_app

__all__ = ["BoardLink", "create_app", "main"]


def __getattr__(name: str) -> object:
    # create_app is imported on first use, so that the program can start without aiohttp.
    if name == "create_app":
        from board_client.console.app import create_app

        return create_app
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The `board-console` program."""
    from board_client.console.__main__ import run

    return run(argv)
