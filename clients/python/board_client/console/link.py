"""The console's one connection to the board, used from one worker thread.

Every request of the console runs on that thread, one after another, so the page's settings,
captures, bus transfers and the periodic refresh never interleave on the wire. A lost
connection is noted and opened again by the next refresh.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
from typing import Callable, Optional, TypeVar

from board_client import Board, BoardConnectionError, MalformedResponse

T = TypeVar("T")


class NotConnected(Exception):
    """The board cannot be reached at the moment; the text says why."""


class BoardLink:
    """Runs calls on a `Board` in a single worker thread and keeps track of the connection."""

    def __init__(self, host: str, port: int, timeout: float):
        self.host = host
        self.port = port
        self.timeout = timeout
        self.connected = False
        self.error: Optional[str] = None
        self._board: Optional[Board] = None
        self._worker = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="board")

    @property
    def address(self) -> str:
        return f"{self.host}:{self.port}"

    def _run(self, call: Callable[[Board], T], connect: bool) -> T:
        if self._board is None:
            if not connect:
                raise NotConnected(self.error or f"not connected to {self.address}")
            try:
                self._board = Board(self.host, self.port, self.timeout)
            except BoardConnectionError as error:
                self.connected, self.error = False, str(error)
                raise NotConnected(self.error) from None
        try:
            result = call(self._board)
        except (BoardConnectionError, MalformedResponse) as error:
            # The client has closed the connection; the next refresh opens a new one.
            self._board = None
            self.connected, self.error = False, str(error)
            raise NotConnected(self.error) from None
        self.connected, self.error = True, None
        return result

    async def call(self, call: Callable[[Board], T], *, connect: bool = False) -> T:
        """`call(board)` on the worker thread. Only `connect=True` opens a connection that is
        not there; otherwise NotConnected is raised at once, so that requests from the page
        never wait for a board that does not answer."""
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._worker, self._run, call, connect)

    def close(self) -> None:
        self._worker.submit(self._close).result()
        self._worker.shutdown()

    def _close(self) -> None:
        if self._board is not None:
            self._board.close()
            self._board = None
