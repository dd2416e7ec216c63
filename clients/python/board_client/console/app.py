"""The console's web server: the page, its WebSocket, and the capture downloads.

WebSocket messages from the page are JSON objects with an "op" and an "id"; each is answered
by {"type": "reply", "id", "ok", "error", "result"}. The console pushes {"type": "state"}
(connection, every setting, the panel's lines, the UART receive FIFO) after every change and
at each refresh, and sends captures as binary messages:

    u32 little-endian H | H bytes of JSON header (padded with blanks) | CH0 int16 | CH1 int16

with 4 + H a multiple of 8 and the samples little-endian, as the board sends them.
"""

from __future__ import annotations

import asyncio
import collections
import dataclasses
import datetime
import io
import ipaddress
import json
import socket as socket_module
import struct
import sys
import zipfile
from dataclasses import dataclass
from pathlib import Path
from typing import (Any, Awaitable, Callable, Dict, Iterable, Optional, Sequence, Set, Tuple,
                    TypeVar)

import numpy as np
from aiohttp import WSMsgType, web
from numpy.typing import NDArray

import board_client
from board_client import Board, BoardTimeout, Configuration, RequestRefused
from board_client.commands import Wave
from board_client.console import calibration as calibration_table
from board_client.console import settings
from board_client.console.link import BoardLink, NotConnected

T = TypeVar("T")

STATIC = Path(__file__).resolve().parent / "static"
REFRESH_INTERVAL = 0.5
# A single capture waits this long for its trigger; a continuous one re-arms after a shorter
# wait so that the page's settings are not held up behind it.
SINGLE_WAIT = 5.0
CONTINUOUS_WAIT = 1.0
# Captures kept for download, the newest ones.
KEPT_CAPTURES = 8
MAX_TRANSFER = 4096

_CSP = ("default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'")


class Refused(Exception):
    """A request of the page that is answered with an error text."""


def _now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")


@dataclass
class Capture:
    """Both channels of one capture, the board's settings it was taken with, and the volts
    per count of each channel (None without a calibration for its gain)."""

    seq: int
    ch0: Wave
    ch1: Wave
    config: Configuration
    status: int
    force: bool
    bitstream: Optional[str] = None
    scale: Tuple[Optional[float], Optional[float]] = (None, None)
    calibration: Optional[Dict[str, Any]] = None
    taken: str = dataclasses.field(default_factory=_now)

    @property
    def sample_clock_khz(self) -> int:
        return self.config.osc_clock_value

    @property
    def delay(self) -> int:
        return self.config.sample_delay

    def header(self) -> Dict[str, Any]:
        return {
            "type": "capture", "seq": self.seq, "length": int(self.ch0.size),
            "sample_clock_khz": self.sample_clock_khz, "delay": self.delay,
            "status": self.status, "force": self.force,
            "gains": [self.config.channel0_gain, self.config.channel1_gain],
            "trigger_level": self.config.trigger_edge_level,
            "trigger_source": self.config.trigger_source,
            "volts_per_count": list(self.scale),
        }

    def sidecar(self) -> Dict[str, Any]:
        """The capture described as a campaign of one capture (the campaigns' sidecar)."""
        c = self.config
        return {
            "format": 2, "count": 1, "completed": 1, "channels": [0, 1],
            "samples": int(self.ch0.size),
            "sample_period_s": 1.0 / (c.osc_clock_value * 1000.0) if c.osc_clock_value else None,
            "gains": [c.channel0_gain, c.channel1_gain],
            "settings": dataclasses.asdict(c),
            "stimulus": None,
            "bitstream": self.bitstream,
            "versions": {"client": f"board-console {board_client.__version__}", "service": None},
            "started": self.taken, "ended": self.taken, "updated": self.taken,
            "failures": [], "failure_count": 0,
            "runs": [{"started": self.taken, "ended": self.taken, "first": 0, "recorded": 1,
                      "outcome": "complete"}],
            "metadata": {"console_capture": self.seq, "forced": self.force,
                         "trigger_status": self.status,
                         "volts_per_count": list(self.scale),
                         "calibration": self.calibration},
        }

    def frame(self) -> bytes:
        text = json.dumps(self.header()).encode()
        text += b" " * (-(4 + len(text)) % 8)
        return b"".join((struct.pack("<I", len(text)), text, self.ch0.data, self.ch1.data))

    def times(self) -> NDArray[np.float64]:
        """Seconds from the trigger of each sample."""
        return (np.arange(self.ch0.size) - self.delay) / (self.sample_clock_khz * 1000.0)

    def traces(self) -> NDArray[np.int16]:
        """The samples as a campaign's file holds them: (1 capture, 2 channels, samples)."""
        return np.expand_dims(np.stack((self.ch0, self.ch1)), 0)


def _capture(board: Board, force: bool, wait: float) -> Tuple[Configuration, Wave, Wave, int]:
    config = board.get_configuration()
    if config.sample_length == 0:
        raise Refused("the sample length is 0: set a sample length first")
    if config.sample_length > settings.MAX_CONSOLE_LENGTH:
        raise Refused(f"the sample length {config.sample_length} is above the console's "
                      f"{settings.MAX_CONSOLE_LENGTH}")
    ch0, ch1 = board.capture(force=force, wait=wait)
    return config, ch0, ch1, board.osc_get_trigger_status()


def _hex(text: object, name: str) -> bytes:
    if not isinstance(text, str):
        raise Refused(f"{name}: hex bytes, such as 9f 00")
    try:
        data = bytes.fromhex(text)
    except ValueError:
        raise Refused(f"{name}: hex bytes, such as 9f 00") from None
    if len(data) > MAX_TRANSFER:
        raise Refused(f"{name}: at most {MAX_TRANSFER} bytes")
    return data


def _count(value: object, name: str, high: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= high:
        raise Refused(f"{name}: 0 to {high}")
    return value


def _transfer(bus: str, message: Dict[str, Any]) -> Callable[[Board], bytes]:
    tx = _hex(message.get("tx", ""), "tx")
    rx_len = _count(message.get("rx_len", 0), "rx_len", MAX_TRANSFER)
    if bus == "uart":
        timeout_ms = _count(message.get("timeout_ms", 100), "timeout_ms", 10000)
        return lambda board: board.uart_transceive(tx, rx_len, timeout_ms=timeout_ms)
    if bus == "spi":
        return lambda board: board.spi_transceive(tx, rx_len)
    # I2C: a write segment with the bytes sent, then a read segment of rx_len bytes.
    lens = [n for n in (len(tx), rx_len) if n]
    read_bit = 1 << (len(lens) - 1) if rx_len else 0
    return lambda board: board.i2c_transceive(tx, lens, read_bit)


# The page's reset buttons, by the request's op.
_RESETS: Dict[str, Callable[[Board], None]] = {
    "uart_reset": Board.uart_reset, "spi_reset": Board.spi_reset, "i2c_reset": Board.i2c_reset}


class Console:
    """The state shared by every page: the board link, the last state and the captures."""

    def __init__(self, link: BoardLink, listen_host: str,
                 allowed_hosts: Optional[Iterable[str]] = None,
                 calibration: Optional[calibration_table.Calibration] = None):
        self.link = link
        self.allowed_hosts = allowed_host_names(listen_host, allowed_hosts)
        self.calibration = calibration
        self.pages: Set[web.WebSocketResponse] = set()
        self.state: Dict[str, Any] = {"type": "state", "board": link.address,
                                      "connected": False, "error": "connecting"}
        self.captures: "collections.OrderedDict[int, Capture]" = collections.OrderedDict()
        self._seq = 0
        self._version: Optional[str] = None
        self._refresh_task: Optional[asyncio.Task[None]] = None
        self._wake = asyncio.Event()

    # ---- the state pushed to the pages ---------------------------------------------------

    def _read_state(self, board: Board) -> Dict[str, Any]:
        if self._version is None:
            self._version = board.get_bitstream_version()
        state: Dict[str, Any] = {"version": self._version,
                                 "fifo": board.uart_receive_fifo_remained()}
        config: Optional[Configuration] = None
        try:
            config = board.get_configuration()
            state["config_error"] = None
        except RequestRefused as refused:
            state["config_error"] = refused.text
        state["values"] = settings.values(config) if config is not None else None
        state["panel"] = settings.panel(config)
        return state

    async def refresh(self) -> None:
        """Reads the board's settings (connecting if need be) and pushes them to the pages."""
        try:
            state = await self.link.call(self._read_state, connect=True)
        except NotConnected:
            self._version = None
            state = {}
        self.state = {"type": "state", "board": self.link.address,
                      "connected": self.link.connected, "error": self.link.error, **state}
        await self.broadcast(self.state)

    async def broadcast(self, message: Dict[str, Any]) -> None:
        text = json.dumps(message)
        for page in list(self.pages):
            await send_text(page, text)

    async def refresh_loop(self) -> None:
        while True:
            if self.pages:
                await self.refresh()
            self._wake.clear()
            try:
                await asyncio.wait_for(self._wake.wait(), REFRESH_INTERVAL)
            except asyncio.TimeoutError:
                pass

    def start(self) -> None:
        self._refresh_task = asyncio.get_running_loop().create_task(self.refresh_loop())

    async def stop(self) -> None:
        if self._refresh_task is not None:
            self._refresh_task.cancel()
        for page in list(self.pages):
            await page.close()
        await asyncio.get_running_loop().run_in_executor(None, self.link.close)

    # ---- requests of the page ------------------------------------------------------------

    async def board_call(self, call: Callable[[Board], T]) -> T:
        try:
            return await self.link.call(call)
        except NotConnected as error:
            raise Refused(f"no connection to the board: {error}") from None
        except RequestRefused as refused:
            raise Refused(refused.text or str(refused)) from None
        except BoardTimeout as error:
            raise Refused(str(error)) from None

    def wake(self) -> None:
        """Refreshes the pages' state now rather than at the next interval."""
        self._wake.set()

    async def set(self, name: object, value: object) -> None:
        setting = settings.SETTINGS_BY_NAME.get(name) if isinstance(name, str) else None
        if setting is None:
            raise Refused(f"no setting {name!r}")
        try:
            checked = setting.check(value)
        except settings.ValueRefused as refused:
            raise Refused(str(refused)) from None
        send = setting.send
        try:
            await self.board_call(lambda board: send(board, checked))
        finally:
            self.wake()

    def set_calibration(self, text: object) -> None:
        """Takes the table the page gave (CSV text); Refused names the line and the field."""
        if not isinstance(text, str):
            raise Refused("calibration: the table as text")
        try:
            self.calibration = calibration_table.parse(text, "the page") if text.strip() \
                else None
        except calibration_table.CalibrationError as error:
            raise Refused(f"calibration: {error}") from None

    def calibration_state(self) -> Optional[Dict[str, Any]]:
        return None if self.calibration is None else self.calibration.describe()

    async def capture(self, force: bool, wait: float) -> Capture:
        config, ch0, ch1, status = await self.board_call(
            lambda board: _capture(board, force, wait))
        self._seq += 1
        scale: Tuple[Optional[float], Optional[float]] = (None, None)
        if self.calibration is not None:
            scale = (self.calibration.scale(0, config.channel0_gain),
                     self.calibration.scale(1, config.channel1_gain))
        capture = Capture(self._seq, ch0, ch1, config, status, force, self._version, scale,
                          self.calibration_state())
        self.captures[capture.seq] = capture
        while len(self.captures) > KEPT_CAPTURES:
            self.captures.popitem(last=False)
        return capture


async def send_text(socket: web.WebSocketResponse, text: str) -> None:
    """Sends unless the page has gone; a page closing meanwhile is no error."""
    if socket.closed:
        return
    try:
        await socket.send_str(text)
    except ConnectionResetError:
        pass


def allowed_host_names(listen_host: str, allowed: Optional[Iterable[str]]) -> Set[str]:
    """The Host names the console answers to: the loopback names (a page of another site
    cannot make the browser send them), and the names and addresses given; listening beyond
    loopback without any given, its own listen address (for one that takes every interface,
    this machine's name)."""
    names = {name.strip("[]").lower() for name in (allowed or ())}
    if not names and not is_loopback(listen_host):
        host = listen_host.strip("[]").lower()
        if host in ("0.0.0.0", "::", ""):
            names = {socket_module.gethostname().lower(), socket_module.getfqdn().lower()}
        else:
            names = {host}
    return names | {"localhost", "127.0.0.1", "::1"}


def is_loopback(host: str) -> bool:
    """Whether `host` (a name or an address, IPv6 with or without brackets) is this machine's
    loopback."""
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def _host_name(host_header: str) -> str:
    if host_header.startswith("["):
        return host_header[1:].split("]")[0]
    return host_header.rsplit(":", 1)[0] if host_header.count(":") == 1 else host_header


class Page:
    """One open page: its WebSocket, and its continuous capture when running."""

    def __init__(self, console: Console, socket: web.WebSocketResponse):
        self.console = console
        self.socket = socket
        self.running: Optional[asyncio.Task[None]] = None
        self.drawn = 0
        self.drawn_event = asyncio.Event()

    async def send_capture(self, capture: Capture) -> None:
        if self.socket.closed:
            return
        try:
            await self.socket.send_bytes(capture.frame())
        except ConnectionResetError:
            pass

    async def run(self, force: bool) -> None:
        """Captures again as soon as the previous one is read out; at most one capture is on
        its way to the page while the next is taken."""
        sent = 0
        while True:
            try:
                capture = await self.console.capture(force, CONTINUOUS_WAIT)
            except Refused as refused:
                await send_text(self.socket, json.dumps({"type": "run", "error": str(refused)}))
                await asyncio.sleep(REFRESH_INTERVAL)
                continue
            while self.drawn < sent:
                self.drawn_event.clear()
                await self.drawn_event.wait()
            await self.send_capture(capture)
            sent = capture.seq

    def stop_run(self) -> None:
        if self.running is not None:
            self.running.cancel()
            self.running = None

    async def handle(self, message: Dict[str, Any]) -> Optional[Dict[str, Any]]:
        op = message.get("op")
        console = self.console
        if op == "set":
            await console.set(message.get("name"), message.get("value"))
            return None
        if op == "capture":
            force = bool(message.get("force"))
            capture = await console.capture(force, SINGLE_WAIT)
            await self.send_capture(capture)
            return capture.header()
        if op == "run":
            self.stop_run()
            if message.get("on"):
                self.drawn = 0
                self.running = asyncio.get_running_loop().create_task(
                    self.run(bool(message.get("force"))))
            return None
        if op in ("uart", "spi", "i2c"):
            answer = await console.board_call(_transfer(op, message))
            console.wake()
            return {"rx": answer.hex(" ")}
        if op == "fifo_dump":
            data = await console.board_call(lambda board: board.uart_receive_fifo_dump())
            console.wake()
            return {"rx": data.hex(" ")}
        if op == "fifo_clear":
            await console.board_call(lambda board: board.uart_receive_fifo_clear())
            console.wake()
            return None
        reset = _RESETS.get(op) if isinstance(op, str) else None
        if reset is not None:
            await console.board_call(reset)
            return None
        if op == "calibration":
            console.set_calibration(message.get("text"))
            await console.broadcast({"type": "calibration",
                                     "calibration": console.calibration_state()})
            return console.calibration_state()
        raise Refused(f"unknown request {op!r}")


async def _answer(page: Page, message: Dict[str, Any]) -> None:
    reply: Dict[str, Any] = {"type": "reply", "id": message.get("id"), "ok": True,
                             "error": None, "result": None}
    try:
        reply["result"] = await page.handle(message)
    except Refused as refused:
        reply.update(ok=False, error=str(refused))
    await send_text(page.socket, json.dumps(reply))


def _origin_allowed(request: web.Request) -> bool:
    # The Host is one the console answers to (the guard checked it), and the page that opens
    # the WebSocket comes from that very Host.
    origin = request.headers.get("Origin")
    return origin is not None and origin == f"{request.scheme}://{request.host}"


async def websocket(request: web.Request) -> web.StreamResponse:
    console: Console = request.app["console"]
    if not _origin_allowed(request):
        # A page of another site in the user's browser must not drive the board.
        raise web.HTTPForbidden(text="WebSocket refused: the Origin is not this console's\n")
    socket = web.WebSocketResponse(heartbeat=20, max_msg_size=1024 * 1024)
    await socket.prepare(request)
    page = Page(console, socket)
    hello = {"type": "hello", "board": console.link.address,
             "settings": [setting.describe() for setting in settings.SETTINGS],
             "calibration": console.calibration_state()}
    await socket.send_str(json.dumps(hello))
    await socket.send_str(json.dumps(console.state))
    console.pages.add(socket)
    console.wake()
    tasks: Set[asyncio.Task[None]] = set()
    try:
        async for message in socket:
            if message.type != WSMsgType.TEXT:
                continue
            try:
                body = json.loads(message.data)
            except ValueError:
                continue
            if not isinstance(body, dict):
                continue
            if body.get("op") == "drawn":
                if isinstance(body.get("seq"), int):
                    page.drawn = max(page.drawn, body["seq"])
                    page.drawn_event.set()
                continue
            # Requests are answered as they complete; the board link serialises them.
            task = asyncio.get_running_loop().create_task(_answer(page, body))
            tasks.add(task)
            task.add_done_callback(tasks.discard)
    finally:
        console.pages.discard(socket)
        page.stop_run()
        for task in tasks:
            task.cancel()
    return socket


def _capture_for(request: web.Request) -> Capture:
    console: Console = request.app["console"]
    try:
        seq = int(request.match_info["seq"])
    except ValueError:
        raise web.HTTPNotFound() from None
    capture = console.captures.get(seq)
    if capture is None:
        raise web.HTTPNotFound(text=f"capture {seq} is no longer kept; take a new one\n")
    return capture


def _attachment(body: bytes, name: str, content_type: str) -> web.Response:
    return web.Response(body=body, content_type=content_type,
                        headers={"Content-Disposition": f'attachment; filename="{name}"'})


async def download_npy(request: web.Request) -> web.Response:
    """Both channels as one int16 array of shape (2, samples)."""
    capture = _capture_for(request)
    out = io.BytesIO()
    np.save(out, np.stack((capture.ch0, capture.ch1)))
    return _attachment(out.getvalue(), f"capture-{capture.seq}.npy", "application/octet-stream")


async def download_json(request: web.Request) -> web.Response:
    """The capture's settings: the sidecar of a campaign of one capture."""
    capture = _capture_for(request)
    body = (json.dumps(capture.sidecar(), indent=2) + "\n").encode()
    return _attachment(body, f"capture-{capture.seq}.json", "application/json")


def _campaign_zip(capture: Capture) -> bytes:
    out = io.BytesIO()
    traces = io.BytesIO()
    np.save(traces, capture.traces())
    stem = f"capture-{capture.seq}"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(f"{stem}.npy", traces.getvalue())
        archive.writestr(f"{stem}.json", json.dumps(capture.sidecar(), indent=2) + "\n")
    return out.getvalue()


async def download_zip(request: web.Request) -> web.Response:
    """The capture as the files of a campaign of one capture (X.npy of shape (1, 2, samples)
    and X.json), which load_campaign reads once unpacked."""
    capture = _capture_for(request)
    body = await asyncio.get_running_loop().run_in_executor(None, _campaign_zip, capture)
    return _attachment(body, f"capture-{capture.seq}.zip", "application/zip")


def _csv(capture: Capture) -> bytes:
    out = io.BytesIO()
    out.write(b"time_s,ch0,ch1\n")
    table = np.empty(capture.ch0.size, dtype=[("t", "f8"), ("a", "i2"), ("b", "i2")])
    table["t"], table["a"], table["b"] = capture.times(), capture.ch0, capture.ch1
    np.savetxt(out, table, fmt=("%.9g", "%d", "%d"), delimiter=",")
    return out.getvalue()


async def download_csv(request: web.Request) -> web.Response:
    """Time from the trigger in seconds and both channels, one sample per row."""
    capture = _capture_for(request)
    body = await asyncio.get_running_loop().run_in_executor(None, _csv, capture)
    return _attachment(body, f"capture-{capture.seq}.csv", "text/csv")


async def index(request: web.Request) -> web.FileResponse:
    return web.FileResponse(STATIC / "index.html")


@web.middleware
async def guard(request: web.Request,
                handler: Callable[[web.Request], Awaitable[web.StreamResponse]]
                ) -> web.StreamResponse:
    """Requests must name a host the console answers to (see allowed_host_names): a page of
    another site whose name was made to resolve to this machine is refused, wherever the
    console listens. Every answer forbids framing and outside content."""
    console: Console = request.app["console"]
    if _host_name(request.host).lower() not in console.allowed_hosts:
        raise web.HTTPForbidden(
            text="this console answers to the host names " +
                 ", ".join(sorted(console.allowed_hosts)) + " only (--allow-host adds one)\n")
    response = await handler(request)
    response.headers["Content-Security-Policy"] = _CSP
    response.headers["X-Content-Type-Options"] = "nosniff"
    response.headers["Cache-Control"] = "no-store"
    return response


def create_app(link: BoardLink, listen_host: str, allowed_hosts: Optional[Iterable[str]] = None,
               calibration: Optional[calibration_table.Calibration] = None) -> web.Application:
    """The console's application for the board behind `link`, served on `listen_host`,
    answering to `allowed_hosts` (see allowed_host_names), drawing in volts with
    `calibration`."""
    app = web.Application(middlewares=[guard])
    console = Console(link, listen_host, allowed_hosts, calibration)
    app["console"] = console
    app.router.add_get("/", index)
    app.router.add_get("/ws", websocket)
    app.router.add_get("/capture/{seq}.npy", download_npy)
    app.router.add_get("/capture/{seq}.csv", download_csv)
    app.router.add_get("/capture/{seq}.json", download_json)
    app.router.add_get("/capture/{seq}.zip", download_zip)
    app.router.add_static("/static/", STATIC)

    async def started(app: web.Application) -> None:
        console.start()

    async def stopping(app: web.Application) -> None:
        await console.stop()

    app.on_startup.append(started)
    app.on_shutdown.append(stopping)
    return app


async def serve(board: str, port: int, listen: Tuple[str, int], timeout: float,
                allowed: Sequence[str] = (),
                table: Optional[calibration_table.Calibration] = None) -> None:
    """Serves the console for the board at `board`:`port` on `listen` until cancelled, and
    says on standard output where (standard error warns when that is beyond loopback)."""
    link = BoardLink(board, port, timeout)
    runner = web.AppRunner(create_app(link, listen[0], allowed, table), access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, listen[0], listen[1])
    await site.start()
    try:
        bound = runner.addresses[0]
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        print(f"board-console: http://{shown}:{bound[1]}/ for the board at {link.address}",
              flush=True)
        if not is_loopback(listen[0]):
            names = ", ".join(sorted(allowed_host_names(listen[0], allowed)))
            print("board-console: listening beyond this machine; the console has no "
                  "authentication, anyone who reaches it drives the board (pages are "
                  f"served to the host names {names})", file=sys.stderr, flush=True)
        await asyncio.Event().wait()
    finally:
        await runner.cleanup()
