"""`Board`: the connection with one method per command (board_client.commands), captures,
and campaigns."""

from __future__ import annotations

from typing import Any, Mapping, Optional, Sequence, Tuple

from board_client.campaign import Campaign, CampaignResult, Pipeline
from board_client.commands import Commands
from board_client.scope import Settings
from board_client.stimulus import Stimulus
from board_client.layout import PathLike


class Board(Commands):
    """One connection to the service: one method per command, `capture`, and `campaign`.
    Use it from one thread at a time; see Commands for the connection and its errors.

        with Board("127.0.0.1") as board:
            ch0, ch1 = board.capture(4096, gains=(50, 50), force=True)
    """

    def __enter__(self) -> "Board":
        return self

    def campaign(self, path: PathLike, count: int, *, length: Optional[int] = None,
                 channels: Sequence[int] = (0, 1), force: bool = False,
                 sample_clock: Optional[int] = None, target_clock: Optional[int] = None,
                 target_voltage: Optional[int] = None, phase: Optional[int] = None,
                 delay: Optional[int] = None, source: Optional[int] = None,
                 mode: Optional[int] = None, edge: Optional[int] = None,
                 level: Optional[int] = None,
                 gains: Tuple[Optional[int], Optional[int]] = (None, None),
                 stimulus: Optional[Stimulus] = None, on_stimulus_failure: str = "continue",
                 resume: bool = False, progress: Optional[bool] = None, depth: int = 64,
                 block: int = 1024 * 1024, wait: float = 5.0, ready_mask: int = 0x1,
                 metadata: Optional[Mapping[str, Any]] = None,
                 format: str = "npy") -> CampaignResult:
        """Runs `count` captures (1 to 2**62) into the files at `path` (X or X.npy: X.npy,
        X.io.npy with a stimulus, X.json; with `format` "zarr", the Zarr store X.zarr, which
        needs zarr) and returns a CampaignResult.

        Settings, None leaving the board's value (units and accepted values as Settings):
        `length` samples (1 to 134217728, rounded up to a multiple of 1024),
        `sample_clock` and `target_clock` kHz (4000, 8000, 12000, 24000, 48000, 65000),
        `target_voltage` mV (2000 to 4100), `phase` degrees (0 to 359), `delay` samples
        before the trigger, trigger `source` (0 N, 1 A, 2 B, 3 P), `mode` (0 E, 1 P),
        `edge` (0 U, 1 D, 2 E), `level` (-32768 to 32767), `gains` percent per channel (0
        to 100). `channels` recorded: (0, 1), (0,) or (1,). Pipeline (see Pipeline): `depth`
        (1 to 4096; 1 waits for each read-out before the next capture's requests),
        read-outs in blocks of `block` samples, a capture not complete is waited for `wait`
        seconds (BoardTimeout then), `ready_mask` the status bits of a complete capture.
        `force`, `stimulus`, `on_stimulus_failure`, `resume`, `progress` and `metadata` as
        Campaign.

        Raises TypeError/ValueError (bad arguments, before anything is sent or written),
        FileExistsError (files there, no `resume`), CampaignError, SettingRefused,
        CaptureRefused, StimulusFailed, BoardTimeout, BoardConnectionError: see Campaign
        and docs/campaigns.md.
        """
        settings = Settings(length=length, sample_clock=sample_clock,
                            target_clock=target_clock, target_voltage=target_voltage,
                            phase=phase, delay=delay, source=source, mode=mode, edge=edge,
                            level=level, gains=gains)
        pipeline = Pipeline(depth=depth, block=block, wait=wait, ready_mask=ready_mask)
        return Campaign(self, path, count, settings=settings, channels=channels, force=force,
                        stimulus=stimulus, on_stimulus_failure=on_stimulus_failure,
                        resume=resume, progress=progress, pipeline=pipeline,
                        metadata=metadata, format=format).run()
