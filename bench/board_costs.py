#!/usr/bin/env python3
"""What --board-timing adds, next to the same server-sim without it, in one run.

Starts server-sim twice on free loopback ports (without, then with --board-timing and the
options given after --) and measures with plain sockets, medians over --rounds:
  - a panel field update (osc_set_sample_length: its 48-column field on line 6);
  - the read-out of a fresh 4096-sample capture, both channels (2 x 8 KiB): force, wait for
    the status, then time the two osc_get_channel_wave requests;
  - the rate of one read-out of --mib MiB of a complete capture.
Usage: bench/board_costs.py --server-sim build/bin/server-sim [--rounds 50] [--mib 32]
       [-- --readout-rate 35]
"""
import argparse
import os
import re
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"


def call(sock, code, payload=b"", sink=None):
    sock.sendall(b"QVEX" + struct.pack(">HBHHI", 1, ord("S"), code, 0, len(payload)) + payload)
    header = b""
    while len(header) < 13:
        header += sock.recv(13 - len(header))
    status, length = struct.unpack(">HI", header[7:13])
    if sink is not None:
        view = memoryview(sink)[:length]
        got = 0
        while got < length:
            got += sock.recv_into(view[got:], length - got)
        return status, None
    body = b""
    while len(body) < length:
        body += sock.recv(length - len(body))
    if status != 0:
        raise RuntimeError(f"request {code:#06x} refused: {status:#06x} {body!r}")
    return status, body


def start(server_sim, options, log):
    """server-sim on a free loopback port, its log in the file `log` (a pipe nobody reads would
    fill)."""
    process = subprocess.Popen([server_sim, "--port", "0", "--bind", HOST, *options], stdout=log,
                               stderr=subprocess.STDOUT, env={**os.environ, "NO_COLOR": "1"})
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        log.seek(0)
        found = re.search(rb"listening on 127\.0\.0\.1:(\d+)", log.read())
        if found:
            return process, int(found.group(1))
        time.sleep(0.02)
    process.kill()
    raise RuntimeError(f"server-sim {' '.join(options)} did not start")


def capture(sock, samples):
    call(sock, 0x0125, struct.pack(">I", samples))
    call(sock, 0x0129)
    deadline = time.monotonic() + 60
    while struct.unpack(">I", call(sock, 0x0127)[1])[0] & 1 == 0:
        if time.monotonic() > deadline:
            raise RuntimeError("the capture did not complete")


def measure(port, rounds, mib):
    figures = {}
    with socket.create_connection((HOST, port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        call(sock, 0x0128, struct.pack(">I", 48000))
        call(sock, 0x0105, bytes([0, 100]))
        call(sock, 0x0105, bytes([1, 100]))
        times = []
        for i in range(rounds // 5 or 1):
            start_time = time.perf_counter()
            call(sock, 0x0125, struct.pack(">I", 1024 * (1 + i % 3)))
            times.append(time.perf_counter() - start_time)
        figures["panel field update, ms"] = 1e3 * statistics.median(times)

        sink = bytearray(max(mib << 20, 8192))
        times = []
        for _ in range(rounds):
            capture(sock, 4096)
            start_time = time.perf_counter()
            for channel in (0, 1):
                call(sock, 0x0130, struct.pack(">BII", channel, 0, 4096), sink)
            times.append(time.perf_counter() - start_time)
        figures["read-out of a fresh 4096-sample capture, 2 x 8 KiB, us"] = (
            1e6 * statistics.median(times))

        samples = (mib << 20) // 2
        capture(sock, samples)
        start_time = time.perf_counter()
        call(sock, 0x0130, struct.pack(">BII", 0, 0, samples), sink)
        figures[f"read-out of {mib} MiB, MB/s"] = (mib << 20) / (time.perf_counter() - start_time) / 1e6
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server-sim", required=True)
    parser.add_argument("--rounds", type=int, default=50)
    parser.add_argument("--mib", type=int, default=32)
    parser.add_argument("options", nargs="*", help="server-sim options with --board-timing")
    args = parser.parse_args()
    results = []
    for options in ([], ["--board-timing", *args.options]):
        with tempfile.TemporaryFile() as log:
            process, port = start(args.server_sim, options, log)
            try:
                results.append(measure(port, args.rounds, args.mib))
            finally:
                process.terminate()
                process.wait(timeout=10)
    print(f"{'figure':58} {'plain':>10} {'board timing':>13}")
    for name in results[0]:
        print(f"{name:58} {results[0][name]:10.1f} {results[1][name]:13.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
