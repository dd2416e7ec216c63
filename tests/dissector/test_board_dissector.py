"""The Wireshark dissector against a capture recorded here from a session with server-sim.

One loopback session drives every command of the table, some refused requests, frames split
across TCP segments, several frames in one segment and a request with a wrong magic code;
dumpcap records it, tshark decodes the capture with the dissector, and the tests compare the
decoded fields with what was sent and what the service answered. server-sim listens on a free
port, not the protocol's: the dissector finds the connections by their frames alone (its
heuristic); decoded once more with the port as its preference, the capture reads the same.

SERVER_SIM names the program and DISSECTOR the Lua file; tshark and dumpcap come from PATH.
"""

import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

SOURCE_ROOT = Path(__file__).resolve().parents[2]
DISSECTOR = Path(os.environ.get("DISSECTOR")
                 or SOURCE_ROOT / "clients/wireshark/board_control.lua")

# Markers (a request header field the service ignores) that tell the recorder's own requests
# apart in the raw capture: the first shows that capturing runs, the last that all is in.
START_MARKER = 0x5354
END_MARKER = 0x454E
SESSION_MARKER = 0x0001
LOOPBACK = "127.0.0.1"
# Long enough for two sends to leave as two segments; the checks below verify that they did.
SEGMENT_PAUSE = 0.2


def request_bytes(command, payload=b"", marker=SESSION_MARKER):
    return b"QVEX" + struct.pack(">HBHHI", marker, 0x53, command, 0, len(payload)) + payload


def exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("server-sim closed the connection")
        data += chunk
    return bytes(data)


def read_response(sock):
    _magic, _marker, _direction, status, length = struct.unpack(">4sHBHI", exact(sock, 13))
    return status, exact(sock, length)


def call(sock, command, payload=b"", marker=SESSION_MARKER):
    sock.sendall(request_bytes(command, payload, marker))
    return read_response(sock)


def connect(port):
    sock = socket.create_connection((LOOPBACK, port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.fail(f"{name} is not installed (scripts/setup.sh installs tshark)", pytrace=False)
    return path


def free_port():
    with socket.socket() as probe:
        probe.bind((LOOPBACK, 0))
        return probe.getsockname()[1]


def start_server_sim(port):
    path = os.environ.get("SERVER_SIM") or str(SOURCE_ROOT / "build/bin/server-sim")
    # Captures complete at their trigger: the session reads the status right after the force.
    process = subprocess.Popen([path, "--port", str(port), "--instant-captures"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        try:
            socket.create_connection((LOOPBACK, port), timeout=0.2).close()
            return process
        except OSError:
            time.sleep(0.02)
    process.kill()
    process.wait()
    pytest.fail(f"server-sim did not start on port {port}", pytrace=False)


class Recorder:
    """dumpcap on the loopback interface, writing pcapng to a pipe that a thread collects."""

    def __init__(self, port):
        self.process = subprocess.Popen(
            [tool("dumpcap"), "-q", "-i", "lo", "-f", f"tcp port {port}", "-w", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.data = bytearray()
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        while chunk := self.process.stdout.read1(65536):
            with self.lock:
                self.data += chunk

    def holds(self, marker):
        needle = b"QVEX" + struct.pack(">HB", marker, 0x53)
        with self.lock:
            return needle in self.data

    def wait_for(self, marker, send):
        """Sends `send()` until the capture holds a request with `marker`."""
        deadline = time.monotonic() + 15
        while not self.holds(marker):
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.process.kill()
                pytest.fail("dumpcap did not record the loopback traffic: "
                            + self.process.stderr.read().decode(errors="replace"), pytrace=False)
            send()
            time.sleep(0.05)

    def stop(self, path):
        """Ends the capture and writes what it recorded to `path`."""
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=10)
        self.reader.join(timeout=10)
        path.write_bytes(self.data)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


# Every command of the table with a payload it accepts, in an order that leaves the board in a
# known state for get_configuration and the capture read-out: (name, code, payload, answer).
# The answer is the payload the service must send back, or None where it is not fixed.
IDENTITY_WORD = 0x01008076
SESSION = [
    ("set_log_level", 0x0006, b"WARN", b""),
    ("get_bitstream_version", 0x0007, b"", b"Z6-1.4.2-release.118"),
    ("read_register", 0x0004, struct.pack(">II", 0x43C10000, 0x0C),
     struct.pack(">I", IDENTITY_WORD)),
    # The simulation's bus busy time to 0: transfers finish at once.
    ("write_register", 0x0005, struct.pack(">III", 0x43C1F000, 0x18, 0), b""),
    ("osc_set_sample_clock", 0x0128, struct.pack(">I", 48000), b""),
    ("osc_set_sample_clock_phase", 0x0108, struct.pack(">I", 90), b""),
    ("osc_set_channel_enable", 0x0100, b"\x03", b""),
    ("osc_set_channel_gain_raw", 0x0105, b"\x00\x64", b""),
    ("osc_set_channel_gain", 0x0104, b"\x01\x32", b""),
    ("osc_set_sample_length", 0x0125, struct.pack(">I", 4096), b""),
    ("osc_set_trigger_delay", 0x0124, struct.pack(">I", 0), b""),
    ("osc_set_trigger_source", 0x0150, b"\x02", b""),
    ("osc_set_trigger_mode", 0x0151, b"\x01", b""),
    ("osc_set_trigger_edge", 0x0152, b"\x00", b""),
    ("osc_set_trigger_edge_level", 0x0153, struct.pack(">h", -100), b""),
    # Armed with the trigger above, then forced: the capture of the documented example.
    ("osc_set_single", 0x0126, b"", b""),
    ("osc_set_force", 0x0129, b"", b""),
    ("osc_get_trigger_status", 0x0127, b"", b"\x00\x00\x00\x01"),
    # The first samples of channel 0's sine at raw gain 100 with no pre-trigger samples.
    ("osc_get_channel_wave", 0x0130, struct.pack(">BII", 0, 0, 4),
     struct.pack("<4h", 0, 79, 157, 236)),
    ("osc_set_trigger_delay", 0x0124, struct.pack(">I", 300), b""),
    ("tgt_set_voltage_raw_value", 0x0203, b"\xd5", b""),
    ("tgt_set_voltage_value", 0x0201, struct.pack(">I", 3300), b""),
    ("tgt_set_voltage_enable", 0x0200, b"\x01", b""),
    ("tgt_set_clock_value", 0x0202, struct.pack(">I", 24000), b""),
    ("tgt_set_clock_enable", 0x0204, b"\x02", b""),
    ("i2c_enable", 0x024B, b"\x01", b""),
    ("i2c_reset", 0x024C, b"", b""),
    ("i2c_config", 0x024D, b"\x50\x02", b""),
    # Writes AA BB from EEPROM address 0x10, then reads the two bytes back (segment 2 reads).
    ("i2c_transceive", 0x024A,
     struct.pack(">BIBBB8HB", 0, 0, 3, 0, 0x04, 3, 1, 2, 0, 0, 0, 0, 0, 0) + b"\x10\xaa\xbb\x10",
     b"\xaa\xbb"),
    ("spi_enable", 0x023D, b"\x01", b""),
    ("spi_reset", 0x023E, b"", b""),
    ("spi_config", 0x023F, b"\x12\x34\x01\x00\x01\x00", b""),
    ("spi_transceive", 0x023C, struct.pack(">BIHB", 0, 0, 3, 0) + b"\x9f", b"\xef\x40\x18"),
    ("uart_enable", 0x0260, b"\x01", b""),
    ("uart_reset", 0x0261, b"", b""),
    ("uart_config", 0x0262, b"\x00\x00\x08\x07", b""),
    ("uart_transceive", 0x0263, struct.pack(">HBI", 2, 0, 1000) + b"ABCD", b"AB"),
    ("uart_receive_fifo_remained", 0x0264, b"", b"\x00\x02"),
    ("uart_receive_fifo_dump", 0x0265, b"", b"CD"),
    ("uart_receive_fifo_clear", 0x0266, b"", b""),
    ("get_configuration", 0x0001, b"", None),
]
# Requests the service refuses: (what, code, payload, status, text the answer starts with).
REFUSED = [
    ("value out of range", 0x0150, b"\x04", 0x8000,
     "parse u8 range error:Value must be between 0 and 3 at 0x0"),
    ("value the hardware refuses", 0x0201, struct.pack(">I", 1999), 0x8000,
     "Setting voltage to 1999"),
    ("payload too short", 0x0004, b"\x43\xc1\x00", 0x8000, "parse read_register error:"),
    ("unsupported command", 0x0002, b"", 0x8001, ""),
]
# Requests sent in a burst of TCP segments: several whole frames in the first, the last one
# cut within its header and finished in the second, whose other frame has its payload cut and
# finished in the third.
BURST = [
    (0x0004, struct.pack(">II", 0x43C10000, 0x10)),
    (0x0007, b""),
    (0x0127, b""),
    (0x0125, struct.pack(">I", 4096)),
    (0x0005, struct.pack(">III", 0x43C20000, 0x100, 0x12345678)),
    (0x0130, struct.pack(">BII", 1, 0, 65536)),
]


def record_session(port):
    """Runs the session against server-sim on `port`; returns what the client saw."""
    seen = {"session": [], "refused": [], "burst": []}
    with connect(port) as sock:
        for name, code, payload, answer in SESSION:
            status, body = call(sock, code, payload)
            assert status == 0, f"{name}: status 0x{status:04X} {body!r}"
            assert answer is None or body == answer, f"{name}: answered {body.hex()}"
            seen["session"].append((code, body))
        for what, code, payload, status, text in REFUSED:
            answer_status, body = call(sock, code, payload)
            assert (answer_status, body.decode()[: len(text)]) == (status, text), what
            seen["refused"].append((code, body))
    with connect(port) as sock:
        frames = [request_bytes(code, payload) for code, payload in BURST]
        sock.sendall(frames[0] + frames[1] + frames[2] + frames[3][:5])
        time.sleep(SEGMENT_PAUSE)
        sock.sendall(frames[3][5:] + frames[4][:20])
        time.sleep(SEGMENT_PAUSE)
        sock.sendall(frames[4][20:] + frames[5])
        for code, _ in BURST:
            status, body = read_response(sock)
            assert status == 0, f"burst 0x{code:04X}: status 0x{status:04X} {body!r}"
            seen["burst"].append((code, body))
    with connect(port) as sock:
        sock.sendall(b"ABCD" + request_bytes(0x0007)[4:])
        seen["framing"] = read_response(sock)
    return seen


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    """The session recorded and decoded: (every decoded frame in capture order, answers seen)."""
    tshark = tool("tshark")
    port = free_port()
    server = start_server_sim(port)
    path = tmp_path_factory.mktemp("capture") / "session.pcapng"
    try:
        with Recorder(port) as recorder:
            with connect(port) as probe:
                recorder.wait_for(START_MARKER, lambda: call(probe, 0x0007, marker=START_MARKER))
            seen = record_session(port)
            with connect(port) as last:
                recorder.wait_for(END_MARKER, lambda: call(last, 0x0007, marker=END_MARKER))
            recorder.stop(path)
    finally:
        server.terminate()
        server.wait(timeout=10)
    assert port != 9761
    # Two passes, so that a request shows the frame of its response; no port given.
    decoded = decode(tshark, path, "-T", "pdml")
    return parse_pdml(decoded), seen, path, port


def decode(tshark, path, *output):
    decoded = subprocess.run(
        [tshark, "-n", "-2", "-X", f"lua_script:{DISSECTOR}", "-r", str(path), *output],
        capture_output=True, check=False)
    errors = decoded.stderr.decode(errors="replace")
    assert decoded.returncode == 0 and "Lua" not in errors, errors
    assert b'"_ws.lua.error"' not in decoded.stdout, "the dissector raised an error"
    return decoded.stdout


@pytest.fixture(scope="module")
def info_column(capture):
    """The Info column of each frame of the capture, by frame number."""
    _, _, path, _ = capture
    lines = decode(tool("tshark"), path, "-T", "fields", "-e", "frame.number", "-e",
                   "_ws.col.Info").decode().splitlines()
    return {int(number): info for number, _, info in (line.partition("\t") for line in lines)}


class Pdu:
    """One decoded frame of the protocol: its fields by name as (show, showname) pairs, the
    number of the capture frame it was decoded in and how many TCP segments that took."""

    def __init__(self, frame, segments, element):
        self.frame = frame
        self.segments = segments
        self.fields = {}
        for field in element.iter("field"):
            self.fields.setdefault(field.get("name"), []).append(
                (field.get("show"), field.get("showname")))
        self.experts = self.values("_ws.expert.message")

    def values(self, name):
        return [show for show, _ in self.fields.get(name, [])]

    def value(self, name):
        values = self.values(name)
        assert values, f"frame {self.frame}: no {name} among {sorted(self.fields)}"
        return values[0]

    def showname(self, name):
        self.value(name)
        return self.fields[name][0][1]

    def number(self, name):
        return int(self.value(name), 0)

    @property
    def is_request(self):
        return self.values("board.direction") == ["'S'"]

    @property
    def command(self):
        return self.number("board.command")


def parse_pdml(text):
    pdus = []
    for packet in ElementTree.fromstring(text).iter("packet"):
        frame = int(packet.find("proto[@name='frame']/field[@name='frame.number']").get("show"))
        segments = packet.find(".//field[@name='tcp.segment.count']")
        count = 1 if segments is None else int(segments.get("show"))
        pdus += [Pdu(frame, count, proto) for proto in packet.iter("proto")
                 if proto.get("name") == "board"]
    return pdus


@pytest.fixture(scope="module")
def exchanges(capture):
    """Each request of the session's connections, in the order sent, with the responses whose
    "request in" names its frame (several requests of one frame share theirs, in order)."""
    pdus = capture[0]
    answers = {}
    for pdu in pdus:
        if not pdu.is_request and pdu.values("board.request_in"):
            answers.setdefault(pdu.number("board.request_in"), []).append(pdu)
    taken = {}
    pairs = []
    for pdu in pdus:
        if pdu.is_request and pdu.number("board.marker") == SESSION_MARKER:
            place = taken.get(pdu.frame, 0)
            taken[pdu.frame] = place + 1
            candidates = answers.get(pdu.frame, [])
            pairs.append((pdu, candidates[place] if place < len(candidates) else None))
    assert len(pairs) == len(SESSION) + len(REFUSED) + len(BURST)
    return pairs


def session_exchange(exchanges, name):
    return exchanges[[entry[0] for entry in SESSION].index(name)]


def refused_exchanges(exchanges):
    return exchanges[len(SESSION): len(SESSION) + len(REFUSED)]


def burst_exchanges(exchanges):
    return exchanges[len(SESSION) + len(REFUSED):]


def test_every_request_is_named_and_paired_with_its_response(exchanges, capture):
    seen = capture[1]
    sent = [code for part in ("session", "refused", "burst") for code, _ in seen[part]]
    assert [request.command for request, _ in exchanges] == sent
    names = {code: name for name, code, _, _ in SESSION}
    for request, response in exchanges:
        code = request.command
        if code in names:
            assert request.showname("board.command") == f"Command: {names[code]} (0x{code:04x})"
        assert response is not None, f"no response names frame {request.frame}"
        assert request.number("board.response_in") == response.frame
        assert response.command == code
        assert response.values("board.time")


FIELD_CASES = [
    # (command, request or response, field, shown value)
    ("read_register", "request", "board.register.base_addr", "0x43c10000"),
    ("read_register", "request", "board.register.offset", "0x0000000c"),
    ("read_register", "response", "board.register.value", f"0x{IDENTITY_WORD:08x}"),
    ("write_register", "request", "board.register.offset", "0x00000018"),
    ("set_log_level", "request", "board.log_level", "WARN"),
    ("get_bitstream_version", "response", "board.bitstream_version", "Z6-1.4.2-release.118"),
    ("osc_set_sample_clock", "request", "board.sample_clock", "48000"),
    ("osc_set_sample_length", "request", "board.sample_length", "4096"),
    ("osc_set_channel_gain", "request", "board.channel", "1"),
    ("osc_set_channel_gain", "request", "board.gain", "50"),
    ("osc_set_channel_gain_raw", "request", "board.gain_raw", "100"),
    ("osc_set_channel_enable", "request", "board.channel_enable.channel1", "1"),
    ("osc_set_trigger_source", "request", "board.trigger_source", "2"),
    ("osc_set_trigger_edge_level", "request", "board.trigger_edge_level", "-100"),
    ("osc_get_trigger_status", "response", "board.trigger_status", "0x00000001"),
    ("osc_get_channel_wave", "request", "board.wave.length", "4"),
    ("osc_get_channel_wave", "response", "board.sample_count", "4"),
    ("osc_get_channel_wave", "response", "board.sample_max", "236"),
    ("tgt_set_voltage_value", "request", "board.tgt.voltage", "3300"),
    ("tgt_set_voltage_raw_value", "request", "board.tgt.voltage_raw", "0xd5"),
    ("tgt_set_clock_value", "request", "board.tgt.clock", "24000"),
    ("i2c_config", "request", "board.i2c.addr", "0x50"),
    ("i2c_config", "request", "board.i2c.speed", "2"),
    ("i2c_transceive", "request", "board.i2c.tsf_rw", "0x04"),
    ("i2c_transceive", "request", "board.tx_data", "10:aa:bb:10"),
    ("i2c_transceive", "response", "board.rx_data", "aa:bb"),
    ("spi_config", "request", "board.spi.psc", "4660"),
    ("spi_config", "request", "board.spi.mode", "1"),
    ("spi_transceive", "request", "board.spi.rx_len", "3"),
    ("spi_transceive", "response", "board.rx_data", "ef:40:18"),
    ("uart_config", "request", "board.uart.bytesize", "8"),
    ("uart_transceive", "request", "board.uart.timeout", "1000"),
    ("uart_transceive", "request", "board.tx_data", "41:42:43:44"),
    ("uart_receive_fifo_remained", "response", "board.uart.fifo_count", "2"),
    ("uart_receive_fifo_dump", "response", "board.rx_data", "43:44"),
]


@pytest.mark.parametrize("command, side, field, shown", FIELD_CASES,
                         ids=[f"{case[0]}-{case[2]}" for case in FIELD_CASES])
def test_payload_fields_are_decoded(exchanges, command, side, field, shown):
    request, response = session_exchange(exchanges, command)
    assert (request if side == "request" else response).values(field) == [shown]


SHOWN_CASES = [
    # (command, request or response, field, the line shown for it)
    ("osc_set_sample_clock", "request", "board.sample_clock", "Sample clock: 48000 kHz"),
    ("osc_set_trigger_source", "request", "board.trigger_source", "Trigger source: B (2)"),
    ("osc_set_trigger_mode", "request", "board.trigger_mode", "Trigger mode: P (1)"),
    ("osc_set_trigger_edge", "request", "board.trigger_edge", "Trigger edge: U (0)"),
    ("tgt_set_clock_enable", "request", "board.tgt.clock_enable", "TGT clock: on (2)"),
    ("get_configuration", "response", "board.status", "Status: Success (0x0000)"),
    ("get_configuration", "response", "board.command",
     "Command: get_configuration (0x0001)"),
]


@pytest.mark.parametrize("command, side, field, line", SHOWN_CASES,
                         ids=[f"{case[0]}-{case[2]}" for case in SHOWN_CASES])
def test_values_are_shown_with_their_meaning(exchanges, command, side, field, line):
    request, response = session_exchange(exchanges, command)
    assert (request if side == "request" else response).showname(field) == line


def test_samples_are_summarised_as_signed_little_endian(exchanges, capture):
    _, response = session_exchange(exchanges, "osc_get_channel_wave")
    assert (response.values("board.sample_count"), response.values("board.sample_min"),
            response.values("board.sample_max")) == (["4"], ["0"], ["236"])
    # The long read-out of channel 1, a sine around zero: one line each, not one per sample.
    seen = capture[1]
    samples = struct.unpack(f"<{65536}h", seen["burst"][5][1])
    _, long_response = burst_exchanges(exchanges)[5]
    assert long_response.values("board.sample_min") == [str(min(samples))]
    assert long_response.values("board.sample_max") == [str(max(samples))]
    assert min(samples) < 0 < max(samples)
    assert "board.sample" not in long_response.fields


# get_configuration after the session's settings.
CONFIGURATION = {
    "board.config.tgt_voltage_enable": "1", "board.config.tgt_voltage_value": "3300",
    "board.config.tgt_clock_enable": "2", "board.config.tgt_clock_value": "24000",
    "board.config.osc_clock_value": "48000", "board.config.osc_sample_phase": "90",
    "board.config.sample_length": "4096", "board.config.sample_delay": "300",
    "board.config.channel0_enable": "1", "board.config.channel1_enable": "1",
    "board.config.channel1_gain": "50", "board.config.trigger_mode": "1",
    "board.config.trigger_source": "2", "board.config.trigger_edge": "0",
    "board.config.trigger_edge_level": "-100", "board.config.i2c_enable": "1",
    "board.i2c.addr": "0x50", "board.i2c.speed": "2", "board.config.uart_enable": "1",
    "board.uart.stop_bits": "0", "board.uart.parity": "0", "board.uart.bytesize": "8",
    "board.uart.baudrate": "7", "board.config.spi_enable": "1", "board.spi.psc": "4660",
    "board.spi.cpol": "1", "board.spi.cpha": "0", "board.spi.mode": "1",
    "board.spi.csn_delay": "0",
}


def test_configuration_snapshot_is_decoded(exchanges, capture):
    seen = capture[1]
    _, response = session_exchange(exchanges, "get_configuration")
    assert {name: response.values(name) for name in CONFIGURATION} == {
        name: [shown] for name, shown in CONFIGURATION.items()}
    # The one field the settings do not fix (a percentage read back from a raw gain).
    snapshot = dict(seen["session"])[0x0001]
    assert response.values("board.config.channel0_gain") == [str(snapshot[27])]


@pytest.mark.parametrize("index", range(len(REFUSED)), ids=[case[0] for case in REFUSED])
def test_refused_requests_show_status_and_error_text(exchanges, index):
    _, _, _, status, text = REFUSED[index]
    request, response = refused_exchanges(exchanges)[index]
    assert response.number("board.status") == status
    if status == 0x8000:
        assert response.showname("board.status") == "Status: Error (0x8000)"
        assert response.value("board.error").startswith(text)
    else:
        assert response.showname("board.status") == "Status: Unsupported (0x8001)"
        assert response.values("board.error") == []


def test_requests_the_service_refuses_are_flagged(exchanges):
    flagged = [request.experts for request, _ in refused_exchanges(exchanges)]
    assert flagged == [
        ["Value must be between 0 and 3"],
        [],
        ["While parsing field 'base_addr' in ReadRegister: failed to fill whole buffer"],
        ["Unsupported command: the service answers 0x8001"],
    ]
    decode_error = refused_exchanges(exchanges)[2][1]
    assert ("parse read_register error:While parsing field 'base_addr' in ReadRegister: "
            "failed to fill whole buffer") in decode_error.experts


def test_several_frames_in_one_segment_are_all_decoded(exchanges):
    frames = [request.frame for request, _ in burst_exchanges(exchanges)]
    # The first segment: three whole requests and the start of the fourth.
    assert frames[0] == frames[1] == frames[2] != frames[3]
    assert burst_exchanges(exchanges)[0][0].segments == 1


SPLIT_CASES = [
    # (request of the burst, where the first segment cut it, field, shown value)
    (3, "within the header", "board.sample_length", "4096"),
    (4, "within the payload", "board.register.value", "0x12345678"),
]


@pytest.mark.parametrize("index, cut, field, shown", SPLIT_CASES,
                         ids=[case[1] for case in SPLIT_CASES])
def test_a_frame_split_across_segments_is_reassembled(exchanges, index, cut, field, shown):
    request, response = burst_exchanges(exchanges)[index]
    assert request.segments == 2
    assert request.number("board.length") == len(BURST[index][1])
    assert request.values(field) == [shown]
    assert response.number("board.status") == 0


def test_a_response_over_many_segments_is_reassembled(exchanges, capture):
    seen = capture[1]
    request, response = burst_exchanges(exchanges)[5]
    # The rest of the request cut within its payload shares this request's segment.
    assert request.frame == burst_exchanges(exchanges)[4][0].frame
    assert response.segments >= 2
    assert response.number("board.length") == len(seen["burst"][5][1]) == 2 * 65536
    assert response.values("board.sample_count") == ["65536"]


def test_a_request_with_a_wrong_magic_code_and_its_framing_error(capture, info_column):
    pdus, seen = capture[:2]
    assert seen["framing"] == (0x8000, b"Invalid magic code")
    (request,) = [pdu for pdu in pdus if "board.magic" not in pdu.fields]
    assert request.experts == ["Framing error: Invalid magic code"]
    (response,) = [pdu for pdu in pdus if pdu.values("board.error") == ["Invalid magic code"]]
    assert "Framing error: Invalid magic code" in response.experts
    assert response.number("board.status") == 0x8000
    # Paired with the bytes that caused it, both ways, not "unpaired".
    assert response.number("board.request_in") == request.frame
    assert request.number("board.response_in") == response.frame
    assert "Response to a request not in the capture" not in response.experts
    assert info_column[response.frame] == "framing error response, Error: Invalid magic code"


INFO_CASES = [
    # (command, request or response, what its Info column says)
    ("read_register", "request", "read_register request 0x43C10000+0x000C"),
    ("read_register", "response", f"read_register response, Success: = 0x{IDENTITY_WORD:08X}"),
    ("write_register", "request", "write_register request 0x43C1F000+0x0018 = 0x00000000"),
    ("set_log_level", "request", 'set_log_level request "WARN"'),
    ("get_bitstream_version", "response",
     'get_bitstream_version response, Success: "Z6-1.4.2-release.118"'),
    ("osc_set_sample_clock", "request", "osc_set_sample_clock request 48000 kHz"),
    ("osc_set_channel_gain", "request", "osc_set_channel_gain request CH1 50 %"),
    ("osc_set_channel_enable", "request", "osc_set_channel_enable request CH0 on, CH1 on"),
    ("osc_set_trigger_source", "request", "osc_set_trigger_source request B"),
    ("osc_set_trigger_edge_level", "request", "osc_set_trigger_edge_level request -100"),
    ("osc_get_channel_wave", "request", "osc_get_channel_wave request CH0, 4 samples from 0"),
    ("osc_get_channel_wave", "response", "osc_get_channel_wave response, Success: 4 samples, 0 to 236"),
    ("osc_get_trigger_status", "response",
     "osc_get_trigger_status response, Success: = 0x00000001"),
    ("tgt_set_voltage_value", "request", "tgt_set_voltage_value request 3300 mV"),
    ("tgt_set_clock_enable", "request", "tgt_set_clock_enable request on"),
    ("i2c_config", "request", "i2c_config request addr 0x50, speed 2"),
    ("i2c_transceive", "request",
     "i2c_transceive request send 4 bytes, segments 3,1,2, reads 0x04"),
    ("i2c_transceive", "response", "i2c_transceive response, Success: 2 bytes received"),
    ("spi_transceive", "request", "spi_transceive request send 1 bytes, receive 3"),
    ("uart_config", "request", "uart_config request stop_bits 0, parity 0, bytesize 8, baudrate 7"),
    ("uart_transceive", "request", "uart_transceive request send 4 bytes, receive 2 within 1000 ms"),
    ("uart_receive_fifo_remained", "response",
     "uart_receive_fifo_remained response, Success: 2 bytes waiting"),
    ("get_configuration", "response",
     "get_configuration response, Success: sample clock 48000 kHz, 4096 samples"),
]


@pytest.mark.parametrize("command, side, info", INFO_CASES,
                         ids=[f"{case[0]}-{case[1]}" for case in INFO_CASES])
def test_the_info_column_carries_the_main_values(exchanges, info_column, command, side, info):
    request, response = session_exchange(exchanges, command)
    pdu = request if side == "request" else response
    assert info in info_column[pdu.frame].split(" | ")


def test_the_port_preference_still_selects_the_dissector(capture, info_column):
    _, _, path, port = capture
    with_preference = decode(tool("tshark"), path, "-o", f"board.port:{port}", "-T", "fields",
                             "-e", "frame.number", "-e", "_ws.col.Info").decode().splitlines()
    shown = {int(number): info for number, _, info in
             (line.partition("\t") for line in with_preference)}
    assert shown == info_column
    assert sum("request" in info for info in shown.values()) > 40
