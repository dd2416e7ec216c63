#!/usr/bin/env python3
"""Soak: many connections, well-behaved and not, against one service, bounded in time.

Starts server-sim (--server) on a free loopback port, or uses a running one (--port and
--pid), and keeps --connections connections busy for --seconds: request loops that check every
answer, a few clients of the hardware (panel setters, UART transfers, captures and read-outs),
senders of garbage, clients that reset in the middle of a request or of a response,
clients that send a header byte by byte and stall, clients that ask for large read-outs and
never read them, clients that queue a UART request and reset, UART users that close in the
middle of their transfer, senders of pipelined requests that never read, and clients that
announce a large payload and stall in it. The load tool, as one more well-behaved client in a
process of its own, measures the latency of a small command throughout. The service's
descriptors, resident memory and threads are sampled before, during and after (once every
connection is closed), and the script exits with status 1 if the service died, a well-behaved
client got a wrong answer, the descriptors or resident memory did not come back within their
bounds, or the well-behaved client's p99 latency passed --p99-limit-ms.

With --attacks, it runs instead each attack of the list one after the other (see ATTACKS), and
measures a well-behaved client's small requests (the load tool, 4 connections) alone and during
the attack, in the same run, with the attack's own figures; it exits with status 1 if a figure
misses its bound.

Usage: bench/soak.py --server build/bin/server-sim --load-tool build/bin/load_tool
           [--seconds 60] [--connections 1000]
       bench/soak.py --server build/bin/server-sim --load-tool build/bin/load_tool \
           --attacks all [--seconds 10] [--rounds 3]
"""
import argparse
import asyncio
import json
import os
import random
import re
import resource
import socket
import statistics
import struct
import subprocess
import sys
import time

HOST = "127.0.0.1"
MIB = 1 << 20

GET_BITSTREAM_VERSION = 0x0007
READ_REGISTER = 0x0004
OSC_SET_SAMPLE_LENGTH = 0x0125
OSC_SET_FORCE = 0x0129
OSC_GET_TRIGGER_STATUS = 0x0127
OSC_GET_CHANNEL_WAVE = 0x0130
OSC_SET_TRIGGER_DELAY = 0x0124
WRITE_REGISTER = 0x0005
UART_TRANSCEIVE = 0x0263
UART_RECEIVE_FIFO_CLEAR = 0x0266
READ_OUT_SAMPLES = 512 * 1024
STATUS_TIME_OUT = 0x0002
HOUR_MS = 3600 * 1000
SIM_CONTROL = 0x43C1F000
UART_BUS = 0x4
BITSTREAM_ID = struct.pack(">II", 0x43C10000, 0x0C)


def frame(code, payload=b"", length=None):
    announced = len(payload) if length is None else length
    return b"QVEX" + struct.pack(">HBHHI", 0, ord("S"), code, 0, announced) + payload


def wave(samples):
    return frame(OSC_GET_CHANNEL_WAVE, struct.pack(">BII", 0, 0, samples))


async def read_reply(reader):
    header = await reader.readexactly(13)
    if header[:4] != b"QVEX" or header[6] != ord("R"):
        raise ValueError(f"malformed response header {header.hex()}")
    status, length = struct.unpack(">HI", header[7:13])
    return status, await reader.readexactly(length)


async def call(reader, writer, request):
    writer.write(request)
    await writer.drain()
    return await read_reply(reader)


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


def uart(rx_len, timeout_ms, data):
    return frame(UART_TRANSCEIVE, struct.pack(">HBI", rx_len, 0, timeout_ms) + data)


def large_request(size=MIB):
    """A read_register request whose payload is `size` bytes (the bytes after the address are
    ignored)."""
    return frame(READ_REGISTER, BITSTREAM_ID + bytes(size - len(BITSTREAM_ID)))


def nonreading_socket(port):
    """A plain non-blocking socket with small buffers: what it sends beyond its send buffer
    stays unsent, and what it is answered soon fills its receive window, so that the answers
    wait with the service rather than in the kernel's buffers."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 64 * 1024)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect((HOST, port))
    sock.setblocking(False)
    return sock


def send_what_fits(sock, data, budget):
    """Sends `data` again and again while the socket takes it, up to `budget` bytes.
    Returns: the bytes sent."""
    sent = 0
    while sent < budget:
        try:
            n = sock.send(data[: min(len(data), budget - sent)])
        except (BlockingIOError, InterruptedError):
            break
        except OSError:
            break
        sent += n
    return sent


class Soak:
    def __init__(self, port, deadline):
        self.port = port
        self.deadline = deadline
        self.completed = 0
        self.errors = []
        self.open = 0
        self.peak_open = 0

    def running(self):
        return time.monotonic() < self.deadline

    async def connect(self):
        reader, writer = await asyncio.open_connection(HOST, self.port, limit=4 * MIB)
        self.open += 1
        self.peak_open = max(self.peak_open, self.open)
        return reader, writer

    def closed(self, writer, abort=False):
        self.open -= 1
        if abort:
            reset(writer)
        else:
            writer.close()

    async def well_behaved(self):
        """A request loop whose every answer is checked."""
        reader, writer = await self.connect()
        expected = None
        try:
            while self.running():
                status, payload = await call(reader, writer, frame(GET_BITSTREAM_VERSION))
                await asyncio.sleep(0.005)
                if status != 0 or (expected is not None and payload != expected):
                    self.errors.append(f"wrong answer: status {status:#06x} {payload!r}")
                    return
                expected = payload
                self.completed += 1
        except (OSError, asyncio.IncompleteReadError, ValueError) as error:
            self.errors.append(f"well-behaved client failed: {error!r}")
        finally:
            self.closed(writer)

    async def hardware_worker(self):
        """Requests that run away from the event loop: panel setters and UART transfers over
        the simulated loopback, each followed by a read-out. No capture is started: a capture
        rewrites the sample memory under other connections' read-outs, which the protocol
        leaves to the clients to avoid. The UART transfers allow for their wait behind the
        bus users that come and go."""
        reader, writer = await self.connect()
        uart = frame(UART_TRANSCEIVE, struct.pack(">HBI", 1, 0, 20000) + b"u")
        try:
            while self.running():
                for request, expected in ((frame(OSC_SET_TRIGGER_DELAY, struct.pack(">I", 7)), b""),
                                          (uart, b"u")):
                    status, payload = await call(reader, writer, request)
                    if status != 0 or payload != expected:
                        self.errors.append(f"hardware request: status {status:#06x} {payload!r}")
                        return
                status, payload = await call(reader, writer, wave(4096))
                if status != 0 or len(payload) != 8192:
                    self.errors.append(f"read-out: status {status:#06x}, {len(payload)} bytes")
                    return
                self.completed += 1
        except (OSError, asyncio.IncompleteReadError, ValueError) as error:
            self.errors.append(f"hardware client failed: {error!r}")
        finally:
            self.closed(writer)

    async def garbage(self):
        """Bytes that are no frame: answered with a framing error, then closed by the service."""
        rng = random.Random()
        while self.running():
            reader, writer = await self.connect()
            try:
                writer.write(rng.randbytes(rng.randint(1, 200)))
                await writer.drain()
                await asyncio.wait_for(reader.read(), 10)
            except (OSError, asyncio.TimeoutError):
                pass
            finally:
                self.closed(writer)

    async def reset_mid_request(self):
        while self.running():
            reader, writer = await self.connect()
            writer.write(frame(READ_REGISTER, b"", length=8) + b"\x43\xC1")
            await writer.drain()
            await asyncio.sleep(0.05)
            self.closed(writer, abort=True)

    async def reset_mid_response(self):
        while self.running():
            reader, writer = await self.connect()
            try:
                writer.write(wave(READ_OUT_SAMPLES))
                await writer.drain()
                await reader.readexactly(4096)
            except (OSError, asyncio.IncompleteReadError):
                pass
            finally:
                self.closed(writer, abort=True)

    async def staller(self):
        """A header sent byte by byte, then nothing until the end."""
        reader, writer = await self.connect()
        try:
            for byte in frame(READ_REGISTER, b"", length=MIB)[:10]:
                writer.write(bytes([byte]))
                await writer.drain()
                await asyncio.sleep(0.2)
            while self.running():
                await asyncio.sleep(0.5)
        except OSError:
            pass
        finally:
            self.closed(writer)

    async def hit_and_run_queued(self):
        """UART requests queued behind others, then a reset. They send nothing, so an
        abandoned one leaves no byte in the receive FIFO for another client's transfer."""
        while self.running():
            reader, writer = await self.connect()
            try:
                writer.write(uart(1, HOUR_MS, b""))
                await writer.drain()
                await asyncio.sleep(0.02)
            except OSError:
                pass
            finally:
                self.closed(writer, abort=True)

    async def ending_bus_user(self):
        """A UART transfer waiting for a byte that never comes, whose client closes (as its
        process would end) after a moment."""
        while self.running():
            reader, writer = await self.connect()
            try:
                writer.write(uart(1, 2000, b""))
                await writer.drain()
                await asyncio.sleep(0.3)
            except OSError:
                pass
            finally:
                self.closed(writer)

    async def nonreader(self):
        """Pipelined small requests, never a read."""
        sock = nonreading_socket(self.port)
        self.open += 1
        self.peak_open = max(self.peak_open, self.open)
        burst = frame(GET_BITSTREAM_VERSION) * 4096
        sent = 0
        try:
            while self.running():
                sent += send_what_fits(sock, burst, 256 * 1024 - sent)
                await asyncio.sleep(0.5)
        finally:
            self.open -= 1
            sock.close()

    async def payload_staller(self):
        """A 1 MiB payload announced, 17 KiB of it sent, then nothing: closed by the service
        once it has held budget without progress for its stall limit, and back again."""
        while self.running():
            reader, writer = await self.connect()
            try:
                writer.write(large_request()[:15 + 17 * 1024])
                await writer.drain()
                while self.running():
                    try:
                        if not await asyncio.wait_for(reader.read(1 << 16), 0.5):
                            break
                    except asyncio.TimeoutError:
                        pass
            except OSError:
                pass
            finally:
                self.closed(writer)

    async def unread_readouts(self):
        """Large read-outs asked for and never read."""
        reader, writer = await self.connect()
        try:
            for _ in range(8):
                writer.write(wave(READ_OUT_SAMPLES))
            await writer.drain()
            while self.running():
                await asyncio.sleep(0.5)
        except OSError:
            pass
        finally:
            self.closed(writer)


def cpu_seconds(pid):
    """User and system time the process has used."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def process_figures(pid):
    """(descriptors, resident KiB, threads) of the process, or None once it has ended."""
    try:
        descriptors = len(os.listdir(f"/proc/{pid}/fd"))
        status = open(f"/proc/{pid}/status").read()
    except OSError:
        return None
    rss = re.search(r"VmRSS:\s+(\d+)", status)
    threads = re.search(r"Threads:\s+(\d+)", status)
    if rss is None or threads is None:
        return None
    return descriptors, int(rss.group(1)), int(threads.group(1))


async def sample(pid, deadline, peaks):
    while time.monotonic() < deadline:
        figures = process_figures(pid)
        if figures is None:
            return
        for i, value in enumerate(figures):
            peaks[i] = max(peaks[i], value)
        await asyncio.sleep(0.2)


async def prepare(port):
    """A capture of the read-out length, so that read-outs send real samples."""
    reader, writer = await asyncio.open_connection(HOST, port)
    for request in (frame(OSC_SET_SAMPLE_LENGTH, struct.pack(">I", READ_OUT_SAMPLES)),
                    frame(OSC_SET_FORCE)):
        status, payload = await call(reader, writer, request)
        if status != 0:
            raise RuntimeError(f"setting up the capture failed: {payload!r}")
    for _ in range(500):
        status, payload = await call(reader, writer, frame(OSC_GET_TRIGGER_STATUS))
        if status == 0 and payload[-1] & 1:
            break
        await asyncio.sleep(0.01)
    writer.close()


async def soak(port, pid, seconds, connections, load_tool):
    await prepare(port)
    await asyncio.sleep(0.5)
    before = process_figures(pid)
    soaker = Soak(port, time.monotonic() + seconds)
    share = {
        soaker.well_behaved: 0.33,
        soaker.hardware_worker: 0.02,
        soaker.garbage: 0.10,
        soaker.reset_mid_request: 0.10,
        soaker.reset_mid_response: 0.10,
        soaker.staller: 0.15,
        soaker.unread_readouts: 0.05,
        soaker.hit_and_run_queued: 0.02,
        soaker.ending_bus_user: 0.02,
        soaker.nonreader: 0.05,
        soaker.payload_staller: 0.05,
    }
    tasks = [asyncio.create_task(kind()) for kind, fraction in share.items()
             for _ in range(int(connections * fraction))]
    # The measured client is the load tool, a process of its own, so that its figures are
    # the service's and not this script's.
    probe = await asyncio.create_subprocess_exec(
        load_tool, "--port", str(port), "--command", hex(GET_BITSTREAM_VERSION),
        "--requests", str(1 << 40), "--seconds", str(seconds),
        "--time-limit", str(seconds + 60), "--json",
        stdout=asyncio.subprocess.PIPE)
    peaks = list(before)
    sampler = asyncio.create_task(sample(pid, soaker.deadline, peaks))
    probe_output, _ = await probe.communicate()
    await asyncio.gather(*tasks, return_exceptions=True)
    await sampler
    # Every connection is closed now; give the service a moment to notice the last closes.
    await asyncio.sleep(2)
    after = process_figures(pid) or before
    try:
        measured = json.loads(probe_output)
    except ValueError:
        measured = None
        soaker.errors.append(f"the load tool reported nothing usable: {probe_output!r}")
    if measured and measured.get("failed"):
        soaker.errors.append(f"the measured client failed: {measured.get('first_failure')}")
    return before, peaks, after, soaker, measured


# --- attacks, one at a time, against a measured well-behaved client ---------------------------

PROBE = ["--connections", "4", "--depth", "1", "--command", hex(READ_REGISTER),
         "--payload", BITSTREAM_ID.hex()]


# With --pin, the CPUs of the service and the measured client; the attackers run on the others.
SERVICE_CPUS = None


def on_service_cpus():
    if SERVICE_CPUS:
        os.sched_setaffinity(0, SERVICE_CPUS)


async def probe(load_tool, port, seconds):
    """The well-behaved client: small requests on 4 connections for `seconds`."""
    process = await asyncio.create_subprocess_exec(
        load_tool, "--port", str(port), *PROBE, "--requests", str(1 << 40),
        "--seconds", f"{seconds:g}", "--time-limit", f"{seconds + 60:g}", "--json",
        stdout=asyncio.subprocess.PIPE, preexec_fn=on_service_cpus)
    output, _ = await process.communicate()
    try:
        return json.loads(output.splitlines()[-1])
    except (IndexError, ValueError):
        return {"failed": 1, "first_failure": f"no figures from the load tool: {output[-200:]!r}"}


async def request(port, data, timeout=30):
    """One request on a connection of its own. Returns: (status, payload)."""
    reader, writer = await asyncio.open_connection(HOST, port)
    try:
        writer.write(data)
        await writer.drain()
        return await asyncio.wait_for(read_reply(reader), timeout)
    finally:
        writer.close()


async def uart_stays_busy(port, on):
    control = struct.pack(">III", SIM_CONTROL, 0x00, UART_BUS if on else 0)
    status, payload = await request(port, frame(WRITE_REGISTER, control))
    if status != 0:
        raise RuntimeError(f"simulation control: status {status:#06x} {payload!r}")


async def forever(step):
    """Runs `step` again and again; a failed step is the attack's own business."""
    while True:
        try:
            await step()
        except (OSError, asyncio.IncompleteReadError, asyncio.TimeoutError, ValueError):
            await asyncio.sleep(0.05)


class Attack:
    """Started before the measured slices, stopped after them; `figures` are its own."""

    def __init__(self, port, pid, options):
        self.port = port
        self.pid = pid
        self.options = options
        self.tasks = []
        self.sockets = []
        self.figures = {}
        self.failures = []

    async def start(self):
        pass

    async def stop(self):
        for task in self.tasks:
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)
        for sock in self.sockets:
            sock.close()
        self.sockets.clear()

    def keep(self, sock):
        self.sockets.append(sock)
        return sock


class HitAndRun(Attack):
    """A UART transfer with an hour's limit whose client then closes, and clients that each
    queue a UART request behind it and reset, over and over (the bus stays busy)."""
    name = "hit-and-run on queued bus requests"

    async def start(self):
        await uart_stays_busy(self.port, True)
        holder = self.keep(socket.create_connection((HOST, self.port)))
        holder.sendall(uart(1, HOUR_MS, b""))
        await asyncio.sleep(0.3)
        holder.close()
        self.cycles = 0
        self.tasks = [asyncio.create_task(forever(self.hit_and_run)) for _ in range(4)]

    async def hit_and_run(self):
        reader, writer = await asyncio.open_connection(HOST, self.port)
        try:
            writer.write(uart(1, HOUR_MS, b""))
            await writer.drain()
            await asyncio.sleep(0.01)
            self.cycles += 1
        finally:
            reset(writer)

    async def stop(self):
        await super().stop()
        await uart_stays_busy(self.port, False)
        self.figures["connections that queued and reset"] = self.cycles


class StalledPayloads(Attack):
    """33 connections announce 1 MiB and stall after 17 KiB; 32 send all but the last byte and
    stall, holding the whole budget; two more of those come every 2 s; others announce 1 MiB
    and close. Meanwhile a well-behaved client sends 1 MiB requests one after the other."""
    name = "stalled payload holders"

    async def start(self):
        announced = large_request()
        for _ in range(33):
            self.keep(socket.create_connection((HOST, self.port))).sendall(
                announced[:15 + 17 * 1024])
        for _ in range(2100):
            with socket.create_connection((HOST, self.port)) as closing:
                closing.sendall(announced[:15])
        self.holders = []
        await self.full_holders(32)
        self.latencies = []
        self.tasks = [asyncio.create_task(self.more_full_holders()),
                      asyncio.create_task(forever(self.large_request))]

    async def full_holders(self, count):
        for _ in range(count):
            reader, writer = await asyncio.open_connection(HOST, self.port)
            writer.write(large_request()[:-1])
            self.holders.append(writer)

    async def more_full_holders(self):
        while True:
            await asyncio.sleep(2)
            await self.full_holders(2)

    async def large_request(self):
        start = time.monotonic()
        try:
            status, payload = await request(self.port, large_request(), timeout=60)
            if status != 0:
                self.failures.append(f"1 MiB request: status {status:#06x} {payload!r}")
        except asyncio.TimeoutError:
            self.failures.append("1 MiB request: no answer in 60 s")
        self.latencies.append(time.monotonic() - start)

    async def stop(self):
        await super().stop()
        for writer in self.holders:
            writer.transport.abort()
        if self.latencies:
            self.figures["1 MiB requests answered, slowest (s)"] = (
                f"{len(self.latencies)}, {max(self.latencies):.2f}")
            if max(self.latencies) > self.options.large_request_limit_s:
                self.failures.append(f"a 1 MiB request took {max(self.latencies):.1f} s")
        else:
            self.failures.append("no 1 MiB request was answered")


KILLED_CHILD = """
import socket, struct, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"QVEX" + struct.pack(">HBHHI", 0, 83, 0x0263, 0, 7) + struct.pack(">HBI", 1, 0, 3600000))
print("sent", flush=True)
time.sleep(3600)
"""


class KilledBusUsers(Attack):
    """A process whose UART transfer waits (an hour's limit) for a byte that never comes is
    killed while a second user waits for the bus; measured: from the kill to the second
    user's answer."""
    name = "killed bus users"

    async def start(self):
        self.handovers = []
        self.tasks = [asyncio.create_task(forever(self.kill_one))]

    async def kill_one(self):
        child = await asyncio.create_subprocess_exec(
            sys.executable, "-c", KILLED_CHILD, str(self.port), stdout=asyncio.subprocess.PIPE)
        writer = None
        try:
            await child.stdout.readline()
            await asyncio.sleep(0.2)
            reader, writer = await asyncio.open_connection(HOST, self.port)
            writer.write(uart(1, 20000, b"n"))
            await writer.drain()
            await asyncio.sleep(0.1)
            killed = time.monotonic()
            child.kill()
            await child.wait()
            status, payload = await asyncio.wait_for(read_reply(reader), 30)
            self.handovers.append(time.monotonic() - killed)
            if status != 0 or payload != b"n":
                self.failures.append(f"next bus user: status {status:#06x} {payload!r}")
        finally:
            if writer is not None:
                writer.close()
            if child.returncode is None:
                child.kill()
                await child.wait()

    async def stop(self):
        await super().stop()
        if self.handovers:
            self.figures["kills, bus handed over after median / max (s)"] = (
                f"{len(self.handovers)}, {statistics.median(self.handovers):.3f} / "
                f"{max(self.handovers):.3f}")
            if max(self.handovers) > self.options.handover_limit_s:
                self.failures.append(f"the bus was handed over after {max(self.handovers):.1f} s")
        else:
            self.failures.append("no bus handover was measured")


class NonReaders(Attack):
    """Connections that send pipelined requests for small read-outs (512 samples: each answer
    is 43 times its request, and is copied into the connection's batch) and never read an
    answer."""
    name = "non-reading pipelines"

    async def start(self):
        for _ in range(self.options.nonreaders):
            self.keep(nonreading_socket(self.port))
        self.sent = [0] * len(self.sockets)
        self.burst = wave(512) * 2048
        # The measured slices begin once the service has served what it could and waits for
        # the connections to read (it uses less than 5 % of a core).
        started = time.monotonic()
        self.push()
        while True:
            used = cpu_seconds(self.pid)
            await asyncio.sleep(1)
            self.push()
            if cpu_seconds(self.pid) - used < 0.05:
                break
        self.figures["seconds until the service waited for the connections to read"] = (
            f"{time.monotonic() - started:.1f}")
        self.tasks = [asyncio.create_task(self.keep_pushing())]

    def push(self):
        pushed = 0
        for i, sock in enumerate(self.sockets):
            sent = send_what_fits(sock, self.burst, self.options.nonreader_bytes - self.sent[i])
            self.sent[i] += sent
            pushed += sent
        return pushed

    async def keep_pushing(self):
        while True:
            await asyncio.sleep(0.5)
            self.push()

    async def stop(self):
        self.figures["connections, requests sent (MiB)"] = (
            f"{len(self.sockets)}, {sum(self.sent) / MIB:.1f}")
        await super().stop()


ATTACKS = {"hit_and_run": HitAndRun, "stalled_payloads": StalledPayloads,
           "killed_bus_users": KilledBusUsers, "nonreaders": NonReaders}


def median_of(slices, key):
    values = [s[key] for s in slices if s.get(key) is not None and not s.get("failed")]
    return statistics.median(values) if values else None


async def run_attack(kind, port, pid, load_tool, options):
    attack = kind(port, pid, options)
    before = process_figures(pid)
    idle = [await probe(load_tool, port, options.seconds) for _ in range(options.rounds)]
    peaks = list(before)
    await attack.start()
    sampler = asyncio.create_task(sample(pid, time.monotonic() + 3600, peaks))
    await asyncio.sleep(1)
    during = [await probe(load_tool, port, options.seconds) for _ in range(options.rounds)]
    await attack.stop()
    sampler.cancel()
    # The service's memory trim runs every 2 s once connections have ended.
    await asyncio.sleep(5)
    after = process_figures(pid) or before
    result = {"name": kind.name, "before": before, "peak": peaks, "after": after,
              "figures": attack.figures, "failures": list(attack.failures)}
    for label, slices in (("idle", idle), ("during", during)):
        result[label] = {"rate": median_of(slices, "requests_per_s"),
                         "p99_ms": (median_of(slices, "p99_us") or 0) / 1000}
        result["failures"] += [f"{label} load tool: {s.get('first_failure')}" for s in slices
                               if s.get("failed")]
    return result


def check_attack(result, options):
    failures = result["failures"]
    idle, during = result["idle"], result["during"]
    rate = during["rate"] / idle["rate"] if idle["rate"] and during["rate"] else 0
    p99 = during["p99_ms"] / idle["p99_ms"] if idle["p99_ms"] else float("inf")
    result["rate_ratio"], result["p99_ratio"] = rate, p99
    if rate < 0.8:
        failures.append(f"small-request rate during the attack {rate:.2f} of idle (< 0.8)")
    if p99 > 2:
        failures.append(f"p99 during the attack {p99:.2f} x idle (> 2)")
    before, peak, after = result["before"], result["peak"], result["after"]
    if after[0] > before[0]:
        failures.append(f"descriptors did not come back: {before[0]} -> {after[0]}")
    if (after[1] - before[1]) / 1024 > options.rss_slack_mib:
        failures.append(f"resident memory did not come back within {options.rss_slack_mib:g} MiB")
    if peak[1] / 1024 >= options.rss_limit_mib:
        failures.append(f"resident memory peaked at {peak[1] / 1024:.1f} MiB")
    return failures


def print_attack(result):
    print(f"{result['name']}:")
    idle, during = result["idle"], result["during"]
    print(f"  small requests/s idle {idle['rate']:.0f}, during {during['rate']:.0f} "
          f"(ratio {result['rate_ratio']:.2f}); p99 idle {idle['p99_ms']:.2f} ms, "
          f"during {during['p99_ms']:.2f} ms (ratio {result['p99_ratio']:.2f})")
    before, peak, after = result["before"], result["peak"], result["after"]
    print(f"  descriptors before/peak/after {before[0]}/{peak[0]}/{after[0]}; resident MiB "
          f"{before[1] / 1024:.1f}/{peak[1] / 1024:.1f}/{after[1] / 1024:.1f}; threads "
          f"{before[2]}/{peak[2]}/{after[2]}")
    for name, value in result["figures"].items():
        print(f"  {name}: {value}")
    for failure in result["failures"]:
        print("  FAILED:", failure)


async def attacks(port, pid, load_tool, options):
    names = list(ATTACKS) if options.attacks == "all" else options.attacks.split(",")
    results = []
    for name in names:
        results.append(await run_attack(ATTACKS[name], port, pid, load_tool, options))
        if process_figures(pid) is None:
            break
    return results


def start_server(path):
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen([path, "--port", str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=on_service_cpus)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection((HOST, port), timeout=0.2).close()
            return process, port
        except OSError:
            time.sleep(0.05)
    process.kill()
    sys.exit("server-sim did not start")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", help="server-sim binary to start")
    parser.add_argument("--port", type=int, help="port of a running service (with --pid)")
    parser.add_argument("--pid", type=int, help="process id of that service")
    parser.add_argument("--load-tool", required=True,
                        help="load_tool binary: the measured well-behaved client")
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--connections", type=int, default=1000)
    parser.add_argument("--p99-limit-ms", type=float, default=50)
    parser.add_argument("--rss-slack-mib", type=float, default=4)
    parser.add_argument("--attacks",
                        help=f"'all' or a comma-separated list of: {', '.join(ATTACKS)}; "
                             "--seconds is then the length of one measured slice")
    parser.add_argument("--rounds", type=int, default=3,
                        help="measured slices alone and during each attack")
    parser.add_argument("--nonreaders", type=int, default=4000)
    parser.add_argument("--nonreader-bytes", type=int, default=64 * 1024,
                        help="requests each non-reading connection sends at most")
    parser.add_argument("--rss-limit-mib", type=float, default=128,
                        help="bound of the resident memory during an attack")
    parser.add_argument("--large-request-limit-s", type=float, default=15)
    parser.add_argument("--handover-limit-s", type=float, default=2)
    parser.add_argument("--pin", action="store_true",
                        help="service and measured client on the last CPU, this script and "
                             "its attackers on the others, so that the attackers' own work "
                             "does not count against the service")
    args = parser.parse_args()
    if args.attacks and args.attacks != "all":
        unknown = set(args.attacks.split(",")) - set(ATTACKS)
        if unknown:
            parser.error(f"unknown attacks: {', '.join(sorted(unknown))}")

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.pin:
        global SERVICE_CPUS
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            parser.error("--pin needs at least 2 CPUs")
        SERVICE_CPUS = {cpus[-1]}
        os.sched_setaffinity(0, set(cpus[:-1]))
    process = None
    if args.server:
        process, port = start_server(args.server)
        pid = process.pid
    elif args.port and args.pid:
        port, pid = args.port, args.pid
    else:
        parser.error("give --server, or --port and --pid")

    if args.attacks:
        try:
            results = asyncio.run(attacks(port, pid, args.load_tool, args))
        finally:
            alive = process is None or process.poll() is None
            if process is not None:
                process.terminate()
                process.wait(timeout=10)
        print(f"attacks on port {port}, {args.rounds} slices of {args.seconds:g} s alone and "
              f"during each; load average {os.getloadavg()[0]:.2f}")
        failed = not alive
        for result in results:
            failed = bool(check_attack(result, args)) or failed
            print_attack(result)
        if not alive:
            print("FAILED: the service died")
        sys.exit(1 if failed else 0)

    try:
        before, peak, after, soaker, measured = asyncio.run(
            soak(port, pid, args.seconds, args.connections, args.load_tool))
    finally:
        alive = process is None or process.poll() is None
        if process is not None:
            process.terminate()
            process.wait(timeout=10)

    p50, p99, worst, answered = (
        (measured["p50_us"] / 1000, measured["p99_us"] / 1000, measured["max_us"] / 1000,
         measured["requests"]) if measured else (float("nan"),) * 3 + (0,))
    print(f"soak: {args.connections} connections for {args.seconds:g} s on port {port}; "
          f"load average {os.getloadavg()[0]:.2f}")
    print(f"{'':14}{'before':>10}{'peak':>10}{'after':>10}")
    print(f"{'descriptors':14}{before[0]:>10}{peak[0]:>10}{after[0]:>10}")
    print(f"{'resident MiB':14}{before[1] / 1024:>10.1f}{peak[1] / 1024:>10.1f}"
          f"{after[1] / 1024:>10.1f}")
    print(f"{'threads':14}{before[2]:>10}{peak[2]:>10}{after[2]:>10}")
    print(f"client connections open at once: {soaker.peak_open}; "
          f"well-behaved requests answered: {soaker.completed}")
    print(f"measured client (load tool, 1 connection): p50 {p50:.2f} ms, p99 {p99:.2f} ms, "
          f"max {worst:.2f} ms ({answered} requests)")
    failures = list(soaker.errors[:5])
    if not alive:
        failures.append("the service died")
    if after[0] > before[0]:
        failures.append(f"descriptors did not come back: {before[0]} -> {after[0]}")
    if (after[1] - before[1]) / 1024 > args.rss_slack_mib:
        failures.append(f"resident memory did not come back within {args.rss_slack_mib:g} MiB")
    if not answered or not p99 <= args.p99_limit_ms:
        failures.append(f"well-behaved p99 {p99:.2f} ms over {args.p99_limit_ms:g} ms")
    for failure in failures:
        print("FAILED:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
