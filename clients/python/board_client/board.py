"""The connection to the service and one method per command."""

import socket
import struct
import time
from collections import namedtuple

from board_client.errors import (
    BoardConnectionError,
    BoardError,
    MalformedResponse,
    RequestRefused,
)
from board_client.records import COMMANDS, DEFAULT_PORT, Configuration

try:
    import numpy as _np
except ImportError:
    _np = None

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
_RECEIVE_CHUNK = 256 * 1024
_STATUS_POLL_INTERVAL = 0.01

Reply = namedtuple("Reply", ["status", "payload"])


def _check(name, value, low, high):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}")
    if not low <= value <= high:
        raise ValueError(f"{name} {value} is out of range ({low} to {high})")
    return value


def _u8(name, value):
    return struct.pack(">B", _check(name, value, 0, 0xFF))


def _u16(name, value):
    return struct.pack(">H", _check(name, value, 0, 0xFFFF))


def _u32(name, value):
    return struct.pack(">I", _check(name, value, 0, 0xFFFFFFFF))


def _i16(name, value):
    return struct.pack(">h", _check(name, value, -0x8000, 0x7FFF))


def _flag(value):
    return b"\x01" if value else b"\x00"


def _data(name, value):
    try:
        return bytes(value)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{name} must be bytes or byte values: {error}") from None


def samples(data):
    """Samples of a read-out: signed 16-bit, little-endian as the sample memory holds them.

    A numpy array of int16 when numpy is installed, otherwise the bytes unchanged.
    """
    if _np is None:
        return bytes(data)
    return _np.frombuffer(data, dtype="<i2").astype(_np.int16)


class Board:
    """One connection to the service. Use it from one thread at a time.

    Every call sends one request and waits for its response within `timeout` seconds. A
    refused request raises RequestRefused and the connection stays usable; a connection
    failure (BoardConnectionError) or a malformed response (MalformedResponse) closes it.
    """

    def __init__(self, host="127.0.0.1", port=DEFAULT_PORT, timeout=DEFAULT_TIMEOUT):
        self.timeout = timeout
        self._peer = f"{host}:{port}"
        try:
            self._sock = socket.create_connection((host, port), timeout=timeout)
        except socket.timeout:
            raise BoardConnectionError(
                f"cannot connect to {self._peer}: no answer within {timeout} s"
            ) from None
        except OSError as error:
            reason = error.strerror or str(error)
            raise BoardConnectionError(f"cannot connect to {self._peer}: {reason}") from None
        # Requests are small and answered one at a time; coalescing only adds latency.
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        if self._sock is not None:
            self._sock.close()
            self._sock = None

    @property
    def is_open(self):
        return self._sock is not None

    # ---- frames ---------------------------------------------------------------------------

    def _fail(self, error):
        self.close()
        return error

    def _wait_left(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout()
        self._sock.settimeout(left)

    def _receive(self, size, deadline, what):
        data = bytearray()
        while len(data) < size:
            self._wait_left(deadline)
            chunk = self._sock.recv(min(size - len(data), _RECEIVE_CHUNK))
            if not chunk:
                if not data and what == "header":
                    raise self._fail(BoardConnectionError("the service closed the connection"))
                raise self._fail(
                    MalformedResponse(
                        f"response truncated: the connection closed after {len(data)} of "
                        f"{size} {what} bytes"
                    )
                )
            data += chunk
        return bytes(data)

    def request(self, command, payload=b"", *, max_payload=DEFAULT_MAX_PAYLOAD, extra_time=0.0):
        """Sends any command code with any payload; returns Reply(status, payload).

        A success payload announced larger than `max_payload` bytes is refused unread.
        """
        if self._sock is None:
            raise BoardConnectionError("the connection is closed")
        _check("command", command, 0, 0xFFFF)
        payload = bytes(payload)
        limit = self.timeout + extra_time
        deadline = time.monotonic() + limit
        header = _REQUEST_HEADER.pack(
            _MAGIC, _REQUEST_MARKER, b"S", command, b"\0\0", len(payload)
        )
        try:
            self._wait_left(deadline)
            self._sock.sendall(header + payload)
            raw = self._receive(_RESPONSE_HEADER.size, deadline, "header")
            magic, _marker, direction, status, length = _RESPONSE_HEADER.unpack(raw)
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
            allowed = max_payload if status == 0 else MAX_ERROR_TEXT
            if length > allowed:
                raise self._fail(
                    MalformedResponse(
                        f"malformed response: {length} payload bytes where at most {allowed} "
                        "were expected"
                    )
                )
            return Reply(status, self._receive(length, deadline, "payload"))
        except BoardError:
            raise
        except socket.timeout:
            raise self._fail(
                BoardConnectionError(f"timed out after {limit:g} s waiting for {self._peer}")
            ) from None
        except OSError as error:
            reason = error.strerror or str(error)
            raise self._fail(BoardConnectionError(f"connection to {self._peer}: {reason}")) from None

    def _call(self, name, payload=b"", expected=None, extra_time=0.0):
        limit = DEFAULT_MAX_PAYLOAD if expected is None else expected
        reply = self.request(COMMANDS[name], payload, max_payload=limit, extra_time=extra_time)
        if reply.status != 0:
            raise RequestRefused(reply.status, reply.payload.decode("utf-8", "replace"))
        if expected is not None and len(reply.payload) != expected:
            raise MalformedResponse(
                f"malformed response: {name} answered {len(reply.payload)} bytes instead of "
                f"{expected}"
            )
        return reply.payload

    def _set(self, name, payload=b""):
        self._call(name, payload, expected=0)

    # ---- system ---------------------------------------------------------------------------

    def get_configuration(self):
        """Every setting of the board as a Configuration."""
        return Configuration.from_bytes(
            self._call("get_configuration", expected=Configuration.SIZE)
        )

    def read_register(self, base_addr, offset):
        """The 32-bit register at `offset` in the 64 KiB window at `base_addr`."""
        payload = _u32("base_addr", base_addr) + _u32("offset", offset)
        return struct.unpack(">I", self._call("read_register", payload, expected=4))[0]

    def write_register(self, base_addr, offset, value):
        self._set(
            "write_register",
            _u32("base_addr", base_addr) + _u32("offset", offset) + _u32("value", value),
        )

    def set_log_level(self, level):
        """`level`: "trace", "debug", "info", "warn" or "error"."""
        self._set("set_log_level", level.encode("utf-8"))

    def get_bitstream_version(self):
        return self._call("get_bitstream_version").decode("utf-8", "replace")

    # ---- oscilloscope ---------------------------------------------------------------------

    def osc_set_channel_enable(self, mask):
        self._set("osc_set_channel_enable", _u8("mask", mask))

    def osc_set_channel_gain(self, channel, gain):
        """Gain in percent, 0 to 100."""
        self._set("osc_set_channel_gain", _u8("channel", channel) + _u8("gain", gain))

    def osc_set_channel_gain_raw(self, channel, gain):
        """Gain as a raw level, 0 to 255."""
        self._set("osc_set_channel_gain_raw", _u8("channel", channel) + _u8("gain", gain))

    def osc_set_sample_clock_phase(self, degrees):
        self._set("osc_set_sample_clock_phase", _u32("degrees", degrees))

    def osc_set_trigger_delay(self, samples_before):
        self._set("osc_set_trigger_delay", _u32("samples", samples_before))

    def osc_set_sample_length(self, length):
        """Samples per capture; the board rounds up to a multiple of 1024."""
        self._set("osc_set_sample_length", _u32("length", length))

    def osc_set_single(self):
        self._set("osc_set_single")

    def osc_get_trigger_status(self):
        return struct.unpack(">I", self._call("osc_get_trigger_status", expected=4))[0]

    def osc_set_sample_clock(self, khz):
        self._set("osc_set_sample_clock", _u32("khz", khz))

    def osc_set_force(self):
        self._set("osc_set_force")

    def osc_get_channel_wave(self, channel, offset, length):
        """`length` samples of `channel` from sample `offset`: a numpy int16 array when numpy
        is installed, else the bytes as sent (two per sample, little-endian)."""
        payload = _u8("channel", channel) + _u32("offset", offset) + _u32("length", length)
        return samples(self._call("osc_get_channel_wave", payload, expected=2 * length))

    def osc_set_trigger_source(self, source):
        """0 N, 1 A, 2 B, 3 P."""
        self._set("osc_set_trigger_source", _u8("source", source))

    def osc_set_trigger_mode(self, mode):
        """0 E, 1 P."""
        self._set("osc_set_trigger_mode", _u8("mode", mode))

    def osc_set_trigger_edge(self, edge):
        """0 U, 1 D, 2 E."""
        self._set("osc_set_trigger_edge", _u8("edge", edge))

    def osc_set_trigger_edge_level(self, level):
        self._set("osc_set_trigger_edge_level", _i16("level", level))

    def capture(self, length=None, *, delay=None, source=None, mode=None, edge=None,
                level=None, gains=(None, None), force=False, wait=5.0, ready_mask=0x1,
                block=64 * 1024):
        """Sets up and runs one capture and returns both channels (see osc_get_channel_wave).

        Settings left at None stay as the board has them. The capture is armed with
        osc_set_single (and triggered at once with osc_set_force when `force`); the trigger
        status is polled until a bit of `ready_mask` is set, for at most `wait` seconds
        (TimeoutError otherwise). The samples are read in blocks of `block`.
        """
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
        deadline = time.monotonic() + wait
        while True:
            status = self.osc_get_trigger_status()
            if status & ready_mask:
                break
            if time.monotonic() >= deadline:
                raise TimeoutError(
                    f"the capture did not complete within {wait:g} s "
                    f"(trigger status 0x{status:08x})"
                )
            time.sleep(_STATUS_POLL_INTERVAL)
        try:
            total = self.get_configuration().sample_length
        except RequestRefused:
            # The board cannot report its settings (a clock outside its table); the length
            # asked for, rounded as the board rounds it, is what was captured.
            if length is None:
                raise
            total = (length + 1023) & 0xFFFFFC00
        channels = []
        for channel in (0, 1):
            parts = [
                self._call(
                    "osc_get_channel_wave",
                    _u8("channel", channel) + _u32("offset", first)
                    + _u32("length", min(block, total - first)),
                    expected=2 * min(block, total - first),
                )
                for first in range(0, total, block)
            ]
            channels.append(samples(b"".join(parts)))
        return tuple(channels)

    # ---- target power and clock ----------------------------------------------------------

    def tgt_set_voltage_enable(self, enable):
        self._set("tgt_set_voltage_enable", _u8("enable", int(enable)))

    def tgt_set_voltage_value(self, millivolts):
        self._set("tgt_set_voltage_value", _u32("millivolts", millivolts))

    def tgt_set_clock_value(self, khz):
        self._set("tgt_set_clock_value", _u32("khz", khz))

    def tgt_set_voltage_raw_value(self, code):
        self._set("tgt_set_voltage_raw_value", _u8("code", code))

    def tgt_set_clock_enable(self, enable):
        self._set("tgt_set_clock_enable", _u8("enable", int(enable)))

    # ---- serial buses --------------------------------------------------------------------

    def spi_transceive(self, tx_data=b"", rx_len=0, *, delay=None, trigger=False):
        """One SPI transfer; returns the `rx_len` bytes received."""
        payload = (
            _flag(delay is not None)
            + _u32("delay", delay or 0)
            + _u16("rx_len", rx_len)
            + _flag(trigger)
            + _data("tx_data", tx_data)
        )
        return self._call("spi_transceive", payload, expected=rx_len)

    def spi_enable(self, enable):
        self._set("spi_enable", _u8("enable", int(enable)))

    def spi_reset(self):
        self._set("spi_reset")

    def spi_config(self, psc, cpol, cpha, mode, csn_delay):
        self._set(
            "spi_config",
            _u16("psc", psc) + _u8("cpol", cpol) + _u8("cpha", cpha) + _u8("mode", mode)
            + _u8("csn_delay", csn_delay),
        )

    def i2c_transceive(self, tx_data=b"", tsf_lens=(), tsf_rw=0, *, tsf1_count=0,
                       tsf2_count=0, delay=None, trigger=False):
        """One I2C transfer of up to eight segments; bit i of `tsf_rw` makes segment i a read.
        Returns the bytes of the read segments."""
        lens = list(tsf_lens)
        if len(lens) > 8:
            raise ValueError(f"tsf_lens has {len(lens)} segments; at most 8")
        lens += [0] * (8 - len(lens))
        _check("tsf_rw", tsf_rw, 0, 0xFF)
        payload = (
            _flag(delay is not None)
            + _u32("delay", delay or 0)
            + _u8("tsf1_count", tsf1_count)
            + _u8("tsf2_count", tsf2_count)
            + _u8("tsf_rw", tsf_rw)
            + b"".join(_u16(f"tsf_lens[{i}]", n) for i, n in enumerate(lens))
            + _flag(trigger)
            + _data("tx_data", tx_data)
        )
        read_total = sum(n for i, n in enumerate(lens) if tsf_rw >> i & 1)
        return self._call("i2c_transceive", payload, expected=read_total)

    def i2c_enable(self, enable):
        self._set("i2c_enable", _u8("enable", int(enable)))

    def i2c_reset(self):
        self._set("i2c_reset")

    def i2c_config(self, addr, speed):
        self._set("i2c_config", _u8("addr", addr) + _u8("speed", speed))

    def uart_enable(self, enable):
        self._set("uart_enable", _u8("enable", int(enable)))

    def uart_reset(self):
        self._set("uart_reset")

    def uart_config(self, stop_bits, parity, bytesize, baudrate):
        self._set(
            "uart_config",
            _u8("stop_bits", stop_bits) + _u8("parity", parity) + _u8("bytesize", bytesize)
            + _u8("baudrate", baudrate),
        )

    def uart_transceive(self, tx_data=b"", rx_len=0, *, timeout_ms=1000, trigger=False):
        """Sends `tx_data` and waits up to `timeout_ms` on the board for `rx_len` bytes.
        The call's own time limit is extended by `timeout_ms`."""
        payload = (
            _u16("rx_len", rx_len)
            + _flag(trigger)
            + _u32("timeout_ms", timeout_ms)
            + _data("tx_data", tx_data)
        )
        return self._call(
            "uart_transceive", payload, expected=rx_len, extra_time=timeout_ms / 1000.0
        )

    def uart_receive_fifo_remained(self):
        return struct.unpack(">H", self._call("uart_receive_fifo_remained", expected=2))[0]

    def uart_receive_fifo_dump(self):
        return self._call("uart_receive_fifo_dump")

    def uart_receive_fifo_clear(self):
        self._set("uart_receive_fifo_clear")
