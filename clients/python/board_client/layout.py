"""What a campaign records, whatever holds it (.npy files or a Zarr store): the layout of a
capture's row, the stimulus record, the sidecar's schema version and its times."""

from __future__ import annotations

import datetime
import os
from dataclasses import dataclass
from typing import Any, Dict, Mapping, Optional, Tuple, Union

import numpy as np

from board_client.errors import CampaignError

#: The sidecar's schema version this client writes and the newest it reads.
SCHEMA_VERSION = 2
#: The modes a store opens with, as h5py's and zarr's: "r" reads an existing campaign,
#: "r+" reads and appends to one, "w" creates one removing what is there, "w-" creates
#: one failing if anything is there, "a" appends to one or creates it.
MODES = ("r", "r+", "w", "w-", "a")

PathLike = Union[str, "os.PathLike[str]"]


def io_dtype(stimulus_length: int, answer_length: int) -> np.dtype[np.void]:
    """The record of X.io.npy for stimuli of at most `stimulus_length` bytes and answers of
    `answer_length` bytes: status '<u2' (0 = answer received, otherwise the service status
    of the transfer), stimulus_len '<u4', stimulus ('u1', (S,)), answer_len '<u4', answer
    ('u1', (A,)); unused bytes are 0."""
    return np.dtype([
        ("status", "<u2"),
        ("stimulus_len", "<u4"),
        ("stimulus", "u1", (stimulus_length,)),
        ("answer_len", "<u4"),
        ("answer", "u1", (answer_length,)),
    ])


def now() -> str:
    """The time as the sidecar records it: ISO 8601, UTC, to the second."""
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


def check_mode(mode: str) -> None:
    """ValueError unless `mode` is one of MODES."""
    if mode not in MODES:
        raise ValueError(f"mode={mode!r} is not accepted: one of {', '.join(MODES)}")


@dataclass(frozen=True)
class Layout:
    """What a campaign's store holds per capture: `count` captures planned, `channels`
    recorded (in the order of the second axis), `samples` per channel, the `io` record
    (None without a stimulus), and for a Zarr store `block`, the captures of one chunk
    along the first axis (the unit a fleet's board records)."""

    count: int
    channels: Tuple[int, ...]
    samples: int
    io: Optional[np.dtype[np.void]]
    block: Optional[int] = None


def layout_from(meta: Mapping[str, Any], where: object) -> Layout:
    """The layout a sidecar describes; CampaignError naming `where` when a key is missing
    or wrong."""
    try:
        stimulus = meta["stimulus"]
        io = None if stimulus is None else io_dtype(int(stimulus["stimulus_length"]),
                                                     int(stimulus["answer_length"]))
        block = meta.get("block")
        return Layout(int(meta["count"]), tuple(int(c) for c in meta["channels"]),
                      int(meta["samples"]), io, None if block is None else int(block))
    except (KeyError, TypeError, ValueError) as error:
        raise CampaignError(f"{where} is not a campaign sidecar: {error!r} is missing or "
                            "wrong") from None


def check_schema(meta: object, where: object) -> Dict[str, Any]:
    """`meta` as a sidecar of a schema this client reads; CampaignError naming `where`
    when it has no schema version or one newer than SCHEMA_VERSION."""
    if not isinstance(meta, dict) or not isinstance(meta.get("format"), int):
        raise CampaignError(f"{where} is not a campaign sidecar (no format)")
    version = meta["format"]
    if version > SCHEMA_VERSION:
        raise CampaignError(
            f"{where} has schema version {version}, newer than this client reads (up to "
            f"{SCHEMA_VERSION}): update board-client to open it"
        )
    if version < 1:
        raise CampaignError(f"{where} has an unknown schema version {version}")
    return meta


__all__ = [
    "Layout",
    "MODES",
    "PathLike",
    "SCHEMA_VERSION",
    "check_mode",
    "check_schema",
    "io_dtype",
    "layout_from",
    "now",
]
