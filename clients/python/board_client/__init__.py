"""Client of the board control service: one method per command, waveforms as numpy arrays,
and acquisition campaigns recorded into .npy files.

    from board_client import Board
    with Board("127.0.0.1") as board:
        ch0, ch1 = board.capture(4096, sample_clock=48000, gains=(50, 50), force=True)
        board.campaign("traces", 1000, length=4096, force=True)

Modules, each on the public names of those before it: `errors` and `records`; `wire`
(frames, payload fields, the pipelined RequestStream); `scope` (Settings); `commands` (the
connection, one method per command, capture); `stimulus`; `store` (campaign files,
CampaignStore with h5py-style modes, load_campaign); `campaign` (Campaign, Acquisition);
`board` (Board). The web console, `board_client.console`, needs the "console" extra
(aiohttp).
"""

from board_client.board import Board
from board_client.campaign import Acquisition, Campaign, CampaignResult, Pipeline, StimulusFailure
from board_client.commands import Commands
from board_client.errors import (
    BoardConnectionError,
    BoardError,
    BoardTimeout,
    BusTimeout,
    CampaignError,
    CaptureRefused,
    ConnectionTimeout,
    MalformedResponse,
    RequestRefused,
    SettingRefused,
    StimulusFailed,
)
from board_client.records import (
    CLOCK_TABLE_KHZ,
    COMMANDS,
    DEFAULT_PORT,
    Configuration,
    I2cConfig,
    SpiConfig,
    UartConfig,
)
from board_client.scope import Settings
from board_client.stimulus import I2cStimulus, SpiStimulus, Stimulus, UartStimulus
from board_client.store import (
    SCHEMA_VERSION,
    CampaignData,
    CampaignStore,
    io_dtype,
    load_campaign,
)
from board_client.version import __version__
from board_client.wire import Reply, RequestStream

__all__ = [
    "Acquisition",
    "Board",
    "BoardConnectionError",
    "BoardError",
    "BoardTimeout",
    "BusTimeout",
    "CLOCK_TABLE_KHZ",
    "COMMANDS",
    "Campaign",
    "CampaignData",
    "CampaignError",
    "CampaignResult",
    "CampaignStore",
    "CaptureRefused",
    "Commands",
    "Configuration",
    "ConnectionTimeout",
    "DEFAULT_PORT",
    "I2cConfig",
    "I2cStimulus",
    "MalformedResponse",
    "Pipeline",
    "Reply",
    "RequestRefused",
    "RequestStream",
    "SCHEMA_VERSION",
    "SettingRefused",
    "Settings",
    "SpiConfig",
    "SpiStimulus",
    "StimulusFailed",
    "StimulusFailure",
    "Stimulus",
    "UartConfig",
    "UartStimulus",
    "__version__",
    "io_dtype",
    "load_campaign",
]
