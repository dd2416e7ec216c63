"""board-console's HTTP and WebSocket interface against server-sim."""

import asyncio
import contextlib
import io
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

import aiohttp
import numpy as np
import pytest

from board_client import Board, load_campaign
from conftest import CLIENT_ROOT, free_port
from console_process import running_console, server_sim_on

DEADLINE = 20.0
SIM_CONTROL = 0x43C1F000


@pytest.fixture
def console(fresh_server_sim):
    with running_console(fresh_server_sim) as url:
        yield url, fresh_server_sim


class Page:
    """The console as the page sees it: requests answered by replies, pushed states and
    binary captures."""

    def __init__(self, socket):
        self.socket = socket
        self.states = []
        self.captures = []
        self.next_id = 0

    async def receive(self):
        message = await asyncio.wait_for(self.socket.receive(), DEADLINE)
        if message.type == aiohttp.WSMsgType.BINARY:
            self.captures.append(parse_capture(message.data))
            return None
        assert message.type == aiohttp.WSMsgType.TEXT, message
        body = json.loads(message.data)
        if body["type"] == "state":
            self.states.append(body)
        return body

    async def request(self, op, **fields):
        self.next_id += 1
        await self.socket.send_json({"op": op, "id": self.next_id, **fields})
        while True:
            body = await self.receive()
            if body and body["type"] == "reply" and body["id"] == self.next_id:
                return body

    async def state(self, condition):
        """The first pushed state (from now on) that satisfies `condition`."""
        deadline = time.monotonic() + DEADLINE
        self.states.clear()
        while time.monotonic() < deadline:
            await self.receive()
            for state in self.states:
                if condition(state):
                    return state
            self.states.clear()
        raise AssertionError("no such state within the deadline")


def parse_capture(data):
    header_length = struct.unpack_from("<I", data)[0]
    header = json.loads(data[4:4 + header_length])
    start = 4 + header_length
    assert start % 8 == 0
    n = header["length"]
    samples = np.frombuffer(data, dtype="<i2", count=2 * n, offset=start)
    return header, samples[:n], samples[n:]


def origin(url):
    return {"Origin": url}


async def open_page(session, url):
    socket = await session.ws_connect(url + "/ws", headers=origin(url))
    page = Page(socket)
    hello = await page.receive()
    assert hello["type"] == "hello"
    return page, hello


def run(scenario):
    async def with_session():
        async with aiohttp.ClientSession() as session:
            await scenario(session)
    asyncio.run(with_session())


SETTINGS = [
    # name, value sent, configuration field, value the board reports
    ("sample_clock", 48000, "osc_clock_value", 48000),
    ("tgt_clock", 24000, "tgt_clock_value", 24000),
    ("sample_length", 5000, "sample_length", 5120),
    ("trigger_level", -100, "trigger_edge_level", -100),
    ("trigger_source", 2, "trigger_source", 2),
    ("trigger_edge", 1, "trigger_edge", 1),
    ("channel1_gain", 40, "channel1_gain", 40),
    ("tgt_voltage", 3350, "tgt_voltage_value", 3300),
    ("uart_enable", 1, "uart_enable", 1),
]

PANEL = [
    "",
    "",
    "Tgt: N 3.3V  N 24M",
    "    UART",
    "",
    "OSC:48M 0   Y0   Y40",
    "    5K       0",
    "    E  B  D -100",
]


def test_settings_round_trip_reach_the_board_and_come_back_with_the_panel_lines(console):
    url, board_port = console

    async def scenario(session):
        page, hello = await open_page(session, url)
        described = {setting["name"]: setting for setting in hello["settings"]}
        assert [value for value, _ in described["sample_clock"]["fields"][0]["choices"]] == [
            4000, 8000, 12000, 24000, 48000, 65000]
        assert described["tgt_voltage"]["fields"][0]["low"] == 2000
        assert described["tgt_voltage"]["fields"][0]["high"] == 4100

        for name, value, _, _ in SETTINGS:
            reply = await page.request("set", name=name, value=value)
            assert reply["ok"], (name, reply)
        reply = await page.request("set", name="uart_config",
                                   value={"stop_bits": 1, "parity": 2, "bytesize": 7,
                                          "baudrate": 9})
        assert reply["ok"], reply

        with Board("127.0.0.1", board_port) as board:
            config = board.get_configuration()
        for name, _, field, reported in SETTINGS:
            assert getattr(config, field) == reported, name
        assert (config.uart_config.stop_bits, config.uart_config.parity,
                config.uart_config.bytesize, config.uart_config.baudrate) == (1, 2, 7, 9)

        state = await page.state(lambda s: s["values"] and s["values"]["trigger_level"] == -100)
        assert state["connected"] and state["error"] is None
        assert state["version"] == "Z6-1.4.2-release.118"
        for name, _, _, reported in SETTINGS:
            assert state["values"][name] == reported, name
        assert state["values"]["uart_config"] == {"stop_bits": 1, "parity": 2, "bytesize": 7,
                                                  "baudrate": 9}
        assert state["panel"] == PANEL

    run(scenario)


REFUSED_BY_CONSOLE = [
    ("sample_length", 0, "Sample length: 0 is outside 1 to 16777216"),
    ("sample_clock", 50000, "Sample clock: 50000 is not one of 4000, 8000, 12000, 24000, "
                            "48000, 65000"),
    ("tgt_voltage", 1999, "TGT voltage: 1999 is outside 2000 to 4100"),
    ("channel0_gain", "50", "CH0 gain: a whole number, 0 to 100"),
    ("i2c_config", {"addr": 80}, "i2c_config: the fields addr, speed"),
    ("no_such_setting", 1, "no setting 'no_such_setting'"),
]

# Faults of the simulated bus controllers: (register, bit), the setting, the board's text.
REFUSED_BY_BOARD = [
    ((0x08, 4), "uart_config", {"stop_bits": 0, "parity": 0, "bytesize": 8, "baudrate": 1},
     "Configuring UART"),
    ((0x04, 1), "i2c_enable", 1, "Failed to enable i2c"),
]


def test_refusals_carry_the_accepted_values_or_the_boards_own_text(console):
    url, board_port = console

    async def scenario(session):
        page, _ = await open_page(session, url)
        reply = await page.request("capture", force=True)
        assert (reply["ok"], reply["error"]) == (False, "Invalid clock")
        assert not page.captures

        for name, value, text in REFUSED_BY_CONSOLE:
            reply = await page.request("set", name=name, value=value)
            assert (reply["ok"], reply["error"]) == (False, text)
        with Board("127.0.0.1", board_port) as board:
            assert board.read_register(0x43C20000, 0x14) == 0   # sample length untouched
            for (offset, bit), name, value, text in REFUSED_BY_BOARD:
                board.write_register(SIM_CONTROL, offset, bit)
                reply = await page.request("set", name=name, value=value)
                assert (reply["ok"], reply["error"]) == (False, text)

    run(scenario)


# The page's reset requests and the bit of their bus in the simulation's reset fault register.
RESETS = [("i2c_reset", 0, "i2c"), ("spi_reset", 1, "spi"), ("uart_reset", 2, "uart")]
RESET_FAULT = 0x0C


def test_each_reset_request_resets_its_own_bus(console):
    url, board_port = console

    async def scenario(session):
        page, _ = await open_page(session, url)
        with Board("127.0.0.1", board_port) as board:
            for _, faulty, bus in RESETS:
                board.write_register(SIM_CONTROL, RESET_FAULT, 1 << faulty)
                for op, bit, _ in RESETS:
                    reply = await page.request(op)
                    expected = (False, f"Failed to reset {bus}") if bit == faulty else (True, None)
                    assert (reply["ok"], reply["error"]) == expected, (bus, op)
        reply = await page.request("no_such_request")
        assert (reply["ok"], reply["error"]) == (False, "unknown request 'no_such_request'")

    run(scenario)


def test_captures_arrive_as_samples_and_download_in_full(console):
    url, board_port = console

    async def scenario(session):
        page, _ = await open_page(session, url)
        for name, value in (("sample_clock", 48000), ("tgt_clock", 24000),
                            ("sample_length", 4096), ("trigger_delay", 100),
                            ("channel0_gain", 50), ("channel1_gain", 40)):
            assert (await page.request("set", name=name, value=value))["ok"]
        reply = await page.request("capture", force=True)
        assert reply["ok"], reply
        header, ch0, ch1 = page.captures[-1]
        assert header == reply["result"]
        assert (header["length"], header["sample_clock_khz"], header["delay"]) == (4096, 48000,
                                                                                   100)
        with Board("127.0.0.1", board_port) as board:
            assert np.array_equal(ch0, board.osc_get_channel_wave(0, 0, 4096))
            assert np.array_equal(ch1, board.osc_get_channel_wave(1, 0, 4096))
        assert ch0[100] == 0 and ch0[100 + 256] == ch0.max() > 0   # sine rising at the trigger

        seq = header["seq"]
        async with session.get(f"{url}/capture/{seq}.npy") as response:
            assert response.status == 200
            saved = np.load(io.BytesIO(await response.read()))
        assert saved.dtype == np.int16 and np.array_equal(saved, np.stack((ch0, ch1)))
        async with session.get(f"{url}/capture/{seq}.csv") as response:
            rows = (await response.text()).splitlines()
        assert rows[0] == "time_s,ch0,ch1" and len(rows) == 4097
        time_s, first0, first1 = rows[1].split(",")
        assert float(time_s) == pytest.approx(-100 / 48e6)
        assert (int(first0), int(first1)) == (ch0[0], ch1[0])
        async with session.get(f"{url}/capture/{seq + 100}.npy") as response:
            assert response.status == 404

        # Continuous: the next capture comes once the page has drawn the previous one.
        assert (await page.request("run", on=True, force=True))["ok"]
        seen = []
        while len(seen) < 3:
            if await page.receive() is None:
                seen.append(page.captures[-1][0]["seq"])
                await page.socket.send_json({"op": "drawn", "seq": seen[-1]})
        assert seen == sorted(seen) and seen[0] > seq
        assert (await page.request("run", on=False))["ok"]

    run(scenario)


def test_a_websocket_from_another_origin_is_refused(console):
    url, _ = console
    port = url.rsplit(":", 1)[1]
    refused = [
        {},
        {"Origin": "http://evil.example"},
        {"Origin": f"http://127.0.0.1:{free_port()}"},
        {"Origin": "null"},
        # A name of another site resolved to loopback: Host and Origin agree, both foreign.
        {"Origin": f"http://evil.example:{port}", "Host": f"evil.example:{port}"},
    ]

    async def scenario(session):
        for headers in refused:
            with pytest.raises(aiohttp.WSServerHandshakeError) as error:
                await session.ws_connect(url + "/ws", headers=headers)
            assert error.value.status == 403, headers
        page, _ = await open_page(session, url)
        await page.socket.close()

    run(scenario)


def test_a_lost_board_is_shown_and_found_again():
    board_port = free_port()
    with server_sim_on(board_port) as sim, running_console(board_port) as url:

        async def scenario(session):
            page, _ = await open_page(session, url)
            await page.state(lambda s: s["connected"])
            sim.terminate()
            sim.wait(timeout=10)
            state = await page.state(lambda s: not s["connected"])
            assert state["error"]
            reply = await page.request("set", name="trigger_level", value=5)
            assert not reply["ok"] and reply["error"].startswith("no connection to the board")
            with server_sim_on(board_port):
                state = await page.state(lambda s: s["connected"])
                assert state["version"] == "Z6-1.4.2-release.118"
                assert (await page.request("set", name="trigger_level", value=5))["ok"]

        run(scenario)


def serve_console_app(board_port, listen_host, allowed=()):
    """The console's application as if it listened on `listen_host`, served on a free
    loopback port; yields the port."""
    from aiohttp import web

    from board_client.console.app import create_app
    from board_client.console.link import BoardLink

    @contextlib.asynccontextmanager
    async def served():
        runner = web.AppRunner(create_app(BoardLink("127.0.0.1", board_port, 3.0), listen_host,
                                          allowed), access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        try:
            yield runner.addresses[0][1]
        finally:
            await runner.cleanup()
    return served()


# (what the console listens on, --allow-host, the Host of the request, answered)
HOST_CASES = [
    ("127.0.0.1", [], "127.0.0.1", True),
    ("127.0.0.1", [], "evil.example", False),
    ("0.0.0.0", ["lab-pc.example"], "lab-pc.example", True),
    ("0.0.0.0", ["lab-pc.example"], "LAB-PC.example", True),
    ("0.0.0.0", ["lab-pc.example"], "evil.example", False),
    ("0.0.0.0", ["lab-pc.example"], "localhost", True),
    ("192.0.2.10", [], "192.0.2.10", True),
    ("192.0.2.10", [], "evil.example", False),
    ("::", ["2001:db8::10"], "[2001:db8::10]", True),
]


@pytest.mark.parametrize("listen, allowed, host, answered", HOST_CASES,
                         ids=[f"{case[0]}-{case[2]}" for case in HOST_CASES])
def test_only_the_host_names_it_serves_are_answered_wherever_it_listens(
        fresh_server_sim, listen, allowed, host, answered):
    async def scenario(session):
        async with serve_console_app(fresh_server_sim, listen, allowed) as port:
            base = f"http://127.0.0.1:{port}"
            named = {"Host": f"{host}:{port}"}
            async with session.get(base + "/", headers=named) as page:
                assert page.status == (200 if answered else 403)
            # The WebSocket of a page of that host; of another site's page, never.
            origin = {"Origin": f"http://{host}:{port}", **named}
            if answered:
                socket = await session.ws_connect(base + "/ws", headers=origin)
                await socket.close()
            else:
                with pytest.raises(aiohttp.WSServerHandshakeError) as error:
                    await session.ws_connect(base + "/ws", headers=origin)
                assert error.value.status == 403
            with pytest.raises(aiohttp.WSServerHandshakeError) as error:
                await session.ws_connect(base + "/ws",
                                         headers={**named, "Origin": "http://evil.example"})
            assert error.value.status == 403

    run(scenario)


def test_captures_download_with_their_settings(console):
    url, board_port = console

    async def scenario(session):
        with Board("127.0.0.1", board_port) as board:
            board.osc_set_sample_clock(48000)
            board.tgt_set_clock_value(24000)
            board.osc_set_sample_length(2048)
            board.osc_set_trigger_delay(100)
            expected = board.get_configuration()
        page, _ = await open_page(session, url)
        reply = await page.request("capture", force=True)
        assert reply["ok"], reply
        seq = reply["result"]["seq"]
        async with session.get(f"{url}/capture/{seq}.json") as answer:
            sidecar = await answer.json()
        assert sidecar["format"] == 2 and sidecar["count"] == sidecar["completed"] == 1
        assert sidecar["samples"] == 2048 and sidecar["channels"] == [0, 1]
        assert sidecar["settings"]["sample_delay"] == 100
        assert sidecar["settings"]["osc_clock_value"] == expected.osc_clock_value
        assert sidecar["sample_period_s"] == pytest.approx(1 / 48e6)
        assert sidecar["bitstream"] == "Z6-1.4.2-release.118"
        async with session.get(f"{url}/capture/{seq}.zip") as answer:
            archive = zipfile.ZipFile(io.BytesIO(await answer.read()))
        folder = tempfile.mkdtemp()
        archive.extractall(folder)
        loaded = load_campaign(os.path.join(folder, f"capture-{seq}"))
        assert loaded.traces.shape == (1, 2, 2048)
        assert loaded.meta["settings"] == sidecar["settings"]
        async with session.get(f"{url}/capture/{seq}.npy") as answer:
            plain = np.load(io.BytesIO(await answer.read()))
        assert np.array_equal(loaded.traces[0], plain)
        await page.socket.close()

    run(scenario)


def test_a_calibration_table_is_refused_with_its_line_and_field():
    from board_client.console import calibration

    cases = [
        ("0,50,0.001\n1,,0.002\n", "line 2: field 'gain' is missing"),
        ("channel,gain,volts_per_count\n0,50,abc\n", "line 2: field 'volts_per_count': "
                                                      "'abc' is not a number"),
        ("# c\n2,50,0.001\n", "line 2: field 'channel': 2 is not 0 or 1"),
        ("0,50,0.001\n0,50,0.002\n", "line 2: channel 0 at gain 50 is given on line 1 already"),
        ("0,150,0.001\n", "line 1: field 'gain': 150 is not a whole percentage from 0 to 100"),
        ("0,50\n", "line 1: field 'volts_per_count' is missing"),
        ("", "the table has no line of channel, gain and volts_per_count"),
    ]
    for text, said in cases:
        with pytest.raises(calibration.CalibrationError) as refused:
            calibration.parse(text)
        assert str(refused.value) == said
    table = calibration.parse("0,0,0.002\n0,100,0.001\n1,40,0.0005\n")
    assert table.scale(0, 50) == pytest.approx(0.0015)
    assert table.scale(1, 40) == 0.0005 and table.scale(1, 41) is None


def test_the_program_takes_the_board_from_the_environment_and_refuses_a_bad_table(
        fresh_server_sim, tmp_path):
    environment = dict(os.environ, PYTHONPATH=str(CLIENT_ROOT), BOARD_HOST="127.0.0.1",
                       BOARD_PORT=str(fresh_server_sim))
    bad = tmp_path / "bad.csv"
    bad.write_text("channel,gain,volts_per_count\n0,x,1\n")
    refused = subprocess.run(
        [sys.executable, "-m", "board_client.console", "--calibration", str(bad)],
        env=environment, capture_output=True, text=True, timeout=60)
    assert refused.returncode == 2
    assert f"{bad}: line 2: field 'gain': 'x' is not a number" in refused.stderr
    process = subprocess.Popen(
        [sys.executable, "-m", "board_client.console", "--listen", "127.0.0.1:0"],
        env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("board-console: http://127.0.0.1:")
        assert line.rstrip().endswith(f"for the board at 127.0.0.1:{fresh_server_sim}")
    finally:
        process.terminate()
        process.wait(timeout=10)


# Python without aiohttp (an import of it fails as when it is not installed), and the two ways
# the program starts: the installed entry point and python -m.
WITHOUT_AIOHTTP = "import sys; sys.modules['aiohttp'] = None; "
LAUNCHERS = {
    "entry point": "from board_client.console import main; sys.exit(main())",
    "python -m": "import runpy; runpy.run_module('board_client.console', run_name='__main__')",
}


@pytest.mark.parametrize("launcher", LAUNCHERS)
def test_without_aiohttp_the_program_says_in_one_line_what_to_install(launcher):
    def console(*arguments):
        return subprocess.run(
            [sys.executable, "-c", WITHOUT_AIOHTTP + LAUNCHERS[launcher], *arguments],
            env=dict(os.environ, PYTHONPATH=str(CLIENT_ROOT)), capture_output=True, text=True,
            timeout=60)

    refused = console("--board", "127.0.0.1")
    assert (refused.returncode, refused.stdout) == (2, "")
    assert refused.stderr == ('board-console: the web console needs aiohttp: pip install '
                              '"board-client[console]", or on Debian apt install '
                              'python3-aiohttp\n')
    helped = console("--help")
    assert helped.returncode == 0 and "--listen HOST:PORT" in helped.stdout, helped.stderr
    # The packages' build prints the manual page where aiohttp may be missing.
    manual = console("--man-page")
    assert manual.returncode == 0 and manual.stdout.startswith(".TH BOARD\\-CONSOLE 1 "), \
        manual.stderr


def test_the_manual_page_describes_every_option_of_the_help():
    def program(option):
        # Neither --board nor BOARD_HOST: the documentation needs no board.
        environment = {name: value for name, value in os.environ.items()
                       if name not in ("BOARD_HOST", "BOARD_PORT")}
        environment["PYTHONPATH"] = str(CLIENT_ROOT)
        done = subprocess.run([sys.executable, "-m", "board_client.console", option],
                              env=environment, capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        return done.stdout

    options = set(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", program("--help")))
    assert {"--board", "--listen", "--calibration", "--man-page"} <= options
    manual = program("--man-page")
    described = {name.replace("\\-", "-") for name in re.findall(r"\\fB(.+?)\\fR", manual)}
    assert options <= described, options - described
