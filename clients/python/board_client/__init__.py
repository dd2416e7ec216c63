"""Client of the board control service: one method per command, waveforms as numpy arrays,
and acquisition campaigns recorded into .npy files.

    from board_client import Board
    with Board("127.0.0.1") as board:
        board.osc_set_sample_length(4096)
        ch0, ch1 = board.capture(force=True)
        board.campaign("traces", 1000, length=4096, force=True)
"""

from board_client.board import Board, Reply
from board_client.campaign import (
    Campaign,
    CampaignData,
    CampaignResult,
    I2cStimulus,
    SpiStimulus,
    Stimulus,
    UartStimulus,
    io_dtype,
    load_campaign,
)
from board_client.errors import (
    BoardConnectionError,
    BoardError,
    BoardTimeout,
    CampaignError,
    CaptureRefused,
    ConnectionTimeout,
    MalformedResponse,
    RequestRefused,
    SettingRefused,
    StimulusFailed,
)
from board_client.records import (
    COMMANDS,
    DEFAULT_PORT,
    Configuration,
    I2cConfig,
    SpiConfig,
    UartConfig,
)

__version__ = "0.5.0"

__all__ = [
    "Board",
    "BoardConnectionError",
    "BoardError",
    "BoardTimeout",
    "COMMANDS",
    "Campaign",
    "CampaignData",
    "CampaignError",
    "CampaignResult",
    "CaptureRefused",
    "Configuration",
    "ConnectionTimeout",
    "DEFAULT_PORT",
    "I2cConfig",
    "I2cStimulus",
    "MalformedResponse",
    "Reply",
    "RequestRefused",
    "SettingRefused",
    "SpiConfig",
    "SpiStimulus",
    "StimulusFailed",
    "Stimulus",
    "UartConfig",
    "UartStimulus",
    "io_dtype",
    "load_campaign",
]
