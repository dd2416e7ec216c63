"""The Python client against server-sim, and against a scripted peer for broken answers."""

import socket
import struct
import threading

import numpy
import pytest

import board_client
from board_client import (
    Board,
    BoardConnectionError,
    BoardError,
    BoardTimeout,
    BusTimeout,
    ConnectionTimeout,
    I2cConfig,
    MalformedResponse,
    RequestRefused,
    SpiConfig,
    UartConfig,
)

CAPTURE_CONTROL = 0x43C20000
SAMPLE_LENGTH = 0x14


def test_settings_read_back_through_get_configuration(board):
    board.osc_set_sample_clock(48000)
    board.tgt_set_clock_value(24000)
    board.osc_set_sample_length(1025)
    board.osc_set_trigger_delay(100)
    board.osc_set_trigger_source(2)
    board.osc_set_trigger_mode(1)
    board.osc_set_trigger_edge(1)
    board.osc_set_trigger_edge_level(-100)
    board.osc_set_channel_gain(0, 50)
    board.osc_set_channel_gain(1, 100)
    board.i2c_config(0x50, 2)
    board.spi_config(0x1234, 1, 0, 1, 0)
    board.uart_config(1, 2, 8, 7)

    c = board.get_configuration()
    assert (c.osc_clock_value, c.tgt_clock_value) == (48000, 24000)
    assert (c.sample_length, c.sample_delay) == (2048, 100)
    assert (c.trigger_source, c.trigger_mode, c.trigger_edge) == (2, 1, 1)
    assert c.trigger_edge_level == -100
    assert (c.channel0_enable, c.channel0_gain, c.channel1_enable, c.channel1_gain) == (1, 50, 1, 100)
    assert c.i2c_config == I2cConfig(0x50, 2)
    assert c.spi_config == SpiConfig(0x1234, 1, 0, 1, 0)
    assert c.uart_config == UartConfig(1, 2, 8, 7)


def test_registers_reach_the_instrument_registers(board):
    board.write_register(CAPTURE_CONTROL, SAMPLE_LENGTH, 4096)
    assert board.read_register(CAPTURE_CONTROL, SAMPLE_LENGTH) == 4096
    board.osc_set_sample_length(1)
    assert board.read_register(CAPTURE_CONTROL, SAMPLE_LENGTH) == 1024
    assert board.get_bitstream_version()


CLOCKS = "4000, 8000, 12000, 24000, 48000 or 65000"


@pytest.mark.parametrize(
    "call, text, hint",
    [
        (lambda b: b.osc_set_trigger_source(4),
         "parse u8 range error:Value must be between 0 and 3 at 0x0", ""),
        (lambda b: b.osc_set_channel_gain(0, 101), "Setting osc gain 101 on channel 0",
         "the gain is a percentage, 0 to 100"),
        (lambda b: b.tgt_set_voltage_value(5000), "Setting voltage to 5000",
         "the target supply accepts 2000 to 4100 mV"),
        (lambda b: b.set_log_level("off"), "Invalid log level", ""),
        (lambda b: b.i2c_config(0x50, 5),
         "parse i2c config error:Speed must be between 0 and 4 at 0x0", ""),
        (lambda b: b.osc_set_sample_clock(50000), "Invalid clock",
         f"the clock accepts {CLOCKS} kHz"),
    ],
)
def test_refused_requests_carry_status_text_and_the_hint_boardctl_gives(board, call, text,
                                                                         hint):
    with pytest.raises(RequestRefused) as refused:
        call(board)
    assert (refused.value.status, refused.value.text, refused.value.hint) == (0x8000, text, hint)
    suffix = f" ({hint})" if hint else ""
    assert str(refused.value) == f"refused: status 0x8000: {text}{suffix}"
    assert board.osc_get_trigger_status() >= 0


def test_an_unprogrammed_board_says_which_clocks_to_set(fresh_server_sim):
    with Board("127.0.0.1", fresh_server_sim) as board:
        with pytest.raises(RequestRefused, match="Invalid clock") as refused:
            board.get_configuration()
        assert refused.value.command == "get_configuration"
        assert "set both, e.g. osc_set_sample_clock(48000) and tgt_set_clock_value(24000)" \
            in refused.value.hint
        assert CLOCKS in str(refused.value)
        # capture() with the clocks given sets them first and then reads the settings.
        ch0, ch1 = board.capture(1024, sample_clock=48000, target_clock=24000, force=True)
        assert ch0.shape == ch1.shape == (1024,)
        assert board.get_configuration().osc_clock_value == 48000


def test_a_uart_transfer_that_times_out_is_a_timeout_error(board):
    board.uart_enable(1)
    with pytest.raises(BusTimeout) as timed_out:
        board.uart_transceive(b"abc", 4, timeout_ms=50)
    assert isinstance(timed_out.value, TimeoutError) and isinstance(timed_out.value, BoardTimeout)
    assert isinstance(timed_out.value, RequestRefused)
    assert (timed_out.value.status, timed_out.value.command) == (0x0002, "uart_transceive")
    assert "status 0x0002 (Operation timed out)" in str(timed_out.value)
    board.uart_receive_fifo_clear()
    assert board.uart_transceive(b"OK", 2) == b"OK"


def test_unsupported_code_answers_0x8001_and_keeps_the_connection(board):
    assert board.request(0x0002, b"\x01\x02") == (0x8001, b"")
    assert board.request(0x0127).status == 0


def test_bus_transfers_answer_what_the_devices_send(board):
    assert board.spi_transceive(b"\x9f", 3) == b"\xef\x40\x18"
    assert board.uart_transceive(b"OK", 2) == b"OK"
    board.i2c_config(0x50, 1)
    assert board.i2c_transceive(b"\x20\xb1\xb2", tsf_lens=[3], tsf1_count=1) == b""
    assert board.i2c_transceive(b"\x20", tsf_lens=[1, 2], tsf_rw=0b10, tsf1_count=2) == b"\xb1\xb2"


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.osc_set_sample_length(2**32),
        lambda b: b.osc_set_trigger_edge_level(-40000),
        lambda b: b.read_register(-1, 0),
        lambda b: b.spi_transceive(b"", 70000),
        lambda b: b.i2c_transceive(b"", tsf_lens=[1] * 9),
        lambda b: b.uart_transceive([256]),
    ],
)
def test_arguments_out_of_range_raise_before_sending(board, call):
    with pytest.raises(ValueError):
        call(board)
    assert board.is_open
    assert board.osc_get_trigger_status() >= 0


def test_capture_returns_both_channels_as_the_read_out(board):
    board.osc_set_sample_clock(48000)
    board.tgt_set_clock_value(24000)
    ch0, ch1 = board.capture(3000, delay=10, gains=(50, 100), force=True, block=1000)
    for channel, wave in enumerate((ch0, ch1)):
        assert wave.dtype == numpy.int16 and wave.shape == (3072,)
        assert (wave == board.osc_get_channel_wave(channel, 0, 3072)).all()
        assert wave.min() < 0 < wave.max()


@pytest.mark.parametrize("arguments", [
    dict(force=True, ready_mask=0x2),  # a bit the board never sets after a force
    dict(source=1, level=32767),  # a trigger level beyond anything channel 0 carries
])
def test_capture_that_never_completes_raises_a_timeout(board, arguments):
    with pytest.raises(BoardTimeout, match="did not complete within 0.05 s") as timed_out:
        board.capture(1024, wait=0.05, **arguments)
    assert isinstance(timed_out.value, TimeoutError)
    assert not isinstance(timed_out.value, ConnectionError)
    assert board.capture(1024, force=True, source=0, level=0)[0].shape == (1024,)


def test_waves_are_int16_arrays_of_the_bytes_sent(board):
    board.osc_set_sample_length(1024)
    board.osc_set_channel_gain(0, 100)
    board.osc_set_single()
    board.wait_for_capture()
    wave = board.osc_get_channel_wave(0, 0, 1024)
    assert isinstance(wave, numpy.ndarray)
    assert wave.dtype == numpy.int16
    raw = board.request(0x0130, struct.pack(">BII", 0, 0, 1024)).payload
    assert wave.tolist() == list(struct.unpack("<1024h", raw))
    assert wave.min() < 0 < wave.max()


def test_context_manager_closes_the_connection(server_sim):
    with Board("127.0.0.1", server_sim) as board:
        assert board.is_open
    assert not board.is_open
    with pytest.raises(BoardConnectionError, match="the connection is closed"):
        board.osc_get_trigger_status()


class ScriptedPeer:
    """Accepts one connection, reads one request and sends `answer`; then closes, or waits
    for the client to close when `linger`."""

    def __init__(self, answer, linger):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, args=(answer, linger))
        self.thread.start()

    def serve(self, answer, linger):
        connection, _ = self.listener.accept()
        with connection:
            header = connection.recv(15, socket.MSG_WAITALL)
            length = struct.unpack(">I", header[11:15])[0]
            if length:
                connection.recv(length, socket.MSG_WAITALL)
            connection.sendall(answer)
            if linger:
                while connection.recv(4096):
                    pass

    def close(self):
        self.thread.join()
        self.listener.close()


def frame(status, payload=b""):
    return b"QVEX\x00\x01R" + struct.pack(">HI", status, len(payload)) + payload


@pytest.mark.parametrize(
    "answer, linger, error, message",
    [
        (b"ABCD" + frame(0)[4:], False, MalformedResponse, "bad magic code 41 42 43 44"),
        (frame(0)[:6] + b"S" + frame(0)[7:], False, MalformedResponse, "direction byte 0x53"),
        (frame(0, b"\x00\x00\x00\x01")[:15], False, MalformedResponse,
         "after 2 of 4 payload bytes"),
        (frame(0)[:5], False, MalformedResponse, "after 5 of 13 header bytes"),
        (frame(0)[:9] + b"\x40\x00\x00\x00", True, MalformedResponse,
         "1073741824 payload bytes where at most 4"),
        (b"", False, BoardConnectionError, "the service closed the connection"),
        (b"", True, ConnectionTimeout, "timed out after 0.3 s"),
    ],
)
def test_broken_answers_raise_one_error_and_close(answer, linger, error, message):
    peer = ScriptedPeer(answer, linger)
    try:
        board = Board("127.0.0.1", peer.port, timeout=0.3)
        with pytest.raises(error, match=message) as raised:
            board.osc_get_trigger_status()
        assert isinstance(raised.value, BoardError)
        assert isinstance(raised.value, TimeoutError) == (error is ConnectionTimeout)
        assert not board.is_open
    finally:
        peer.close()


def test_refused_connection_raises_a_connection_error():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(BoardConnectionError, match="Connection refused"):
        Board("127.0.0.1", port, timeout=0.5)


def test_every_command_has_a_method():
    assert all(callable(getattr(Board, name, None)) for name in board_client.COMMANDS)


class Resolver:
    """Host-name lookups answered in-process: every name is the loopback address but
    "missing.test", which is unknown; while `held`, a lookup waits for `release`."""

    def __init__(self, lookup):
        self.lookup = lookup
        self.held = False
        self.release = threading.Event()

    def __call__(self, host, port, *args, **kwargs):
        if kwargs.get("flags", 0) & socket.AI_NUMERICHOST:
            return self.lookup(host, port, *args, **kwargs)
        if self.held:
            self.release.wait(10)
        if host == "missing.test":
            raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
        return self.lookup("127.0.0.1", port, *args, **kwargs)


@pytest.fixture
def resolver(monkeypatch):
    fake = Resolver(socket.getaddrinfo)
    monkeypatch.setattr(socket, "getaddrinfo", fake)
    yield fake
    fake.release.set()


def test_a_host_name_is_resolved_and_connected(resolver, server_sim):
    with Board("board.test", server_sim) as board:
        assert board.get_bitstream_version()


@pytest.mark.parametrize("host, held, error, message", [
    ("board.test", True, ConnectionTimeout, "board.test.*not resolved within 0.2 s"),
    ("missing.test", False, BoardConnectionError, "Name or service not known"),
])
def test_a_host_name_lookup_is_bounded_by_the_time_limit(resolver, server_sim, host, held,
                                                          error, message):
    resolver.held = held
    with pytest.raises(error, match=message):
        Board(host, server_sim, timeout=0.2)
