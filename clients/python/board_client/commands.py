"""One connection to the service and one method per command; `capture` on top of them."""

from __future__ import annotations

import struct
import time
from typing import Iterable, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from board_client.errors import (
    BoardTimeout,
    MalformedResponse,
    RequestRefused,
    SettingRefused,
    refused,
)
from board_client.records import COMMANDS, DEFAULT_PORT, SAMPLE_DTYPE, Configuration
from board_client.scope import PREREQUISITES, Setting, Settings, changes, rounded_length
from board_client.wire import (
    DEFAULT_MAX_PAYLOAD,
    DEFAULT_TIMEOUT,
    ByteData,
    Deadline,
    Reply,
    RequestStream,
    byte_view,
    check_int,
    data_bytes,
    i2c_transceive_head,
    i16,
    request_frame,
    spi_transceive_head,
    u8,
    u16,
    u32,
    uart_transceive_head,
    wave_payload,
)

#: A channel's samples: int16, little-endian.
Wave = NDArray[np.int16]

#: Seconds between two trigger status requests while a capture is awaited.
STATUS_POLL_INTERVAL = 0.01
# Answers that make get_configuration impossible until a setting is made.
_UNREPORTABLE = ("Invalid clock", "Invalid voltage register value")


class Commands:
    """One connection to the service, with one method per command. Use it from one thread
    at a time; `Board` adds campaigns.

    `timeout` (seconds) bounds the host-name lookup and the connection together, and then
    each call: it sends its request and waits at most `timeout` seconds for the whole
    answer. A refused request raises RequestRefused (BusTimeout for a bus TimeOut) and the
    connection stays usable; a connection failure (BoardConnectionError,
    ConnectionTimeout) or a malformed answer (MalformedResponse) closes it. Arguments that
    do not fit their field raise TypeError or ValueError before anything is sent.
    """

    def __init__(self, host: str = "127.0.0.1", port: int = DEFAULT_PORT,
                 timeout: float = DEFAULT_TIMEOUT):
        """Connects to `host`:`port`; BoardConnectionError or ConnectionTimeout when that
        fails."""
        self.timeout = timeout
        self._stream = RequestStream.open(host, port, timeout)

    def __enter__(self) -> "Commands":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the connection; later calls raise BoardConnectionError."""
        self._stream.close()

    @property
    def is_open(self) -> bool:
        """False once the connection is closed (by `close` or by a failure)."""
        return self._stream.is_open

    @property
    def peer(self) -> str:
        """"host:port" as given."""
        return self._stream.peer

    @property
    def stream(self) -> RequestStream:
        """The connection's pipelined request stream, for requests sent ahead of their
        answers (campaigns use it). Whatever is sent on it must be answered and read before
        another method of this object is called."""
        return self._stream

    # ---- requests -------------------------------------------------------------------------

    def request(self, command: int, payload: bytes = b"", *,
                max_payload: int = DEFAULT_MAX_PAYLOAD, extra_time: float = 0.0) -> Reply:
        """Sends any command code (0 to 0xFFFF) with any payload; returns Reply(status,
        payload) whatever the status. A success payload announced larger than
        `max_payload` bytes is refused unread (MalformedResponse). The call may take
        `timeout` + `extra_time` seconds."""
        check_int("command", command, 0, 0xFFFF)
        return self._stream.request(command, bytes(payload),
                                    Deadline.after(self.timeout + extra_time), max_payload)

    def _call(self, name: str, payload: bytes = b"", expected: Optional[int] = None,
              extra_time: float = 0.0) -> bytes:
        limit = DEFAULT_MAX_PAYLOAD if expected is None else expected
        reply = self.request(COMMANDS[name], payload, max_payload=limit, extra_time=extra_time)
        if reply.status != 0:
            raise refused(reply.status, reply.payload.decode("utf-8", "replace"), name)
        if expected is not None and len(reply.payload) != expected:
            raise self._stream.fail(
                MalformedResponse(
                    f"malformed response: {name} answered {len(reply.payload)} bytes instead "
                    f"of {expected}"
                )
            )
        return reply.payload

    def _set(self, name: str, payload: bytes = b"") -> None:
        self._call(name, payload, expected=0)

    def _answer_into(self, name: str, dest: memoryview, deadline: Deadline) -> None:
        """Reads the answer of a request `name` sent before, whose payload is len(dest)
        bytes, into `dest`."""
        answer = self._stream.answer_into(dest, deadline)
        if answer is not None:
            raise refused(answer.status, answer.text, name)

    # ---- system ---------------------------------------------------------------------------

    def get_configuration(self) -> Configuration:
        """Every setting of the board as a Configuration. On a board whose clocks hold no
        frequency of the table (one nothing has set up) it is refused: RequestRefused
        "Invalid clock", with a hint saying which clocks to set."""
        return Configuration.from_bytes(
            self._call("get_configuration", expected=Configuration.SIZE)
        )

    def read_register(self, base_addr: int, offset: int) -> int:
        """The 32-bit register at byte `offset` of the 64 KiB window at physical address
        `base_addr` (u32 each)."""
        payload = u32("base_addr", base_addr) + u32("offset", offset, "bytes")
        value: int = struct.unpack(">I", self._call("read_register", payload, expected=4))[0]
        return value

    def write_register(self, base_addr: int, offset: int, value: int) -> None:
        """Writes `value` (u32) to the register at byte `offset` of the window at
        `base_addr`."""
        self._set(
            "write_register",
            u32("base_addr", base_addr) + u32("offset", offset, "bytes") + u32("value", value),
        )

    def set_log_level(self, level: str) -> None:
        """The service's log level: "trace", "debug", "info", "warn" or "error" (others are
        refused by the service: RequestRefused "Invalid log level")."""
        if not isinstance(level, str):
            raise TypeError(f"level must be a string, not {type(level).__name__}")
        self._set("set_log_level", level.encode("utf-8"))

    def get_bitstream_version(self) -> str:
        """The identity text of the FPGA bitstream."""
        return self._call("get_bitstream_version").decode("utf-8", "replace")

    # ---- oscilloscope ---------------------------------------------------------------------

    def osc_set_channel_enable(self, mask: int) -> None:
        """Channels shown as enabled on the panel: bit 0 channel 0, bit 1 channel 1 (0 to
        255; the board records both channels whatever the mask)."""
        self._set("osc_set_channel_enable", u8("mask", mask, "(bit mask)"))

    def osc_set_channel_gain(self, channel: int, gain: int) -> None:
        """Gain of `channel` (0 or 1) in percent; the board accepts 0 to 100 (more is
        refused by the board, with a hint)."""
        self._set("osc_set_channel_gain", u8("channel", channel) + u8("gain", gain, "percent"))

    def osc_set_channel_gain_raw(self, channel: int, gain: int) -> None:
        """Gain of `channel` (0 or 1) as a raw level, 0 to 255."""
        self._set("osc_set_channel_gain_raw",
                  u8("channel", channel) + u8("gain", gain, "(raw level)"))

    def osc_set_sample_clock_phase(self, degrees: int) -> None:
        """Phase of the sample clock in whole degrees (the board takes 0 to 359)."""
        self._set("osc_set_sample_clock_phase", u32("degrees", degrees, "degrees"))

    def osc_set_trigger_delay(self, samples_before: int) -> None:
        """Samples kept before the trigger (u32)."""
        self._set("osc_set_trigger_delay", u32("samples", samples_before, "samples"))

    def osc_set_sample_length(self, length: int) -> None:
        """Samples per capture and channel (u32); the board rounds up to a multiple of 1024
        and reads out at most 134217728."""
        self._set("osc_set_sample_length", u32("length", length, "samples"))

    def osc_set_single(self) -> None:
        """Arms one capture."""
        self._set("osc_set_single")

    def osc_get_trigger_status(self) -> int:
        """The trigger status word; bit 0 set: the capture is complete."""
        value: int = struct.unpack(">I", self._call("osc_get_trigger_status", expected=4))[0]
        return value

    def osc_set_sample_clock(self, khz: int) -> None:
        """The sample clock in kHz; the board accepts 4000, 8000, 12000, 24000, 48000 or
        65000 (others: RequestRefused "Invalid clock" with that hint)."""
        self._set("osc_set_sample_clock", u32("khz", khz, "kHz"))

    def osc_set_force(self) -> None:
        """Triggers the armed capture at once."""
        self._set("osc_set_force")

    def osc_get_channel_wave(self, channel: int, offset: int, length: int) -> Wave:
        """`length` samples of `channel` (0 or 1) from sample `offset`, as an int16 array
        received straight into it."""
        wave = np.empty(length, dtype=SAMPLE_DTYPE)
        deadline = Deadline.after(self.timeout)
        self._stream.send(request_frame(COMMANDS["osc_get_channel_wave"],
                                        wave_payload(channel, offset, length)), deadline)
        self._answer_into("osc_get_channel_wave", byte_view(wave), deadline)
        return wave

    def osc_set_trigger_source(self, source: int) -> None:
        """Trigger source code: 0 N, 1 A, 2 B, 3 P (0 to 255 sent; the board takes 0 to 3)."""
        self._set("osc_set_trigger_source", u8("source", source, "(code)"))

    def osc_set_trigger_mode(self, mode: int) -> None:
        """Trigger mode code: 0 E, 1 P (the board takes 0 or 1)."""
        self._set("osc_set_trigger_mode", u8("mode", mode, "(code)"))

    def osc_set_trigger_edge(self, edge: int) -> None:
        """Trigger edge code: 0 U, 1 D, 2 E (the board takes 0 to 2)."""
        self._set("osc_set_trigger_edge", u8("edge", edge, "(code)"))

    def osc_set_trigger_edge_level(self, level: int) -> None:
        """Trigger level, a signed sample value, -32768 to 32767."""
        self._set("osc_set_trigger_edge_level", i16("level", level, "(signed sample value)"))

    # ---- settings and captures ------------------------------------------------------------

    def apply_settings(self, settings: Sequence[Setting]) -> None:
        """Sends each setting, in order; SettingRefused (naming it) for the first the board
        refuses, the ones before it made."""
        for item in settings:
            reply = self.request(item.code, item.payload, max_payload=0)
            if reply.status != 0:
                raise SettingRefused(item.name, item.value, reply.status,
                                     reply.payload.decode("utf-8", "replace"), item.command)

    def read_configuration(self, settings: Sequence[Setting] = ()) -> Configuration:
        """get_configuration; when the board cannot report it ("Invalid clock", "Invalid
        voltage register value"), the clock and supply settings among `settings` are made
        first and it is read again. RequestRefused (with a hint) when it still cannot."""
        try:
            return self.get_configuration()
        except RequestRefused as error:
            if error.text not in _UNREPORTABLE:
                raise
            first = [item for item in settings if item.name in PREREQUISITES]
            if not first:
                raise
        self.apply_settings(first)
        return self.get_configuration()

    def capture(self, length: Optional[int] = None, *, sample_clock: Optional[int] = None,
                target_clock: Optional[int] = None, target_voltage: Optional[int] = None,
                phase: Optional[int] = None, delay: Optional[int] = None,
                source: Optional[int] = None, mode: Optional[int] = None,
                edge: Optional[int] = None, level: Optional[int] = None,
                gains: Tuple[Optional[int], Optional[int]] = (None, None),
                force: bool = False, wait: float = 5.0, ready_mask: int = 0x1,
                block: int = 64 * 1024) -> Tuple[Wave, Wave]:
        """Brings the board to the settings given, runs one capture and returns both
        channels as int16 arrays of the board's sample length.

        The settings are those of `Settings` (units and accepted values there; None leaves
        the board's value; TypeError/ValueError before anything is sent). The board's
        configuration is read once and only the settings it does not hold are sent, so a
        loop with unchanged settings sends none and redraws nothing on the panel; a board
        that cannot report its configuration (clocks not set) gets the clocks given first,
        or, given `length`, every setting given.

        The capture is armed (osc_set_single) and, with `force`, triggered at once; the
        trigger status is read until a bit of `ready_mask` (1 to 0xFFFFFFFF) is set, for at
        most `wait` seconds (BoardTimeout otherwise, the connection stays usable). The
        samples are read in blocks of `block` samples (1 to 134217728), straight into the
        arrays returned. Raises SettingRefused for a setting the board refuses,
        RequestRefused for any other refusal.
        """
        wanted = Settings(length=length, sample_clock=sample_clock, target_clock=target_clock,
                          target_voltage=target_voltage, phase=phase, delay=delay,
                          source=source, mode=mode, edge=edge, level=level,
                          gains=gains).requests()
        check_int("block", block, 1, 0x8000000, "samples")
        check_int("ready_mask", ready_mask, 1, 0xFFFFFFFF, "(bit mask)")
        if isinstance(wait, bool) or not isinstance(wait, (int, float)) or not wait >= 0:
            raise ValueError(f"wait={wait!r} is out of range: 0 or more seconds")
        configuration: Optional[Configuration]
        try:
            configuration = self.read_configuration(wanted)
        except RequestRefused as error:
            if length is None or error.text not in _UNREPORTABLE:
                raise
            configuration = None
        self.apply_settings(wanted if configuration is None else changes(wanted, configuration))
        total = rounded_length(length) if length is not None else (
            configuration.sample_length if configuration is not None else 0)
        waves = (np.empty(total, dtype=SAMPLE_DTYPE), np.empty(total, dtype=SAMPLE_DTYPE))
        reads: List[Tuple[memoryview, bytes]] = []
        for channel, wave in enumerate(waves):
            view = byte_view(wave)
            for first in range(0, total, block):
                count = min(block, total - first)
                reads.append((view[2 * first:2 * (first + count)],
                              request_frame(COMMANDS["osc_get_channel_wave"],
                                            wave_payload(channel, first, count))))
        names = ["osc_set_single"] + (["osc_set_force"] if force else [])
        frames = [request_frame(COMMANDS[name]) for name in names]
        frames.append(request_frame(COMMANDS["osc_get_trigger_status"]))
        deadline = Deadline.after(self.timeout)
        self._stream.send(b"".join(frames), deadline)
        first_refusal: Optional[RequestRefused] = None
        for name in names:
            answer = self._stream.answer_into(memoryview(b""), deadline)
            if answer is not None and first_refusal is None:
                first_refusal = refused(answer.status, answer.text, name)
        word = bytearray(4)
        answer = self._stream.answer_into(memoryview(word), deadline)
        if answer is not None and first_refusal is None:
            first_refusal = refused(answer.status, answer.text, "osc_get_trigger_status")
        if first_refusal is not None:
            raise first_refusal
        # A capture takes its time after its trigger (85 us for 4096 samples at 48 MS/s):
        # the samples are asked for once the status reports it complete.
        if not int.from_bytes(word, "big") & ready_mask:
            self.wait_for_capture(wait, ready_mask)
        deadline = Deadline.after(self.timeout)
        self._stream.send(b"".join(frame for _, frame in reads), deadline)
        for dest, _ in reads:
            self._answer_into("osc_get_channel_wave", dest, deadline)
        return waves

    def wait_for_capture(self, wait: float = 5.0, ready_mask: int = 0x1) -> int:
        """Reads the trigger status until a bit of `ready_mask` is set and returns the
        status word; BoardTimeout when that does not happen within `wait` seconds. The
        status is read back to back for the first 0.2 s, then every 10 ms."""
        began = time.monotonic()
        while True:
            status = self.osc_get_trigger_status()
            if status & ready_mask:
                return status
            waited = time.monotonic() - began
            if waited >= wait:
                raise BoardTimeout(
                    f"the capture did not complete within {wait:g} s "
                    f"(trigger status 0x{status:08x})"
                )
            if waited > 20 * STATUS_POLL_INTERVAL:
                time.sleep(STATUS_POLL_INTERVAL)

    # ---- target power and clock ----------------------------------------------------------

    def tgt_set_voltage_enable(self, enable: int) -> None:
        """Switches the target supply on (true, or a non-zero byte) or off."""
        self._set("tgt_set_voltage_enable", u8("enable", int(enable)))

    def tgt_set_voltage_value(self, millivolts: int) -> None:
        """The target supply in mV; the board accepts 2000 to 4100 (set in bands of 100 mV;
        others are refused by the board, with a hint)."""
        self._set("tgt_set_voltage_value", u32("millivolts", millivolts, "mV"))

    def tgt_set_clock_value(self, khz: int) -> None:
        """The target clock in kHz; the board accepts 4000, 8000, 12000, 24000, 48000 or
        65000."""
        self._set("tgt_set_clock_value", u32("khz", khz, "kHz"))

    def tgt_set_voltage_raw_value(self, code: int) -> None:
        """The target supply as a raw level code, 0 to 255."""
        self._set("tgt_set_voltage_raw_value", u8("code", code, "(raw level)"))

    def tgt_set_clock_enable(self, enable: int) -> None:
        """Switches the target clock on (true, or a non-zero byte) or off."""
        self._set("tgt_set_clock_enable", u8("enable", int(enable)))

    # ---- serial buses --------------------------------------------------------------------

    def spi_transceive(self, tx_data: ByteData = b"", rx_len: int = 0, *,
                       delay: Optional[int] = None, trigger: bool = False) -> bytes:
        """One SPI transfer: sends `tx_data`, returns the `rx_len` (0 to 65535) bytes
        received. Any failure, a time-out included, is refused with status 0x8000."""
        payload = spi_transceive_head(rx_len, delay, trigger) + data_bytes("tx_data", tx_data)
        return self._call("spi_transceive", payload, expected=rx_len)

    def spi_enable(self, enable: int) -> None:
        """Enables (1) or disables (0) the SPI master."""
        self._set("spi_enable", u8("enable", int(enable)))

    def spi_reset(self) -> None:
        """Resets the SPI master."""
        self._set("spi_reset")

    def spi_config(self, psc: int, cpol: int, cpha: int, mode: int, csn_delay: int) -> None:
        """The SPI master's configuration (see SpiConfig): `psc` 0 to 65535, the others 0
        to 255."""
        self._set(
            "spi_config",
            u16("psc", psc) + u8("cpol", cpol) + u8("cpha", cpha) + u8("mode", mode)
            + u8("csn_delay", csn_delay),
        )

    def i2c_transceive(self, tx_data: ByteData = b"", tsf_lens: Iterable[int] = (),
                       tsf_rw: int = 0, *, tsf1_count: int = 0, tsf2_count: int = 0,
                       delay: Optional[int] = None, trigger: bool = False) -> bytes:
        """One I2C transfer of up to eight segments of `tsf_lens` bytes each; bit i of
        `tsf_rw` makes segment i a read. Returns the bytes of the read segments."""
        head, read_total = i2c_transceive_head(
            tsf_lens, tsf_rw, tsf1_count, tsf2_count, delay, trigger
        )
        return self._call(
            "i2c_transceive", head + data_bytes("tx_data", tx_data), expected=read_total
        )

    def i2c_enable(self, enable: int) -> None:
        """Enables (1) or disables (0) the I2C master."""
        self._set("i2c_enable", u8("enable", int(enable)))

    def i2c_reset(self) -> None:
        """Resets the I2C master."""
        self._set("i2c_reset")

    def i2c_config(self, addr: int, speed: int) -> None:
        """The I2C master's configuration: device `addr` (0 to 255) and `speed` code (the
        board takes 0 to 4)."""
        self._set("i2c_config", u8("addr", addr) + u8("speed", speed, "(code)"))

    def uart_enable(self, enable: int) -> None:
        """Enables (1) or disables (0) the UART."""
        self._set("uart_enable", u8("enable", int(enable)))

    def uart_reset(self) -> None:
        """Resets the UART."""
        self._set("uart_reset")

    def uart_config(self, stop_bits: int, parity: int, bytesize: int, baudrate: int) -> None:
        """The UART's configuration codes (see UartConfig), 0 to 255 each."""
        self._set(
            "uart_config",
            u8("stop_bits", stop_bits) + u8("parity", parity) + u8("bytesize", bytesize)
            + u8("baudrate", baudrate),
        )

    def uart_transceive(self, tx_data: ByteData = b"", rx_len: int = 0, *,
                        timeout_ms: int = 1000, trigger: bool = False) -> bytes:
        """Sends `tx_data` and waits up to `timeout_ms` (u32 milliseconds) on the board for
        `rx_len` (0 to 65535) bytes, which it returns. The call's own time limit grows by
        `timeout_ms`. BusTimeout (a TimeoutError) when the answer does not come in time."""
        payload = uart_transceive_head(rx_len, timeout_ms, trigger) + data_bytes(
            "tx_data", tx_data)
        return self._call(
            "uart_transceive", payload, expected=rx_len, extra_time=timeout_ms / 1000.0
        )

    def uart_receive_fifo_remained(self) -> int:
        """The number of bytes in the UART's receive FIFO."""
        value: int = struct.unpack(
            ">H", self._call("uart_receive_fifo_remained", expected=2))[0]
        return value

    def uart_receive_fifo_dump(self) -> bytes:
        """Takes every byte out of the UART's receive FIFO."""
        return self._call("uart_receive_fifo_dump")

    def uart_receive_fifo_clear(self) -> None:
        """Empties the UART's receive FIFO."""
        self._set("uart_receive_fifo_clear")
