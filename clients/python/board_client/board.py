"""The connection to the service and one method per command."""

from __future__ import annotations

import socket
import struct
import threading
import time
from collections import namedtuple
from typing import TYPE_CHECKING, Any, Iterable, Optional, Sequence, Tuple

import numpy as np

from board_client.errors import (
    BoardConnectionError,
    BoardError,
    BoardTimeout,
    ConnectionTimeout,
    MalformedResponse,
    RequestRefused,
)
from board_client.records import COMMANDS, DEFAULT_PORT, Configuration

if TYPE_CHECKING:
    from board_client.campaign import CampaignResult

# Request header, 15 bytes: "QVEX", marker u16, 'S', command u16, 2 reserved bytes, length u32.
_REQUEST_HEADER = struct.Struct(">4sHcH2sI")
# Response header, 13 bytes: "QVEX", marker u16, 'R', status u16, length u32.
_RESPONSE_HEADER = struct.Struct(">4sHcHI")
_MAGIC = b"QVEX"
_RESPONSE = b"R"
_REQUEST_MARKER = 1

DEFAULT_TIMEOUT = 5.0
# A success payload of the generic `request` is held in memory up to this size.
DEFAULT_MAX_PAYLOAD = 64 * 1024 * 1024
# An error payload is a short text; anything longer is not a response of this service.
MAX_ERROR_TEXT = 64 * 1024
# Responses are read through a buffer of this size, many small frames per system call;
# the part of a payload beyond it is received straight into its destination.
BUFFER_SIZE = 1024 * 1024
_STATUS_POLL_INTERVAL = 0.01
# Samples are 16-bit, little-endian as the sample memory holds them.
SAMPLE_DTYPE = np.dtype("<i2")

Reply = namedtuple("Reply", ["status", "payload"])


def _check(name: str, value: Any, low: int, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} {value} is out of range ({low} to {high})")
    return value


def _u8(name: str, value: int) -> bytes:
    return struct.pack(">B", _check(name, value, 0, 0xFF))


def _u16(name: str, value: int) -> bytes:
    return struct.pack(">H", _check(name, value, 0, 0xFFFF))


def _u32(name: str, value: int) -> bytes:
    return struct.pack(">I", _check(name, value, 0, 0xFFFFFFFF))


def _i16(name: str, value: int) -> bytes:
    return struct.pack(">h", _check(name, value, -0x8000, 0x7FFF))


def _flag(value: Any) -> bytes:
    return b"\x01" if value else b"\x00"


def _data(name: str, value: Any) -> bytes:
    if isinstance(value, int):
        raise TypeError(f"{name} must be bytes or byte values, not an integer")
    try:
        return bytes(value)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name} must be bytes or byte values: {error}") from None


def request_frame(command: int, payload: bytes = b"") -> bytes:
    """The bytes of one request: header and payload."""
    return _REQUEST_HEADER.pack(
        _MAGIC, _REQUEST_MARKER, b"S", command, b"\0\0", len(payload)
    ) + payload


def success_header(length: int) -> bytes:
    """The header of a success answer with `length` payload bytes, as the service sends it."""
    return _RESPONSE_HEADER.pack(_MAGIC, 1, _RESPONSE, 0, length)


def wave_payload(channel: int, offset: int, length: int) -> bytes:
    """The ChannelWave record of osc_get_channel_wave."""
    return _u8("channel", channel) + _u32("offset", offset) + _u32("length", length)


def spi_transceive_head(rx_len: int, delay: Optional[int], trigger: bool) -> bytes:
    """The fixed fields of SpiTransceive; the bytes to send follow them."""
    return _flag(delay is not None) + _u32("delay", delay or 0) + _u16("rx_len", rx_len) + _flag(
        trigger
    )


def i2c_transceive_head(tsf_lens: Iterable[int], tsf_rw: int, tsf1_count: int,
                        tsf2_count: int, delay: Optional[int],
                        trigger: bool) -> Tuple[bytes, int]:
    """The fixed fields of I2cTransceive and the number of bytes the read segments return."""
    lens = list(tsf_lens)
    if len(lens) > 8:
        raise ValueError(f"tsf_lens has {len(lens)} segments; at most 8")
    lens += [0] * (8 - len(lens))
    _check("tsf_rw", tsf_rw, 0, 0xFF)
    head = (
        _flag(delay is not None)
        + _u32("delay", delay or 0)
        + _u8("tsf1_count", tsf1_count)
        + _u8("tsf2_count", tsf2_count)
        + _u8("tsf_rw", tsf_rw)
        + b"".join(_u16(f"tsf_lens[{i}]", n) for i, n in enumerate(lens))
        + _flag(trigger)
    )
    return head, sum(n for i, n in enumerate(lens) if tsf_rw >> i & 1)


def uart_transceive_head(rx_len: int, timeout_ms: int, trigger: bool) -> bytes:
    """The fixed fields of UartTransceive; the bytes to send follow them."""
    return _u16("rx_len", rx_len) + _flag(trigger) + _u32("timeout_ms", timeout_ms)


def _resolve(host: str, port: int, timeout: float) -> list:
    """getaddrinfo for a TCP connection, given at most `timeout` seconds.

    A numeric address needs no lookup. A name is looked up in a worker thread, since the
    system resolver has no time limit of its own; a lookup still running when the limit is
    reached is left to finish in the background.
    """
    try:
        return socket.getaddrinfo(host, port, type=socket.SOCK_STREAM,
                                  flags=socket.AI_NUMERICHOST)
    except socket.gaierror:
        pass
    outcome: list = []

    def lookup() -> None:
        try:
            outcome.append(socket.getaddrinfo(host, port, type=socket.SOCK_STREAM))
        except OSError as error:
            outcome.append(error)

    worker = threading.Thread(target=lookup, name=f"resolve {host}", daemon=True)
    worker.start()
    worker.join(timeout)
    if not outcome:
        raise ConnectionTimeout(
            f"cannot connect to {host}:{port}: the host name was not resolved within {timeout:g} s"
        )
    if isinstance(outcome[0], OSError):
        reason = outcome[0].strerror or str(outcome[0])
        raise BoardConnectionError(f"cannot connect to {host}:{port}: {reason}")
    return outcome[0]


class _Receiver:
    """Reads response frames from a socket.

    Bytes are received through one buffer, as many as have arrived, so that a burst of small
    answers costs one system call; a payload that does not fit the buffer is received straight
    into its destination. Every failure closes the connection through `fail`.
    """

    def __init__(self, sock: socket.socket, peer: str, fail):
        self._sock = sock
        self._peer = peer
        self._fail = fail
        self._buffer = bytearray(BUFFER_SIZE)
        self._view = memoryview(self._buffer)
        self._start = 0
        self._end = 0

    def _recv_into(self, view: memoryview, deadline: float, limit: float) -> int:
        try:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self._sock.settimeout(left)
            return self._sock.recv_into(view)
        except socket.timeout:
            raise self._fail(
                ConnectionTimeout(f"timed out after {limit:g} s waiting for {self._peer}")
            ) from None
        except OSError as error:
            reason = error.strerror or str(error)
            raise self._fail(
                BoardConnectionError(f"connection to {self._peer}: {reason}")
            ) from None

    def _truncated(self, got: int, size: int, what: str) -> BoardError:
        if got == 0 and what == "header":
            return self._fail(BoardConnectionError("the service closed the connection"))
        return self._fail(
            MalformedResponse(
                f"response truncated: the connection closed after {got} of {size} {what} bytes"
            )
        )

    def _fill(self, size: int, deadline: float, limit: float) -> bool:
        """Makes at least `size` bytes (at most the buffer's size) available; False when the
        connection closes first."""
        if self._start == self._end:
            self._start = self._end = 0
        elif self._start + size > len(self._buffer):
            available = self._end - self._start
            self._view[:available] = self._view[self._start:self._end]
            self._start, self._end = 0, available
        while self._end - self._start < size:
            got = self._recv_into(self._view[self._end:], deadline, limit)
            if not got:
                return False
            self._end += got
        return True

    def header(self, deadline: float, limit: float) -> Tuple[int, int]:
        """The next response header: (status, payload length)."""
        size = _RESPONSE_HEADER.size
        if self._end - self._start < size and not self._fill(size, deadline, limit):
            raise self._truncated(self._end - self._start, size, "header")
        magic, _marker, direction, status, length = _RESPONSE_HEADER.unpack_from(
            self._buffer, self._start
        )
        self._start += size
        if magic != _MAGIC:
            raise self._fail(
                MalformedResponse(f"malformed response: bad magic code {magic.hex(' ')}")
            )
        if direction != _RESPONSE:
            raise self._fail(
                MalformedResponse(
                    f"malformed response: direction byte 0x{direction[0]:02x} instead of "
                    "0x52 ('R')"
                )
            )
        return status, length

    def payload_into(self, dest: memoryview, deadline: float, limit: float) -> None:
        """Receives the next len(dest) payload bytes into `dest`."""
        size = len(dest)
        done = min(size, self._end - self._start)
        dest[:done] = self._view[self._start:self._start + done]
        self._start += done
        while done < size:
            left = size - done
            if left <= len(self._buffer) // 4:
                # A short rest goes through the buffer, with whatever follows it.
                if not self._fill(left, deadline, limit):
                    raise self._truncated(done + self._end - self._start, size, "payload")
                dest[done:] = self._view[self._start:self._start + left]
                self._start += left
                return
            got = self._recv_into(dest[done:], deadline, limit)
            if not got:
                raise self._truncated(done, size, "payload")
            done += got

    def payload(self, size: int, deadline: float, limit: float) -> bytes:
        """The next `size` payload bytes."""
        if size <= self._end - self._start:
            data = bytes(self._view[self._start:self._start + size])
            self._start += size
            return data
        data = bytearray(size)
        self.payload_into(memoryview(data), deadline, limit)
        return bytes(data)

    def frames(self, headers: Sequence[Tuple[int, bytes]], size: int, deadline: float,
               limit: float) -> Optional[memoryview]:
        """The next `size` bytes, when they are answers whose headers are exactly `headers`
        ((offset, 13 header bytes) each): a view valid until the next call. None, with nothing
        consumed, as soon as a header differs (or the connection closes). `size` must be at
        most half the buffer.

        Bytes are waited for only while every header received so far is as expected, so the
        answers still due are at least as long as those expected.
        """
        if self._start + size > len(self._buffer):
            available = self._end - self._start
            self._view[:available] = self._view[self._start:self._end]
            self._start, self._end = 0, available
        checked = 0
        while True:
            available = self._end - self._start
            while checked < len(headers) and headers[checked][0] + 13 <= available:
                at = self._start + headers[checked][0]
                if self._view[at:at + 13] != headers[checked][1]:
                    return None
                checked += 1
            if available >= size:
                view = self._view[self._start:self._start + size]
                self._start += size
                return view
            got = self._recv_into(self._view[self._end:], deadline, limit)
            if not got:
                return None
            self._end += got

    def skip(self, size: int, deadline: float, limit: float) -> None:
        """Receives and drops the next `size` payload bytes."""
        done = 0
        while done < size:
            if self._start == self._end and not self._fill(1, deadline, limit):
                raise self._truncated(done, size, "payload")
            step = min(size - done, self._end - self._start)
            self._start += step
            done += step


class Board:
    """One connection to the service. Use it from one thread at a time.

    Every call sends one request and waits for its response within `timeout` seconds; the
    same limit bounds the host-name lookup and the connection. A refused request raises
    RequestRefused and the connection stays usable; a connection failure
    (BoardConnectionError, ConnectionTimeout) or a malformed response (MalformedResponse)
    closes it.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT,
                 timeout: float = DEFAULT_TIMEOUT):
        self.timeout = timeout
        self._peer = f"{host}:{port}"
        self._sock: Optional[socket.socket] = self._connect(host, port, timeout)
        # Requests are small and answered one at a time; coalescing only adds latency.
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._rx = _Receiver(self._sock, self._peer, self._fail)

    def _connect(self, host: str, port: int, timeout: float) -> socket.socket:
        deadline = time.monotonic() + timeout
        reason = "no address"
        for family, kind, proto, _name, address in _resolve(host, port, timeout):
            left = deadline - time.monotonic()
            if left <= 0:
                reason = None
                break
            sock = socket.socket(family, kind, proto)
            try:
                sock.settimeout(left)
                sock.connect(address)
                return sock
            except socket.timeout:
                reason = None
            except OSError as error:
                reason = error.strerror or str(error)
            sock.close()
        if reason is None:
            raise ConnectionTimeout(
                f"cannot connect to {self._peer}: no answer within {timeout:g} s"
            )
        raise BoardConnectionError(f"cannot connect to {self._peer}: {reason}")

    def __enter__(self) -> "Board":
        return self

    def __exit__(self, *exc: Any) -> bool:
        self.close()
        return False

    def close(self) -> None:
        """Ends the connection; later calls raise BoardConnectionError."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    @property
    def is_open(self) -> bool:
        return self._sock is not None

    @property
    def peer(self) -> str:
        """"host:port" as given."""
        return self._peer

    # ---- frames ---------------------------------------------------------------------------

    def _fail(self, error: BoardError) -> BoardError:
        self.close()
        return error

    def _send(self, data: bytes, deadline: float, limit: float) -> None:
        """Sends request bytes; the connection must be open."""
        if self._sock is None:
            raise BoardConnectionError("the connection is closed")
        try:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            self._sock.settimeout(left)
            self._sock.sendall(data)
        except socket.timeout:
            raise self._fail(
                ConnectionTimeout(f"timed out after {limit:g} s waiting for {self._peer}")
            ) from None
        except OSError as error:
            reason = error.strerror or str(error)
            raise self._fail(
                BoardConnectionError(f"connection to {self._peer}: {reason}")
            ) from None

    def _oversized(self, length: int, allowed: int) -> BoardError:
        return self._fail(
            MalformedResponse(
                f"malformed response: {length} payload bytes where at most {allowed} were "
                "expected"
            )
        )

    def request(self, command: int, payload: bytes = b"", *,
                max_payload: int = DEFAULT_MAX_PAYLOAD, extra_time: float = 0.0) -> Reply:
        """Sends any command code with any payload; returns Reply(status, payload).

        A success payload announced larger than `max_payload` bytes is refused unread.
        """
        _check("command", command, 0, 0xFFFF)
        limit = self.timeout + extra_time
        deadline = time.monotonic() + limit
        self._send(request_frame(command, bytes(payload)), deadline, limit)
        status, length = self._rx.header(deadline, limit)
        allowed = max_payload if status == 0 else MAX_ERROR_TEXT
        if length > allowed:
            raise self._oversized(length, allowed)
        return Reply(status, self._rx.payload(length, deadline, limit))

    def _refused(self, status: int, length: int, deadline: float,
                 limit: float) -> RequestRefused:
        """Reads the error text of a refused request."""
        if length > MAX_ERROR_TEXT:
            raise self._oversized(length, MAX_ERROR_TEXT)
        text = self._rx.payload(length, deadline, limit).decode("utf-8", "replace")
        return RequestRefused(status, text)

    def _call(self, name: str, payload: bytes = b"", expected: Optional[int] = None,
              extra_time: float = 0.0) -> bytes:
        limit = DEFAULT_MAX_PAYLOAD if expected is None else expected
        reply = self.request(COMMANDS[name], payload, max_payload=limit, extra_time=extra_time)
        if reply.status != 0:
            raise RequestRefused(reply.status, reply.payload.decode("utf-8", "replace"))
        if expected is not None and len(reply.payload) != expected:
            raise self._fail(
                MalformedResponse(
                    f"malformed response: {name} answered {len(reply.payload)} bytes instead "
                    f"of {expected}"
                )
            )
        return reply.payload

    def _call_into(self, name: str, payload: bytes, dest: memoryview) -> None:
        """One command whose success payload is exactly len(dest) bytes, received into dest."""
        limit = self.timeout
        deadline = time.monotonic() + limit
        self._send(request_frame(COMMANDS[name], payload), deadline, limit)
        status, length = self._rx.header(deadline, limit)
        if status != 0:
            raise self._refused(status, length, deadline, limit)
        if length != len(dest):
            raise self._fail(
                MalformedResponse(
                    f"malformed response: {name} answered {length} bytes instead of {len(dest)}"
                )
            )
        self._rx.payload_into(dest, deadline, limit)

    def _set(self, name: str, payload: bytes = b"") -> None:
        self._call(name, payload, expected=0)

    # ---- system ---------------------------------------------------------------------------

    def get_configuration(self) -> Configuration:
        """Every setting of the board as a Configuration."""
        return Configuration.from_bytes(
            self._call("get_configuration", expected=Configuration.SIZE)
        )

    def read_register(self, base_addr: int, offset: int) -> int:
        """The 32-bit register at `offset` in the 64 KiB window at `base_addr`."""
        payload = _u32("base_addr", base_addr) + _u32("offset", offset)
        return struct.unpack(">I", self._call("read_register", payload, expected=4))[0]

    def write_register(self, base_addr: int, offset: int, value: int) -> None:
        self._set(
            "write_register",
            _u32("base_addr", base_addr) + _u32("offset", offset) + _u32("value", value),
        )

    def set_log_level(self, level: str) -> None:
        """`level`: "trace", "debug", "info", "warn" or "error"."""
        self._set("set_log_level", level.encode("utf-8"))

    def get_bitstream_version(self) -> str:
        return self._call("get_bitstream_version").decode("utf-8", "replace")

    # ---- oscilloscope ---------------------------------------------------------------------

    def osc_set_channel_enable(self, mask: int) -> None:
        """Bit 0 channel 0, bit 1 channel 1 (shown on the panel only)."""
        self._set("osc_set_channel_enable", _u8("mask", mask))

    def osc_set_channel_gain(self, channel: int, gain: int) -> None:
        """Gain in percent, 0 to 100."""
        self._set("osc_set_channel_gain", _u8("channel", channel) + _u8("gain", gain))

    def osc_set_channel_gain_raw(self, channel: int, gain: int) -> None:
        """Gain as a raw level, 0 to 255."""
        self._set("osc_set_channel_gain_raw", _u8("channel", channel) + _u8("gain", gain))

    def osc_set_sample_clock_phase(self, degrees: int) -> None:
        self._set("osc_set_sample_clock_phase", _u32("degrees", degrees))

    def osc_set_trigger_delay(self, samples_before: int) -> None:
        self._set("osc_set_trigger_delay", _u32("samples", samples_before))

    def osc_set_sample_length(self, length: int) -> None:
        """Samples per capture; the board rounds up to a multiple of 1024."""
        self._set("osc_set_sample_length", _u32("length", length))

    def osc_set_single(self) -> None:
        self._set("osc_set_single")

    def osc_get_trigger_status(self) -> int:
        return struct.unpack(">I", self._call("osc_get_trigger_status", expected=4))[0]

    def osc_set_sample_clock(self, khz: int) -> None:
        self._set("osc_set_sample_clock", _u32("khz", khz))

    def osc_set_force(self) -> None:
        self._set("osc_set_force")

    def osc_get_channel_wave(self, channel: int, offset: int, length: int) -> np.ndarray:
        """`length` samples of `channel` from sample `offset`, as an int16 array."""
        wave = np.empty(length, dtype=SAMPLE_DTYPE)
        self._call_into(
            "osc_get_channel_wave", wave_payload(channel, offset, length),
            memoryview(wave).cast("B"),
        )
        return wave

    def osc_set_trigger_source(self, source: int) -> None:
        """0 N, 1 A, 2 B, 3 P."""
        self._set("osc_set_trigger_source", _u8("source", source))

    def osc_set_trigger_mode(self, mode: int) -> None:
        """0 E, 1 P."""
        self._set("osc_set_trigger_mode", _u8("mode", mode))

    def osc_set_trigger_edge(self, edge: int) -> None:
        """0 U, 1 D, 2 E."""
        self._set("osc_set_trigger_edge", _u8("edge", edge))

    def osc_set_trigger_edge_level(self, level: int) -> None:
        self._set("osc_set_trigger_edge_level", _i16("level", level))

    def capture(self, length: Optional[int] = None, *, delay: Optional[int] = None,
                source: Optional[int] = None, mode: Optional[int] = None,
                edge: Optional[int] = None, level: Optional[int] = None,
                gains: Sequence[Optional[int]] = (None, None), force: bool = False,
                wait: float = 5.0, ready_mask: int = 0x1,
                block: int = 64 * 1024) -> Tuple[np.ndarray, np.ndarray]:
        """Sets up and runs one capture and returns both channels as int16 arrays.

        Settings left at None stay as the board has them. The capture is armed with
        osc_set_single (and triggered at once with osc_set_force when `force`); the trigger
        status is polled until a bit of `ready_mask` is set, for at most `wait` seconds
        (BoardTimeout otherwise). The samples are read in blocks of `block`, each straight
        into the arrays returned. For many captures use `campaign`, which applies the
        settings once and keeps the board busy.
        """
        _check("block", block, 1, 0x8000000)
        if length is not None:
            self.osc_set_sample_length(length)
        for value, setter in (
            (delay, self.osc_set_trigger_delay),
            (source, self.osc_set_trigger_source),
            (mode, self.osc_set_trigger_mode),
            (edge, self.osc_set_trigger_edge),
            (level, self.osc_set_trigger_edge_level),
        ):
            if value is not None:
                setter(value)
        for channel, gain in enumerate(gains):
            if gain is not None:
                self.osc_set_channel_gain(channel, gain)
        self.osc_set_single()
        if force:
            self.osc_set_force()
        self.wait_for_capture(wait, ready_mask)
        try:
            total = self.get_configuration().sample_length
        except RequestRefused:
            # The board cannot report its settings (a clock outside its table); the length
            # asked for, rounded as the board rounds it, is what was captured.
            if length is None:
                raise
            total = (length + 1023) & 0xFFFFFC00
        waves = (np.empty(total, dtype=SAMPLE_DTYPE), np.empty(total, dtype=SAMPLE_DTYPE))
        for channel, wave in enumerate(waves):
            view = memoryview(wave).cast("B")
            for first in range(0, total, block):
                count = min(block, total - first)
                self._call_into(
                    "osc_get_channel_wave", wave_payload(channel, first, count),
                    view[2 * first:2 * (first + count)],
                )
        return waves

    def wait_for_capture(self, wait: float = 5.0, ready_mask: int = 0x1) -> int:
        """Polls the trigger status until a bit of `ready_mask` is set and returns the status
        word; BoardTimeout when that does not happen within `wait` seconds."""
        deadline = time.monotonic() + wait
        while True:
            status = self.osc_get_trigger_status()
            if status & ready_mask:
                return status
            if time.monotonic() >= deadline:
                raise BoardTimeout(
                    f"the capture did not complete within {wait:g} s "
                    f"(trigger status 0x{status:08x})"
                )
            time.sleep(_STATUS_POLL_INTERVAL)

    def campaign(self, path: Any, count: int, **options: Any) -> "CampaignResult":
        """Runs `count` captures into `path`.npy (see board_client.campaign.Campaign for the
        options) and returns a CampaignResult."""
        from board_client.campaign import Campaign

        return Campaign(self, path, count, **options).run()

    # ---- target power and clock ----------------------------------------------------------

    def tgt_set_voltage_enable(self, enable: bool) -> None:
        self._set("tgt_set_voltage_enable", _u8("enable", int(enable)))

    def tgt_set_voltage_value(self, millivolts: int) -> None:
        self._set("tgt_set_voltage_value", _u32("millivolts", millivolts))

    def tgt_set_clock_value(self, khz: int) -> None:
        self._set("tgt_set_clock_value", _u32("khz", khz))

    def tgt_set_voltage_raw_value(self, code: int) -> None:
        self._set("tgt_set_voltage_raw_value", _u8("code", code))

    def tgt_set_clock_enable(self, enable: int) -> None:
        self._set("tgt_set_clock_enable", _u8("enable", int(enable)))

    # ---- serial buses --------------------------------------------------------------------

    def spi_transceive(self, tx_data: bytes = b"", rx_len: int = 0, *,
                       delay: Optional[int] = None, trigger: bool = False) -> bytes:
        """One SPI transfer; returns the `rx_len` bytes received."""
        payload = spi_transceive_head(rx_len, delay, trigger) + _data("tx_data", tx_data)
        return self._call("spi_transceive", payload, expected=rx_len)

    def spi_enable(self, enable: bool) -> None:
        self._set("spi_enable", _u8("enable", int(enable)))

    def spi_reset(self) -> None:
        self._set("spi_reset")

    def spi_config(self, psc: int, cpol: int, cpha: int, mode: int, csn_delay: int) -> None:
        self._set(
            "spi_config",
            _u16("psc", psc) + _u8("cpol", cpol) + _u8("cpha", cpha) + _u8("mode", mode)
            + _u8("csn_delay", csn_delay),
        )

    def i2c_transceive(self, tx_data: bytes = b"", tsf_lens: Iterable[int] = (),
                       tsf_rw: int = 0, *, tsf1_count: int = 0, tsf2_count: int = 0,
                       delay: Optional[int] = None, trigger: bool = False) -> bytes:
        """One I2C transfer of up to eight segments; bit i of `tsf_rw` makes segment i a read.
        Returns the bytes of the read segments."""
        head, read_total = i2c_transceive_head(
            tsf_lens, tsf_rw, tsf1_count, tsf2_count, delay, trigger
        )
        return self._call(
            "i2c_transceive", head + _data("tx_data", tx_data), expected=read_total
        )

    def i2c_enable(self, enable: bool) -> None:
        self._set("i2c_enable", _u8("enable", int(enable)))

    def i2c_reset(self) -> None:
        self._set("i2c_reset")

    def i2c_config(self, addr: int, speed: int) -> None:
        self._set("i2c_config", _u8("addr", addr) + _u8("speed", speed))

    def uart_enable(self, enable: bool) -> None:
        self._set("uart_enable", _u8("enable", int(enable)))

    def uart_reset(self) -> None:
        self._set("uart_reset")

    def uart_config(self, stop_bits: int, parity: int, bytesize: int, baudrate: int) -> None:
        self._set(
            "uart_config",
            _u8("stop_bits", stop_bits) + _u8("parity", parity) + _u8("bytesize", bytesize)
            + _u8("baudrate", baudrate),
        )

    def uart_transceive(self, tx_data: bytes = b"", rx_len: int = 0, *, timeout_ms: int = 1000,
                        trigger: bool = False) -> bytes:
        """Sends `tx_data` and waits up to `timeout_ms` on the board for `rx_len` bytes.
        The call's own time limit is extended by `timeout_ms`."""
        payload = uart_transceive_head(rx_len, timeout_ms, trigger) + _data("tx_data", tx_data)
        return self._call(
            "uart_transceive", payload, expected=rx_len, extra_time=timeout_ms / 1000.0
        )

    def uart_receive_fifo_remained(self) -> int:
        return struct.unpack(">H", self._call("uart_receive_fifo_remained", expected=2))[0]

    def uart_receive_fifo_dump(self) -> bytes:
        return self._call("uart_receive_fifo_dump")

    def uart_receive_fifo_clear(self) -> None:
        self._set("uart_receive_fifo_clear")
