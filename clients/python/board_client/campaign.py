"""Acquisition campaigns: many captures, each optionally preceded by a stimulus sent to the
target, recorded as they arrive.

    from board_client import Board, UartStimulus
    with Board("127.0.0.1") as board:
        board.campaign("traces", 10000, length=4096, gains=(50, 50), force=True,
                       stimulus=UartStimulus(lambda i: os.urandom(16), rx_len=16,
                                             max_length=16))

`Campaign` brings the board to its settings, opens the files (board_client.store) and runs
an `Acquisition`: the pipelined captures of any range of capture indices on one board,
handed in batches to a sink, the files here. The files are described in docs/campaigns.md.
"""

from __future__ import annotations

import dataclasses
import json
import struct
import sys
import time
from collections import deque
from dataclasses import dataclass
from pathlib import Path
from typing import (
    Any,
    Callable,
    Deque,
    Dict,
    List,
    Mapping,
    NamedTuple,
    Optional,
    Sequence,
    Tuple,
)

import numpy as np
from numpy.typing import NDArray
from tqdm import tqdm

from board_client.commands import STATUS_POLL_INTERVAL, Commands
from board_client.errors import (
    BoardError,
    BoardTimeout,
    CampaignError,
    CaptureRefused,
    RequestRefused,
    StimulusFailed,
    describe_status,
)
from board_client.records import CHANNEL_SAMPLES, COMMANDS, SAMPLE_DTYPE, Configuration
from board_client.scope import (
    PREREQUISITES,
    Setting,
    Settings,
    changes,
    expected_configuration,
    rounded_length,
)
from board_client.stimulus import Stimulus, StimulusSource
from board_client.layout import Layout, PathLike, io_dtype, now
from board_client.store import FORMATS, AnyStore, open_store
from board_client.version import __version__
from board_client.wire import (
    Deadline,
    Refusal,
    byte_view,
    check_int,
    request_frame,
    success_header,
    wave_payload,
)

# Captures are handed to the sink in batches of about this many bytes...
_BATCH_BYTES = 1024 * 1024
# ...or at least this often (seconds); the sidecar is rewritten at most this often.
_FLUSH_INTERVAL = 1.0
# Status requests sent with a capture, at first and at most. At most 2048 (30 KiB of
# requests sent behind a read-out while this client does not read) stays below what the
# socket buffers hold even when the service does not read (Linux gives a connection 87380
# bytes to receive into, and 16384 to send from), so that sending never waits for the
# service while the service waits for this client to read its answers. A capture that
# needs more takes long enough for a round trip to the board.
_FIRST_POLLS = 64
_MAX_POLLS = 2048
# Status requests of the captures the next ones are paced after.
_PACED_BY = 64
# Failed stimuli listed in the sidecar, at most (X.io.npy has the status of every capture).
MAX_LISTED_FAILURES = 1000

# Fields of the configuration that shape the recorded captures: a resumed campaign must find
# them as they were recorded.
_RECORDED_FIELDS = (
    "tgt_voltage_enable", "tgt_voltage_value", "tgt_clock_enable", "tgt_clock_value",
    "osc_clock_value", "osc_sample_phase", "sample_length", "sample_delay",
    "channel0_gain", "channel1_gain", "trigger_mode", "trigger_source", "trigger_edge",
    "trigger_edge_level",
)


@dataclass(frozen=True)
class Pipeline:
    """How a campaign keeps the board busy.

    - `depth`: 1 to 4096; above 1 (the default), each capture's requests go with the
      read-out of the capture before it, so that the board arms it as soon as the samples
      are sent; with 1, they wait for the read-out to arrive;
    - `block`: samples per read-out request, 1 to 134217728;
    - `wait`: seconds a capture that is not complete is waited for (BoardTimeout then);
    - `ready_mask`: trigger status bits, one of which reports a complete capture.
    """

    depth: int = 64
    block: int = 1024 * 1024
    wait: float = 5.0
    ready_mask: int = 0x1

    def __post_init__(self) -> None:
        check_int("depth", self.depth, 1, 4096, "captures")
        check_int("block", self.block, 1, CHANNEL_SAMPLES, "samples")
        check_int("ready_mask", self.ready_mask, 1, 0xFFFFFFFF, "(bit mask)")
        if isinstance(self.wait, bool) or not isinstance(self.wait, (int, float)) \
                or not self.wait >= 0:
            raise ValueError(f"wait={self.wait!r} is out of range: 0 or more seconds")


@dataclass(frozen=True)
class StimulusFailure:
    """A stimulus transfer that failed: capture `index`, the answer's `status` and text."""

    index: int
    status: int
    text: str


#: Receives recorded captures: (index of the first, traces (rows, channels, samples),
#: stimulus records (rows,) or None).
Sink = Callable[[int, NDArray[np.int16], Optional[NDArray[Any]]], None]


@dataclass(frozen=True)
class CampaignResult:
    """What a campaign call did: `completed` captures are recorded of `count`, `captured`
    by this call in `seconds`; `stimulus_failures` transfers failed; `reruns` captures were
    run again because they were not complete yet: none, since every capture is waited for
    until its status reports it complete (the count is kept for callers that report it)."""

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


class _Pending(NamedTuple):
    """A capture to send: its index, its stimulus bytes and its stimulus request."""

    capture: int
    stimulus: bytes
    request: bytes


class _Head(NamedTuple):
    """Where the answers of a capture's requests up to its status requests lie when all
    succeed: their headers (offset, header, answers in a row), their total size, and the
    offsets of the stimulus answer and of the first status answer."""

    headers: List[Tuple[int, bytes, int]]
    size: int
    answer: int
    statuses: int


_STATUS_HEADER = success_header(4)


def _first_ready(view: memoryview, at: int, count: int, mask: int) -> Optional[int]:
    """The index of the first of `count` status answers at `at` in `view` whose word has a
    bit of `mask`; None when none has."""
    words: NDArray[Any] = np.ndarray((count,), ">u4", view, at + 13, (17,))
    ready = np.flatnonzero(words & mask)
    return int(ready[0]) if len(ready) else None


def polls_for(needed: int) -> int:
    """Status requests sent with each capture once recent captures needed at most `needed`
    of them before one reported it complete: a quarter more, at most 2048."""
    return min(_MAX_POLLS, needed + (needed + 3) // 4)


# A refused request of a capture: (command, status, text).
_Refused = Tuple[str, int, str]


class Acquisition:
    """The paced captures of a campaign on one board, for any range of capture indices;
    recorded captures are handed to a sink in order, in batches.

    A capture takes its time on the board after its trigger, and the board has one sample
    memory: a capture's samples are asked for once its status reports it complete, and the
    next capture is armed only once they are sent. So that the board does not wait for this
    client in between, capture N + 1's requests [single, stimulus, force, status x polls]
    go with capture N's read-outs, and the service serves them as soon as it has sent the
    samples; its status requests, answered back to back, are how long the board is given
    before this client hears whether the capture is complete. Their number follows the
    captures: a quarter more than the most any of the last 64 needed (`polls_for`), twice as
    many after a capture that needed more, 2048 at most. A capture still running after them
    is waited for, not run again: its status is polled (a quarter as many requests at once,
    then one a round trip for 0.2 s, then one every STATUS_POLL_INTERVAL) until it reports
    the capture complete, for up to the pipeline's `wait` (BoardTimeout then, the captures
    before it handed to the sink). With the pipeline's `depth` 1 the next capture's requests
    wait for the read-out. The board must hold the campaign's settings already; `samples` is
    its sample length.

    After `run`, whether it returned or raised: `recorded` captures were handed to the
    sink, `failures` lists the failed stimulus transfers; `reruns` (captures run again)
    stays 0, as every capture is waited for.
    """

    def __init__(self, board: Commands, *, samples: int, channels: Sequence[int] = (0, 1),
                 force: bool = False, stimulus: Optional[Stimulus] = None,
                 source: Optional[StimulusSource] = None, longest: int = 0,
                 pipeline: Pipeline = Pipeline(), on_stimulus_failure: str = "continue"):
        """`stimulus` with `source` (index -> bytes, at most `longest` each, from
        Stimulus.source) sends a stimulus with each capture; `on_stimulus_failure`
        "continue" records a failed transfer and goes on, "stop" raises StimulusFailed once
        that capture is recorded."""
        check_int("samples", samples, 1, CHANNEL_SAMPLES, "samples")
        if (stimulus is None) != (source is None):
            raise ValueError("a stimulus needs its source, and a source its stimulus")
        self.board = board
        self.stream = board.stream
        self.channels = tuple(channels)
        self.force = force
        self.stimulus = stimulus
        self.source = source
        self.longest = longest
        self.pipeline = pipeline
        self.stop_on_failure = on_stimulus_failure == "stop"
        self.limit = board.timeout + (0.0 if stimulus is None else stimulus.extra_time())
        self.recorded = 0
        self.reruns = 0
        self.failures: List[StimulusFailure] = []
        # Status requests sent with each capture, and how many the last captures needed.
        self.polls = _FIRST_POLLS
        self.needed: Deque[int] = deque(maxlen=_PACED_BY)

        def frame(name: str, payload: bytes = b"") -> bytes:
            return request_frame(COMMANDS[name], payload)

        self.single_request = frame("osc_set_single")
        self.force_request = frame("osc_set_force") if force else b""
        self.status_request = frame("osc_get_trigger_status")
        blocks = [(position, channel, first, min(pipeline.block, samples - first))
                  for position, channel in enumerate(self.channels)
                  for first in range(0, samples, pipeline.block)]
        self.waves_request = b"".join(
            frame("osc_get_channel_wave", wave_payload(channel, first, size))
            for _, channel, first, size in blocks
        )
        # Answers of a capture's requests before its status answers.
        self.head_frames = 1 + (stimulus is not None) + force
        self.stimulus_code = 0
        self.stimulus_head = b""
        if stimulus is not None:
            self.stimulus_code = COMMANDS[stimulus.command]
            self.stimulus_head = stimulus.head()

        row_bytes = len(self.channels) * samples * SAMPLE_DTYPE.itemsize
        self.rows = max(1, min(256, _BATCH_BYTES // row_bytes))
        self.traces: NDArray[np.int16] = np.zeros((self.rows, len(self.channels), samples),
                                                  SAMPLE_DTYPE)
        self.views = [
            [byte_view(self.traces[row, position, first:first + size])
             for position, _, first, size in blocks]
            for row in range(self.rows)
        ]
        self.filled = 0
        self.layouts: Dict[int, _Head] = {}
        self.empty = memoryview(b"")
        self.status_buffer = bytearray(4)
        self.status_view = memoryview(self.status_buffer)
        self.io: Optional[NDArray[Any]] = None
        self.answer_length = 0 if stimulus is None else stimulus.answer_length()
        if stimulus is not None:
            record = io_dtype(longest, self.answer_length)
            self.io = np.zeros(self.rows, dtype=record)
            self.io_bytes = byte_view(self.io)
            self.io_size = record.itemsize
            self.offsets = {name: record.fields[name][1]  # type: ignore[index]
                            for name in ("status", "stimulus_len", "stimulus", "answer_len",
                                         "answer")}
            answer = self.offsets["answer"]
            self.answers = [
                self.io_bytes[row * self.io_size + answer:
                              row * self.io_size + answer + self.answer_length]
                for row in range(self.rows)
            ]
        self.sink: Optional[Sink] = None
        self.first = 0
        self.flushed = time.monotonic()
        self.progress: Optional[Callable[[int], None]] = None
        self.sink_failed = False

    def _layout(self, polls: int) -> _Head:
        """Where the answers of a capture's requests up to `polls` status requests lie."""
        if polls not in self.layouts:
            headers: List[Tuple[int, bytes, int]] = []
            offset = 0

            def add(length: int, count: int = 1) -> int:
                nonlocal offset
                headers.append((offset, success_header(length), count))
                offset += (13 + length) * count
                return headers[-1][0]

            add(0)
            answer = add(self.answer_length) + 13 if self.io is not None else 0
            if self.force:
                add(0)
            statuses = add(4, polls)
            self.layouts[polls] = _Head(headers, offset, answer, statuses)
        return self.layouts[polls]

    # ---- requests -------------------------------------------------------------------------

    def _build(self, index: int) -> _Pending:
        if self.source is None:
            return _Pending(index, b"", b"")
        data = self.source(index)
        return _Pending(
            index, data, request_frame(self.stimulus_code, self.stimulus_head + data)
        )

    def _head(self, entry: _Pending, polls: int) -> bytes:
        """The requests of a capture up to its status requests."""
        return (self.single_request + entry.request + self.force_request
                + self.status_request * polls)

    # ---- answers --------------------------------------------------------------------------

    def _receive_statuses(self, count: int, deadline: Deadline
                          ) -> Tuple[Optional[_Refused], Optional[int]]:
        """The answers of `count` status requests: (first refusal or None, index of the
        first that reports the capture complete or None)."""
        ready_mask = self.pipeline.ready_mask
        view = self.stream.frames([(0, _STATUS_HEADER, count)], 17 * count, deadline)
        if view is not None:
            return None, _first_ready(view, 0, count, ready_mask)
        refusal: Optional[_Refused] = None
        first = None
        for index in range(count):
            answer = self.stream.answer_into(self.status_view, deadline)
            if answer:
                refusal = refusal or ("osc_get_trigger_status",) + answer
            elif first is None and int.from_bytes(self.status_buffer, "big") & ready_mask:
                first = index
        return refusal, first

    def _receive_head(self, row: int, polls: int, deadline: Deadline
                      ) -> Tuple[Optional[_Refused], Optional[Refusal], Optional[int]]:
        """The answers of a capture's requests up to its `polls` status requests: (first
        refusal as (command, status, text) or None, stimulus failure or None, index of the
        first status that reports the capture complete or None)."""
        layout = self._layout(polls)
        view = self.stream.frames(layout.headers, layout.size, deadline)
        if view is not None:
            if self.io is not None:
                self.answers[row][:] = view[layout.answer:layout.answer + self.answer_length]
            return None, None, _first_ready(view, layout.statuses, polls,
                                            self.pipeline.ready_mask)
        refusals: List[_Refused] = []
        answer = self.stream.answer_into(self.empty, deadline)
        if answer:
            refusals.append(("osc_set_single",) + answer)
        failure = None
        if self.io is not None:
            failure = self.stream.answer_into(self.answers[row], deadline)
        if self.force:
            answer = self.stream.answer_into(self.empty, deadline)
            if answer:
                refusals.append(("osc_set_force",) + answer)
        refused, first = self._receive_statuses(polls, deadline)
        if refused:
            refusals.append(refused)
        return (refusals[0] if refusals else None), failure, first

    def _receive_waves(self, row: int, deadline: Deadline) -> Optional[_Refused]:
        refusal: Optional[_Refused] = None
        for view in self.views[row]:
            answer = self.stream.answer_into(view, deadline)
            if answer and refusal is None:
                refusal = ("osc_get_channel_wave",) + answer
        return refusal

    @staticmethod
    def _refuse(index: int, refusal: Optional[_Refused]) -> None:
        if refusal is not None:
            raise CaptureRefused(index, *refusal)

    def _wait(self, entry: _Pending, polls: int) -> None:
        """Polls the status of capture `entry`, still running after `polls` status
        requests, until it reports the capture complete: a quarter as many status requests
        at once, then one a round trip, for 0.2 s, then one every STATUS_POLL_INTERVAL;
        BoardTimeout after the pipeline's `wait`."""
        burst = max(1, polls // 4)
        wait, timeout = self.pipeline.wait, self.board.timeout
        began = time.monotonic()
        while True:
            waited = time.monotonic() - began
            if waited >= wait:
                raise BoardTimeout(
                    f"capture {entry.capture}: the trigger status did not report a complete "
                    f"capture within {wait:g} s"
                )
            if waited > 20 * STATUS_POLL_INTERVAL:
                time.sleep(STATUS_POLL_INTERVAL)
            deadline = Deadline.after(timeout)
            self.stream.send(self.status_request * burst, deadline)
            refusal, first = self._receive_statuses(burst, deadline)
            self._refuse(entry.capture, refusal)
            if first is not None:
                return
            burst = 1

    def _paced(self, polls: int, first: Optional[int]) -> None:
        """Sets the status requests of the next captures after one sent with `polls` of
        them reported complete at the `first` (None: at none)."""
        if first is not None:
            self.needed.append(first + 1)
            self.polls = polls_for(max(self.needed))
        else:
            self.polls = min(_MAX_POLLS, 2 * polls)

    # ---- recording ------------------------------------------------------------------------

    def _record(self, row: int, entry: _Pending, failure: Optional[Refusal]) -> None:
        if self.io is not None:
            io, base, offsets = self.io_bytes, row * self.io_size, self.offsets
            data = entry.stimulus
            status = 0 if failure is None else failure.status
            struct.pack_into("<H", io, base + offsets["status"], status)
            struct.pack_into("<I", io, base + offsets["stimulus_len"], len(data))
            start = base + offsets["stimulus"]
            io[start:start + self.longest] = data + bytes(self.longest - len(data))
            struct.pack_into("<I", io, base + offsets["answer_len"],
                             self.answer_length if failure is None else 0)
            if failure is not None:
                self.answers[row][:] = bytes(self.answer_length)
        self.filled += 1
        if self.filled == self.rows or time.monotonic() - self.flushed >= _FLUSH_INTERVAL:
            self._flush()

    def _flush(self) -> None:
        filled = self.filled
        if filled and self.sink is not None:
            io = None if self.io is None else self.io[:filled]
            try:
                self.sink(self.first + self.recorded, self.traces[:filled], io)
            except BaseException:
                self.sink_failed = True
                raise
            self.recorded += filled
            self.filled = 0
            if self.progress is not None:
                self.progress(filled)
        self.flushed = time.monotonic()

    # ---- the captures ---------------------------------------------------------------------

    def run(self, indices: range, sink: Sink,
            progress: Optional[Callable[[int], None]] = None) -> None:
        """Runs the captures of `indices` (a range with step 1) and hands them to `sink` in
        order, in batches; `progress` is called with the number of captures of each batch.

        Whatever stops the run, the captures received before it are handed to the sink
        (unless the sink itself failed) and the exception is raised: an exception of the
        stimulus source once the captures before it are recorded (the connection stays
        usable), CaptureRefused, StimulusFailed (usable), BoardTimeout (usable),
        BoardConnectionError or MalformedResponse (closed); KeyboardInterrupt and any other
        exception close the connection, whose answers can no longer be told apart.
        """
        if indices.step != 1:
            raise ValueError("indices must be a range with step 1")
        self.sink, self.progress, self.first = sink, progress, indices.start
        self.recorded = self.filled = 0
        try:
            source_error = self._loop(indices)
        except BaseException as error:
            if not isinstance(error, BoardError):
                # Interrupted anywhere, possibly within an answer: the stream cannot be trusted.
                self.board.close()
            if not self.sink_failed:
                try:
                    self._flush()
                except Exception as late:
                    add_note(error, f"the captures received last could not be recorded: "
                                    f"{late}")
            raise
        self._flush()
        if source_error is not None:
            raise source_error

    def _loop(self, indices: range) -> Optional[BaseException]:
        """Runs the captures; returns the exception of the stimulus source, if it raised,
        once the captures before it are recorded."""
        uart = self.stimulus is not None and self.stimulus.bus == "uart"
        next_index = indices.start
        source_error: Optional[BaseException] = None

        def take() -> Optional[_Pending]:
            nonlocal next_index, source_error
            if next_index >= indices.stop or source_error is not None:
                return None
            try:
                entry = self._build(next_index)
            except BaseException as error:
                source_error = error
                return None
            next_index += 1
            return entry

        polls = self.polls
        entry = take()
        if entry is not None:
            self.stream.send(self._head(entry, polls), Deadline.after(self.board.timeout))
        while entry is not None:
            row = self.filled
            refusal, failure, first = self._receive_head(row, polls, Deadline.after(self.limit))
            self._refuse(entry.capture, refusal)
            if first is None:
                self._wait(entry, polls)
            self._paced(polls, first)
            polls = self.polls
            # The next capture's requests go with the read-out, unless this capture's
            # transfer failed: a failed UART transfer's late bytes are cleared first.
            following = take() if failure is None and self.pipeline.depth > 1 else None
            deadline = Deadline.after(self.limit)
            self.stream.send(self.waves_request + (
                b"" if following is None else self._head(following, polls)), deadline)
            refusal = self._receive_waves(row, deadline)
            if refusal is not None:
                if following is not None:
                    self.stream.skip_answers(self.head_frames + polls, deadline)
                self._refuse(entry.capture, refusal)
            self._record(row, entry, failure)
            if failure is not None:
                self.failures.append(StimulusFailure(entry.capture, failure.status,
                                                     failure.text))
                if uart:
                    self.board.uart_receive_fifo_clear()
                if self.stop_on_failure:
                    raise StimulusFailed(entry.capture, failure.status, failure.text)
            if following is None:
                following = take()
                if following is not None:
                    self.stream.send(self._head(following, polls),
                                     Deadline.after(self.board.timeout))
            entry = following
        return source_error


def add_note(error: BaseException, note: str) -> None:
    """Adds `note` to `error` where Python has notes (3.11 on); does nothing before."""
    method = getattr(error, "add_note", None)
    if method is not None:
        method(note)


def _channels(channels: Sequence[int]) -> Tuple[int, ...]:
    chosen = tuple(channels)
    if not chosen or len(set(chosen)) != len(chosen) or not set(chosen) <= {0, 1} or any(
            isinstance(channel, bool) for channel in chosen):
        raise ValueError(f"channels must be distinct channels 0 and 1, not {channels!r}")
    return chosen


def _json_object(name: str, value: Optional[Mapping[str, Any]]) -> Dict[str, Any]:
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise TypeError(f"{name} must be a dict of JSON values, not {type(value).__name__}")
    try:
        return dict(json.loads(json.dumps(dict(value), allow_nan=False)))
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must hold JSON values only (str keys, numbers, strings, "
                        f"lists, dicts, booleans, None): {error}") from None


class Plan:
    """What a campaign records, whichever board or boards record it and wherever: `count`
    captures (1 to 2**62) with `settings`, `channels`, `force`, `stimulus` and
    `on_stimulus_failure`, `pipeline` and `metadata`, as Campaign describes them. A
    one-board Campaign and a fleet share it: it brings a board to the settings, checks a
    board against what a store records, describes the campaign for the sidecar, and makes
    the Acquisition that records captures.

    Arguments that cannot work raise TypeError or ValueError.
    """

    def __init__(self, count: int, *, settings: Settings = Settings(),
                 channels: Sequence[int] = (0, 1), force: bool = False,
                 stimulus: Optional[Stimulus] = None, on_stimulus_failure: str = "continue",
                 pipeline: Pipeline = Pipeline(),
                 metadata: Optional[Mapping[str, Any]] = None):
        check_int("count", count, 1, 2**62, "captures")
        if not isinstance(settings, Settings):
            raise TypeError(f"settings must be a Settings, not {type(settings).__name__}")
        if not isinstance(pipeline, Pipeline):
            raise TypeError(f"pipeline must be a Pipeline, not {type(pipeline).__name__}")
        if on_stimulus_failure not in ("continue", "stop"):
            raise ValueError(
                f"on_stimulus_failure must be 'continue' or 'stop', not {on_stimulus_failure!r}"
            )
        if stimulus is not None and not isinstance(stimulus, Stimulus):
            raise TypeError(
                "stimulus must be a UartStimulus, SpiStimulus or I2cStimulus, not "
                f"{type(stimulus).__name__}"
            )
        self.count = count
        self.settings = settings
        self.channels = _channels(channels)
        self.force = bool(force)
        self.stimulus = stimulus
        self.on_stimulus_failure = on_stimulus_failure
        self.pipeline = pipeline
        self.metadata = _json_object("metadata", metadata)

    def requests(self) -> List[Setting]:
        """The settings a board is brought to: `settings`, the channels' enable mask, and
        the stimulus bus's configuration and enable."""
        mask = sum(1 << channel for channel in self.channels)
        found = self.settings.requests()
        found.append(Setting(
            "channels", self.channels, "osc_set_channel_enable", bytes([mask]),
            lambda c: (c.channel0_enable, c.channel1_enable), (mask & 1, mask >> 1), None))
        if self.stimulus is not None:
            found += self.stimulus.bus_settings()
        return found

    def stimulus_source(self) -> Tuple[int, Optional[StimulusSource],
                                       Optional[Dict[str, Any]]]:
        """(longest stimulus in bytes, index -> bytes, the sidecar's description of the
        stimulus); (0, None, None) without one. Raises as Stimulus.source."""
        if self.stimulus is None:
            return 0, None, None
        longest, source = self.stimulus.source(self.count)
        return longest, source, self.stimulus.description(longest)

    def configuration(self, board: Commands) -> Configuration:
        """The board's configuration, once the settings get_configuration needs are made;
        CampaignError saying what to give when it cannot report it."""
        try:
            return board.read_configuration(self.requests())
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

    def recorded_fields(self) -> List[str]:
        """The configuration's fields that shape the captures recorded: a board must hold
        them as recorded to add captures to a campaign."""
        fields = list(_RECORDED_FIELDS)
        if self.stimulus is not None:
            fields += [f"{self.stimulus.bus}_config", f"{self.stimulus.bus}_enable"]
        return fields

    def differences(self, meta: Mapping[str, Any], description: Optional[Dict[str, Any]],
                    samples: Optional[int], board: Optional[Configuration],
                    bitstream: Optional[str]) -> List[str]:
        """What differs between this campaign, on a board as it will be once the settings
        are made (`board`, with its `bitstream`), and the sidecar `meta` recorded; parts not
        known yet are None and not compared. Empty when the board can add captures."""
        problems = []
        wanted: List[Tuple[str, object]] = [("count", self.count),
                                            ("channels", list(self.channels))]
        if samples is not None:
            wanted.append(("samples", samples))
        for key, value in wanted:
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
        if bitstream is not None and meta.get("bitstream") != bitstream:
            problems.append(f"the bitstream is {bitstream!r}, recorded {meta.get('bitstream')!r}")
        recorded = meta.get("settings") or {}
        if board is not None:
            snapshot = dataclasses.asdict(board)
            for field in self.recorded_fields():
                if recorded.get(field) != snapshot[field]:
                    problems.append(f"the board's {field} is {snapshot[field]!r}, "
                                    f"recorded {recorded.get(field)!r}")
        else:
            # The board cannot report: the clocks and supply given must be those recorded.
            fields = {"sample_clock": "osc_clock_value", "target_clock": "tgt_clock_value",
                      "target_voltage": "tgt_voltage_value"}
            for item in self.requests():
                if item.name in PREREQUISITES and recorded.get(fields[item.name]) \
                        != item.expected:
                    problems.append(f"{item.name} gives {item.expected!r}, recorded "
                                    f"{recorded.get(fields[item.name])!r}")
        return problems

    def prepare(self, board: Commands, recorded: Optional[Mapping[str, Any]],
                description: Optional[Dict[str, Any]], where: object
                ) -> Tuple[Configuration, str]:
        """Brings `board` to the settings and returns its configuration read back and its
        bitstream. With `recorded` (the sidecar of the captures it adds to), first checks
        that the board, once the settings are made, holds what is recorded: CampaignError
        "cannot resume `where`: ..." otherwise, before anything is sent to it."""

        def check(samples: Optional[int], configuration: Optional[Configuration]) -> None:
            if recorded is None:
                return
            problems = self.differences(recorded, description, samples, configuration,
                                        bitstream)
            if problems:
                raise CampaignError(f"cannot resume {where}: " + "; ".join(problems)
                                    + " (nothing was sent to the board)")

        requests = self.requests()
        bitstream = board.get_bitstream_version()
        if recorded is not None:
            length = self.settings.length
            check(None if length is None else rounded_length(length), None)
            try:
                current: Optional[Configuration] = board.get_configuration()
            except RequestRefused:
                current = None
            if current is None:
                check(None, None)
                current = self.configuration(board)
            expected = expected_configuration(current, requests)
            check(expected.sample_length, expected)
            configuration = current
        else:
            configuration = self.configuration(board)
        todo = changes(requests, configuration)
        board.apply_settings(todo)
        if todo:
            configuration = board.get_configuration()
        return configuration, bitstream

    def sidecar(self, configuration: Configuration, bitstream: str,
                description: Optional[Dict[str, Any]], started: str) -> Dict[str, Any]:
        """The sidecar of a new campaign recorded with a board of `configuration` and
        `bitstream`, started at `started` (the store adds the layout's keys)."""
        return {
            "sample_period_s": 1.0 / (configuration.osc_clock_value * 1000.0),
            "gains": [configuration.channel0_gain, configuration.channel1_gain],
            "settings": dataclasses.asdict(configuration),
            "stimulus": description,
            "bitstream": bitstream,
            "versions": {"client": __version__, "service": None},
            "started": started,
            "ended": None,
            "failures": [],
            "failure_count": 0,
            "runs": [],
            "metadata": self.metadata,
        }

    def io_dtype(self, longest: int) -> Optional[np.dtype[np.void]]:
        """The stimulus record for stimuli of at most `longest` bytes; None without one."""
        if self.stimulus is None:
            return None
        return io_dtype(longest, self.stimulus.answer_length())

    def acquisition(self, board: Commands, samples: int, source: Optional[StimulusSource],
                    longest: int) -> Acquisition:
        """The Acquisition of this campaign's captures of `samples` samples on `board`
        (which holds the settings), with the stimuli of `source`."""
        return Acquisition(
            board, samples=samples, channels=self.channels, force=self.force,
            stimulus=self.stimulus, source=source, longest=longest, pipeline=self.pipeline,
            on_stimulus_failure=self.on_stimulus_failure)


def list_failures(meta: Dict[str, Any], failures: Sequence[StimulusFailure]) -> None:
    """Adds `failures` to the sidecar `meta`: the first MAX_LISTED_FAILURES listed, all
    counted."""
    room = max(0, MAX_LISTED_FAILURES - len(meta["failures"]))
    meta["failures"] += [dataclasses.asdict(failure) for failure in failures[:room]]
    meta["failure_count"] += len(failures)


def board_entry(meta: Dict[str, Any], address: str, configuration: Configuration,
                bitstream: str) -> int:
    """The index in meta["boards"] of the board at `address` (added when new, with its
    configuration and bitstream): the index a Zarr store records with its captures."""
    boards: List[Dict[str, Any]] = meta.setdefault("boards", [])
    for index, entry in enumerate(boards):
        if entry.get("address") == address:
            entry.update(bitstream=bitstream, settings=dataclasses.asdict(configuration))
            return index
    boards.append({"address": address, "bitstream": bitstream,
                   "settings": dataclasses.asdict(configuration), "captures": 0,
                   "failures": [], "failure_count": 0})
    return len(boards) - 1


class Campaign:
    """`count` captures into the store at `path`: with `format` "npy" (the default) the
    files X.npy, X.io.npy and X.json (X or X.npy given); with "zarr" the Zarr store X.zarr
    (X or X.zarr given; needs zarr), laid out as a fleet's (board_client.zarr_store).

    - `settings`: what the board is brought to before the first capture (see Settings);
      the configuration is read first and only the settings the board does not hold are
      sent. A board whose clocks hold no frequency of the table gets the clocks and supply
      given first; without them the campaign cannot start (CampaignError says what to
      give). A setting the board refuses raises SettingRefused before any capture;
    - `channels`: the channels recorded, (0, 1), (0,) or (1,) (their enable mask is set);
    - `force`: each capture is triggered at once after it is armed;
    - `stimulus`: a UartStimulus, SpiStimulus or I2cStimulus sent with each capture, once
      it is armed; `on_stimulus_failure`: "continue" records a failed transfer (TimeOut,
      Busy; for SPI every failure is 0x8000) with its status and goes on, "stop" raises
      StimulusFailed once that capture is recorded;
    - `resume`: an existing store raises FileExistsError unless true; then the campaign
      goes on with the captures not recorded, after checking that the store, the bitstream
      and the board's settings once the given ones are made are those recorded
      (CampaignError, before anything is sent to the board, otherwise). Give the same
      arguments again;
    - `progress`: a tqdm progress bar on stderr; None shows it when stderr is a terminal;
    - `pipeline`: depth, read-out block, wait and ready mask (see Pipeline);
    - `metadata`: a dict of JSON values kept in the sidecar as "metadata" (on resume, the
      keys given are updated).

    Whatever stops a campaign leaves a store that holds exactly the captures recorded, and
    a sidecar that says so (see docs/campaigns.md); the exception is raised with a note of
    how many captures are recorded.
    """

    def __init__(self, board: Commands, path: PathLike, count: int, *,
                 settings: Settings = Settings(), channels: Sequence[int] = (0, 1),
                 force: bool = False, stimulus: Optional[Stimulus] = None,
                 on_stimulus_failure: str = "continue", resume: bool = False,
                 progress: Optional[bool] = None, pipeline: Pipeline = Pipeline(),
                 metadata: Optional[Mapping[str, Any]] = None, format: str = "npy"):
        self.plan = Plan(count, settings=settings, channels=channels, force=force,
                         stimulus=stimulus, on_stimulus_failure=on_stimulus_failure,
                         pipeline=pipeline, metadata=metadata)
        if format not in FORMATS:
            raise ValueError(f"format={format!r} is not accepted: 'npy' or 'zarr'")
        self.board = board
        self.path = path
        self.count = count
        self.format = format
        self.resume = bool(resume)
        self.progress = sys.stderr.isatty() if progress is None else bool(progress)

    # ---- the run --------------------------------------------------------------------------

    def run(self) -> CampaignResult:
        """Runs the captures not yet recorded; returns what was done. See the class for what
        it raises; arguments that cannot work raise TypeError or ValueError before anything
        is written."""
        began = time.monotonic()
        plan = self.plan
        longest, source, description = plan.stimulus_source()
        store = open_store(self.path, "a" if self.resume else "w-", self.format)
        try:
            if store.exists and store.meta.get("count") == self.count \
                    and store.recorded >= self.count:
                return CampaignResult(store.path, self.count, self.count, 0, 0, 0,
                                      time.monotonic() - began)
            configuration, bitstream = plan.prepare(
                self.board, store.meta if store.exists else None, description, store.path)
            samples = configuration.sample_length
            if samples == 0:
                raise CampaignError("the board's sample length is 0: give length=")
            check_int("the board's sample length", samples, 1, CHANNEL_SAMPLES, "samples")
            run_entry: Dict[str, Any] = {"started": now(), "ended": None, "first": 0,
                                         "recorded": 0, "outcome": "running"}
            if store.exists:
                store.reconcile()
                run_entry["first"] = store.recorded
                store.meta["metadata"] = {**store.meta.get("metadata", {}), **plan.metadata}
                store.meta["runs"].append(run_entry)
                store.meta["ended"] = None
            else:
                meta = plan.sidecar(configuration, bitstream, description, run_entry["started"])
                meta["runs"].append(run_entry)
                store.create(Layout(self.count, plan.channels, samples, plan.io_dtype(longest)),
                             meta)
            board = 0
            if self.format == "zarr":
                board = board_entry(store.meta, self.board.peer, configuration, bitstream)
            return self._record(store, samples, longest, source, run_entry, board, began)
        finally:
            store.close(trim=False)

    def _record(self, store: AnyStore, samples: int, longest: int,
                source: Optional[StimulusSource], run_entry: Dict[str, Any], board: int,
                began: float) -> CampaignResult:
        start = store.recorded
        acquisition = self.plan.acquisition(self.board, samples, source, longest)
        meta = store.meta
        listed = 0
        counted = start
        described = time.monotonic()

        def describe() -> None:
            nonlocal listed, counted, described
            list_failures(meta, acquisition.failures[listed:])
            listed = len(acquisition.failures)
            run_entry["recorded"] = store.recorded
            if "boards" in meta:
                meta["boards"][board]["captures"] += store.recorded - counted
                counted = store.recorded
            store.write_meta()
            described = time.monotonic()

        bar = tqdm(total=self.count, initial=start, unit="capture",
                   desc=store.path.stem, disable=not self.progress, file=sys.stderr,
                   dynamic_ncols=True)

        def sink(first: int, traces: NDArray[np.int16], io: Optional[NDArray[Any]]) -> None:
            store.record(first, traces, io)
            if time.monotonic() - described >= _FLUSH_INTERVAL:
                describe()

        try:
            if self.plan.stimulus is not None and self.plan.stimulus.bus == "uart":
                # Bytes left over from earlier transfers would shift every answer.
                self.board.uart_receive_fifo_clear()
            for rows in store.missing():
                acquisition.run(rows, sink, lambda rows: None if bar.update(rows) else None)
        except BaseException as error:
            self._finish(store, describe, run_entry, error)
            raise
        finally:
            bar.close()
        self._finish(store, describe, run_entry, None)
        return CampaignResult(
            store.path, self.count, store.recorded, store.recorded - start,
            len(acquisition.failures), acquisition.reruns, time.monotonic() - began,
        )

    def _finish(self, store: AnyStore, describe: Callable[[], None],
                run_entry: Dict[str, Any], error: Optional[BaseException]) -> None:
        """Writes what was received and the sidecar; with `error`, adds the note of what
        is recorded to it, whatever fails here."""
        finish_run(store.meta, run_entry, error)
        problem = None
        try:
            store.reconcile()
            describe()
        except OSError as late:
            if error is None:
                raise
            problem = late
        if error is None:
            return
        note = (f"{store.recorded} of {self.count} captures are recorded in "
                f"{store.path}; the same call with resume=True goes on from there")
        if problem is not None:
            note += (f" (the sidecar {store.meta_name} could not be updated: {problem}; "
                     f"{store.counted_by} the captures recorded)")
        add_note(error, note)


def finish_run(meta: Dict[str, Any], run_entry: Dict[str, Any],
               error: Optional[BaseException]) -> None:
    """Marks the run of `run_entry` (and the campaign in `meta`) ended now: "complete",
    or "stopped: " and `error`."""
    run_entry["ended"] = meta["ended"] = now()
    run_entry["outcome"] = "complete" if error is None else \
        f"stopped: {type(error).__name__}: {error}"


__all__ = [
    "Acquisition",
    "Campaign",
    "CampaignResult",
    "MAX_LISTED_FAILURES",
    "Pipeline",
    "Plan",
    "Sink",
    "StimulusFailure",
    "add_note",
    "board_entry",
    "finish_run",
    "list_failures",
]
