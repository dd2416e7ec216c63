"""Client of the board control service: one method per command, waveforms as arrays.

    from board_client import Board
    with Board("127.0.0.1") as board:
        board.osc_set_sample_length(4096)
        ch0, ch1 = board.capture(force=True)
"""

from board_client.board import Board, Reply
from board_client.errors import (
    BoardConnectionError,
    BoardError,
    MalformedResponse,
    RequestRefused,
)
from board_client.records import (
    COMMANDS,
    DEFAULT_PORT,
    Configuration,
    I2cConfig,
    SpiConfig,
    UartConfig,
)

__all__ = [
    "Board",
    "BoardConnectionError",
    "BoardError",
    "COMMANDS",
    "Configuration",
    "DEFAULT_PORT",
    "I2cConfig",
    "MalformedResponse",
    "Reply",
    "RequestRefused",
    "SpiConfig",
    "UartConfig",
]
