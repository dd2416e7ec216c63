"""The wire: request and response frames, the payload fields, and `RequestStream`, one
connection's pipelined stream of requests and answers.

Every exchange is a request frame (15-byte header "QVEX", marker, 'S', command, 2 reserved
bytes, payload length; then the payload) answered by one response frame (13-byte header
"QVEX", marker, 'R', status, payload length; then the payload). Numbers are big-endian. The
service answers the requests of one connection strictly in order, so a client may send many
requests before reading their answers and match them by position alone.
"""

from __future__ import annotations

import socket
import struct
import threading
import time
from typing import Any, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union, cast

import numpy as np
from numpy.typing import NDArray

from board_client.errors import (
    BoardConnectionError,
    BoardError,
    ConnectionTimeout,
    MalformedResponse,
)

# Request header, 15 bytes: "QVEX", marker u16, 'S', command u16, 2 reserved bytes, length u32.
REQUEST_HEADER = struct.Struct(">4sHcH2sI")
# Response header, 13 bytes: "QVEX", marker u16, 'R', status u16, length u32.
RESPONSE_HEADER = struct.Struct(">4sHcHI")
MAGIC = b"QVEX"
_RESPONSE = b"R"
_REQUEST_MARKER = 1

#: Seconds a call waits for its whole answer unless told otherwise.
DEFAULT_TIMEOUT = 5.0
#: Bytes of a success payload the generic `request` accepts unless told otherwise.
DEFAULT_MAX_PAYLOAD = 64 * 1024 * 1024
#: An error payload is a short text; anything longer is not an answer of this service.
MAX_ERROR_TEXT = 64 * 1024
#: Answers are read through a buffer of this many bytes, many small frames per system call;
#: the part of a payload beyond it is received straight into its destination.
BUFFER_SIZE = 1024 * 1024
#: The service refuses request payloads above this many bytes.
MAX_REQUEST_PAYLOAD = 1024 * 1024

ByteData = Union[bytes, bytearray, memoryview, Iterable[int]]


class Reply(NamedTuple):
    """One answer: `status` (0 success, 0x0001 Busy, 0x0002 TimeOut, 0x8000 refused with a
    text, 0x8001 unsupported command) and its `payload` bytes."""

    status: int
    payload: bytes


class Refusal(NamedTuple):
    """A non-zero status and the service's text (empty for Busy, TimeOut, Unsupport)."""

    status: int
    text: str


def check_int(name: str, value: object, low: int, high: int, unit: str = "") -> int:
    """`value` when it is an int (not a bool) from `low` to `high`; otherwise TypeError or
    ValueError naming `name`, its `unit` and the range."""
    accepted = f"{low} to {high}{' ' + unit if unit else ''}"
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer ({accepted}), not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name}={value} is out of range: {accepted}")
    return value


def u8(name: str, value: object, unit: str = "") -> bytes:
    """One unsigned byte; TypeError/ValueError unless 0 to 255."""
    return struct.pack(">B", check_int(name, value, 0, 0xFF, unit))


def u16(name: str, value: object, unit: str = "") -> bytes:
    """Big-endian unsigned 16 bits; TypeError/ValueError unless 0 to 65535."""
    return struct.pack(">H", check_int(name, value, 0, 0xFFFF, unit))


def u32(name: str, value: object, unit: str = "") -> bytes:
    """Big-endian unsigned 32 bits; TypeError/ValueError unless 0 to 4294967295."""
    return struct.pack(">I", check_int(name, value, 0, 0xFFFFFFFF, unit))


def i16(name: str, value: object, unit: str = "") -> bytes:
    """Big-endian signed 16 bits; TypeError/ValueError unless -32768 to 32767."""
    return struct.pack(">h", check_int(name, value, -0x8000, 0x7FFF, unit))


def byte_view(array: Any) -> memoryview:
    """The bytes of a C-contiguous numpy array (or any buffer), writable when it is."""
    return memoryview(array).cast("B")


def flag(value: object) -> bytes:
    """1 for a true value, 0 otherwise."""
    return b"\x01" if value else b"\x00"


def data_bytes(name: str, value: object) -> bytes:
    """Bytes from bytes, a bytearray, a memoryview or an iterable of byte values (0 to 255);
    TypeError for an integer or another type, ValueError for a value outside a byte."""
    if isinstance(value, int):
        raise TypeError(f"{name} must be bytes or byte values (0 to 255), not an integer")
    try:
        return bytes(cast(Any, value))
    except TypeError:
        raise TypeError(
            f"{name} must be bytes or byte values (0 to 255), not {type(value).__name__}"
        ) from None
    except ValueError as error:
        raise ValueError(f"{name} must be bytes or byte values (0 to 255): {error}") from None


def request_frame(command: int, payload: bytes = b"") -> bytes:
    """The bytes of one request: the 15-byte header for `command` (0 to 0xFFFF) and the
    payload."""
    return REQUEST_HEADER.pack(
        MAGIC, _REQUEST_MARKER, b"S", command, b"\0\0", len(payload)
    ) + payload


def success_header(length: int) -> bytes:
    """The 13-byte header of a success answer with `length` payload bytes, as the service
    sends it."""
    return RESPONSE_HEADER.pack(MAGIC, 1, _RESPONSE, 0, length)


def wave_payload(channel: int, offset: int, length: int) -> bytes:
    """The ChannelWave record of osc_get_channel_wave: `channel` 0 or 1, first sample
    `offset` and sample count `length` (u32 each)."""
    return (u8("channel", channel) + u32("offset", offset, "samples")
            + u32("length", length, "samples"))


def spi_transceive_head(rx_len: int, delay: Optional[int], trigger: bool) -> bytes:
    """The fixed fields of SpiTransceive (the bytes to send follow them): `rx_len` bytes to
    receive (0 to 65535), an optional `delay` (u32) and the `trigger` flag."""
    return (flag(delay is not None) + u32("delay", delay or 0) + u16("rx_len", rx_len, "bytes")
            + flag(trigger))


def i2c_transceive_head(tsf_lens: Iterable[int], tsf_rw: int, tsf1_count: int,
                        tsf2_count: int, delay: Optional[int],
                        trigger: bool) -> Tuple[bytes, int]:
    """The fixed fields of I2cTransceive and the number of bytes its read segments return.

    `tsf_lens`: up to eight segment lengths (0 to 65535 bytes each); bit i of `tsf_rw` (0 to
    255) makes segment i a read; `tsf1_count`, `tsf2_count` (0 to 255), an optional `delay`
    (u32) and the `trigger` flag. ValueError/TypeError for anything else.
    """
    lens = list(tsf_lens)
    if len(lens) > 8:
        raise ValueError(f"tsf_lens has {len(lens)} segments; at most 8")
    lens += [0] * (8 - len(lens))
    check_int("tsf_rw", tsf_rw, 0, 0xFF, "(bit mask)")
    head = (
        flag(delay is not None)
        + u32("delay", delay or 0)
        + u8("tsf1_count", tsf1_count)
        + u8("tsf2_count", tsf2_count)
        + u8("tsf_rw", tsf_rw)
        + b"".join(u16(f"tsf_lens[{i}]", n, "bytes") for i, n in enumerate(lens))
        + flag(trigger)
    )
    return head, sum(n for i, n in enumerate(lens) if tsf_rw >> i & 1)


def uart_transceive_head(rx_len: int, timeout_ms: int, trigger: bool) -> bytes:
    """The fixed fields of UartTransceive (the bytes to send follow them): `rx_len` bytes to
    wait for (0 to 65535), `timeout_ms` on the board (u32 milliseconds), `trigger` flag."""
    return (u16("rx_len", rx_len, "bytes") + flag(trigger)
            + u32("timeout_ms", timeout_ms, "ms"))


class Deadline:
    """A point on the monotonic clock (`at`, seconds) set `limit` seconds after its start;
    the limit is what a time-out message reports. (A plain class: one is made per capture
    of a campaign.)"""

    __slots__ = ("at", "limit")

    def __init__(self, at: float, limit: float):
        self.at = at
        self.limit = limit

    @classmethod
    def after(cls, seconds: float) -> "Deadline":
        """The deadline `seconds` from now."""
        return cls(time.monotonic() + seconds, seconds)

    def left(self) -> float:
        """Seconds until the deadline (negative once passed)."""
        return self.at - time.monotonic()


_AddressInfo = Tuple[socket.AddressFamily, socket.SocketKind, int, str, Any]


def _resolve(host: str, port: int, timeout: float) -> List[_AddressInfo]:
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
    outcome: List[Union[List[_AddressInfo], OSError]] = []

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
    found = outcome[0]
    if isinstance(found, OSError):
        reason = found.strerror or str(found)
        raise BoardConnectionError(f"cannot connect to {host}:{port}: {reason}")
    return found


def connect(host: str, port: int, timeout: float) -> socket.socket:
    """A TCP connection to `host`:`port` (TCP_NODELAY set), within `timeout` seconds for the
    host-name lookup and the connection together.

    Raises ConnectionTimeout when the limit runs out, BoardConnectionError when the name is
    unknown or every address refuses.
    """
    peer = f"{host}:{port}"
    deadline = time.monotonic() + timeout
    reason: Optional[str] = "no address"
    for family, kind, proto, _name, address in _resolve(host, port, timeout):
        left = deadline - time.monotonic()
        if left <= 0:
            reason = None
            break
        sock = socket.socket(family, kind, proto)
        try:
            sock.settimeout(left)
            sock.connect(address)
            # Requests are small and answered in order; coalescing only adds latency.
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return sock
        except socket.timeout:
            reason = None
        except OSError as error:
            reason = error.strerror or str(error)
        sock.close()
    if reason is None:
        raise ConnectionTimeout(f"cannot connect to {peer}: no answer within {timeout:g} s")
    raise BoardConnectionError(f"cannot connect to {peer}: {reason}")


class RequestStream:
    """One connection's stream of requests and answers, pipelined: `send` any number of
    request frames, then read their answers in the same order.

    Answers are received through one buffer, as many bytes as have arrived, so that a burst
    of small answers costs one system call; a payload that does not fit the buffer is
    received straight into its destination. Every method that waits takes a `Deadline`.
    Every failure closes the stream and raises: ConnectionTimeout when the deadline passes,
    BoardConnectionError when the connection fails or the service closes it,
    MalformedResponse for bytes that are no answer. Use a stream from one thread at a time.
    """

    def __init__(self, sock: socket.socket, peer: str):
        """Takes over `sock`, a connected socket; `peer` ("host:port") names it in errors."""
        self._sock: Optional[socket.socket] = sock
        self.peer = peer
        self._buffer = bytearray(BUFFER_SIZE)
        self._view = memoryview(self._buffer)
        self._start = 0
        self._end = 0

    @classmethod
    def open(cls, host: str, port: int, timeout: float) -> "RequestStream":
        """Connects (see `connect`) and returns the stream."""
        return cls(connect(host, port, timeout), f"{host}:{port}")

    @property
    def is_open(self) -> bool:
        """False once the stream is closed (by `close` or by a failure)."""
        return self._sock is not None

    def close(self) -> None:
        """Closes the connection; later calls raise BoardConnectionError."""
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    def fail(self, error: BoardError) -> BoardError:
        """Closes the stream and returns `error`, for the caller to raise."""
        self.close()
        return error

    def _socket(self) -> socket.socket:
        if self._sock is None:
            raise BoardConnectionError("the connection is closed")
        return self._sock

    def _timed_out(self, deadline: Deadline) -> BoardError:
        return self.fail(
            ConnectionTimeout(f"timed out after {deadline.limit:g} s waiting for {self.peer}")
        )

    def send(self, data: bytes, deadline: Deadline) -> None:
        """Sends request bytes (any number of whole frames)."""
        sock = self._socket()
        try:
            left = deadline.left()
            if left <= 0:
                raise socket.timeout()
            sock.settimeout(left)
            sock.sendall(data)
        except socket.timeout:
            raise self._timed_out(deadline) from None
        except OSError as error:
            reason = error.strerror or str(error)
            raise self.fail(
                BoardConnectionError(f"connection to {self.peer}: {reason}")
            ) from None

    def _recv_into(self, view: memoryview, deadline: Deadline) -> int:
        sock = self._sock
        if sock is None:
            raise BoardConnectionError("the connection is closed")
        try:
            left = deadline.at - time.monotonic()
            if left <= 0:
                raise socket.timeout()
            sock.settimeout(left)
            return sock.recv_into(view)
        except socket.timeout:
            raise self._timed_out(deadline) from None
        except OSError as error:
            reason = error.strerror or str(error)
            raise self.fail(
                BoardConnectionError(f"connection to {self.peer}: {reason}")
            ) from None

    def _truncated(self, got: int, size: int, what: str) -> BoardError:
        if got == 0 and what == "header":
            return self.fail(BoardConnectionError("the service closed the connection"))
        return self.fail(
            MalformedResponse(
                f"response truncated: the connection closed after {got} of {size} {what} bytes"
            )
        )

    def oversized(self, length: int, allowed: int) -> BoardError:
        """Closes the stream; the error for an answer announcing `length` payload bytes where
        at most `allowed` fit."""
        return self.fail(
            MalformedResponse(
                f"malformed response: {length} payload bytes where at most {allowed} were "
                "expected"
            )
        )

    def _fill(self, size: int, deadline: Deadline) -> bool:
        """Makes at least `size` bytes (at most the buffer's size) available; False when the
        connection closes first."""
        if self._start == self._end:
            self._start = self._end = 0
        elif self._start + size > len(self._buffer):
            available = self._end - self._start
            self._view[:available] = self._view[self._start:self._end]
            self._start, self._end = 0, available
        while self._end - self._start < size:
            got = self._recv_into(self._view[self._end:], deadline)
            if not got:
                return False
            self._end += got
        return True

    def header(self, deadline: Deadline) -> Tuple[int, int]:
        """The next answer's header: (status, payload length)."""
        size = RESPONSE_HEADER.size
        if self._end - self._start < size and not self._fill(size, deadline):
            raise self._truncated(self._end - self._start, size, "header")
        magic, _marker, direction, status, length = RESPONSE_HEADER.unpack_from(
            self._buffer, self._start
        )
        self._start += size
        if magic != MAGIC:
            raise self.fail(
                MalformedResponse(f"malformed response: bad magic code {magic.hex(' ')}")
            )
        if direction != _RESPONSE:
            raise self.fail(
                MalformedResponse(
                    f"malformed response: direction byte 0x{direction[0]:02x} instead of "
                    "0x52 ('R')"
                )
            )
        return status, length

    def payload_into(self, dest: memoryview, deadline: Deadline) -> None:
        """Receives the next len(dest) payload bytes into `dest` (a byte view)."""
        size = len(dest)
        done = min(size, self._end - self._start)
        dest[:done] = self._view[self._start:self._start + done]
        self._start += done
        while done < size:
            left = size - done
            if left <= len(self._buffer) // 4:
                # A short rest goes through the buffer, with whatever follows it.
                if not self._fill(left, deadline):
                    raise self._truncated(done + self._end - self._start, size, "payload")
                dest[done:] = self._view[self._start:self._start + left]
                self._start += left
                return
            got = self._recv_into(dest[done:], deadline)
            if not got:
                raise self._truncated(done, size, "payload")
            done += got

    def payload(self, size: int, deadline: Deadline) -> bytes:
        """The next `size` payload bytes."""
        if size <= self._end - self._start:
            data = bytes(self._view[self._start:self._start + size])
            self._start += size
            return data
        data = bytearray(size)
        self.payload_into(memoryview(data), deadline)
        return bytes(data)

    def refusal(self, status: int, length: int, deadline: Deadline) -> Refusal:
        """Reads the text of a refused request whose header announced `length` bytes."""
        if length > MAX_ERROR_TEXT:
            raise self.oversized(length, MAX_ERROR_TEXT)
        return Refusal(status, self.payload(length, deadline).decode("utf-8", "replace"))

    def answer_into(self, dest: memoryview, deadline: Deadline) -> Optional[Refusal]:
        """Reads one answer whose success payload is exactly len(dest) bytes into `dest`;
        returns None on success, the Refusal when the status is not 0. A success of another
        size is a MalformedResponse."""
        status, length = self.header(deadline)
        if status == 0 and length == len(dest):
            if length:
                self.payload_into(dest, deadline)
            return None
        if status == 0:
            raise self.fail(
                MalformedResponse(
                    f"malformed response: {length} payload bytes where {len(dest)} were "
                    "expected"
                )
            )
        return self.refusal(status, length, deadline)

    def frames(self, headers: Sequence[Tuple[int, bytes, int]], size: int,
               deadline: Deadline) -> Optional[memoryview]:
        """The next `size` bytes, when they are answers whose headers are exactly `headers`:
        (offset, 13 header bytes, count) each, `count` answers in a row with that header.
        Returns a view valid until the next call; None, with nothing consumed, as soon as a
        header differs (or the connection closes). `size` must be at most half of
        BUFFER_SIZE.

        Bytes are waited for only while every header received so far is as expected, so the
        answers still due are at least as long as those expected. A run of answers is
        checked with one comparison per arrival, however long it is.
        """
        if self._start + size > len(self._buffer):
            available = self._end - self._start
            self._view[:available] = self._view[self._start:self._end]
            self._start, self._end = 0, available
        checked = 0
        # Answers of headers[checked] checked so far.
        done = 0
        while True:
            available = self._end - self._start
            while checked < len(headers):
                offset, header, count = headers[checked]
                stride = 13 + int.from_bytes(header[9:13], "big")
                whole = min(count, (available - offset - 13) // stride + 1) \
                    if available >= offset + 13 else 0
                if whole > done:
                    at = self._start + offset + done * stride
                    if count == 1:
                        same = self._view[at:at + 13] == header
                    else:
                        received: NDArray[np.uint8] = np.ndarray((whole - done, 13), np.uint8, self._buffer, at,
                                              (stride, 1))
                        same = bool((received == np.frombuffer(header, np.uint8)).all())
                    if not same:
                        return None
                    done = whole
                if done < count:
                    break
                checked += 1
                done = 0
            if available >= size:
                view = self._view[self._start:self._start + size]
                self._start += size
                return view
            got = self._recv_into(self._view[self._end:], deadline)
            if not got:
                return None
            self._end += got

    def skip(self, size: int, deadline: Deadline) -> None:
        """Receives and drops the next `size` payload bytes."""
        done = 0
        while done < size:
            if self._start == self._end and not self._fill(1, deadline):
                raise self._truncated(done, size, "payload")
            step = min(size - done, self._end - self._start)
            self._start += step
            done += step

    def skip_answers(self, count: int, deadline: Deadline) -> None:
        """Receives and drops the next `count` answers, whatever their status."""
        for _ in range(count):
            _, length = self.header(deadline)
            self.skip(length, deadline)

    def request(self, command: int, payload: bytes, deadline: Deadline,
                max_payload: int = DEFAULT_MAX_PAYLOAD) -> Reply:
        """Sends one request and returns its answer. A success payload announced larger
        than `max_payload` bytes (an error text larger than MAX_ERROR_TEXT) is refused
        unread: MalformedResponse."""
        self.send(request_frame(command, payload), deadline)
        status, length = self.header(deadline)
        allowed = max_payload if status == 0 else MAX_ERROR_TEXT
        if length > allowed:
            raise self.oversized(length, allowed)
        return Reply(status, self.payload(length, deadline))


__all__ = [
    "BUFFER_SIZE",
    "ByteData",
    "DEFAULT_MAX_PAYLOAD",
    "DEFAULT_TIMEOUT",
    "Deadline",
    "MAX_ERROR_TEXT",
    "MAX_REQUEST_PAYLOAD",
    "Refusal",
    "Reply",
    "RequestStream",
    "check_int",
    "connect",
    "data_bytes",
    "byte_view",
    "flag",
    "i16",
    "i2c_transceive_head",
    "request_frame",
    "spi_transceive_head",
    "success_header",
    "u16",
    "u32",
    "u8",
    "uart_transceive_head",
    "wave_payload",
]

