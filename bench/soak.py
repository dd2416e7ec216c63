#!/usr/bin/env python3
"""Soak: many connections, well-behaved and not, against one service, bounded in time.

Starts server-sim (--server) on a free loopback port, or uses a running one (--port and
--pid), and keeps --connections connections busy for --seconds: request loops that check every
answer, a few clients of the hardware (panel setters, UART transfers, captures and read-outs),
senders of garbage, clients that reset in the middle of a request or of a response,
clients that send a header byte by byte and stall, and clients that ask for large read-outs and
never read them. The load tool, as one more well-behaved client in a process of its own,
measures the latency of a small command throughout. The service's descriptors, resident memory and threads are sampled before, during
and after (once every connection is closed), and the script exits with status 1 if the service
died, a well-behaved client got a wrong answer, the descriptors or resident memory did not come
back within their bounds, or the well-behaved client's p99 latency passed --p99-limit-ms.

Usage: bench/soak.py --server build/bin/server-sim --load-tool build/bin/load_tool
           [--seconds 60] [--connections 1000]
"""
import argparse
import asyncio
import json
import os
import random
import re
import resource
import socket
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
UART_TRANSCEIVE = 0x0263
READ_OUT_SAMPLES = 512 * 1024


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
        leaves to the clients to avoid."""
        reader, writer = await self.connect()
        uart = frame(UART_TRANSCEIVE, struct.pack(">HBI", 1, 0, 1000) + b"u")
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
        soaker.staller: 0.25,
        soaker.unread_readouts: 0.10,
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


def start_server(path):
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        port = probe.getsockname()[1]
    process = subprocess.Popen([path, "--port", str(port)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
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
    args = parser.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    process = None
    if args.server:
        process, port = start_server(args.server)
        pid = process.pid
    elif args.port and args.pid:
        port, pid = args.port, args.pid
    else:
        parser.error("give --server, or --port and --pid")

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
