"""Acquisition campaigns: many captures, each optionally preceded by a stimulus sent to the
target, recorded into numpy files as they arrive.

    from board_client import Board, UartStimulus
    with Board("127.0.0.1") as board:
        board.campaign("traces", 10000, length=4096, gains=(50, 50), force=True,
                       stimulus=UartStimulus(lambda i: os.urandom(16), rx_len=16,
                                             max_length=16))

Files, for a campaign written to X (X.npy may be given as well):

- X.npy: int16 little-endian, shape (count, channels, samples), C order;
- X.io.npy (with a stimulus only): structured, shape (count,), fields status '<u2'
  (0 = answer received, otherwise the service status of the transfer), stimulus_len '<u4',
  stimulus ('u1', (S,)), answer_len '<u4', answer ('u1', (A,));
- X.json: {"format": 1, "count", "completed", "channels", "samples", "settings",
  "stimulus", "started", "updated"}, replaced atomically.

Rows from `completed` on are not valid captures.
"""

from __future__ import annotations

import abc
import dataclasses
import datetime
import json
import os
import struct
import sys
import time
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import (
    Any,
    Callable,
    ClassVar,
    Deque,
    Dict,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
    Union,
)

import numpy as np
from numpy.lib import format as npy_format
from tqdm import tqdm

from board_client.board import (
    _STATUS_POLL_INTERVAL,
    BUFFER_SIZE,
    MAX_ERROR_TEXT,
    SAMPLE_DTYPE,
    Board,
    _check,
    i2c_transceive_head,
    request_frame,
    spi_transceive_head,
    success_header,
    uart_transceive_head,
    wave_payload,
)
from board_client.errors import (
    BoardError,
    BoardTimeout,
    CampaignError,
    CaptureRefused,
    MalformedResponse,
    RequestRefused,
    SettingRefused,
    StimulusFailed,
    describe_status,
)
from board_client.records import COMMANDS, Configuration, I2cConfig, SpiConfig, UartConfig

FORMAT = 1
# Samples a channel's memory holds; read requests are kept within it.
CHANNEL_SAMPLES = 0x8000000
# The service refuses request payloads above this size.
MAX_PAYLOAD = 1024 * 1024
# Request bytes sent ahead of their answers. Kept below what the socket buffers hold even
# when the service does not read, so that sending never waits for the service while the
# service waits for this client to read its answers.
_MAX_BYTES_IN_FLIGHT = 16 * 1024
# Read-out bytes of the captures in flight, at most (but two captures at least): large
# captures keep the board as busy with fewer, and fewer are dropped when one is run again.
_MAX_SAMPLE_BYTES_IN_FLIGHT = 8 * 1024 * 1024
# Captures are written to the files in batches of about this many bytes...
_BATCH_BYTES = 1024 * 1024
# ...or at least this often (seconds); the sidecar is rewritten at most this often.
_FLUSH_INTERVAL = 1.0
# Status requests per capture in the pipeline, at most; beyond, captures run one at a time.
_MAX_POLLS = 32

StimulusData = Union[bytes, bytearray, memoryview, Sequence[bytes], Callable[[int], bytes]]


class _Setting(NamedTuple):
    name: str
    value: Any
    current: Callable[[Configuration], Any]
    # What get_configuration reports once the value is set; None when the board refuses it.
    expected: Any
    apply: Callable[[Board], None]


class Stimulus(abc.ABC):
    """Bytes sent to the target with each capture, once the capture is armed, and the
    target's answer.

    `data` is one bytes value for every capture, a sequence with one per capture (a list of
    bytes, or a 2-D uint8 array), or a callable that takes the capture's index and returns
    its bytes. `max_length` bounds the bytes of one capture; it is required with a callable
    and otherwise defaults to the longest given.
    """

    bus: ClassVar[str]
    command: ClassVar[str]
    data: StimulusData
    max_length: Optional[int]

    @abc.abstractmethod
    def _head(self) -> bytes:
        """The transfer record's fields before the bytes sent."""

    @abc.abstractmethod
    def _answer_length(self) -> int:
        """The bytes of the answer."""

    @abc.abstractmethod
    def _extra_time(self) -> float:
        """How long the service may wait for the answer, in seconds."""

    @abc.abstractmethod
    def _parameters(self) -> Dict[str, Any]:
        """The transfer's parameters, for the sidecar."""

    @abc.abstractmethod
    def _bus_settings(self) -> List[_Setting]:
        """The bus's configuration and enable, as campaign settings."""

    def _source(self, count: int) -> Tuple[int, Callable[[int], Any]]:
        """(the longest stimulus, index -> bytes)."""
        data = self.data
        if isinstance(data, (bytes, bytearray, memoryview)):
            fixed = bytes(data)
            longest = len(fixed) if self.max_length is None else self.max_length
            if len(fixed) > longest:
                raise ValueError(f"the stimulus has {len(fixed)} bytes, more than max_length")
            return longest, lambda index: fixed
        if callable(data):
            if self.max_length is None:
                raise ValueError("a stimulus computed by a callable needs max_length")
            return self.max_length, data
        if not (hasattr(data, "__len__") and hasattr(data, "__getitem__")):
            raise TypeError(
                "stimulus data must be bytes, a sequence of bytes or a callable, not "
                f"{type(data).__name__}"
            )
        if len(data) < count:
            raise ValueError(f"the stimulus sequence has {len(data)} items for {count} captures")
        if self.max_length is not None:
            return self.max_length, data.__getitem__
        return max((len(data[index]) for index in range(count)), default=0), data.__getitem__

    def _enable_setting(self, field: str, method: str) -> _Setting:
        return _Setting(
            f"{self.bus}_enable", 1, lambda c: getattr(c, field), 1,
            lambda board: getattr(board, method)(1),
        )


def _config_setting(name: str, config: Any, field: str, method: str) -> _Setting:
    return _Setting(
        name, config, lambda c: getattr(c, field), config,
        lambda board: getattr(board, method)(*dataclasses.astuple(config)),
    )


@dataclass(frozen=True)
class UartStimulus(Stimulus):
    """Sends the bytes over the UART and waits up to `timeout_ms` on the board for `rx_len`
    bytes of answer. `config` (when given) and the enable are applied with the settings."""

    data: StimulusData
    rx_len: int = 0
    timeout_ms: int = 1000
    trigger: bool = False
    max_length: Optional[int] = None
    config: Optional[UartConfig] = None
    bus: ClassVar[str] = "uart"
    command: ClassVar[str] = "uart_transceive"

    def _head(self) -> bytes:
        return uart_transceive_head(self.rx_len, self.timeout_ms, self.trigger)

    def _answer_length(self) -> int:
        return self.rx_len

    def _extra_time(self) -> float:
        return self.timeout_ms / 1000.0

    def _parameters(self) -> Dict[str, Any]:
        return {"rx_len": self.rx_len, "timeout_ms": self.timeout_ms, "trigger": self.trigger}

    def _bus_settings(self) -> List[_Setting]:
        settings = [] if self.config is None else [
            _config_setting("uart_config", self.config, "uart_config", "uart_config")
        ]
        return settings + [self._enable_setting("uart_enable", "uart_enable")]


@dataclass(frozen=True)
class SpiStimulus(Stimulus):
    """Sends the bytes over SPI and collects `rx_len` bytes (the service waits at most 1 s;
    any failure, its time-out included, is status 0x8000)."""

    data: StimulusData
    rx_len: int = 0
    delay: Optional[int] = None
    trigger: bool = False
    max_length: Optional[int] = None
    config: Optional[SpiConfig] = None
    bus: ClassVar[str] = "spi"
    command: ClassVar[str] = "spi_transceive"

    def _head(self) -> bytes:
        return spi_transceive_head(self.rx_len, self.delay, self.trigger)

    def _answer_length(self) -> int:
        return self.rx_len

    def _extra_time(self) -> float:
        return 1.0

    def _parameters(self) -> Dict[str, Any]:
        return {"rx_len": self.rx_len, "delay": self.delay, "trigger": self.trigger}

    def _bus_settings(self) -> List[_Setting]:
        settings = [] if self.config is None else [
            _config_setting("spi_config", self.config, "spi_config", "spi_config")
        ]
        return settings + [self._enable_setting("spi_enable", "spi_enable")]


@dataclass(frozen=True)
class I2cStimulus(Stimulus):
    """One I2C transfer of up to eight segments per capture (see Board.i2c_transceive); the
    answer is the bytes of the read segments (the service waits at most 1 s)."""

    data: StimulusData
    tsf_lens: Tuple[int, ...] = ()
    tsf_rw: int = 0
    tsf1_count: int = 0
    tsf2_count: int = 0
    delay: Optional[int] = None
    trigger: bool = False
    max_length: Optional[int] = None
    config: Optional[I2cConfig] = None
    bus: ClassVar[str] = "i2c"
    command: ClassVar[str] = "i2c_transceive"

    def _head(self) -> bytes:
        return i2c_transceive_head(
            self.tsf_lens, self.tsf_rw, self.tsf1_count, self.tsf2_count, self.delay,
            self.trigger,
        )[0]

    def _answer_length(self) -> int:
        return i2c_transceive_head(
            self.tsf_lens, self.tsf_rw, self.tsf1_count, self.tsf2_count, self.delay,
            self.trigger,
        )[1]

    def _extra_time(self) -> float:
        return 1.0

    def _parameters(self) -> Dict[str, Any]:
        return {
            "tsf_lens": list(self.tsf_lens), "tsf_rw": self.tsf_rw,
            "tsf1_count": self.tsf1_count, "tsf2_count": self.tsf2_count,
            "delay": self.delay, "trigger": self.trigger,
        }

    def _bus_settings(self) -> List[_Setting]:
        settings = [] if self.config is None else [
            _config_setting("i2c_config", self.config, "i2c_config", "i2c_config")
        ]
        return settings + [self._enable_setting("i2c_enable", "i2c_enable")]


def io_dtype(stimulus_length: int, answer_length: int) -> np.dtype:
    """The record of X.io.npy for stimuli of at most `stimulus_length` bytes and answers of
    at most `answer_length` bytes."""
    return np.dtype([
        ("status", "<u2"),
        ("stimulus_len", "<u4"),
        ("stimulus", "u1", (stimulus_length,)),
        ("answer_len", "<u4"),
        ("answer", "u1", (answer_length,)),
    ])


@dataclass(frozen=True)
class CampaignResult:
    """What a campaign call did. `completed` counts the valid captures in the files."""

    path: Path
    count: int
    completed: int
    captured: int
    stimulus_failures: int
    reruns: int
    seconds: float

    @property
    def rate(self) -> float:
        """Captures per second of this call."""
        return self.captured / self.seconds if self.seconds > 0 else 0.0


@dataclass(frozen=True)
class CampaignData:
    """A campaign's files opened for reading: the `completed` valid captures only."""

    traces: np.ndarray
    io: Optional[np.ndarray]
    meta: Dict[str, Any]


def _paths(path: Union[str, os.PathLike]) -> Tuple[Path, Path, Path]:
    base = os.fspath(path)
    if base.endswith(".npy"):
        base = base[:-len(".npy")]
    return Path(base + ".npy"), Path(base + ".io.npy"), Path(base + ".json")


def load_campaign(path: Union[str, os.PathLike]) -> CampaignData:
    """Opens a campaign's files (memory-mapped, read-only) with its valid captures."""
    traces_path, io_path, meta_path = _paths(path)
    meta = json.loads(meta_path.read_text(encoding="utf-8"))
    completed = meta["completed"]
    traces = np.load(traces_path, mmap_mode="r")[:completed]
    io = np.load(io_path, mmap_mode="r")[:completed] if meta["stimulus"] is not None else None
    return CampaignData(traces, io, meta)


def _npy_layout(path: Path) -> Tuple[Tuple[int, ...], bool, np.dtype, int]:
    """(shape, Fortran order, dtype, offset of the data) from an .npy file's header."""
    with open(path, "rb") as file:
        version = npy_format.read_magic(file)
        if version == (1, 0):
            shape, fortran, dtype = npy_format.read_array_header_1_0(file)
        else:
            shape, fortran, dtype = npy_format.read_array_header_2_0(file)
        return shape, fortran, dtype, file.tell()


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


class _Store:
    """The files of one campaign: rows are written at their place as batches complete."""

    def __init__(self, path: Union[str, os.PathLike]):
        self.traces_path, self.io_path, self.meta_path = _paths(path)
        self.meta: Dict[str, Any] = {}
        self._files: List[Any] = []
        self._places: List[Tuple[int, int]] = []

    def exists(self) -> bool:
        return any(p.exists() for p in (self.traces_path, self.io_path, self.meta_path))

    def read_meta(self) -> Dict[str, Any]:
        try:
            meta = json.loads(self.meta_path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            raise CampaignError(
                f"{self.traces_path} exists without {self.meta_path.name}: not a campaign "
                "that can be resumed"
            ) from None
        except ValueError as error:
            raise CampaignError(f"{self.meta_path} is not valid JSON: {error}") from None
        if not isinstance(meta, dict) or meta.get("format") != FORMAT:
            raise CampaignError(f"{self.meta_path}: not a campaign of format {FORMAT}")
        return meta

    def _arrays(self, shape: Tuple[int, ...], io: Optional[np.dtype]):
        arrays = [(self.traces_path, SAMPLE_DTYPE, shape)]
        if io is not None:
            arrays.append((self.io_path, io, shape[:1]))
        return arrays

    def create(self, meta: Dict[str, Any], shape: Tuple[int, ...],
               io: Optional[np.dtype]) -> None:
        """Creates the files (rows not yet written read as zeros) and the sidecar."""
        created = []
        try:
            for path, dtype, rows in self._arrays(shape, io):
                created.append(path)
                array = npy_format.open_memmap(path, mode="w+", dtype=dtype, shape=rows)
                self._places.append((array.offset, array[:1].nbytes))
                del array
            self.meta = meta
            self.write_meta()
        except BaseException:
            for path in created:
                path.unlink(missing_ok=True)
            raise
        self._open(created)

    def reopen(self, meta: Dict[str, Any], shape: Tuple[int, ...],
               io: Optional[np.dtype]) -> None:
        """Opens existing files after checking that they hold arrays of this layout."""
        arrays = self._arrays(shape, io)
        for path, dtype, rows in arrays:
            try:
                found_shape, fortran, found_dtype, offset = _npy_layout(path)
            except (OSError, ValueError) as error:
                raise CampaignError(f"cannot resume from {path}: {error}") from None
            if (found_shape, fortran, found_dtype) != (rows, False, dtype):
                raise CampaignError(
                    f"cannot resume from {path}: it holds {found_dtype} of shape "
                    f"{found_shape}, this campaign writes {dtype} of shape {rows}"
                )
            self._places.append((offset, dtype.itemsize * int(np.prod(rows[1:]))))
        self.meta = meta
        self._open([path for path, _, _ in arrays])

    def _open(self, paths: List[Path]) -> None:
        self._files = [open(path, "r+b", buffering=0) for path in paths]

    def write_rows(self, first: int, parts: Sequence[Any]) -> None:
        """Writes whole rows from row `first` on: one bytes-like part per file."""
        for file, (offset, row_bytes), part in zip(self._files, self._places, parts):
            data = memoryview(part).cast("B")
            file.seek(offset + first * row_bytes)
            written = 0
            while written < len(data):
                written += file.write(data[written:])

    def write_meta(self) -> None:
        """Replaces the sidecar atomically (a new file renamed over the old one)."""
        self.meta["updated"] = _now()
        temporary = self.meta_path.with_name(f"{self.meta_path.name}.{os.getpid()}.tmp")
        try:
            with open(temporary, "w", encoding="utf-8") as file:
                json.dump(self.meta, file, indent=2)
                file.write("\n")
            os.replace(temporary, self.meta_path)
        except BaseException:
            temporary.unlink(missing_ok=True)
            raise

    def close(self) -> None:
        for file in self._files:
            file.close()
        self._files = []


# Fields of the configuration that shape the recorded captures: a resumed campaign must find
# them as they were recorded.
_RECORDED_FIELDS = (
    "tgt_voltage_enable", "tgt_voltage_value", "tgt_clock_enable", "tgt_clock_value",
    "osc_clock_value", "osc_sample_phase", "sample_length", "sample_delay",
    "channel0_gain", "channel1_gain", "trigger_mode", "trigger_source", "trigger_edge",
    "trigger_edge_level",
)
# Settings without which get_configuration may report nothing ("Invalid clock", "Invalid
# voltage register value").
_PREREQUISITES = ("sample_clock", "target_clock", "target_voltage")


def _voltage_band(millivolts: Any) -> Optional[int]:
    """The lower edge of the 100 mV band get_configuration reports for a supply value."""
    if isinstance(millivolts, int) and 2000 <= millivolts <= 4100:
        return min(millivolts // 100 * 100, 4000)
    return None


def _stimulus_bytes(value: Any, index: int, longest: int) -> bytes:
    if isinstance(value, int):
        raise TypeError(f"the stimulus of capture {index} is an integer, not bytes")
    data = bytes(value)
    if len(data) > longest:
        raise ValueError(
            f"the stimulus of capture {index} has {len(data)} bytes, more than max_length "
            f"{longest}"
        )
    return data


class _Pending(NamedTuple):
    """A capture to send: its index, its stimulus bytes and its stimulus request."""

    index: int
    stimulus: Optional[bytes]
    request: bytes


class Campaign:
    """`count` captures into `path`.npy (and `path`.io.npy, `path`.json), see the module's
    documentation for the files.

    Settings (None leaves the board's value): `length` samples per capture (rounded up to a
    multiple of 1024 by the board), `sample_clock` and `target_clock` in kHz,
    `target_voltage` in mV, `phase` of the sample clock in degrees, `delay` pre-trigger
    samples, trigger `source`, `mode`, `edge`, `level`, `gains` (percent, per channel),
    and `channels`, the channels recorded (their enable mask is set too). get_configuration
    is read first and each setter is sent only when the board reports another value. A
    board whose clocks hold no frequency of the table (get_configuration answers "Invalid
    clock") gets `sample_clock` and `target_clock` first; without them the campaign cannot
    start. A setting the board refuses raises SettingRefused before any capture.

    Each capture is armed (osc_set_single), then the `stimulus` (UartStimulus, SpiStimulus,
    I2cStimulus) is sent and its answer kept, then, with `force`, triggered at once; its
    trigger status is read and both channels are read out. The requests of `depth`
    captures are kept in flight on the connection, so that the board never waits for the
    client. A capture whose last status has no bit of `ready_mask` set is run again on its
    own, polling its status for up to `wait` seconds (BoardTimeout then); the captures sent
    behind it are dropped and sent again with the same stimuli, and later captures carry
    twice as many status requests (at most 32, beyond which they run one at a time), so
    that captures which take longer than a request still come out of the pipeline.
    Read-outs are requested in blocks of `block` samples.

    A stimulus transfer that fails (TimeOut, Busy; for SPI every failure is 0x8000) is
    recorded with its status and no answer. `on_stimulus_failure="continue"` goes on with
    the next capture, "stop" raises StimulusFailed once the capture is recorded. After a
    failed UART transfer the receive FIFO is cleared, so that a late answer does not shift
    the answers of the captures after it.

    Existing files raise FileExistsError unless `resume` is true: the campaign then goes on
    from the captures recorded, after checking that the files and the board's settings are
    those recorded (CampaignError otherwise). Give the same arguments again; a stimulus
    callable is called with the capture's index, so it may derive the bytes from it.

    Whatever stops a campaign (an exception of the stimulus callable, KeyboardInterrupt, a
    lost connection, a refused request) leaves valid files whose sidecar tells how many
    captures are recorded. An exception of the callable, a refused request or a failed
    stimulus leave the connection usable; KeyboardInterrupt and other unexpected
    exceptions close it.

    `progress` shows a tqdm progress bar on stderr: None shows it when stderr is a terminal.
    """

    def __init__(
        self,
        board: Board,
        path: Union[str, os.PathLike],
        count: int,
        *,
        length: Optional[int] = None,
        channels: Sequence[int] = (0, 1),
        force: bool = False,
        sample_clock: Optional[int] = None,
        target_clock: Optional[int] = None,
        target_voltage: Optional[int] = None,
        phase: Optional[int] = None,
        delay: Optional[int] = None,
        source: Optional[int] = None,
        mode: Optional[int] = None,
        edge: Optional[int] = None,
        level: Optional[int] = None,
        gains: Sequence[Optional[int]] = (None, None),
        stimulus: Optional[Stimulus] = None,
        on_stimulus_failure: str = "continue",
        resume: bool = False,
        progress: Optional[bool] = None,
        depth: int = 64,
        block: int = 1024 * 1024,
        wait: float = 5.0,
        ready_mask: int = 0x1,
    ):
        _check("count", count, 1, 2**62)
        _check("depth", depth, 1, 4096)
        _check("block", block, 1, CHANNEL_SAMPLES)
        self.channels = tuple(channels)
        if not self.channels or len(set(self.channels)) != len(self.channels) or not set(
            self.channels
        ) <= {0, 1}:
            raise ValueError(f"channels must be distinct channels 0 and 1, not {channels!r}")
        if len(gains) != 2:
            raise ValueError(f"gains has {len(gains)} values; one per channel")
        if on_stimulus_failure not in ("continue", "stop"):
            raise ValueError(
                f"on_stimulus_failure must be 'continue' or 'stop', not {on_stimulus_failure!r}"
            )
        if stimulus is not None and not isinstance(stimulus, Stimulus):
            raise TypeError(
                "stimulus must be a UartStimulus, SpiStimulus or I2cStimulus, not "
                f"{type(stimulus).__name__}"
            )
        self.board = board
        self.path = path
        self.count = count
        self.force = force
        self.stimulus = stimulus
        self.on_stimulus_failure = on_stimulus_failure
        self.resume = resume
        self.progress = sys.stderr.isatty() if progress is None else progress
        self.depth = depth
        self.block = block
        self.wait = wait
        self.ready_mask = ready_mask
        mask = sum(1 << channel for channel in self.channels)
        wanted = [
            ("sample_clock", sample_clock, "osc_clock_value", sample_clock,
             lambda b: b.osc_set_sample_clock(sample_clock)),
            ("target_clock", target_clock, "tgt_clock_value", target_clock,
             lambda b: b.tgt_set_clock_value(target_clock)),
            ("target_voltage", target_voltage, "tgt_voltage_value",
             _voltage_band(target_voltage), lambda b: b.tgt_set_voltage_value(target_voltage)),
            ("phase", phase, "osc_sample_phase", phase,
             lambda b: b.osc_set_sample_clock_phase(phase)),
            ("length", length, "sample_length",
             (length + 1023) // 1024 * 1024 if isinstance(length, int) else None,
             lambda b: b.osc_set_sample_length(length)),
            ("delay", delay, "sample_delay", delay, lambda b: b.osc_set_trigger_delay(delay)),
            ("source", source, "trigger_source", source,
             lambda b: b.osc_set_trigger_source(source)),
            ("mode", mode, "trigger_mode", mode, lambda b: b.osc_set_trigger_mode(mode)),
            ("edge", edge, "trigger_edge", edge, lambda b: b.osc_set_trigger_edge(edge)),
            ("level", level, "trigger_edge_level", level,
             lambda b: b.osc_set_trigger_edge_level(level)),
            ("gains[0]", gains[0], "channel0_gain", gains[0],
             lambda b: b.osc_set_channel_gain(0, gains[0])),
            ("gains[1]", gains[1], "channel1_gain", gains[1],
             lambda b: b.osc_set_channel_gain(1, gains[1])),
        ]
        self._settings = [
            _Setting(name, value, lambda c, field=field: getattr(c, field), expected, apply)
            for name, value, field, expected, apply in wanted
            if value is not None
        ]
        self._settings.append(_Setting(
            "channels", self.channels, lambda c: (c.channel0_enable, c.channel1_enable),
            (mask & 1, mask >> 1), lambda b: b.osc_set_channel_enable(mask),
        ))
        if stimulus is not None:
            self._settings += stimulus._bus_settings()

    def _apply(self, setting: _Setting) -> None:
        try:
            setting.apply(self.board)
        except RequestRefused as refused:
            raise SettingRefused(
                setting.name, setting.value, refused.status, refused.text
            ) from None

    def _configuration(self) -> Configuration:
        """The board's configuration, once the settings get_configuration needs are made."""
        try:
            return self.board.get_configuration()
        except RequestRefused:
            pass
        for setting in self._settings:
            if setting.name in _PREREQUISITES:
                self._apply(setting)
        try:
            return self.board.get_configuration()
        except RequestRefused as refused:
            if refused.text == "Invalid clock":
                advice = (
                    "give sample_clock= and target_clock= (kHz, from the clock table): the "
                    "board reports its settings only once both clocks hold a frequency of "
                    "the table"
                )
            elif refused.text == "Invalid voltage register value":
                advice = "give target_voltage= (mV): the supply holds a level outside its table"
            else:
                advice = "the campaign records them and needs them to start"
            raise CampaignError(
                "the board cannot report its settings (get_configuration "
                f"{describe_status(refused.status, refused.text)}): {advice}"
            ) from None

    def _apply_settings(self) -> Configuration:
        """Sends each setting the board does not already hold; returns the configuration
        read back."""
        configuration = self._configuration()
        changed = False
        for setting in self._settings:
            if setting.current(configuration) != setting.expected:
                self._apply(setting)
                changed = True
        return self.board.get_configuration() if changed else configuration

    def _check_resume(self, store: _Store, samples: int, description: Optional[Dict[str, Any]],
                      settings: Dict[str, Any]) -> None:
        meta = store.meta
        problems = []
        for key, value in (("count", self.count), ("channels", list(self.channels)),
                           ("samples", samples)):
            if meta.get(key) != value:
                problems.append(f"{key} is {value!r}, recorded {meta.get(key)!r}")

        def layout(stimulus: Optional[Dict[str, Any]]) -> Any:
            if stimulus is None:
                return None
            return [stimulus.get(key) for key in ("bus", "stimulus_length", "answer_length")]

        if layout(meta.get("stimulus")) != layout(description):
            problems.append(
                f"the stimulus (bus, longest, answer) is {layout(description)}, recorded "
                f"{layout(meta.get('stimulus'))}"
            )
        fields = list(_RECORDED_FIELDS)
        if self.stimulus is not None:
            fields += [f"{self.stimulus.bus}_config", f"{self.stimulus.bus}_enable"]
        recorded = meta.get("settings") or {}
        for field in fields:
            if recorded.get(field) != settings[field]:
                problems.append(
                    f"the board's {field} is {settings[field]!r}, recorded {recorded.get(field)!r}"
                )
        if problems:
            raise CampaignError(
                f"cannot resume {store.traces_path}: " + "; ".join(problems)
            )

    def run(self) -> CampaignResult:
        """Runs the captures not yet recorded; returns what was done."""
        began = time.monotonic()
        store = _Store(self.path)
        if store.exists():
            if not self.resume:
                raise FileExistsError(
                    f"{store.traces_path} or its companions exist: pass resume=True to go on "
                    "with that campaign, or remove them"
                )
            store.meta = store.read_meta()
            if store.meta.get("count") == self.count and store.meta.get("completed") == self.count:
                return CampaignResult(store.traces_path, self.count, self.count, 0, 0, 0,
                                      time.monotonic() - began)
        longest, source, description = 0, None, None
        if self.stimulus is not None:
            longest, source = self.stimulus._source(self.count)
            _check("max_length", longest, 0, MAX_PAYLOAD - len(self.stimulus._head()))
            description = {
                "bus": self.stimulus.bus,
                "stimulus_length": longest,
                "answer_length": self.stimulus._answer_length(),
                **self.stimulus._parameters(),
            }
        configuration = self._apply_settings()
        samples = configuration.sample_length
        if samples == 0:
            raise CampaignError("the board's sample length is 0: give length=")
        settings = dataclasses.asdict(configuration)
        shape = (self.count, len(self.channels), samples)
        io = None if description is None else io_dtype(longest, description["answer_length"])
        if store.meta:
            self._check_resume(store, samples, description, settings)
            store.meta.update(settings=settings, stimulus=description)
            store.reopen(store.meta, shape, io)
        else:
            store.create({
                "format": FORMAT, "count": self.count, "completed": 0,
                "channels": list(self.channels), "samples": samples, "settings": settings,
                "stimulus": description, "started": _now(), "updated": None,
            }, shape, io)
        try:
            if self.stimulus is not None and self.stimulus.bus == "uart":
                # Bytes left over from earlier transfers would shift every answer.
                self.board.uart_receive_fifo_clear()
            return _Run(self, store, samples, longest, source, io).go(began)
        finally:
            store.close()


class _Layout(NamedTuple):
    """Where the answers of a capture sent with a number of status requests lie when all
    succeed: their headers, their total size, and the offsets of the stimulus answer, of the
    last status word and of each read-out."""

    headers: List[Tuple[int, bytes]]
    size: int
    answer: int
    status: int
    waves: List[int]


class _Run:
    """The pipelined captures of one campaign call.

    Each capture sent is [single, stimulus, force, status x polls, read-outs]. The service
    answers in order and sends a read-out before it serves the next request, so a capture
    whose last status reports it complete has valid read-outs. One that is not complete yet
    is run again on its own, polling; the number of status requests per capture is doubled
    each time this happens, up to _MAX_POLLS, beyond which the remaining captures are run
    one at a time.
    """

    def __init__(self, campaign: Campaign, store: _Store, samples: int, longest: int,
                 source: Optional[Callable[[int], Any]], io: Optional[np.dtype]):
        self.campaign = campaign
        self.board = campaign.board
        self.rx = campaign.board._rx
        self.store = store
        self.count = campaign.count
        self.start = self.completed = store.meta["completed"]
        self.stimulus = campaign.stimulus
        self.source = source
        self.longest = longest
        self.limit = self.board.timeout + (
            0.0 if self.stimulus is None else self.stimulus._extra_time()
        )
        self.failures = 0
        self.reruns = 0
        self.polls = 1
        self.sequential = False

        def frame(name: str, payload: bytes = b"") -> bytes:
            return request_frame(COMMANDS[name], payload)

        self.single_request = frame("osc_set_single")
        self.force_request = frame("osc_set_force") if campaign.force else b""
        self.status_request = frame("osc_get_trigger_status")
        blocks = [(position, channel, first, min(campaign.block, samples - first))
                  for position, channel in enumerate(campaign.channels)
                  for first in range(0, samples, campaign.block)]
        self.waves_request = b"".join(
            frame("osc_get_channel_wave", wave_payload(channel, first, size))
            for _, channel, first, size in blocks
        )
        # Answers of a capture besides its status answers.
        self.frames = 1 + (self.stimulus is not None) + campaign.force + len(blocks)
        if self.stimulus is not None:
            self.stimulus_code = COMMANDS[self.stimulus.command]
            self.stimulus_head = self.stimulus._head()

        row_bytes = len(campaign.channels) * samples * SAMPLE_DTYPE.itemsize
        self.depth = min(campaign.depth, max(2, _MAX_SAMPLE_BYTES_IN_FLIGHT // row_bytes))
        self.rows = max(1, min(256, _BATCH_BYTES // row_bytes))
        self.traces = np.zeros((self.rows, len(campaign.channels), samples), SAMPLE_DTYPE)
        self.views = [
            [memoryview(self.traces[row, position, first:first + size]).cast("B")
             for position, _, first, size in blocks]
            for row in range(self.rows)
        ]
        self.filled = 0
        self.layouts: Dict[int, Optional[_Layout]] = {}
        self.empty = memoryview(b"")
        self.status_buffer = bytearray(4)
        self.status_view = memoryview(self.status_buffer)
        self.io = None
        self.answer_length = 0
        if io is not None:
            self.io_size = io.itemsize
            self.io = bytearray(self.rows * io.itemsize)
            self.fields = {name: io.fields[name][1] for name in io.names}
            self.answer_length = io["answer"].shape[0]
            answer = self.fields["answer"]
            self.answers = [
                memoryview(self.io)[row * io.itemsize + answer:
                                    row * io.itemsize + answer + self.answer_length]
                for row in range(self.rows)
            ]
        now = time.monotonic()
        self.flushed = self.described = now
        self.bar = tqdm(total=self.count, initial=self.start, unit="capture",
                        desc=store.traces_path.stem, disable=not campaign.progress,
                        file=sys.stderr, dynamic_ncols=True)

    def _layout(self, polls: int) -> Optional[_Layout]:
        """The layout of a capture's answers; None when they do not fit the receive buffer
        (they are then read answer by answer)."""
        if polls not in self.layouts:
            lengths = [0] + ([self.answer_length] if self.io is not None else []) + (
                [0] if self.campaign.force else []) + [4] * polls + [
                len(view) for view in self.views[0]]
            headers, offsets, offset = [], [], 0
            for length in lengths:
                headers.append((offset, success_header(length)))
                offsets.append(offset + 13)
                offset += 13 + length
            waves = offsets[-len(self.views[0]):]
            self.layouts[polls] = None if offset > BUFFER_SIZE // 2 else _Layout(
                headers, offset, offsets[1], offsets[-len(waves) - 1], waves)
        return self.layouts[polls]

    # ---- requests -------------------------------------------------------------------------

    def _build(self, index: int) -> _Pending:
        if self.source is None:
            return _Pending(index, None, b"")
        data = _stimulus_bytes(self.source(index), index, self.longest)
        return _Pending(
            index, data, request_frame(self.stimulus_code, self.stimulus_head + data)
        )

    def _head(self, entry: _Pending, polls: int) -> bytes:
        """The requests of a capture up to its status requests."""
        return (self.single_request + entry.request + self.force_request
                + self.status_request * polls)

    # ---- answers --------------------------------------------------------------------------

    def _frame(self, dest: memoryview, deadline: float,
               limit: float) -> Optional[Tuple[int, str]]:
        """One answer whose success payload is len(dest) bytes, received into `dest`;
        (status, text) when refused."""
        status, length = self.rx.header(deadline, limit)
        if status == 0 and length == len(dest):
            if length:
                self.rx.payload_into(dest, deadline, limit)
            return None
        if status == 0:
            raise self.board._fail(
                MalformedResponse(
                    f"malformed response: {length} payload bytes where {len(dest)} were "
                    "expected"
                )
            )
        if length > MAX_ERROR_TEXT:
            raise self.board._oversized(length, MAX_ERROR_TEXT)
        return status, self.rx.payload(length, deadline, limit).decode("utf-8", "replace")

    def _receive_head(self, row: int, polls: int, deadline: float, limit: float):
        """The answers up to the last status: (first refusal as (command, status, text) or
        None, stimulus failure as (status, text) or None, last status word)."""
        refusals = []
        answer = self._frame(self.empty, deadline, limit)
        if answer:
            refusals.append(("osc_set_single",) + answer)
        failure = None
        if self.io is not None:
            failure = self._frame(self.answers[row], deadline, limit)
        if self.campaign.force:
            answer = self._frame(self.empty, deadline, limit)
            if answer:
                refusals.append(("osc_set_force",) + answer)
        for _ in range(polls):
            answer = self._frame(self.status_view, deadline, limit)
            if answer:
                refusals.append(("osc_get_trigger_status",) + answer)
        word = 0 if answer else int.from_bytes(self.status_buffer, "big")
        return (refusals[0] if refusals else None), failure, word

    def _receive_waves(self, row: int, deadline: float, limit: float):
        refusal = None
        for view in self.views[row]:
            answer = self._frame(view, deadline, limit)
            if answer and refusal is None:
                refusal = ("osc_get_channel_wave",) + answer
        return refusal

    def _drain(self, in_flight: Sequence[Tuple[_Pending, int, int]]) -> None:
        """Receives and drops the answers of captures sent."""
        for _, polls, _ in in_flight:
            deadline = time.monotonic() + self.limit
            for _ in range(self.frames + polls):
                _, length = self.rx.header(deadline, self.limit)
                self.rx.skip(length, deadline, self.limit)

    @staticmethod
    def _refuse(index: int, refusal) -> None:
        if refusal is not None:
            raise CaptureRefused(index, *refusal)

    def _alone(self, entry: _Pending, row: int):
        """Runs one capture with nothing else in flight, polling its trigger status (back to
        back at first, then every _STATUS_POLL_INTERVAL); returns its stimulus failure."""
        timeout = self.board.timeout
        deadline = time.monotonic() + self.limit
        self.board._send(self._head(entry, 1), deadline, self.limit)
        refusal, failure, word = self._receive_head(row, 1, deadline, self.limit)
        self._refuse(entry.index, refusal)
        began = time.monotonic()
        while not word & self.campaign.ready_mask:
            waited = time.monotonic() - began
            if waited >= self.campaign.wait:
                raise BoardTimeout(
                    f"capture {entry.index}: the trigger status did not report a complete "
                    f"capture within {self.campaign.wait:g} s (status 0x{word:08x})"
                )
            if waited > 20 * _STATUS_POLL_INTERVAL:
                time.sleep(_STATUS_POLL_INTERVAL)
            deadline = time.monotonic() + timeout
            self.board._send(self.status_request, deadline, timeout)
            answer = self._frame(self.status_view, deadline, timeout)
            self._refuse(entry.index, answer and ("osc_get_trigger_status",) + answer)
            word = int.from_bytes(self.status_buffer, "big")
        deadline = time.monotonic() + timeout
        self.board._send(self.waves_request, deadline, timeout)
        self._refuse(entry.index, self._receive_waves(row, deadline, timeout))
        return failure

    # ---- files ----------------------------------------------------------------------------

    def _record(self, row: int, entry: _Pending, failure) -> None:
        if self.io is not None:
            base = row * self.io_size
            fields = self.fields
            data = entry.stimulus
            status = 0 if failure is None else failure[0]
            struct.pack_into("<H", self.io, base + fields["status"], status)
            struct.pack_into("<I", self.io, base + fields["stimulus_len"], len(data))
            start = base + fields["stimulus"]
            self.io[start:start + self.longest] = data + bytes(self.longest - len(data))
            struct.pack_into("<I", self.io, base + fields["answer_len"],
                             self.answer_length if failure is None else 0)
            if failure is not None:
                self.answers[row][:] = bytes(self.answer_length)
        self.filled += 1
        if self.filled == self.rows or time.monotonic() - self.flushed >= _FLUSH_INTERVAL:
            self._flush()

    def _flush(self, final: bool = False) -> None:
        filled = self.filled
        if filled:
            parts: List[Any] = [self.traces[:filled]]
            if self.io is not None:
                parts.append(memoryview(self.io)[:filled * self.io_size])
            self.store.write_rows(self.completed, parts)
            self.completed += filled
            self.filled = 0
            self.bar.update(filled)
        now = self.flushed = time.monotonic()
        if final or now - self.described >= _FLUSH_INTERVAL:
            self.store.meta["completed"] = self.completed
            self.store.write_meta()
            self.described = now

    # ---- the captures ---------------------------------------------------------------------

    def _loop(self) -> Optional[BaseException]:
        """Runs the captures; returns the exception of the stimulus source, if it raised,
        once the captures before it are recorded."""
        campaign = self.campaign
        queue: Deque[_Pending] = deque()
        # Captures sent: (capture, status requests, request bytes).
        in_flight: Deque[Tuple[_Pending, int, int]] = deque()
        bytes_in_flight = 0
        next_index = self.completed
        source_error = None

        def restart_from_queue() -> None:
            nonlocal bytes_in_flight
            queue.extendleft(reversed([entry for entry, _, _ in in_flight]))
            in_flight.clear()
            bytes_in_flight = 0

        while True:
            depth = 1 if self.sequential else self.depth
            if len(in_flight) <= depth // 2:
                parts = []
                while len(in_flight) < depth:
                    if queue:
                        entry = queue.popleft()
                    elif next_index < self.count and source_error is None:
                        try:
                            entry = self._build(next_index)
                        except BaseException as error:
                            source_error = error
                            break
                        next_index += 1
                    else:
                        break
                    if self.sequential:
                        in_flight.append((entry, 0, 0))
                        break
                    head = self._head(entry, self.polls)
                    size = len(head) + len(self.waves_request)
                    if in_flight and bytes_in_flight + size > _MAX_BYTES_IN_FLIGHT:
                        queue.appendleft(entry)
                        break
                    in_flight.append((entry, self.polls, size))
                    parts += (head, self.waves_request)
                    bytes_in_flight += size
                if parts:
                    deadline = time.monotonic() + self.board.timeout
                    self.board._send(b"".join(parts), deadline, self.board.timeout)
            if not in_flight:
                return source_error
            entry, polls, size = in_flight.popleft()
            row = self.filled
            if polls == 0:
                failure = self._alone(entry, row)
            else:
                bytes_in_flight -= size
                deadline = time.monotonic() + self.limit
                layout = self._layout(polls)
                view = None if layout is None else self.rx.frames(
                    layout.headers, layout.size, deadline, self.limit)
                if view is not None:
                    refusal = failure = None
                    word = int.from_bytes(view[layout.status:layout.status + 4], "big")
                    if self.io is not None:
                        self.answers[row][:] = view[layout.answer:
                                                    layout.answer + self.answer_length]
                    for dest, at in zip(self.views[row], layout.waves):
                        dest[:] = view[at:at + len(dest)]
                else:
                    refusal, failure, word = self._receive_head(row, polls, deadline,
                                                                self.limit)
                    waves_refusal = self._receive_waves(row, deadline, self.limit)
                    refusal = refusal or waves_refusal
                if refusal is not None:
                    self._drain(in_flight)
                    self._refuse(entry.index, refusal)
                if not word & campaign.ready_mask:
                    self.reruns += 1
                    self._drain(in_flight)
                    restart_from_queue()
                    if self.polls < _MAX_POLLS:
                        self.polls *= 2
                    else:
                        self.sequential = True
                    failure = self._alone(entry, row)
            self._record(row, entry, failure)
            if failure is None:
                continue
            self.failures += 1
            stop = campaign.on_stimulus_failure == "stop"
            if stop or self.stimulus.bus == "uart":
                # Answers of the transfers behind a failed UART one may be shifted by its
                # late bytes: they are dropped and sent again once the FIFO is clear.
                self._drain(in_flight)
                restart_from_queue()
                if self.stimulus.bus == "uart":
                    self.board.uart_receive_fifo_clear()
            if stop:
                raise StimulusFailed(entry.index, *failure)

    def _note(self, error: BaseException) -> None:
        add_note = getattr(error, "add_note", None)
        if add_note is not None:
            add_note(
                f"{self.completed} of {self.count} captures are recorded in "
                f"{self.store.traces_path}; the same call with resume=True goes on from there"
            )

    def go(self, began: float) -> CampaignResult:
        try:
            source_error = self._loop()
        except BaseException as error:
            if not isinstance(error, BoardError):
                # Interrupted anywhere, possibly within an answer: the stream cannot be trusted.
                self.board.close()
            self._finish()
            self._note(error)
            raise
        self._finish()
        if source_error is not None:
            self._note(source_error)
            raise source_error
        return CampaignResult(
            self.store.traces_path, self.count, self.completed, self.completed - self.start,
            self.failures, self.reruns, time.monotonic() - began,
        )

    def _finish(self) -> None:
        try:
            self._flush(final=True)
        finally:
            self.bar.close()
