"""A campaign in one Zarr store (a directory X.zarr), written by one board or by a fleet.

Arrays of the root group, the first axis the capture index, chunked along it by blocks of
`block` captures (the unit a fleet's board records; a chunk is written by its block's owner
only, so writers need no lock):

- traces: int16 (count, channels, samples); a chunk of long captures is split along the
  samples as well;
- board: int16 (count,): the index in the attribute "boards" of the board that recorded the
  capture, -1 while it is not recorded;
- with a stimulus: status '<u2' (0 = answer received, otherwise the service status of the
  transfer), stimulus_len '<u4', stimulus uint8 (count, S), answer_len '<u4', answer uint8
  (count, A), as the fields of the .npy campaign's stimulus record.

The root group's attributes hold the sidecar (the keys of the .npy campaign's X.json, plus
"block", "boards" and "id"). A block's arrays are written before its "board" chunk: a capture
counts as recorded once its board index is, so a process killed mid-block leaves that block
to be recorded again, never a row counted that was not recorded. Chunks are replaced
atomically (written to a new file, renamed over the old one).

Opened for writing, a store is locked (the file .lock in its directory): a second writer
gets a CampaignError. Workers of a fleet write their blocks without it, under the lock of
the campaign that gave them the blocks.
"""

from __future__ import annotations

import fcntl
import math
import os
import shutil
import uuid
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
import zarr  # type: ignore[import]
from numcodecs import Blosc  # type: ignore[import]
from numpy.typing import NDArray

from board_client.errors import CampaignError
from board_client.layout import (
    Layout,
    PathLike,
    SCHEMA_VERSION,
    check_mode,
    check_schema,
    io_dtype,
    layout_from,
    now,
)
from board_client.records import SAMPLE_DTYPE

#: The bytes of traces a chunk holds at most, and at least where a campaign has room for
#: 8 such blocks: a fleet's board records a block in one task, whose scheduling costs some
#: milliseconds.
MAX_CHUNK_BYTES = 16 * 1024 * 1024
MIN_CHUNK_BYTES = 8 * 1024 * 1024
#: The stimulus record's fields, each an array of the store.
IO_FIELDS = ("status", "stimulus_len", "stimulus", "answer_len", "answer")
#: The board index of a capture not recorded.
NOT_RECORDED = -1
_LOCK = ".lock"
# Rows of the board array read at once when looking for those not recorded.
_SCAN_ROWS = 1 << 20


def zarr_path(path: PathLike) -> Path:
    """The store's directory for a campaign at X or X.zarr: X.zarr."""
    base = os.fspath(path)
    return Path(base if base.endswith(".zarr") else base + ".zarr")


def default_block(count: int, row_bytes: int) -> int:
    """Captures per block for `count` captures of `row_bytes` bytes of traces each: about
    1/64 of the campaign, kept between MIN_CHUNK_BYTES and MAX_CHUNK_BYTES of traces, but
    no more than 1/8 of it (so that a fleet's boards share the work)."""
    most = max(1, MAX_CHUNK_BYTES // row_bytes)
    least = min(math.ceil(MIN_CHUNK_BYTES / row_bytes), math.ceil(count / 8))
    return max(1, min(count, most, max(least, math.ceil(count / 64))))


def blocks(count: int, block: int) -> List[range]:
    """The blocks of a campaign: ranges of `block` captures (the last may be shorter)."""
    return [range(start, min(start + block, count)) for start in range(0, count, block)]


def _chunks(layout: Layout, block: int) -> Tuple[int, int, int]:
    channels = len(layout.channels)
    per_sample = channels * SAMPLE_DTYPE.itemsize
    samples = min(layout.samples, max(1, MAX_CHUNK_BYTES // (block * per_sample)))
    return block, channels, samples


def _runs(missing: NDArray[np.bool_], offset: int) -> List[range]:
    """The ranges of indices (plus `offset`) where `missing` is true."""
    if not missing.any():
        return []
    padded = np.zeros(len(missing) + 2, np.int8)
    padded[1:-1] = missing
    edges = np.flatnonzero(np.diff(padded))
    return [range(offset + int(a), offset + int(b)) for a, b in zip(edges[::2], edges[1::2])]


def _merge(ranges: List[range]) -> List[range]:
    merged: List[range] = []
    for item in ranges:
        if merged and merged[-1].stop == item.start:
            merged[-1] = range(merged[-1].start, item.stop)
        elif len(item):
            merged.append(item)
    return merged


def _subtract(ranges: List[range], done: range) -> List[range]:
    """`ranges` (sorted, disjoint) without the indices of `done`."""
    left: List[range] = []
    for item in ranges:
        if item.stop <= done.start or item.start >= done.stop:
            left.append(item)
            continue
        if item.start < done.start:
            left.append(range(item.start, done.start))
        if done.stop < item.stop:
            left.append(range(done.stop, item.stop))
    return left


@dataclass(frozen=True)
class CampaignArrays:
    """The arrays of a store opened for writing blocks: `traces`, `board` and, with a
    stimulus, the stimulus record's fields in `io` (by name, see IO_FIELDS)."""

    traces: Any
    board: Any
    io: Dict[str, Any]

    @classmethod
    def open(cls, path: PathLike) -> "CampaignArrays":
        """Opens the arrays of the store at `path` (X or X.zarr) for writing, without the
        store's lock: for a worker of the campaign that holds it. CampaignError when it is
        no campaign store."""
        directory = zarr_path(path)
        try:
            root = zarr.open_group(str(directory), mode="r+")
            io = {name: root[name] for name in IO_FIELDS if name in root}
            return cls(root["traces"], root["board"], io)
        except (KeyError, ValueError) as error:
            raise CampaignError(f"{directory} is not a campaign store: {error}") from None


class BlockWriter:
    """Collects the captures of one block (`rows`, within one block of the store, recorded
    by board index `board`) in memory and writes them: `record` takes them in order,
    `flush` writes those taken so far (rewriting the block's chunks), `commit` writes them
    all; `begin` goes on with another block in the same memory. The arrays are written
    before the board indices that count the rows as recorded."""

    def __init__(self, arrays: CampaignArrays, rows: range, board: int):
        self.arrays = arrays
        self.traces: NDArray[np.int16] = np.empty((0,) + tuple(arrays.traces.shape[1:]),
                                                  SAMPLE_DTYPE)
        self.io: Optional[NDArray[Any]] = None
        self.record_dtype = None if not arrays.io else io_dtype(
            arrays.io["stimulus"].shape[1], arrays.io["answer"].shape[1])
        self.begin(rows, board)

    def begin(self, rows: range, board: int) -> None:
        """Starts block `rows` of board index `board`, with nothing taken yet (the memory
        grows when the block is longer than those before)."""
        self.rows = rows
        self.board = board
        self.filled = 0
        self.written = 0
        if len(self.traces) < len(rows):
            self.traces = np.empty((len(rows),) + self.traces.shape[1:], SAMPLE_DTYPE)
            if self.record_dtype is not None:
                self.io = np.empty(len(rows), self.record_dtype)

    def record(self, first: int, traces: NDArray[np.int16], io: Optional[NDArray[Any]]) -> None:
        """Takes captures `first`... (the next ones of the block): their traces and, with
        a stimulus, their records (ValueError otherwise)."""
        at = first - self.rows.start
        if at != self.filled or at + len(traces) > len(self.rows):
            raise ValueError(f"captures {first} to {first + len(traces) - 1} are not the next "
                             f"of block {self.rows.start} to {self.rows.stop - 1}")
        if (io is None) != (self.io is None):
            raise ValueError("the stimulus records go with the captures exactly when the "
                             "store has a stimulus")
        self.traces[at:at + len(traces)] = traces
        if self.io is not None and io is not None:
            self.io[at:at + len(traces)] = io
        self.filled += len(traces)

    @property
    def complete(self) -> bool:
        """True when every capture of the block is taken."""
        return self.filled == len(self.rows)

    def flush(self) -> int:
        """Writes the captures taken and not yet written; returns how many it wrote.
        OSError when the store cannot be written (what was written before stays)."""
        if self.filled == self.written:
            return 0
        filled, start = self.filled, self.rows.start
        rows = slice(start, start + filled)
        self.arrays.traces[rows] = self.traces[:filled]
        if self.io is not None:
            for name in IO_FIELDS:
                self.arrays.io[name][rows] = self.io[name][:filled]
        self.arrays.board[rows] = np.full(filled, self.board, np.int16)
        wrote, self.written = filled - self.written, filled
        return wrote

    def commit(self) -> int:
        """Writes the block (ValueError unless every capture is taken); returns how many
        captures it wrote."""
        if not self.complete:
            raise ValueError(f"block {self.rows.start} to {self.rows.stop - 1} has "
                             f"{self.filled} of {len(self.rows)} captures")
        return self.flush()


@dataclass(frozen=True)
class ZarrCampaignData:
    """A Zarr campaign's recorded captures as Dask arrays (dask.array), in the order of
    their capture index: `traces` (recorded, channels, samples) int16, `board` (recorded,)
    the index in meta["boards"] of the board that recorded each; with a stimulus
    `status`, `stimulus_len`, `stimulus`, `answer_len` and `answer` (else None); `index`
    the capture index of each row (numpy int64); `meta` the store's attributes (the
    sidecar). Nothing is read before a Dask computation asks for it."""

    traces: Any
    board: Any
    status: Optional[Any]
    stimulus_len: Optional[Any]
    stimulus: Optional[Any]
    answer_len: Optional[Any]
    answer: Optional[Any]
    index: NDArray[np.int64]
    meta: Dict[str, Any]


class ZarrCampaignStore:
    """The Zarr store of one campaign at `path` (X or X.zarr), opened with `mode` as
    CampaignStore ("r", "r+", "w", "w-", "a"); `block`, when given, is the captures per
    block a new store gets and an existing one must have.

    Raises FileNotFoundError ("r", "r+" with no store), FileExistsError ("w-" with
    anything there), ValueError (another mode), CampaignError (a directory that is not a
    campaign store, attributes of a newer schema, arrays that do not fit the attributes or
    `block`, a store being written by another process).
    """

    def __init__(self, path: PathLike, mode: str = "r", *, block: Optional[int] = None):
        check_mode(mode)
        self.path = zarr_path(path)
        self.mode = mode
        self.wanted_block = block
        self.meta: Dict[str, Any] = {}
        self.layout: Optional[Layout] = None
        self.arrays: Optional[CampaignArrays] = None
        self._root: Any = None
        self._lock: Optional[int] = None
        self._missing: List[range] = []
        self._writer: Optional[BlockWriter] = None
        present = self.path.exists()
        if mode in ("r", "r+") and not present:
            raise FileNotFoundError(
                f"no campaign at {self.path}: mode {mode!r} opens an existing campaign "
                "('a' or 'w-' create one)"
            )
        if mode == "w-" and present:
            raise FileExistsError(
                f"{self.path} exists: mode 'w-' creates a new campaign only (resume=True, "
                "mode 'a', goes on with the one there)"
            )
        try:
            if present and self.writable:
                self._take_lock()
            if mode == "w" and present:
                for entry in self.path.iterdir():
                    if entry.is_dir():
                        shutil.rmtree(entry)
                    elif entry.name != _LOCK:
                        entry.unlink()
            elif present:
                self._open()
        except BaseException:
            self.close()
            raise

    @property
    def meta_name(self) -> str:
        """What holds the sidecar, for messages: the store's attributes."""
        return f"attributes of {self.path.name}"

    @property
    def counted_by(self) -> str:
        """What counts the captures recorded, for messages."""
        return "its board array counts"

    @property
    def exists(self) -> bool:
        """True when the store holds a campaign (opened or created)."""
        return self.layout is not None

    @property
    def writable(self) -> bool:
        """False in mode "r"."""
        return self.mode != "r"

    @property
    def recorded(self) -> int:
        """The captures recorded."""
        if self.layout is None:
            return 0
        return self.layout.count - sum(len(item) for item in self._missing)

    def missing(self) -> List[range]:
        """The captures not recorded, as sorted ranges."""
        return list(self._missing)

    def missing_blocks(self) -> List[range]:
        """The captures not recorded, block by block in order: for each block with one, the
        captures from its first not recorded to its last (a block's writer records them
        alone, so no chunk has two writers)."""
        if self.layout is None or self.layout.block is None:
            return []
        block = self.layout.block
        found: Dict[int, range] = {}
        for item in self._missing:
            for first in range(item.start // block * block, item.stop, block):
                part = range(max(first, item.start), min(first + block, item.stop))
                known = found.get(first)
                found[first] = part if known is None else range(known.start, part.stop)
        return [found[first] for first in sorted(found)]

    def _take_lock(self) -> None:
        self.path.mkdir(parents=True, exist_ok=True)
        fd = os.open(self.path / _LOCK, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            raise CampaignError(
                f"{self.path} is being written by another process (a campaign still "
                "running?)"
            ) from None
        self._lock = fd

    def _open(self) -> None:
        try:
            root = zarr.open_group(str(self.path), mode="r" if not self.writable else "r+")
        except (ValueError, KeyError) as error:
            raise CampaignError(f"{self.path} is not a campaign store: {error}") from None
        meta = check_schema(root.attrs.asdict(), f"{self.path} (its attributes)")
        layout = layout_from(meta, f"{self.path} (its attributes)")
        if layout.block is None or layout.block < 1:
            raise CampaignError(f"{self.path} (its attributes) has no block")
        if self.wanted_block is not None and self.wanted_block != layout.block:
            raise CampaignError(f"{self.path} has blocks of {layout.block} captures, not "
                                f"{self.wanted_block}")
        problems = self._check_arrays(root, layout)
        if problems:
            raise CampaignError(f"{self.path} does not fit its attributes: "
                                + "; ".join(problems))
        self._root = root
        self.meta = dict(meta)
        self.layout = layout
        self.arrays = CampaignArrays(
            root["traces"], root["board"],
            {name: root[name] for name in IO_FIELDS if layout.io is not None})
        self._missing = self._scan()

    @staticmethod
    def _expected(layout: Layout) -> Dict[str, Tuple[Tuple[int, ...], np.dtype[Any]]]:
        count = layout.count
        arrays: Dict[str, Tuple[Tuple[int, ...], np.dtype[Any]]] = {
            "traces": ((count, len(layout.channels), layout.samples), SAMPLE_DTYPE),
            "board": ((count,), np.dtype("<i2")),
        }
        if layout.io is not None:
            fields: Dict[str, Any] = dict(layout.io.fields or {})
            for name in IO_FIELDS:
                dtype, _ = fields[name]
                arrays[name] = ((count,) + dtype.shape, dtype.base)
        return arrays

    def _check_arrays(self, root: Any, layout: Layout) -> List[str]:
        problems = []
        for name, (shape, dtype) in self._expected(layout).items():
            if name not in root:
                problems.append(f"the array {name} is missing")
                continue
            array = root[name]
            if tuple(array.shape) != shape or array.dtype != dtype:
                problems.append(f"{name} holds {array.dtype} of shape {tuple(array.shape)}, "
                                f"not {dtype} of shape {shape}")
            elif array.chunks[0] != layout.block:
                problems.append(f"{name} is chunked by {array.chunks[0]} captures, not by "
                                f"the block of {layout.block}")
        return problems

    def _scan(self) -> List[range]:
        """The captures whose board index is not recorded."""
        assert self.arrays is not None and self.layout is not None
        board, missing = self.arrays.board, []
        for start in range(0, self.layout.count, _SCAN_ROWS):
            part = board[start:start + _SCAN_ROWS]
            missing += _runs(part < 0, start)
        return _merge(missing)

    def create(self, layout: Layout, meta: Dict[str, Any]) -> None:
        """Creates the arrays for `layout` (its `block` given, or else the one given to the
        store, or else default_block) with no capture recorded, and the attributes from
        `meta` (to which the schema version, count, channels, samples, block, id and
        completed are added). ValueError in mode "r" or "r+", or over a campaign."""
        if self.mode in ("r", "r+") or self.exists:
            raise ValueError(f"cannot create a campaign at {self.path} in mode "
                             f"{self.mode!r}{' over the one there' if self.exists else ''}")
        row_bytes = len(layout.channels) * layout.samples * SAMPLE_DTYPE.itemsize
        block = layout.block or self.wanted_block or default_block(layout.count, row_bytes)
        layout = Layout(layout.count, layout.channels, layout.samples, layout.io, block)
        if self._lock is None:
            self._take_lock()
        root = zarr.open_group(str(self.path), mode="a")
        compressor = Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE)
        for name, (shape, dtype) in self._expected(layout).items():
            chunks = _chunks(layout, block) if name == "traces" else \
                (block,) + tuple(max(1, size) for size in shape[1:])
            root.create_dataset(name, shape=shape, chunks=chunks, dtype=dtype,
                                fill_value=NOT_RECORDED if name == "board" else 0,
                                compressor=compressor, overwrite=True)
        self._root = root
        self.meta = {"format": SCHEMA_VERSION, "count": layout.count, "completed": 0,
                     "channels": list(layout.channels), "samples": layout.samples,
                     "block": block, "id": uuid.uuid4().hex, **meta}
        self.layout = layout
        self.arrays = CampaignArrays(root["traces"], root["board"],
                                     {name: root[name] for name in IO_FIELDS
                                      if layout.io is not None})
        self._missing = [range(0, layout.count)] if layout.count else []
        self.write_meta()

    def _arrays(self) -> CampaignArrays:
        if self.arrays is None:
            raise CampaignError(f"no campaign at {self.path}")
        return self.arrays

    def record(self, first: int, traces: NDArray[np.int16], io: Optional[NDArray[Any]] = None,
               board: int = 0) -> None:
        """Records captures `first`... (the next of those being recorded, which may cross
        blocks), recorded by board index `board`: each block is written once complete, or
        by `flush`. OSError when the store cannot be written."""
        layout = self.layout
        if layout is None or layout.block is None:
            raise CampaignError(f"no campaign at {self.path}")
        done = 0
        while done < len(traces):
            index = first + done
            writer = self._writer
            if writer is None or writer.complete or index != writer.rows.start + writer.filled:
                self.flush()
                start = index // layout.block * layout.block
                whole = range(start, min(start + layout.block, layout.count))
                if writer is None:
                    writer = BlockWriter(self._arrays(), range(index, whole.stop), board)
                else:
                    writer.begin(range(index, whole.stop), board)
                self._writer = writer
            take = min(len(traces) - done, writer.rows.stop - index)
            writer.record(index, traces[done:done + take],
                          None if io is None else io[done:done + take])
            done += take
            if writer.complete:
                self.flush()

    def flush(self) -> None:
        """Writes the captures taken by `record` and not yet written."""
        writer = self._writer
        if writer is not None:
            written = writer.written
            if writer.flush():
                self._missing = _subtract(
                    self._missing, range(writer.rows.start + written,
                                         writer.rows.start + writer.written))

    def mark_recorded(self, rows: range) -> None:
        """Counts `rows` as recorded (written by a worker with its own BlockWriter)."""
        self._missing = _subtract(self._missing, rows)

    def write_meta(self) -> None:
        """Writes the captures taken so far, then the attributes (with `completed` and
        `updated` brought up to date). OSError when the store cannot be written."""
        self.flush()
        self.meta["completed"] = self.recorded
        self.meta["updated"] = now()
        if self._root is None:
            raise CampaignError(f"no campaign at {self.path}")
        self._root.attrs.put(self.meta)

    def reconcile(self) -> None:
        """Writes the captures taken so far (a Zarr store needs nothing cut)."""
        self.flush()

    def data(self) -> ZarrCampaignData:
        """The recorded captures as Dask arrays (needs dask)."""
        from dask.array.core import from_zarr

        as_dask: Callable[[Any], Any] = from_zarr

        arrays = self._arrays()
        layout = self.layout
        assert layout is not None
        if self._missing:
            keep = np.ones(layout.count, bool)
            for item in self._missing:
                keep[item.start:item.stop] = False
            index = np.flatnonzero(keep).astype(np.int64)
        else:
            index = np.arange(layout.count, dtype=np.int64)

        def rows(array: Any) -> Any:
            whole = as_dask(array)
            return whole[index] if self._missing else whole

        io = {name: rows(arrays.io[name]) if arrays.io else None for name in IO_FIELDS}
        return ZarrCampaignData(rows(arrays.traces), rows(arrays.board), io["status"],
                                io["stimulus_len"], io["stimulus"], io["answer_len"],
                                io["answer"], index, dict(self.meta))

    def close(self, trim: bool = True) -> None:
        """Writes the captures taken (when opened for writing and `trim`) and releases the
        lock."""
        try:
            if trim and self.writable and self.exists:
                self.flush()
        finally:
            self._writer = None
            if self._lock is not None:
                os.close(self._lock)
                self._lock = None

    def __enter__(self) -> "ZarrCampaignStore":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


__all__ = [
    "BlockWriter",
    "CampaignArrays",
    "IO_FIELDS",
    "MAX_CHUNK_BYTES",
    "MIN_CHUNK_BYTES",
    "NOT_RECORDED",
    "ZarrCampaignData",
    "ZarrCampaignStore",
    "blocks",
    "default_block",
    "zarr_path",
]
