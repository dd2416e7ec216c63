"""A campaign's files: the traces and stimulus records in numpy's own `.npy` format, which
grow as captures are recorded, and a JSON sidecar.

For a campaign stored at X (giving X.npy is the same):

- X.npy: int16 little-endian, shape (recorded, channels, samples), C order;
- X.io.npy (with a stimulus only): structured, shape (recorded,), see `io_dtype`;
- X.json: the sidecar (SCHEMA_VERSION; docs/campaigns.md lists its keys), replaced
  atomically.

The .npy files always hold exactly the rows recorded: rows are appended with their data
written before the header that counts them is rewritten in place (the header has room for
any count, so the data never moves and the files stay memory-mappable), and the files are
cut back to the rows counted whenever a store is closed. A process killed while it
appends leaves at most the bytes of the rows under way beyond what the header counts; the
next writable open cuts them off. The rows of both files are the captures recorded: when
one file counts more rows than the other (a kill between their two headers), the smaller
count holds.

Modes, as h5py's and zarr's: "r" reads an existing campaign; "r+" reads and appends to an
existing one; "w" creates one, removing what is there; "w-" creates one, failing if
anything is there; "a" appends to an existing one or creates it.
"""

from __future__ import annotations

import fcntl
import json
import os
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any, Dict, List, Literal, Optional, Tuple, Union, overload

import numpy as np
from numpy.lib import format as _npy_format
from numpy.typing import NDArray

from board_client.errors import CampaignError
from board_client.layout import (
    MODES,
    SCHEMA_VERSION,
    Layout,
    PathLike,
    check_mode,
    check_schema,
    io_dtype,
    layout_from,
    now,
)
from board_client.records import SAMPLE_DTYPE
from board_client.wire import byte_view

if TYPE_CHECKING:
    from board_client.zarr_store import ZarrCampaignData, ZarrCampaignStore

# numpy.lib.format carries no annotations.
npy_format: Any = _npy_format

_MAGIC = b"\x93NUMPY\x01\x00"
# The largest row count a header is laid out for (2**63 - 1 has 19 digits).
_MAX_ROWS = 2**63 - 1

def campaign_paths(path: PathLike) -> Tuple[Path, Path, Path]:
    """(X.npy, X.io.npy, X.json) for a campaign at X or X.npy."""
    base = os.fspath(path)
    if base.endswith(".npy"):
        base = base[:-len(".npy")]
    return Path(base + ".npy"), Path(base + ".io.npy"), Path(base + ".json")


def _header(dtype: np.dtype[Any], shape: Tuple[int, ...], size: int) -> bytes:
    text = "{'descr': %r, 'fortran_order': False, 'shape': %r, }" % (
        npy_format.dtype_to_descr(dtype), shape)
    body = text.encode("latin1")
    if size == 0:
        return body
    padding = size - len(_MAGIC) - 2 - len(body) - 1
    return _MAGIC + (size - len(_MAGIC) - 2).to_bytes(2, "little") + body + b" " * padding + b"\n"


def header_size(dtype: np.dtype[Any], row_shape: Tuple[int, ...]) -> int:
    """The bytes of the header of a growing .npy file: room for any row count, a multiple
    of 64 so that the data are aligned."""
    longest = len(_MAGIC) + 2 + len(_header(dtype, (_MAX_ROWS,) + row_shape, 0)) + 1
    return (longest + 63) // 64 * 64


def _write_all(fd: int, data: memoryview, offset: int) -> None:
    while len(data):
        written = os.pwrite(fd, data, offset)
        data = data[written:]
        offset += written


class NpyRows:
    """An .npy file whose first axis grows as rows are appended (see the module's
    documentation). Opened for appending, it holds an exclusive lock on the file."""

    def __init__(self, path: Path, fd: int, dtype: np.dtype[Any], row_shape: Tuple[int, ...],
                 rows: int, offset: int, writable: bool):
        self.path = path
        self.dtype = dtype
        self.row_shape = row_shape
        self.rows = rows
        self.offset = offset
        self.writable = writable
        self.row_bytes = dtype.itemsize * int(np.prod(row_shape, dtype=np.int64))
        self._fd: Optional[int] = fd
        # The header around its row count, which is all that changes as rows are appended.
        text = _header(dtype, (0,) + row_shape, 0)
        at = text.index(b"'shape': (") + len(b"'shape': (")
        self._before = _MAGIC + (offset - len(_MAGIC) - 2).to_bytes(2, "little") + text[:at]
        self._after = text[at + 1:]

    @classmethod
    def create(cls, path: Path, dtype: np.dtype[Any], row_shape: Tuple[int, ...]) -> "NpyRows":
        """Creates the file with no rows (FileExistsError when it exists)."""
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            size = header_size(dtype, row_shape)
            _write_all(fd, memoryview(_header(dtype, (0,) + row_shape, size)), 0)
        except BaseException:
            os.close(fd)
            path.unlink(missing_ok=True)
            raise
        return cls(path, fd, dtype, row_shape, 0, size, True)

    @classmethod
    def open(cls, path: Path, writable: bool) -> "NpyRows":
        """Opens an existing file; CampaignError when it is no .npy file, is in Fortran
        order, is shorter than its header says, or (for appending) has a header that cannot
        grow in place or is locked by another process."""
        fd = os.open(path, (os.O_RDWR if writable else os.O_RDONLY) | os.O_CLOEXEC)
        try:
            with open(fd, "rb", closefd=False) as file:
                try:
                    version = npy_format.read_magic(file)
                    if version == (1, 0):
                        shape, fortran, dtype = npy_format.read_array_header_1_0(file)
                    else:
                        shape, fortran, dtype = npy_format.read_array_header_2_0(file)
                except (ValueError, OSError, SyntaxError) as error:
                    raise CampaignError(f"{path} is not an .npy file: {error}") from None
                offset = file.tell()
            if fortran or not shape:
                raise CampaignError(f"{path}: an array of shape {shape} in Fortran order or "
                                    "without rows is no campaign file")
            rows, row_shape = shape[0], tuple(shape[1:])
            found = cls(path, fd, dtype, row_shape, rows, offset, writable)
            if os.fstat(fd).st_size < offset + rows * found.row_bytes:
                raise CampaignError(
                    f"{path} is shorter than the {rows} rows its header counts: it was cut "
                    "by something else than this client"
                )
            if writable:
                if offset != header_size(dtype, row_shape):
                    raise CampaignError(
                        f"{path} has a header that cannot grow in place: it was not written "
                        "by this client's campaigns"
                    )
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    raise CampaignError(
                        f"{path} is being written by another process (a campaign still "
                        "running?)"
                    ) from None
        except BaseException:
            os.close(fd)
            raise
        return found

    def _descriptor(self) -> int:
        if self._fd is None:
            raise ValueError(f"{self.path} is closed")
        return self._fd

    def write(self, data: memoryview) -> None:
        """Writes whole rows (bytes) after those counted, without counting them yet."""
        _write_all(self._descriptor(), data, self.offset + self.rows * self.row_bytes)

    def count(self, rows: int) -> None:
        """Rewrites the header in place to count `rows` rows."""
        header = (self._before + b"%d" % rows + self._after).ljust(self.offset - 1) + b"\n"
        _write_all(self._descriptor(), memoryview(header), 0)
        self.rows = rows

    def trim(self, rows: Optional[int] = None) -> None:
        """Counts `rows` (fewer than now; default: as now) and cuts the file after them."""
        if rows is not None and rows != self.rows:
            self.count(rows)
        os.ftruncate(self._descriptor(), self.offset + self.rows * self.row_bytes)

    def array(self) -> NDArray[Any]:
        """The rows counted, memory-mapped read-only (an empty array for none)."""
        if self.rows == 0:
            return np.empty((0,) + self.row_shape, dtype=self.dtype)
        return np.memmap(self.path, dtype=self.dtype, mode="r", offset=self.offset,
                         shape=(self.rows,) + self.row_shape)

    def close(self) -> None:
        """Closes the file (and releases its lock)."""
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None


@dataclass(frozen=True)
class CampaignData:
    """A campaign's recorded captures: `traces` (recorded, channels, samples) int16, `io`
    the stimulus records (None without a stimulus), `meta` the sidecar. Both arrays are
    memory-mapped read-only. After a process was killed the files can be ahead of the
    sidecar's `completed` by the captures of its last second; len(traces) is what is
    recorded."""

    traces: NDArray[np.int16]
    io: Optional[NDArray[Any]]
    meta: Dict[str, Any]


class CampaignStore:
    """The files of one campaign at `path` (X or X.npy), opened with `mode` (see the
    module's documentation).

    Raises FileNotFoundError ("r", "r+" with no campaign there), FileExistsError ("w-" with
    anything there), ValueError (another mode), CampaignError (files that are not a
    campaign or do not agree with each other, a sidecar of a newer schema, files locked by
    another process, a campaign of an older client opened for appending).
    """

    def __init__(self, path: PathLike, mode: str = "r"):
        check_mode(mode)
        self.traces_path, self.io_path, self.meta_path = campaign_paths(path)
        self.mode = mode
        self.meta: Dict[str, Any] = {}
        self.layout: Optional[Layout] = None
        self._files: List[NpyRows] = []
        self._legacy_rows: Optional[int] = None
        present = [p for p in (self.traces_path, self.io_path, self.meta_path) if p.exists()]
        if mode in ("r", "r+") and not present:
            raise FileNotFoundError(
                f"no campaign at {self.traces_path}: mode {mode!r} opens an existing campaign "
                "('a' or 'w-' create one)"
            )
        if mode == "w-" and present:
            raise FileExistsError(
                f"{present[0]} exists: mode 'w-' creates a new campaign only (resume=True, "
                "mode 'a', goes on with the one there)"
            )
        if mode == "w":
            for found in present:
                found.unlink()
        elif present:
            self._open()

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
        """The captures recorded: the rows both files count."""
        if self._legacy_rows is not None:
            return self._legacy_rows
        return min((file.rows for file in self._files), default=0)

    @property
    def path(self) -> Path:
        """X.npy, the file that names the campaign in messages."""
        return self.traces_path

    @property
    def meta_name(self) -> str:
        """What holds the sidecar, for messages: X.json."""
        return self.meta_path.name

    @property
    def counted_by(self) -> str:
        """What counts the captures recorded, for messages."""
        return "the .npy files count"

    def missing(self) -> List[range]:
        """The captures not recorded: those after the rows recorded."""
        if self.layout is None or self.recorded >= self.layout.count:
            return []
        return [range(self.recorded, self.layout.count)]

    def _read_meta(self) -> Dict[str, Any]:
        try:
            meta = json.loads(self.meta_path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            raise CampaignError(
                f"{self.traces_path} exists without {self.meta_path.name}: not a campaign "
                "this client can open"
            ) from None
        except ValueError as error:
            raise CampaignError(f"{self.meta_path} is not valid JSON: {error}") from None
        return check_schema(meta, self.meta_path)

    def _open(self) -> None:
        meta = self._read_meta()
        layout = layout_from(meta, self.meta_path)
        wanted: List[Tuple[Path, np.dtype[Any], Tuple[int, ...]]] = [
            (self.traces_path, SAMPLE_DTYPE, (len(layout.channels), layout.samples))]
        if layout.io is not None:
            wanted.append((self.io_path, layout.io, ()))
        if meta["format"] < SCHEMA_VERSION:
            if self.writable:
                raise CampaignError(
                    f"{self.meta_path} was written by an older client (schema version "
                    f"{meta['format']}): open it with mode 'r' (load_campaign) to read it; "
                    "record more in a new campaign"
                )
            self._legacy_rows = int(meta.get("completed", 0))
            # Its files were made at full size; the sidecar counts the rows recorded.
        try:
            for path, dtype, row_shape in wanted:
                try:
                    file = NpyRows.open(path, self.writable)
                except FileNotFoundError:
                    raise CampaignError(f"{path} is missing: the campaign is incomplete") \
                        from None
                self._files.append(file)
                if (file.dtype, file.row_shape) != (dtype, row_shape):
                    raise CampaignError(
                        f"{path} holds {file.dtype} rows of shape {file.row_shape}; its "
                        f"sidecar describes {dtype} rows of shape {row_shape}"
                    )
        except BaseException:
            self.close(trim=False)
            raise
        self.meta = meta
        self.layout = layout

    def create(self, layout: Layout, meta: Dict[str, Any]) -> None:
        """Creates the files for `layout` with no rows, and the sidecar from `meta` (to
        which the schema version, count, channels, samples and completed are added).
        ValueError in mode "r" or "r+", or when a campaign is there already."""
        if self.mode in ("r", "r+") or self.exists:
            raise ValueError(f"cannot create a campaign at {self.traces_path} in mode "
                             f"{self.mode!r}{' over the one there' if self.exists else ''}")
        arrays: List[Tuple[Path, np.dtype[Any], Tuple[int, ...]]] = [
            (self.traces_path, SAMPLE_DTYPE, (len(layout.channels), layout.samples))]
        if layout.io is not None:
            arrays.append((self.io_path, layout.io, ()))
        try:
            for path, dtype, row_shape in arrays:
                self._files.append(NpyRows.create(path, dtype, row_shape))
            self.meta = {"format": SCHEMA_VERSION, "count": layout.count, "completed": 0,
                         "channels": list(layout.channels), "samples": layout.samples, **meta}
            self.write_meta()
        except BaseException:
            self.close(trim=False)
            for path, _, _ in arrays:
                path.unlink(missing_ok=True)
            raise
        self.layout = layout

    def reconcile(self) -> None:
        """Cuts both files to the rows recorded (after a process was killed they may count
        different rows, or hold bytes beyond their rows), for appending."""
        recorded = self.recorded
        for file in self._files:
            file.trim(recorded)

    def append(self, traces: NDArray[np.int16], io: Optional[NDArray[Any]] = None) -> None:
        """Records rows after those recorded: `traces` (rows, channels, samples) and, with
        a stimulus, `io` (rows,) records. The rows are written before the headers count
        them. OSError (a full disk) leaves the rows recorded before."""
        parts = [traces] + ([] if io is None else [io])
        if len(parts) != len(self._files):
            raise ValueError("append takes the stimulus records exactly when the campaign has "
                             "a stimulus")
        for file, part in zip(self._files, parts):
            file.write(byte_view(np.ascontiguousarray(part)))
        rows = self.recorded + len(traces)
        for file in reversed(self._files):
            file.count(rows)

    def record(self, first: int, traces: NDArray[np.int16],
               io: Optional[NDArray[Any]] = None) -> None:
        """`append` for captures `first`...: ValueError unless they follow those
        recorded."""
        if first != self.recorded:
            raise ValueError(f"captures from {first} cannot follow the {self.recorded} "
                             f"recorded in {self.traces_path}")
        self.append(traces, io)

    def write_meta(self) -> None:
        """Writes the sidecar (with `completed` and `updated` brought up to date) to a new
        file renamed over the old one. OSError when it cannot be written; the old one then
        stays."""
        self.meta["completed"] = self.recorded
        self.meta["updated"] = now()
        temporary = self.meta_path.with_name(f"{self.meta_path.name}.{os.getpid()}.tmp")
        try:
            with open(temporary, "w", encoding="utf-8") as file:
                json.dump(self.meta, file, indent=2)
                file.write("\n")
            os.replace(temporary, self.meta_path)
        except BaseException:
            temporary.unlink(missing_ok=True)
            raise

    def data(self) -> CampaignData:
        """The recorded captures, memory-mapped read-only."""
        if not self.exists:
            raise CampaignError(f"no campaign at {self.traces_path}")
        recorded = self.recorded
        arrays = [file.array()[:recorded] for file in self._files]
        return CampaignData(arrays[0], arrays[1] if len(arrays) > 1 else None, dict(self.meta))

    def close(self, trim: bool = True) -> None:
        """Cuts the files to the rows recorded (when opened for writing and `trim`) and
        closes them."""
        try:
            if trim and self.writable and self._legacy_rows is None and self._files:
                self.reconcile()
        finally:
            for file in self._files:
                file.close()
            self._files = []

    def __enter__(self) -> "CampaignStore":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


#: A campaign's data: CampaignData of .npy files, ZarrCampaignData (Dask arrays) of a
#: Zarr store.
AnyCampaignData = Union[CampaignData, "ZarrCampaignData"]
#: A store a campaign records into.
AnyStore = Union[CampaignStore, "ZarrCampaignStore"]
#: The formats a campaign is stored in.
FORMATS = ("npy", "zarr")


def campaign_format(path: PathLike, format: Optional[str] = None) -> str:
    """The format of the campaign at `path`: `format` when given ("npy" or "zarr",
    ValueError otherwise); else "zarr" for a path ending in .zarr or where only X.zarr
    exists, "npy" otherwise. CampaignError when both X.npy and X.zarr exist."""
    if format is not None:
        if format not in FORMATS:
            raise ValueError(f"format={format!r} is not accepted: 'npy' or 'zarr'")
        return format
    base = os.fspath(path)
    if base.endswith(".zarr"):
        return "zarr"
    if base.endswith(".npy"):
        return "npy"
    npy, zarr_dir = Path(base + ".npy").exists(), Path(base + ".zarr").exists()
    if npy and zarr_dir:
        raise CampaignError(f"both {base}.npy and {base}.zarr exist: give format='npy' or "
                            "format='zarr'")
    return "zarr" if zarr_dir else "npy"


def open_store(path: PathLike, mode: str = "r", format: str = "npy") -> AnyStore:
    """CampaignStore (format "npy") or ZarrCampaignStore ("zarr", which needs zarr) of the
    campaign at `path`, opened with `mode`; raises as those."""
    if campaign_format(path, format) == "zarr":
        from board_client.zarr_store import ZarrCampaignStore

        return ZarrCampaignStore(path, mode)
    return CampaignStore(path, mode)


@overload
def load_campaign(path: PathLike, format: Literal["npy"]) -> CampaignData: ...


@overload
def load_campaign(path: PathLike, format: Literal["zarr"]) -> "ZarrCampaignData": ...


@overload
def load_campaign(path: PathLike, format: Optional[str] = None) -> AnyCampaignData: ...


def load_campaign(path: PathLike, format: Optional[str] = None) -> AnyCampaignData:
    """Opens a campaign (the format found as campaign_format says) with its recorded
    captures: .npy files memory-mapped read-only (CampaignData), a Zarr store as Dask
    arrays (ZarrCampaignData, needs zarr and dask). FileNotFoundError when there is none;
    CampaignError as CampaignStore and ZarrCampaignStore."""
    store = open_store(path, "r", campaign_format(path, format))
    try:
        return store.data()
    finally:
        store.close()


__all__ = [
    "AnyCampaignData",
    "AnyStore",
    "CampaignData",
    "CampaignStore",
    "FORMATS",
    "Layout",
    "MODES",
    "NpyRows",
    "SCHEMA_VERSION",
    "campaign_format",
    "campaign_paths",
    "header_size",
    "io_dtype",
    "load_campaign",
    "now",
    "open_store",
]

