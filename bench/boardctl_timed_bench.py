#!/usr/bin/env python3
"""boardctl capture --count on a board whose captures take time, next to the bound that the
capture time and the read-out set, measured in the same run.

Starts server-sim (captures take their time: no --instant-captures) without, then with
--board-timing and the options given after --, and measures, the variants interleaved over
--repeat rounds, medians:
  - the read-out of a fresh 4096-sample capture, both channels (2 x 8 KiB), less one round
    trip: per round (--reads rounds), a forced capture waited for, then one status request
    alone (the round trip) and the two osc_get_channel_wave requests in one write;
  - the bound: 1 / (capture time + read-out), the capture time (delay + samples) / 48 MS/s;
  - boardctl capture --count N --length 4096 --force to .npy: captures/s of the whole command,
    and its rate once started: (N - 1) / (time of N captures - time of 1 capture).
Usage: bench/boardctl_timed_bench.py --server-sim build/bin/server-sim
       --boardctl build/bin/boardctl [--count 3000] [--repeat 3] [--reads 200]
       [-- --readout-rate 35]
"""
import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from board_costs import HOST, call, start  # noqa: E402

SAMPLES = 4096
SAMPLE_CLOCK_KHZ = 48000
CAPTURE_SECONDS = SAMPLES / (SAMPLE_CLOCK_KHZ * 1e3)


def request(code, payload=b""):
    return b"QVEX" + struct.pack(">HBHHI", 1, ord("S"), code, 0, len(payload)) + payload


def boardctl(program, port, *args):
    subprocess.run([program, "--host", HOST, "--port", str(port), *args], check=True,
                   stdout=subprocess.DEVNULL)


def receive(sock, size):
    buffer = bytearray(size)
    view = memoryview(buffer)
    got = 0
    while got < size:
        got += sock.recv_into(view[got:], size - got)
    return buffer


def read_out_seconds(port, rounds):
    """Seconds the read-out of both channels of a fresh capture costs, less one round trip:
    per round, a forced capture waited for, then a status request on its own (the round trip)
    and the two read-outs sent in one write; medians."""
    single, force, status = request(0x0126), request(0x0129), request(0x0127)
    reads = b"".join(request(0x0130, struct.pack(">BII", channel, 0, SAMPLES))
                     for channel in (0, 1))
    answers = 2 * (13 + 2 * SAMPLES)
    trips, read_outs = [], []
    with socket.create_connection((HOST, port)) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for _ in range(rounds):
            sock.sendall(single + force)
            receive(sock, 26)
            while struct.unpack(">I", call(sock, 0x0127)[1])[0] & 1 == 0:
                pass
            began = time.perf_counter()
            sock.sendall(status)
            receive(sock, 17)
            trips.append(time.perf_counter() - began)
            began = time.perf_counter()
            sock.sendall(reads)
            buffer = receive(sock, answers)
            read_outs.append(time.perf_counter() - began)
            if buffer[7:9] != b"\x00\x00" or buffer[answers // 2 + 7:answers // 2 + 9] != b"\x00\x00":
                raise SystemExit("a read-out was refused")
    return statistics.median(read_outs) - statistics.median(trips), statistics.median(trips)


def boardctl_seconds(program, port, count, folder):
    output = Path(folder) / "cli"
    began = time.perf_counter()
    boardctl(program, port, "capture", "--count", str(count), "--length", str(SAMPLES),
             "--delay", "0", "--force", "--overwrite", "--output", str(output))
    elapsed = time.perf_counter() - began
    for name in ("cli.npy", "cli.json"):
        (Path(folder) / name).unlink(missing_ok=True)
    return elapsed


def measure(args, port, folder):
    boardctl(args.boardctl, port, "osc-set-sample-clock", str(SAMPLE_CLOCK_KHZ))
    boardctl(args.boardctl, port, "tgt-set-clock-value", "24000")
    boardctl(args.boardctl, port, "capture", "--length", str(SAMPLES), "--delay", "0",
             "--gain0", "50", "--gain1", "50", "--force", "--output", str(Path(folder) / "set"))
    read_outs, trips, whole, started = [], [], [], []
    for _ in range(args.repeat):
        read_out, trip = read_out_seconds(port, args.reads)
        read_outs.append(read_out)
        trips.append(trip)
        one = boardctl_seconds(args.boardctl, port, 1, folder)
        many = boardctl_seconds(args.boardctl, port, args.count, folder)
        whole.append(args.count / many)
        started.append((args.count - 1) / (many - one))
    read_out = statistics.median(read_outs)
    bound = 1 / (CAPTURE_SECONDS + read_out)
    return {
        "round trip of a status request, us": 1e6 * statistics.median(trips),
        "read-out of 2 x 4096 samples less a round trip, us": 1e6 * read_out,
        "capture time, us": 1e6 * CAPTURE_SECONDS,
        "bound: 1 / (capture + read-out), captures/s": bound,
        "boardctl, whole command, captures/s": statistics.median(whole),
        "boardctl, once started, captures/s": statistics.median(started),
        "boardctl whole / bound": statistics.median(whole) / bound,
        "boardctl once started / bound": statistics.median(started) / bound,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server-sim", required=True)
    parser.add_argument("--boardctl", required=True)
    parser.add_argument("--count", type=int, default=3000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--reads", type=int, default=200)
    parser.add_argument("options", nargs="*", help="server-sim options with --board-timing")
    args = parser.parse_args()
    results = []
    for options in ([], ["--board-timing", *args.options]):
        with tempfile.TemporaryFile() as log, tempfile.TemporaryDirectory() as folder:
            process, port = start(args.server_sim, options, log)
            try:
                results.append(measure(args, port, folder))
            finally:
                process.terminate()
                process.wait(timeout=10)
    print(f"load average at the end: {os.getloadavg()[0]:.1f}")
    print(f"{'figure':52} {'plain':>10} {'board timing':>13}")
    for name in results[0]:
        print(f"{name:52} {results[0][name]:10.3g} {results[1][name]:13.3g}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
